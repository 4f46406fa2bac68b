#include "http/body_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

namespace vulo::http::detail {
namespace {

// The framing of a chunked body that the parser holds back while it waits
// for the rest of a chunk-size line or of the trailer section (it keeps
// nothing else back). Beast looks only for CRLF there, so a line ended by a
// bare LF would keep it waiting until the body's time-out, and a line
// without end would grow the buffer without bound; neither can become valid
// framing, so both fail at once.
error_code check_held_framing(const Parser& parser, const boost::beast::flat_buffer& buffer) {
  if (!parser.chunked()) return {};
  const auto data = buffer.data();
  const std::string_view held(static_cast<const char*>(data.data()), data.size());
  if (held.size() > kHeaderLimit) return bhttp::error::bad_chunk;
  for (std::size_t lf = held.find('\n'); lf != std::string_view::npos; lf = held.find('\n', lf + 1)) {
    if (lf == 0 || held[lf - 1] != '\r') return bhttp::error::bad_chunk;
  }
  return {};
}

// One step of reading the message behind `parser`'s header: hands the
// parser what the buffer holds, or, when that makes no progress, reads once
// from the socket. The time limit applies to that one read (a timeout closes
// the socket and the read fails with beast's timeout).
asio::awaitable<error_code> read_step(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                      Parser& parser, std::chrono::steady_clock::duration timeout) {
  error_code ec;
  if (buffer.size() > 0) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (!ec && used > 0) co_return ec;
    if (ec && ec != bhttp::error::need_more) co_return ec;
    ec = check_held_framing(parser, buffer);
    if (ec) co_return ec;
  }
  std::size_t size = boost::beast::read_size(buffer, kReadPiece);
  if (size == 0) co_return bhttp::error::buffer_overflow;
  stream.expires_after(timeout);
  std::size_t n = co_await stream.async_read_some(buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  buffer.commit(n);
  if (ec == asio::error::eof) {
    ec = {};
    parser.put_eof(ec);  // fails unless the message may end with the input
  }
  co_return ec;
}

}  // namespace

asio::awaitable<error_code> read_rest(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                      Parser& parser, std::chrono::steady_clock::duration timeout) {
  error_code ec;
  while (!parser.is_done() && !ec) ec = co_await read_step(stream, buffer, parser, timeout);
  co_return ec;
}

asio::awaitable<Result<std::string, BodyError>> ConnectionBody::read(std::uint64_t limit) {
  touched_ = true;
  if (parser_.is_done()) co_return std::move(parser_.get().body());
  if (auto length = parser_.content_length(); length && *length > limit) {
    failed_ = true;
    co_return too_large();
  }
  error_code ec = co_await send_continue();
  if (ec) co_return read_failed(ec);
  if (limit == kNoBodyLimit) {
    parser_.body_limit(boost::none);
  } else {
    parser_.body_limit(limit);
  }
  ec = co_await read_rest(stream_, buffer_, parser_, timeout_);
  if (ec == bhttp::error::body_limit) {
    failed_ = true;
    co_return too_large();
  }
  if (ec) co_return read_failed(ec);
  co_return std::move(parser_.get().body());
}

asio::awaitable<Result<std::string, BodyError>> ConnectionBody::read_some(std::size_t max) {
  touched_ = true;
  std::string& arrived = parser_.get().body();
  while (handed_out_ == arrived.size()) {
    arrived.clear();
    handed_out_ = 0;
    if (parser_.is_done()) co_return std::string();
    if (failed_) co_return read_failed(bhttp::error::partial_message);
    error_code ec = co_await send_continue();
    if (!ec) ec = co_await read_step(stream_, buffer_, parser_, timeout_);
    if (ec) co_return read_failed(ec);
  }
  const std::size_t n = std::min(std::max<std::size_t>(max, 1), arrived.size() - handed_out_);
  if (handed_out_ == 0 && n == arrived.size()) {
    // All that arrived goes out as it is, without a copy.
    std::string piece = std::move(arrived);
    arrived.clear();
    co_return piece;
  }
  std::string piece = arrived.substr(handed_out_, n);
  handed_out_ += n;
  co_return piece;
}

asio::awaitable<error_code> ConnectionBody::send_continue() {
  error_code ec;
  if (!expects_continue_) co_return ec;
  expects_continue_ = false;
  bhttp::response<bhttp::empty_body> go_on(Status::continue_, 11);
  co_await bhttp::async_write(stream_, go_on, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Result<std::string, BodyError> ConnectionBody::read_failed(const error_code& ec) {
  failed_ = true;
  return Result<std::string, BodyError>(boost::system::in_place_error, BodyError{BodyError::Kind::Read, ec.message()});
}

}  // namespace vulo::http::detail
