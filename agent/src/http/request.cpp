/*
 * Gives handlers access to the target, headers and body of a request, and builds simple responses.
 * The target accessors cut string views out of the header block the Request holds, without copying
 * or decoding, so such a view must not outlive that header. Body bytes flow from a BodySource
 * through Request::read_body or read_body_some, whose two flags keep whole and piecewise reading
 * apart. The parsing helpers test characters one by one and return nothing when the text does not
 * fit.
 */
#include "http/request.h"

#include <algorithm>

#include "base/text.h"

namespace vulo::http {
namespace {

std::string_view to_std(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The length of "http://" or "https://" at the start of `target` (in any
// letter case), or 0.
std::size_t scheme_length(std::string_view target) {
  // Neither scheme is a prefix of the other, as they differ at the fifth character, so their order
  // here does not matter. A match gives 7 or 8.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (text::starts_with_ignore_ascii_case(target, scheme)) return scheme.size();
  }
  return 0;
}

// RFC 3986 unreserved and sub-delims.
bool is_unreserved_or_sub_delim(char c) {
  const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_ascii_digit(c) ||
                          std::string_view("-._~").find(c) != std::string_view::npos;
  return unreserved || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 3986 reg-name and IPv4address: unreserved, pct-encoded, sub-delims.
bool is_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Both digits must lie inside the name: for "%4" at i = 0 the test 2 >= 2 refuses it before
      // name[i + 2] is touched, while "%41" passes.
      if (i + 2 >= name.size() || text::hex_digit_value(name[i + 1]) < 0 || text::hex_digit_value(name[i + 2]) < 0) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!is_unreserved_or_sub_delim(c)) return false;
  }
  return true;
}

// The inside of RFC 3986 IP-literal brackets: an IPv6 address or IPvFuture,
// told apart here only by their characters.
bool is_ip_literal_inside(std::string_view inside) {
  if (inside.empty()) return false;
  // 'v' is not a hex digit, so no IPv6 address begins with it and this one letter settles which
  // form to check.
  if (inside[0] == 'v' || inside[0] == 'V') {
    const std::size_t dot = inside.find('.');
    // Something must stand on each side of the dot: "v.a" has it at 1 and "v1." ends with it, so
    // both are refused, while "v1.a" goes on.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (text::hex_digit_value(c) < 0) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (c == ':') continue;
      if (!is_unreserved_or_sub_delim(c)) return false;
    }
    return true;
  }
  for (char c : inside) {
    if (text::hex_digit_value(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

Result<std::string, BodyError> already_read() {
  return Result<std::string, BodyError>(boost::system::in_place_error,
                                        BodyError{BodyError::Kind::Read, "the request body was already read"});
}

}  // namespace

// The returned view points into `headers` and lasts only while that field stays unchanged there.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers, boost::beast::http::field name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  const std::string_view value = to_std(found->value());
  for (char c : value) {
    // Plain char may be signed; the cast makes bytes from 0x80 up compare as 128 to 255 on every
    // platform, so the upper bound catches them.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  HostPort out;
  std::string_view rest = text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !is_ip_literal_inside(rest.substr(1, close - 1))) return std::nullopt;
    // For "[::1]:80" the bracket closes at 4, so the host is "[::1]" and ":80" is left for the
    // port check.
    out.host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    // Without a colon, substr takes everything and the rest becomes empty. An IPv6 address without
    // brackets is cut at its first colon and then fails the digit check.
    out.host = rest.substr(0, colon);
    if (!is_reg_name(out.host)) return std::nullopt;
    rest.remove_prefix(out.host.size());
  }
  if (rest.empty()) return out;
  if (rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  for (char c : rest) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
  }
  // "host:" gives a port that is present but empty, "host" gives none. The digits stay text with
  // no range applied, so "99999" is accepted too.
  out.port = rest;
  return out;
}

Response empty_response(Status status) {
  Response response(status, 11);
  return response;
}

Response plain_text_response(Status status, std::string text) {
  Response response = empty_response(status);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

boost::asio::awaitable<Result<std::string, BodyError>> StringBody::read(std::uint64_t limit) {
  // A body of exactly `limit` bytes passes. The check comes before the move, so a refused body is
  // still held.
  if (bytes_.size() > limit) {
    co_return Result<std::string, BodyError>(boost::system::in_place_error,
                                             BodyError{BodyError::Kind::TooLarge, "body limit exceeded"});
  }
  co_return std::move(bytes_);
}

boost::asio::awaitable<Result<std::string, BodyError>> BodySource::read_some(std::size_t max) {
  if (!whole_) {
    // Subclasses that only implement read() get piecewise reading from this, at the price of
    // holding the whole body in memory with no limit.
    auto body = co_await read(kNoBodyLimit);
    if (!body) co_return body;
    whole_ = std::move(*body);
  }
  // A 5-byte body read with max 2 gives pieces of 2, 2 and 1 bytes. After that n is 0 and substr
  // at the very end yields the empty piece that marks the end.
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), whole_->size() - handed_out_);
  std::string piece = whole_->substr(handed_out_, n);
  handed_out_ += n;
  co_return piece;
}

boost::asio::awaitable<Result<std::string, BodyError>> StringBody::read_some(std::size_t max) {
  // Slices the bytes already in memory, so the base class's second buffer is never filled.
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), bytes_.size() - handed_out_);
  std::string piece = bytes_.substr(handed_out_, n);
  handed_out_ += n;
  co_return piece;
}

Request::Request(Header header, std::optional<boost::asio::ip::tcp::endpoint> remote, std::shared_ptr<BodySource> body)
    : header_(std::move(header)), remote_(remote), body_(std::move(body)) {}

std::string_view Request::method_text() const { return to_std(header_.method_string()); }

std::string_view Request::target() const { return to_std(header_.target()); }

std::string_view Request::path() const {
  std::string_view t = target();
  // The absolute form (a request sent as to a proxy) carries the path after
  // the authority.
  if (const std::size_t scheme = scheme_length(t); scheme > 0) {
    std::string_view rest = t.substr(scheme);
    std::size_t slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos || rest[slash] == '?') return "/";
    t = rest.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::target_authority() const {
  const std::string_view t = target();
  const std::size_t scheme = scheme_length(t);
  if (scheme == 0) return std::nullopt;
  const std::string_view rest = t.substr(scheme);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target();
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?" gives an empty query, not an absent one, and "/a?b?c" gives "b?c".
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::string, BodyError>> Request::read_body(std::uint64_t limit) {
  if (body_taken_ || body_streamed_) {
    co_return already_read();
  }
  // Set before the source is awaited, so an attempt that fails, even with TooLarge, still uses up
  // the one read. It also applies when there is no body.
  body_taken_ = true;
  if (!body_) co_return std::string();
  co_return co_await body_->read(limit);
}

boost::asio::awaitable<Result<std::string, BodyError>> Request::read_body_some(std::size_t max) {
  if (body_taken_) {
    co_return already_read();
  }
  // Only read_body looks at this flag, so further calls here continue the stream while a whole
  // read is shut out.
  body_streamed_ = true;
  if (!body_) co_return std::string();
  co_return co_await body_->read_some(max);
}

}  // namespace vulo::http
