/*
 * Stores routes as lists of path segments and turns them into one Handler that picks a route for
 * each request. Router::add merges patterns of the same shape into one Route, and Router::handler
 * copies the table into a constant snapshot. Each request then runs dispatch on that snapshot: it
 * splits the path, picks the most specific matching route, and only then looks at the method.
 * Decoded parameters are stored in the Request before the chosen handler runs.
 */
#include "http/router.h"

#include <vector>

#include <boost/beast/http/field.hpp>

#include "base/text.h"

namespace vulo::http {

namespace detail {

struct RouteTable {
  struct Segment {
    bool param;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::vector<Segment> segments;
    std::vector<std::pair<Method, Handler>> methods;
  };
  std::vector<Route> routes;
  Handler fallback;
};

}  // namespace detail

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}. The path must begin with '/'.
std::vector<std::string_view> split_path(std::string_view path) {
  // A trailing slash yields a last empty part: "/a/" becomes {"a", ""}, so it has a different
  // segment count from "/a" and does not match it.
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

boost::asio::awaitable<Response> not_found(Request&) { co_return empty_response(Status::not_found); }

}  // namespace

Router::Router() : table_(std::make_shared<detail::RouteTable>()) { table_->fallback = not_found; }

Router& Router::add(Method method, std::string_view pattern, Handler handler) {
  std::vector<detail::RouteTable::Segment> segments;
  for (std::string_view part : split_path(pattern.empty() ? std::string_view("/") : pattern)) {
    // The size test also keeps front() and back() off the empty segment that "/" produces.
    bool param = part.size() >= 2 && part.front() == '{' && part.back() == '}';
    segments.push_back({param, std::string(param ? part.substr(1, part.size() - 2) : part)});
  }
  // Parameter names do not count towards the shape. "/a/{x}" and a later "/a/{y}" share one Route,
  // which keeps the name "x" for the handlers of both.
  auto same_shape = [&segments](const detail::RouteTable::Route& r) {
    if (r.segments.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (r.segments[i].param != segments[i].param) return false;
      if (!segments[i].param && r.segments[i].text != segments[i].text) return false;
    }
    return true;
  };
  detail::RouteTable::Route* route = nullptr;
  for (auto& r : table_->routes) {
    if (same_shape(r)) route = &r;
  }
  // `segments` is moved only once the shape search is over, as same_shape reads it by reference.
  // The table does not grow again in this call, so the pointer stays valid.
  if (route == nullptr) route = &table_->routes.emplace_back(detail::RouteTable::Route{std::move(segments), {}});
  for (auto& [m, h] : route->methods) {
    if (m == method) {
      h = std::move(handler);
      return *this;
    }
  }
  route->methods.emplace_back(method, std::move(handler));
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

namespace {

// True when `a` is preferred over `b`, both matching the same path: at the
// first segment where one is literal and the other a parameter, the literal
// wins.
bool more_specific(const detail::RouteTable::Route& a, const detail::RouteTable::Route& b) {
  // Relies on equal segment counts, which dispatch ensures. Two different routes that match one
  // path must differ in kind somewhere, or add() would have merged them, so registration order
  // does not decide.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

// The table is taken by value so that the coroutine frame keeps it, and the handler called from
// it, alive across suspensions. `request` is a reference and must outlive the awaitable.
boost::asio::awaitable<Response> dispatch(std::shared_ptr<const detail::RouteTable> table, Request& request) {
  std::string_view path = request.path();
  const detail::RouteTable::Route* best = nullptr;
  // A target such as "*" has no leading slash, which split_path requires, and goes straight to the
  // fallback.
  if (path.starts_with('/')) {
    std::vector<std::string_view> parts = split_path(path);
    for (const auto& route : table->routes) {
      if (route.segments.size() != parts.size()) continue;
      bool matches = true;
      for (std::size_t i = 0; i < parts.size() && matches; ++i) {
        const auto& seg = route.segments[i];
        // Literals are compared with the path still percent-encoded, so "/%61" does not match
        // "/a".
        matches = seg.param ? !parts[i].empty() : seg.text == parts[i];
      }
      if (matches && (best == nullptr || more_specific(route, *best))) best = &route;
    }
    if (best != nullptr) {
      // The path alone has fixed the route by now. With GET on "/a/b" and POST on "/a/{x}", a POST
      // to "/a/b" is answered 405 and does not fall through to the second pattern.
      for (const auto& [method, handler] : best->methods) {
        if (method != request.method()) continue;
        std::vector<std::pair<std::string, std::string>> params;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (!best->segments[i].param) continue;
          // Decoding after the split keeps an encoded slash inside its parameter: "a%2Fb" arrives
          // as the single value "a/b".
          std::string value = text::percent_decode(parts[i]);
          // Handlers take parameters as text, and put them into messages.
          if (!text::is_valid_utf8(value)) {
            co_return plain_text_response(Status::bad_request,
                                          "Invalid URL: Invalid UTF-8 in `" + best->segments[i].text + "`");
          }
          params.emplace_back(best->segments[i].text, std::move(value));
        }
        request.set_path_params(std::move(params));
        co_return co_await handler(request);
      }
      Response response = empty_response(Status::method_not_allowed);
      std::string allow;
      // Lists methods in the order they were registered, for example "GET, POST".
      for (const auto& entry : best->methods) {
        if (!allow.empty()) allow += ", ";
        allow += boost::beast::http::to_string(entry.first);
      }
      response.set(boost::beast::http::field::allow, allow);
      co_return response;
    }
  }
  co_return co_await table->fallback(request);
}

}  // namespace

Handler Router::handler() const {
  // Copies the routes and handlers themselves, not just the pointer, so later changes to the
  // Router cannot reach tasks that are reading the snapshot. Copies of the returned Handler share
  // this one table.
  auto snapshot = std::make_shared<const detail::RouteTable>(*table_);
  return [snapshot](Request& request) { return dispatch(snapshot, request); };
}

}  // namespace vulo::http
