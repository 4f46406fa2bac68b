// The request body as the HTTP server reads it: the parser's body type, the
// reads that take the rest of a message from the socket under a time limit
// per read, and the BodySource a handler reads a request's body through.
// Internal to the http module, for the server's connections; each object is
// used on its connection's strand only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/request.h"

namespace vulo::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kInitialReserve = 64 * 1024;
// The most one read from the socket takes into the connection's buffer.
constexpr std::size_t kReadPiece = 64 * 1024;

// The request body as a string that grows with the bytes received. Unlike
// beast's string_body it does not reserve the whole announced length up
// front, so a huge Content-Length under a generous limit costs nothing
// until the bytes arrive, and running out of memory fails the read.
struct BodyBytes {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kInitialReserve)));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      try {
        for (auto b : boost::beast::buffers_range_ref(buffers)) {
          body_.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      } catch (const std::exception&) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<BodyBytes>;

// Reads the rest of the message behind `parser`'s header. The time limit
// applies to each read from the socket, so a body that keeps coming, however
// slowly, is read to its end, and one that stops fails. Beast's own read loop
// would keep a single limit across the reads that bring too little to parse,
// such as a chunk size sent one byte at a time.
asio::awaitable<error_code> read_rest(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                      Parser& parser, std::chrono::steady_clock::duration timeout);

// The body of the request a connection is serving, read on demand.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                 bool expects_continue, std::chrono::steady_clock::duration timeout)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), timeout_(timeout) {}

  asio::awaitable<Result<std::string, BodyError>> read(std::uint64_t limit) override;

  // The body arrives in the pieces the parser makes of what the socket
  // gives; each is handed out in parts of at most `max` bytes.
  asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t max) override;

  bool touched() const { return touched_; }
  bool failed() const { return failed_; }
  // The client waits for "100 Continue" before it sends the body.
  bool waiting_for_continue() const { return expects_continue_; }

 private:
  // A client that waits for "100 Continue" gets it before the first read.
  asio::awaitable<error_code> send_continue();

  static Result<std::string, BodyError> too_large() {
    return Result<std::string, BodyError>(boost::system::in_place_error,
                                          BodyError{BodyError::Kind::TooLarge, "body limit exceeded"});
  }
  Result<std::string, BodyError> read_failed(const error_code& ec);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
  std::chrono::steady_clock::duration timeout_;
  bool touched_ = false;
  bool failed_ = false;
  std::size_t handed_out_ = 0;  // of the body bytes the parser has collected
};

}  // namespace vulo::http::detail
