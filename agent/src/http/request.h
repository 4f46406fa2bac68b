// Request and Response of the HTTP server: what a handler sees of one
// request (method, target, headers, the peer's address, path parameters) and
// the body, which it reads itself under its own limit.
//
// A Request belongs to the connection task that serves it: handlers use it
// on that task only. Tests and other modules may build one directly, with a
// StringBody or no body.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/result.h"

namespace vulo::http {

using Method = boost::beast::http::verb;
using Status = boost::beast::http::status;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A response with `status` and an empty body.
Response empty_response(Status status);

// A response with `status`, Content-Type "text/plain; charset=utf-8" and
// `text` as its body: the framework's own refusals of requests it cannot
// read for a handler.
Response plain_text_response(Status status, std::string text);

// The first value of the header `name` when it reads as text (visible ASCII
// and horizontal tab only); nothing when the header is absent or its value
// holds any other byte.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers, boost::beast::http::field name);

// A Host header value or the authority of a target split into its host and
// port: RFC 3986 host [":" port], where the host is an IP literal in
// brackets, or a name or IPv4 address of unreserved characters,
// percent-escapes and sub-delimiters (possibly empty), and the port is
// decimal digits (possibly empty). Nothing for any other text, a user
// name ("user@host") included.
struct HostPort {
  std::string_view host;  // as sent: brackets kept, letter case unchanged
  std::optional<std::string_view> port;
};
std::optional<HostPort> parse_host_port(std::string_view text);

inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

struct BodyError {
  enum class Kind {
    TooLarge,  // the body is longer than the limit
    Read,      // the body could not be read: the peer stopped, broke the framing or the connection
  };
  Kind kind;
  std::string message;
};

// Where a request's body comes from. A body is read either whole, once, or
// piece by piece, never both.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or TooLarge when it holds more than `limit` bytes.
  // Called at most once.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> read(std::uint64_t limit) = 0;
  // The next piece of the body, of at least one and at most `max` bytes
  // (`max` 0 counts as 1), and an empty piece once the body has ended. This
  // default reads the whole body at the first call and hands it out in
  // pieces; sources that can stream do better.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t max);

 private:
  std::optional<std::string> whole_;
  std::size_t handed_out_ = 0;
};

// A body held in memory.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<std::string, BodyError>> read(std::uint64_t limit) override;
  boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t max) override;

 private:
  std::string bytes_;
  std::size_t handed_out_ = 0;
};

class Request {
 public:
  using Header = boost::beast::http::request_header<>;

  // `body` may be null: the request then has an empty body. `remote` may be
  // absent (a request that did not come over a socket).
  Request(Header header, std::optional<boost::asio::ip::tcp::endpoint> remote,
          std::shared_ptr<BodySource> body = nullptr);

  Method method() const { return header_.method(); }
  std::string_view method_text() const;
  // The request target as sent, with the query.
  std::string_view target() const;
  // The path of the target (without the query), still percent-encoded.
  std::string_view path() const;
  // The authority of a target in absolute form ("http://host:port/path", as
  // sent to a proxy), which stands in for the Host header; nothing for a
  // target in the usual form ("/path").
  std::optional<std::string_view> target_authority() const;
  // The text after the first '?', if there is one.
  std::optional<std::string_view> query() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return header_.version(); }
  const boost::beast::http::fields& headers() const { return header_; }
  // The peer's socket address on the connection that carried the request,
  // if there is one.
  const std::optional<boost::asio::ip::tcp::endpoint>& peer() const { return remote_; }
  // The peer's address, or the unspecified endpoint without one.
  boost::asio::ip::tcp::endpoint remote_endpoint() const { return remote_.value_or(boost::asio::ip::tcp::endpoint()); }

  // A parameter of the matched route pattern, percent-decoded; valid UTF-8,
  // as the router answers 400 to any other before a handler runs.
  std::optional<std::string_view> path_param(std::string_view name) const;
  // Set by the router for the route it chose.
  void set_path_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // Reads the whole body, failing with TooLarge when it holds more than
  // `limit` bytes (kNoBodyLimit: no limit). The body can be read once; a
  // second call fails with Read. A body the handler leaves unread is dealt
  // with by the server after the response.
  boost::asio::awaitable<Result<std::string, BodyError>> read_body(std::uint64_t limit);

  // The next piece of the body, at most `max` bytes, and an empty piece once
  // it has ended (BodySource::read_some): for readers that take the body as
  // it arrives. A body read this way cannot be read whole any more, nor the
  // other way round.
  boost::asio::awaitable<Result<std::string, BodyError>> read_body_some(std::size_t max);

  // The limit of the bodies that the framework reads for a handler (JSON and
  // multipart bodies), set by the router's body-limit layer. Routes that
  // read a raw body apply their own limits instead.
  std::uint64_t body_limit() const { return body_limit_; }
  void set_body_limit(std::uint64_t limit) { body_limit_ = limit; }

 private:
  Header header_;
  std::optional<boost::asio::ip::tcp::endpoint> remote_;
  std::shared_ptr<BodySource> body_;
  bool body_taken_ = false;
  bool body_streamed_ = false;
  std::uint64_t body_limit_ = kNoBodyLimit;
  std::vector<std::pair<std::string, std::string>> params_;
};

// What serves a request: the router, or a layer around it.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace vulo::http
