// The HTTP/1.x server: one IPv4 listener, connection tasks that read each
// request's header, hand the request to a handler, write its response and
// keep the connection for the next request where both sides allow it, time
// limits against slow or idle peers, and a graceful stop.
//
// Listener::bind runs on the start-up task; serve() is awaited by it and
// runs every connection as its own task, spread over the worker loops of
// the runtime of the thread that awaits it (without one, on strands of the
// listener's executor).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/os_error.h"
#include "base/result.h"
#include "http/request.h"

namespace vulo::http {

// How long a connection may keep the server waiting. A limit that runs out
// closes the connection without an answer.
struct ServerOptions {
  // For a whole request header: from the connection's start for its first
  // request, from the first byte of each later one.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  // Between requests on a kept-alive connection, until a byte of the next.
  std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(75);
  // For each next byte of a request body, while the handler reads it: a slow
  // body that keeps coming is read to its end however long it takes, one
  // that stops makes the read fail with BodyError::Kind::Read.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
};

class Listener {
 public:
  // A TCP listener on 0.0.0.0:`port` (port 0: one the system chooses). Fails
  // with the system's error when the socket cannot be created, bound (port
  // in use, no permission) or put into the listening state.
  static Result<Listener, OsError> bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

  // The bound address, with the actual port.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  friend boost::asio::awaitable<Result<void, OsError>> serve(Listener, Handler, boost::asio::awaitable<void>,
                                                             ServerOptions);
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Serves `handler` on `listener` until `shutdown` completes, then stops
// accepting, lets each open connection finish the request it is serving,
// closes the connections that serve none (idle between requests, or not done
// sending a header) and waits until every connection has closed. That wait
// has no time limit of its own: a handler runs to its end, and a body it
// reads is bounded by `options.body_timeout` per byte only. Ends with the
// system's error when accepting fails for a reason other than a passing one
// (an aborted connection, a shortage of descriptors or memory, which it waits
// out).
//
// Per request: the header is read first and the handler reads the body
// itself, whole (Request::read_body) or piece by piece
// (Request::read_body_some), under the same time limit. A body the handler
// leaves unread is read and dropped when it is small, otherwise the
// connection closes after the response. A handler that throws gets 500 and
// the connection closes; so does a connection whose body could not be read,
// after the handler's answer (a body that ran out of time has closed the
// socket, so that answer is lost).
// Writing a response has no time limit.
boost::asio::awaitable<Result<void, OsError>> serve(Listener listener, Handler handler,
                                                    boost::asio::awaitable<void> shutdown, ServerOptions options = {});

}  // namespace vulo::http
