// Extraction of what a handler reads from a request before it runs: a JSON
// body read into a record, the pairs of a query string, the boundary of a
// multipart body. A request that cannot be read this way is refused with a
// Rejection, the HTTP framework's own answer (a status and a plain-text
// body), never with an ApiError.
//
// The pure functions may be called from any thread; read_json_body runs on
// the connection task that owns the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/result.h"
#include "config/model.h"
#include "http/request.h"
#include "json/reader.h"

namespace vulo::api {

// The framework's refusal: its status and the whole text of the body.
struct Rejection {
  http::Status status;
  std::string text;

  bool operator==(const Rejection&) const = default;
};

// The rejection's status, Content-Type "text/plain; charset=utf-8" and its
// text as the body.
http::Response rejection_response(Rejection rejection);

// The limit of the bodies the framework reads for a handler: maxInputBytes
// plus 64 KiB of room for the envelope, saturating at the largest value.
std::uint64_t request_body_limit(const config::Limits& limits);

namespace detail {
bool has_json_content_type(const http::Request& request);
Rejection json_content_type_rejection();
Rejection body_rejection(const http::BodyError& error);
Rejection json_syntax_rejection(const json::Error& error);
Rejection json_data_rejection(const json::Error& error);
}  // namespace detail

// Reads a whole JSON text into a T with `read` (a json::parse reader:
// R<void>(json::Reader&, T&)). A text that is not well-formed JSON is refused
// with 400 even where the record reader would have stopped earlier at a
// value that does not fit; a well-formed text that does not fit with 422.
template <class T, class ReadFn>
Result<T, Rejection> parse_json_body(std::string_view body, ReadFn&& read) {
  json::Reader reader(body);
  if (auto fault = reader.syntax_error()) {
    return Result<T, Rejection>(boost::system::in_place_error, detail::json_syntax_rejection(*fault));
  }
  T value{};
  if (auto ok = read(reader, value); !ok) {
    return Result<T, Rejection>(boost::system::in_place_error, detail::json_data_rejection(ok.error()));
  }
  if (auto ok = reader.finish(); !ok) {
    return Result<T, Rejection>(boost::system::in_place_error, detail::json_data_rejection(ok.error()));
  }
  return value;
}

// The JSON body of a request as a T: the Content-Type must name JSON
// (application/json or application/…+json; else 415), the body must hold at
// most `limit` bytes (else 413; a body that cannot be read is 400), and then
// parse_json_body decides.
template <class T, class ReadFn>
boost::asio::awaitable<Result<T, Rejection>> read_json_body(http::Request& request, std::uint64_t limit, ReadFn read) {
  if (!detail::has_json_content_type(request)) {
    co_return Result<T, Rejection>(boost::system::in_place_error, detail::json_content_type_rejection());
  }
  auto body = co_await request.read_body(limit);
  if (!body) co_return Result<T, Rejection>(boost::system::in_place_error, detail::body_rejection(body.error()));
  co_return parse_json_body<T>(*body, read);
}

// The name-value pairs of a query string in application/x-www-form-urlencoded
// form, in order and with repeated names kept: '+' is a space, %XX a byte (a
// '%' without two hex digits stays as it is), bytes that are not UTF-8 become
// U+FFFD, a pair without '=' has an empty value, empty pairs are skipped.
// Every query decodes; a record read from the pairs refuses with
// query_rejection.
Result<std::vector<std::pair<std::string, std::string>>, Rejection> parse_query_pairs(std::string_view query);

// 400 "Failed to deserialize query string: " and `detail`.
Rejection query_rejection(std::string detail);

// The boundary of a "multipart/form-data" request: the first boundary
// parameter of its Content-Type, quoted or not, of 1 to 70 characters of
// digits, letters and '()+_,-./:=? (a space too, except at the end). Anything
// else, a missing or different Content-Type included, is refused with 400.
Result<std::string, Rejection> multipart_boundary(const http::Request& request);

}  // namespace vulo::api
