// Router: chooses the handler of a request by method and path pattern.
// Patterns are absolute paths whose segments are literal text or a
// parameter in braces ("/v1/printers/{printer_alias}"); a parameter matches
// one non-empty segment and reaches the handler percent-decoded; one whose
// decoded bytes are not UTF-8 is refused with 400 and a plain-text body
// beginning "Invalid URL", before any handler sees it. Where
// several patterns match, the one with a literal segment at the first place
// where they differ wins. A path that matches a pattern but not with the
// request's method is answered 405 with an Allow header; a path that matches
// no pattern goes to the fallback, by default 404 with an empty body.
//
// Built once on one thread; handler() takes a snapshot that any number of
// connection tasks may use at the same time.
#pragma once

#include <memory>
#include <string_view>

#include "http/request.h"

namespace vulo::http {

namespace detail {
struct RouteTable;
}

class Router {
 public:
  Router();

  // Registers `handler` for `method` on `pattern`; a second registration of
  // the same method and pattern replaces the first.
  Router& add(Method method, std::string_view pattern, Handler handler);

  // Replaces the handler for paths that match no pattern.
  Router& fallback(Handler handler);

  // The router as one handler, for serve() or for a layer to wrap. Later
  // add() calls do not change it.
  Handler handler() const;

 private:
  std::shared_ptr<detail::RouteTable> table_;
};

}  // namespace vulo::http
