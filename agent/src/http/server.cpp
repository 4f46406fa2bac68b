#include "http/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.h"
#include "http/body_reader.h"
#include "runtime/runtime.h"

namespace vulo::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ConnectionBody;
using detail::kHeaderLimit;
using detail::kReadPiece;
using detail::Parser;
using detail::read_rest;

// An unread body up to this size is read and dropped so the connection can
// serve the next request; a larger one closes the connection.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// After the response of a connection that closes with input still unread,
// the input is read and dropped for a while before the socket closes: a
// close with unread input resets the connection, and the peer could lose
// the response it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

struct Connection {
  Connection(tcp::socket socket, tcp::endpoint peer) : stream(std::move(socket)), remote(peer) {}

  boost::beast::tcp_stream stream;
  tcp::endpoint remote;
  // Touched only on the connection's strand. Waiting for a request or
  // reading its header: no request is in progress, so a stop may close the
  // connection at once.
  bool awaiting_request = false;
  bool stop_requested = false;
};

// The open connections of one serve() call.
class ConnectionSet {
 public:
  explicit ConnectionSet(const asio::any_io_executor& ex) : emptied_(ex, 1) {}

  // False once stopping: the connection is not served.
  bool add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++live_;
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    connections_.push_back(connection);
    return true;
  }

  void closed() {
    std::lock_guard lock(mu_);
    --live_;
    if (stopping_ && live_ == 0) emptied_.try_send(error_code{});
  }

  // Every connection finishes the request it serves and closes; one that
  // serves none (idle, or still reading a header) closes at once.
  void stop_all() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& weak : connections_) {
      if (auto connection = weak.lock()) {
        asio::post(connection->stream.get_executor(), [connection] {
          connection->stop_requested = true;
          if (connection->awaiting_request) {
            // Closed, not cancelled: a cancel reaches only a read still
            // pending, and one that has just completed would be followed by
            // a fresh read that waits out the header's whole time limit.
            // Every read after a close fails at once.
            error_code ignored;
            connection->stream.socket().close(ignored);
          }
        });
      }
    }
  }

  asio::awaitable<void> wait_until_empty() {
    {
      std::lock_guard lock(mu_);
      if (live_ == 0) co_return;
    }
    error_code ignored;
    co_await emptied_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  std::mutex mu_;
  std::size_t live_ = 0;
  bool stopping_ = false;
  std::list<std::weak_ptr<Connection>> connections_;
  asio::experimental::concurrent_channel<void(error_code)> emptied_;
};

struct ConnectionDone {
  std::shared_ptr<ConnectionSet> set;
  void operator()(const std::exception_ptr&) const { set->closed(); }
};

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

void finish_response(Response& response, unsigned version, bool keep_alive) {
  response.version(version);
  unsigned code = response.result_int();
  const bool bodiless = (code >= 100 && code < 200) || code == 204 || code == 304;
  if (bodiless) response.body().clear();
  response.keep_alive(keep_alive);
  response.prepare_payload();
  // These answers never carry a body, and a length field on them is not
  // allowed.
  if (bodiless) response.erase(bhttp::field::content_length);
  if (response.find(bhttp::field::date) == response.end()) response.set(bhttp::field::date, http_date());
}

bool is_protocol_error(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_method).category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// The parser accepts HTTP/1.0 and HTTP/1.1 only.
Status refusal_status(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return Status::request_header_fields_too_large;
  if (ec == bhttp::error::bad_version) return Status::http_version_not_supported;
  return Status::bad_request;
}

// The elements of a Transfer-Encoding list, blanks around them removed,
// appended to `codings`; empty elements are skipped. A coding keeps its
// parameters ("chunked;x=1"), so that chunked with any, which it does not
// define, is not taken for chunked.
void append_codings(std::string_view value, std::vector<std::string_view>& codings) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = text::trim_blanks(value.substr(0, comma));
    if (!element.empty()) codings.push_back(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// What RFC 9112 asks of a request head beyond what beast's parser checks, so
// that the end of a body is never in doubt (otherwise its bytes could be
// served as the next request) and every request names one host. Nothing
// when the head is fine; otherwise the status of the refusal, after which
// the connection closes:
// - Transfer-Encoding must end with chunked, applied once: 400, and 501 for
//   codings before it, which the server cannot undo. HTTP/1.0 has no
//   transfer codings, and one together with Content-Length leaves the
//   length in doubt: 400 for both.
// - Content-Length must appear once, as one number: a repeated field or a
//   list is refused even when its values agree (400).
// - An HTTP/1.1 request needs a Host; none, more than one, or a value that
//   is not a host with an optional port is refused (400).
// The parser must read a body the way these rules do: a coding list that
// passes them but that it does not take as chunked is refused as well.
std::optional<Status> head_fault(const Parser& parser) {
  const auto& message = parser.get();
  std::vector<std::string_view> codings;
  bool transfer_encoding = false;
  const auto encodings = message.equal_range(bhttp::field::transfer_encoding);
  for (auto field = encodings.first; field != encodings.second; ++field) {
    transfer_encoding = true;
    append_codings(std::string_view(field->value().data(), field->value().size()), codings);
  }
  const auto lengths = message.equal_range(bhttp::field::content_length);
  const auto length_fields = std::distance(lengths.first, lengths.second);
  if (transfer_encoding) {
    if (message.version() < 11 || length_fields > 0 || codings.empty()) return Status::bad_request;
    const auto chunked = std::count_if(codings.begin(), codings.end(),
                                       [](std::string_view c) { return boost::beast::iequals(c, "chunked"); });
    if (!boost::beast::iequals(codings.back(), "chunked") || chunked > 1) return Status::bad_request;
    if (codings.size() > 1) return Status::not_implemented;
    if (!parser.chunked()) return Status::bad_request;
  }
  if (length_fields > 1) return Status::bad_request;
  if (length_fields == 1 && lengths.first->value().find(',') != boost::beast::string_view::npos) {
    return Status::bad_request;
  }
  const auto hosts = message.equal_range(bhttp::field::host);
  const auto host_fields = std::distance(hosts.first, hosts.second);
  if (host_fields > 1 || (host_fields == 0 && message.version() >= 11)) return Status::bad_request;
  if (host_fields == 1 &&
      !parse_host_port(std::string_view(hosts.first->value().data(), hosts.first->value().size()))) {
    return Status::bad_request;
  }
  return std::nullopt;
}

asio::awaitable<void> close_connection(Connection& connection, bool linger) {
  error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    connection.stream.expires_after(kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      std::size_t n = co_await connection.stream.async_read_some(asio::buffer(scratch),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
  }
  connection.stream.socket().close(ec);
}

asio::awaitable<void> write_refusal(Connection& connection, Status status) {
  Response response = empty_response(status);
  finish_response(response, 11, false);
  error_code ignored;
  co_await bhttp::async_write(connection.stream, response, asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, std::shared_ptr<const Handler> handler,
                                       ServerOptions options) {
  auto& stream = connection->stream;
  boost::beast::flat_buffer buffer;
  bool linger = false;
  bool first = true;
  while (true) {
    error_code ec;
    // A time limit that runs out closes the socket (the stream does so), and
    // the read fails.
    if (connection->stop_requested) break;
    connection->awaiting_request = true;
    if (buffer.size() == 0 && !first) {
      // Idle between requests: the header's time starts with the first byte
      // of the next one.
      stream.expires_after(options.keep_alive_timeout);
      std::size_t n = co_await stream.async_read_some(buffer.prepare(boost::beast::read_size(buffer, kReadPiece)),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;
    }
    first = false;

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the handler sets its own limit when it reads the body
    stream.expires_after(options.header_timeout);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    connection->awaiting_request = false;
    if (ec) {
      if (is_protocol_error(ec)) {
        co_await write_refusal(*connection, refusal_status(ec));
        linger = true;
      }
      break;
    }
    auto& message = parser.get();
    if (auto fault = head_fault(parser)) {
      co_await write_refusal(*connection, *fault);
      linger = true;
      break;
    }

    bool expects_continue =
        message.version() == 11 && boost::beast::iequals(message[bhttp::field::expect], "100-continue");
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, expects_continue, options.body_timeout);
    Request request(message.base(), connection->remote, body);
    Response response;
    bool handler_failed = false;
    try {
      response = co_await (*handler)(request);
    } catch (...) {
      handler_failed = true;
    }
    if (handler_failed) response = empty_response(Status::internal_server_error);

    bool keep_alive = !handler_failed && message.keep_alive() && !connection->stop_requested && !body->failed();
    bool drain = false;
    if (keep_alive && !parser.is_done()) {
      // The handler left the body unread. A client still waiting for
      // "100 Continue" may or may not send it now, so its next bytes cannot
      // be told apart: close. A small body is read and dropped.
      auto length = parser.content_length();
      drain = !body->waiting_for_continue() && (!length || *length <= kDrainLimit);
      keep_alive = drain;
    }
    finish_response(response, message.version(), keep_alive);
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (drain) {
      parser.body_limit(kDrainLimit);
      ec = co_await read_rest(stream, buffer, parser, options.body_timeout);
      if (ec) keep_alive = false;
    }
    if (!keep_alive) {
      linger = !parser.is_done() || buffer.size() > 0;
      break;
    }
  }
  connection->awaiting_request = false;  // a stop must not cut the linger short
  co_await close_connection(*connection, linger);
}

// Errors after which accepting goes on at once: the connection that failed
// is gone, the listener is fine (see accept(2) on network errors). Asio's
// names stand for errno values on Linux and Winsock codes on Windows.
bool is_passing_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case asio::error::connection_aborted:
    case asio::error::connection_reset:
    case asio::error::no_permission:
    case asio::error::interrupted:
    case asio::error::try_again:
    case asio::error::network_down:
    case asio::error::no_protocol_option:
    case asio::error::host_unreachable:
    case asio::error::operation_not_supported:
    case asio::error::network_unreachable:
#ifdef _WIN32
    case WSAEHOSTDOWN:
#else
    case EPROTO:
    case EHOSTDOWN:
    case ENONET:
#endif
      return true;
    default: return false;
  }
}

// Errors that pass once connections close or memory frees up.
bool is_resource_shortage(const error_code& ec) {
  switch (ec.value()) {
    case asio::error::no_descriptors:
    case asio::error::no_buffer_space:
    case asio::error::no_memory:
#ifdef _WIN32
    case ERROR_NOT_ENOUGH_MEMORY:
#else
    case ENFILE:
#endif
      return true;
    default: return false;
  }
}

// Where the next connection runs: on the runtime's worker loops in turn,
// each run by one thread, which orders the connection's handlers as a strand
// would; without a runtime, on a strand of the listener's executor.
asio::any_io_executor connection_executor(tcp::acceptor& acceptor) {
  if (runtime::Runtime* rt = runtime::Runtime::current()) return rt->next_executor();
  return asio::make_strand(acceptor.get_executor());
}

void start_connection(tcp::socket socket, const std::shared_ptr<const Handler>& handler,
                      const std::shared_ptr<ConnectionSet>& set, const ServerOptions& options) {
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  auto connection = std::make_shared<Connection>(std::move(socket), remote);
  if (!set->add(connection)) return;
  asio::co_spawn(connection->stream.get_executor(), serve_connection(connection, handler, options),
                 ConnectionDone{set});
}

// Takes every connection already waiting in the backlog without going back
// through the event loop for each: under a burst of connections, one per
// pass through the work queue leaves the rest waiting behind everything
// queued meanwhile. Stops at the first error; the next asynchronous accept
// reports it.
void accept_waiting(tcp::acceptor& acceptor, const std::shared_ptr<const Handler>& handler,
                    const std::shared_ptr<ConnectionSet>& set, const ServerOptions& options) {
  error_code ec;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) return;
  while (true) {
    tcp::socket socket(connection_executor(acceptor));
    acceptor.accept(socket, ec);
    if (ec) return;
    start_connection(std::move(socket), handler, set, options);
  }
}

asio::awaitable<Result<void, OsError>> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                                                   std::shared_ptr<ConnectionSet> set, ServerOptions options) {
  while (true) {
    error_code ec;
    tcp::socket socket(connection_executor(acceptor));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return Result<void, OsError>();  // stopped
    if (ec && ec.category() == boost::system::system_category()) {
      if (is_passing_accept_error(ec)) continue;
      if (is_resource_shortage(ec)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return Result<void, OsError>();
        continue;
      }
    }
    if (ec) co_return Result<void, OsError>(boost::system::in_place_error, OsError::from_code(ec.value()));

    start_connection(std::move(socket), handler, set, options);
    accept_waiting(acceptor, handler, set, options);
  }
}

}  // namespace

Result<Listener, OsError> Listener::bind(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
#ifdef _WIN32
  // On Windows address reuse would let a second program bind this port
  // while we listen on it; holding it exclusively makes that bind fail.
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(exclusive_address_use(true), ec);
#else
  // On Linux address reuse only lets a restarted agent bind at once while
  // connections of the old one linger; a second listener still fails.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return Result<Listener, OsError>(boost::system::in_place_error, OsError::from_code(ec.value()));
  return Listener(std::move(acceptor));
}

tcp::endpoint Listener::local_endpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

asio::awaitable<Result<void, OsError>> serve(Listener listener, Handler handler, asio::awaitable<void> shutdown,
                                             ServerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  // The set is bound to the listener's executor, not to this coroutine's:
  // the last connection task may drop its reference on a worker thread just
  // after this coroutine has returned, and the caller's executor (a
  // block_on context, say) may be gone by then.
  auto set = std::make_shared<ConnectionSet>(listener.acceptor_.get_executor());

  auto outcome = co_await (accept_loop(listener.acceptor_, shared_handler, set, options) || std::move(shutdown));

  error_code ignored;
  listener.acceptor_.close(ignored);
  set->stop_all();
  co_await set->wait_until_empty();
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return Result<void, OsError>();
}

}  // namespace vulo::http
