// The HTTP/1.x server: one IPv4 listener, connection tasks that read each
// request's header, hand the request to a handler, write its response and
// keep the connection for the next request where both sides allow it, and a
// graceful stop.
//
// Listener::bind runs on the start-up task; serve() is awaited by it and
// runs every connection as its own task on strands of the listener's
// executor (bind with the runtime's executor so they spread over the worker
// threads).
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/os_error.h"
#include "base/result.h"
#include "http/request.h"

namespace vulo::http {

class Listener {
 public:
  // A TCP listener on 0.0.0.0:`port` (port 0: one the system chooses). Fails
  // with the system's error when the socket cannot be created, bound (port
  // in use, no permission) or put into the listening state.
  static Result<Listener, OsError> bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

  // The bound address, with the actual port.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  friend boost::asio::awaitable<Result<void, OsError>> serve(Listener, Handler, boost::asio::awaitable<void>);
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Serves `handler` on `listener` until `shutdown` completes, then stops
// accepting, lets each open connection finish the request it is serving,
// closes idle keep-alive connections and waits, without a time limit, until
// every connection has closed. Ends with the system's error when accepting
// fails for a reason other than a passing one (an aborted connection, a
// shortage of descriptors or memory, which it waits out).
//
// Per request: the header is read first and the handler reads the body
// itself (Request::read_body). A body the handler leaves unread is read and
// dropped when it is small, otherwise the connection closes after the
// response. A handler that throws gets 500 and the connection closes.
boost::asio::awaitable<Result<void, OsError>> serve(Listener listener, Handler handler,
                                                    boost::asio::awaitable<void> shutdown);

}  // namespace vulo::http
