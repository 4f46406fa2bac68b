/*
 * Gives access to a request's target, headers and body, and supplies the body sources held in
 * memory. Views returned for the target, path, query and headers point into the stored fields and
 * are valid only as long as those are unchanged. The body can be consumed in one way only:
 * read_body() once, or read_body_some() repeatedly until it returns an empty string. Two flags in
 * Request enforce this before the BodySource is reached.
 */
#include "http/request.h"

#include <algorithm>

namespace vulo::http {
namespace {

std::string_view to_std(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool starts_with_scheme(std::string_view target, std::string_view scheme) {
  if (target.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = target[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

Result<std::string, BodyError> already_read() {
  return Result<std::string, BodyError>(boost::system::in_place_error,
                                        BodyError{BodyError::Kind::Read, "the request body was already read"});
}

}  // namespace

// Returns nothing both for a missing header and for a value with any byte other than tab or
// printable ASCII; such a value is refused whole, not cleaned.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers,
                                            boost::beast::http::field name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  const std::string_view value = to_std(found->value());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return value;
}

Response empty_response(Status status) {
  Response response(status, 11);
  return response;
}

boost::asio::awaitable<Result<std::string, BodyError>> StringBody::read(std::uint64_t limit) {
  // The limit is inclusive, and it is checked before the bytes are moved out.
  if (bytes_.size() > limit) {
    co_return Result<std::string, BodyError>(boost::system::in_place_error,
                                             BodyError{BodyError::Kind::TooLarge, "body limit exceeded"});
  }
  co_return std::move(bytes_);
}

// Fallback for sources that can only be read whole: the first call loads the entire body without a
// limit, and later calls slice it.
boost::asio::awaitable<Result<std::string, BodyError>> BodySource::read_some(std::size_t max) {
  if (!whole_) {
    auto body = co_await read(kNoBodyLimit);
    if (!body) co_return body;
    whole_ = std::move(*body);
  }
  // A `max` of 0 counts as 1, so an empty piece can only mean the end. Ten bytes with max 4 come
  // as 4, 4, 2 and then empty.
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), whole_->size() - handed_out_);
  std::string piece = whole_->substr(handed_out_, n);
  handed_out_ += n;
  co_return piece;
}

boost::asio::awaitable<Result<std::string, BodyError>> StringBody::read_some(std::size_t max) {
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), bytes_.size() - handed_out_);
  std::string piece = bytes_.substr(handed_out_, n);
  handed_out_ += n;
  co_return piece;
}

Request::Request(Header header, std::optional<boost::asio::ip::tcp::endpoint> remote,
                 std::shared_ptr<BodySource> body)
    : header_(std::move(header)), remote_(remote), body_(std::move(body)) {}

std::string_view Request::method_text() const { return to_std(header_.method_string()); }

std::string_view Request::target() const { return to_std(header_.target()); }

std::string_view Request::path() const {
  std::string_view t = target();
  // The absolute form (a request sent as to a proxy) carries the path after
  // the authority.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_scheme(t, scheme)) {
      std::string_view rest = t.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos || rest[slash] == '?') return "/";
      t = rest.substr(slash);
      break;
    }
  }
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target();
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?" yields an empty query, while "/a" yields none.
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
  // Set before the read, so a failed read cannot be repeated either.
  body_taken_ = true;
  if (!body_) co_return std::string();
  co_return co_await body_->read(limit);
}

boost::asio::awaitable<Result<std::string, BodyError>> Request::read_body_some(std::size_t max) {
  if (body_taken_) {
    co_return already_read();
  }
  // Blocks a later read_body(), which would otherwise miss the pieces already handed out. Further
  // calls here stay allowed.
  body_streamed_ = true;
  if (!body_) co_return std::string();
  co_return co_await body_->read_some(max);
}

}  // namespace vulo::http

