#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/router.h"
#include "runtime/runtime.h"

namespace vulo::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Response text(Status status, std::string body) {
  Response response = empty_response(status);
  response.body() = std::move(body);
  return response;
}

awaitable<Response> health(Request&) { co_return text(Status::ok, "ok"); }

// Stays busy long enough for a test to stop the server, and look at its state, while this request
// is still being served.
awaitable<Response> slow(Request&) {
  co_await runtime::sleep_for(300ms);
  co_return text(Status::ok, "done");
}

// The limit counts body bytes: ten are accepted, an eleventh gives TooLarge and a 413. Another
// failure, such as input that ends early, becomes a 400, so a test can tell the two apart by
// status.
awaitable<Response> upload(Request& request) {
  auto body = co_await request.read_body(10);
  if (body) co_return text(Status::ok, "got " + *body);
  co_return body.error().kind == BodyError::Kind::TooLarge ? text(Status::payload_too_large, "too large")
                                                           : text(Status::bad_request, "read failed");
}

// Takes at most two bytes per read, so "hello" needs at least three pieces. The loop itself sets
// no limit on the total.
awaitable<Response> upload_pieces(Request& request) {
  std::string body;
  while (true) {
    auto piece = co_await request.read_body_some(2);
    if (!piece) co_return text(Status::bad_request, "read failed");
    // An empty piece means the end of the body, not a pause in it, so this is the successful way
    // out of the loop.
    if (piece->empty()) co_return text(Status::ok, "got " + body);
    EXPECT_LE(piece->size(), 2u);
    body += *piece;
  }
}

awaitable<Response> peer(Request& request) {
  const auto& remote = request.remote_endpoint();
  co_return text(Status::ok, remote.address().to_string() + ":" + std::to_string(remote.port()));
}

awaitable<Response> printer(Request& request) {
  // A parameter the router did not fill in shows up as "?" in the answer, which makes the test's
  // comparison fail with a readable value.
  co_return text(Status::ok, std::string(request.path_param("printer_alias").value_or("?")));
}

// A handler's body on a 204 answer must not reach the wire.
awaitable<Response> nothing(Request&) { co_return text(Status::no_content, "stray"); }

awaitable<Response> boom(Request&) {
  throw std::runtime_error("handler bug");
  // Not reached, but the co_return is what makes this function a coroutine. Without it the
  // exception would leave the call itself instead of coming out when the awaitable is awaited.
  co_return text(Status::ok, "");
}

Router test_router() {
  Router router;
  router.add(Method::get, "/health", health)
      .add(Method::get, "/slow", slow)
      .add(Method::post, "/upload", upload)
      .add(Method::post, "/upload-pieces", upload_pieces)
      .add(Method::get, "/peer", peer)
      .add(Method::get, "/v1/printers/{printer_alias}", printer)
      .add(Method::get, "/no-content", nothing)
      .add(Method::get, "/boom", boom);
  return router;
}

// Completes when the timer is cancelled. The cancellation arrives as an error code, which
// redirect_error stores rather than throws, so the server sees its shutdown awaitable end
// normally. The shared pointer is a parameter by value, so the coroutine keeps the timer alive
// while it waits on it.
awaitable<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

awaitable<void> run_server(Listener listener, Handler handler, std::shared_ptr<asio::steady_timer> trigger,
                           ServerOptions options, std::promise<Result<void, OsError>>& served) {
  auto result = co_await serve(std::move(listener), std::move(handler), until_cancelled(std::move(trigger)), options);
  served.set_value(std::move(result));
}

// A blocking client on the test thread.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    // Throws when the connection is refused, so a test does not go on with an unconnected client.
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  bhttp::response<bhttp::string_body> receive() {
    bhttp::response<bhttp::string_body> response;
    // A read may take in more than one response. The surplus stays in buffer_ for the next call,
    // which is why pipelined answers can be received one by one.
    bhttp::read(socket_, buffer_, response);
    return response;
  }

  // The server closed its side (after all it sent has been read).
  bool closed_by_server() {
    // Blocks until a byte or the end of the stream arrives. It reads the socket directly and does
    // not look at bytes still held in buffer_, so the expected responses must have been received
    // first. A reset counts as a close too, since closing a socket that has unread input can reach
    // the peer that way.
    boost::system::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Waits up to `time` for the server to close its side; false when it has
  // not (or sent something instead).
  bool closes_within(std::chrono::steady_clock::duration time) {
    // would_block marks the read as still pending. An asynchronous read does not complete with
    // this code, so any other value shows that the handler has run.
    boost::system::error_code ec = asio::error::would_block;
    char byte;
    socket_.async_read_some(asio::buffer(&byte, 1), [&ec](boost::system::error_code e, std::size_t) { ec = e; });
    // An io_context that has run out of work stays stopped. Without the restart, a second call
    // would return from run_for at once and report that the connection is still open.
    io_.restart();
    // Returns as soon as the read completes, since no other work is left, so callers can measure
    // when the close came and not just that it did.
    io_.run_for(time);
    if (ec == asio::error::would_block) {
      // The pending read refers to the locals ec and byte. It is cancelled and its handler run to
      // the end before they go out of scope.
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Closes one direction: the server reads the end of the input, while its answer can still be
  // received here.
  void stop_sending() { socket_.shutdown(tcp::socket::shutdown_send); }

  tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  tcp::socket& socket() { return socket_; }

 private:
  // Declared before the socket that uses it, so it is built first and destroyed last.
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string header_of(const bhttp::response<bhttp::string_body>& response, bhttp::field field) {
  auto it = response.find(field);
  return it == response.end() ? std::string("<none>") : std::string(it->value());
}

// Runs one server per test. The test thread shares the stop timer and the result future with it,
// and talks to it through the port the system chose.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = runtime::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(created.has_value());
    rt_ = std::move(*created);
    auto listener = Listener::bind(rt_->executor(), 0);
    ASSERT_TRUE(listener.has_value()) << listener.error().diagnostic();
    port_ = listener->local_endpoint().port();
    // The latest possible expiry leaves cancellation as the way for the wait to end.
    trigger_ = std::make_shared<asio::steady_timer>(rt_->executor(), asio::steady_timer::time_point::max());
    // A promise gives out its future once. Sharing it lets a test read the result and TearDown
    // wait on it again.
    served_future_ = served_.get_future().share();
    rt_->spawn(run_server(std::move(*listener), routes().handler(), trigger_, options(), served_));
  }

  // Derived fixtures override these two. SetUp calls them, not a constructor, so the object is
  // complete by then and the overrides take effect.
  virtual ServerOptions options() const { return {}; }
  virtual Router routes() { return test_router(); }

  void TearDown() override {
    // A test may have stopped the server already. A second cancel then finds no pending wait and
    // changes nothing.
    stop();
    EXPECT_EQ(served_future_.wait_for(5s), std::future_status::ready);
    trigger_.reset();  // bound to the runtime's event loop: must go first
    rt_->shutdown();
  }

  void stop() {
    // Returns before the cancel has run, so callers must wait for an effect of it, such as a
    // closed connection or the future. The lambda's own copy of the pointer keeps the timer alive
    // until then.
    asio::post(rt_->executor(), [t = trigger_] { t->cancel(); });
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::uint16_t port_ = 0;
  std::shared_ptr<asio::steady_timer> trigger_;
  std::promise<Result<void, OsError>> served_;
  std::shared_future<Result<void, OsError>> served_future_;
};

TEST_F(Server, UnknownPathGetsTheEmptyFallback404) {
  Client client(port_);
  client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto response = client.receive();
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response.version(), 11u);
  // The explicit zero matters on a kept-alive connection: without a length the client would have
  // to read until the close to find the end of the answer.
  EXPECT_EQ(header_of(response, bhttp::field::content_length), "0");
  EXPECT_EQ(response.body(), "");
  EXPECT_NE(header_of(response, bhttp::field::date), "<none>");
}

TEST_F(Server, NoContentCarriesNoBodyAndNoLength) {
  Client client(port_);
  // Two requests go out in one write so that the second answer checks the first. If "stray" were
  // sent, its five bytes would stand before the next status line and the second receive would fail
  // to parse.
  client.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto response = client.receive();
  EXPECT_EQ(response.result_int(), 204u);
  EXPECT_EQ(header_of(response, bhttp::field::content_length), "<none>");
  EXPECT_EQ(response.body(), "");
  // The connection stays usable: the next answer follows right after.
  EXPECT_EQ(client.receive().result_int(), 200u);
}

TEST_F(Server, Http10IsAnsweredInKindAndClosedUnlessKeptAlive) {
  {
    Client client(port_);
    client.send("GET /health HTTP/1.0\r\n\r\n");
    auto response = client.receive();
    EXPECT_EQ(response.version(), 10u);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "ok");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client(port_);
    client.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto first = client.receive();
    EXPECT_EQ(header_of(first, bhttp::field::connection), "keep-alive");
    // This request does not repeat the keep-alive header. The earlier one does not carry over, so
    // HTTP/1.0's default applies and the connection closes after the answer.
    client.send("GET /nothing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.receive().result_int(), 404u);
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client client(port_);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body(), "ok");
  client.send("GET /v1/printers/office HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body(), "office");
  // Pipelined: both in one write, answered in order.
  client.send("GET /v1/printers/Front%20Desk HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The parameter arrives decoded: %20 in the path has become a space.
  EXPECT_EQ(client.receive().body(), "Front Desk");
  EXPECT_EQ(client.receive().result_int(), 404u);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = client.receive();
  EXPECT_EQ(header_of(last, bhttp::field::connection), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Server, HandlerSeesThePeerAddress) {
  Client client(port_);
  client.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client's own end of the connection is the server's remote end, so the two must agree down
  // to the port the system picked.
  auto local = client.local_endpoint();
  EXPECT_EQ(client.receive().body(), "127.0.0.1:" + std::to_string(local.port()));
}

// The parameters of the tables below print as their case's name, in a
// failure's "where GetParam() = ..." as in the test's own name.
template <typename Case>
requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct BodyCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body;
  // False means that the answer must announce the close and the close must follow.
  bool keeps_connection;
};

class ServerBody : public Server, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ServerBody, HandlerReadsItsBodyUnderItsLimit) {
  const BodyCase& c = GetParam();
  Client client(port_);
  client.send(c.request);
  auto response = client.receive();
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
  if (c.keeps_connection) {
    // A second request on the same connection shows that the body was consumed exactly. Leftover
    // bytes would be parsed as the start of this request.
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.receive().body(), "ok");
  } else {
    EXPECT_EQ(header_of(response, bhttp::field::connection), "close");
    client.stop_sending();  // ends the server's wait for the rest of the input
    EXPECT_TRUE(client.closed_by_server());
  }
}

std::string post(std::string_view path, std::string_view extra_headers, std::string_view body) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(body);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerBody,
    ::testing::Values(
        BodyCase{"exactly_the_limit", post("/upload", "Content-Length: 10\r\n", "0123456789"), 200, "got 0123456789",
                 true},
        BodyCase{"one_byte_over", post("/upload", "Content-Length: 11\r\n", "0123456789A"), 413, "too large", false},
        BodyCase{"chunked_within",
                 post("/upload", "Transfer-Encoding: chunked\r\n", "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"), 200,
                 "got 0123456789", true},
        BodyCase{"chunked_over",
                 post("/upload", "Transfer-Encoding: chunked\r\n", "4\r\n0123\r\n7\r\n456789A\r\n0\r\n\r\n"), 413,
                 "too large", false},
        BodyCase{"chunked_in_capitals", post("/upload", "Transfer-Encoding: CHUNKED\r\n", "2\r\n{}\r\n0\r\n\r\n"), 200,
                 "got {}", true},
        BodyCase{"empty", post("/upload", "", ""), 200, "got ", true},
        // A body nobody reads: a small one is dropped and the connection
        // stays, a large one ends the connection after the answer.
        BodyCase{"small_unread", post("/unknown", "Content-Length: 100\r\n", std::string(100, 'x')), 404, "", true},
        BodyCase{"large_unread", post("/unknown", "Content-Length: 200000\r\n", std::string(200000, 'x')), 404, "",
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Server, ABodyCutShortIsAReadFailure) {
  Client client(port_);
  // Five of the ten declared bytes are sent. Shutting down one direction then ends the input early
  // but leaves the client able to read the 400.
  client.send(post("/upload", "Content-Length: 10\r\n", "01234"));
  client.stop_sending();
  auto response = client.receive();
  EXPECT_EQ(response.result_int(), 400u);
  EXPECT_EQ(response.body(), "read failed");
}

TEST_F(Server, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  // Whole or in pieces.
  for (std::string_view path : {"/upload", "/upload-pieces"}) {
    Client client(port_);
    client.send(post(path, "Content-Length: 5\r\nExpect: 100-continue\r\n", ""));
    bhttp::response<bhttp::empty_body> interim;
    // Reads through the client's own buffer, so bytes of the final answer that arrive along with
    // the interim one are kept for receive().
    bhttp::read(client.socket(), client.buffer(), interim);
    EXPECT_EQ(interim.result_int(), 100u) << path;
    client.send("hello");
    EXPECT_EQ(client.receive().body(), "got hello") << path;
  }
  {
    Client client(port_);
    // No handler asks for this body, so the first thing received is the final 404 and not a 100.
    // The client has not sent the five bytes and may or may not do so, which leaves the start of a
    // next request uncertain; hence the close.
    client.send(post("/unknown", "Content-Length: 5\r\nExpect: 100-continue\r\n", ""));
    auto response = client.receive();
    EXPECT_EQ(response.result_int(), 404u);
    EXPECT_EQ(header_of(response, bhttp::field::connection), "close");
  }
}

struct RefusalCase {
  const char* name;
  std::string request;
  unsigned status;
};

class ServerRefusal : public Server, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ServerRefusal, AnswersAndCloses) {
  const RefusalCase& c = GetParam();
  Client client(port_);
  client.send(c.request);
  auto response = client.receive();
  EXPECT_EQ(response.result_int(), c.status);
  // After input that could not be parsed there is no known place where a next request begins, so
  // the answer has to announce the end of the connection. A handler that throws is treated the
  // same way.
  EXPECT_EQ(header_of(response, bhttp::field::connection), "close");
  client.stop_sending();
  EXPECT_TRUE(client.closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerRefusal,
    ::testing::Values(RefusalCase{"not_http", "HELLO\r\n\r\n", 400},
                      RefusalCase{"bad_framing", "POST /upload HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
                      RefusalCase{"huge_header", "GET /health HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
                                  431},
                      RefusalCase{"http2", "GET /health HTTP/2.0\r\n\r\n", 505},
                      RefusalCase{"handler_throws", "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", 500}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Requests whose body has no certain end, or which name no single host
// (RFC 9112 sections 3.2, 6.1 and 6.3). Each is answered at once with a
// refusal and the connection closes: nothing sent after it is served, so a
// body's bytes can never pass for a request of their own. The time limits
// are far above "at once", so a request left waiting shows.
struct FramingCase {
  const char* name;
  std::string request;
  unsigned status;
  // Sent right behind the request: a request of its own to a reader that
  // took the wrong end of the body. The chunked cases send one with bare LF
  // line ends, so that no CRLF behind them completes a line for the parser.
  std::string after;
};

class ServerFraming : public Server, public ::testing::WithParamInterface<FramingCase> {
 protected:
  ServerOptions options() const override {
    return {.header_timeout = 10s, .keep_alive_timeout = 10s, .body_timeout = 10s};
  }
};

TEST_P(ServerFraming, RefusesAtOnceAndServesNothingAfter) {
  const FramingCase& c = GetParam();
  Client client(port_);
  const auto start = std::chrono::steady_clock::now();
  client.send(c.request + c.after);
  auto response = client.receive();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(header_of(response, bhttp::field::connection), "close");
  client.stop_sending();
  EXPECT_TRUE(client.closed_by_server());  // and not another answer first
}

const std::string kSmuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kSmuggledBareLf = "GET /health HTTP/1.1\nHost: x\n\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, ServerFraming,
    ::testing::Values(
        // The last transfer coding is not chunked: the body has no end the
        // server can find.
        FramingCase{"gzip", post("/upload", "Transfer-Encoding: gzip\r\n", ""), 400, kSmuggled},
        FramingCase{"identity", post("/upload", "Transfer-Encoding: identity\r\n", ""), 400, kSmuggled},
        FramingCase{"chunked_then_gzip", post("/upload", "Transfer-Encoding: chunked, gzip\r\n", ""), 400, kSmuggled},
        FramingCase{"gzip_in_a_second_field",
                    post("/upload", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ""), 400, kSmuggled},
        FramingCase{"chunked_with_a_parameter", post("/upload", "Transfer-Encoding: chunked;x=1\r\n", "0\r\n\r\n"), 400,
                    kSmuggled},
        FramingCase{"no_coding", post("/upload", "Transfer-Encoding: ,\r\n", ""), 400, kSmuggled},
        FramingCase{"chunked_twice", post("/upload", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400,
                    kSmuggled},
        // A coding the server cannot undo, under a chunked framing.
        FramingCase{"gzip_then_chunked", post("/upload", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501,
                    kSmuggled},
        FramingCase{"coding_on_http10", "POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
                    kSmuggled},
        // Two lengths, or a length and a coding: which one a proxy in front
        // took cannot be known.
        FramingCase{"chunked_and_length",
                    post("/upload", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400,
                    kSmuggled},
        FramingCase{"length_and_chunked",
                    post("/upload", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400,
                    kSmuggled},
        FramingCase{"gzip_and_length", post("/upload", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
                    400, kSmuggled},
        FramingCase{"length_twice", post("/upload", "Content-Length: 2\r\nContent-Length: 2\r\n", "{}"), 400,
                    kSmuggled},
        FramingCase{"length_list", post("/upload", "Content-Length: 2, 2\r\n", "{}"), 400, kSmuggled},
        FramingCase{"lengths_differ", post("/upload", "Content-Length: 2\r\nContent-Length: 3\r\n", "{}"), 400,
                    kSmuggled},
        // Chunk framing whose lines end in a bare LF, or do not end.
        FramingCase{"chunk_lines_bare_lf", post("/upload", "Transfer-Encoding: chunked\r\n", "2\n{}\n0\n\n"), 400,
                    kSmuggledBareLf},
        FramingCase{"chunk_data_bare_lf", post("/upload", "Transfer-Encoding: chunked\r\n", "2\r\n{}\n"), 400, ""},
        FramingCase{"last_chunk_bare_lf", post("/upload", "Transfer-Encoding: chunked\r\n", "0\r\n\n"), 400,
                    kSmuggledBareLf},
        FramingCase{"trailer_bare_lf", post("/upload", "Transfer-Encoding: chunked\r\n", "0\r\nX: 1\n\n"), 400,
                    kSmuggledBareLf},
        FramingCase{"chunk_line_without_end",
                    post("/upload", "Transfer-Encoding: chunked\r\n", "1;" + std::string(100000, 'a')), 400, ""},
        // One host, and a host it is.
        FramingCase{"no_host", "GET /health HTTP/1.1\r\n\r\n", 400, kSmuggled},
        FramingCase{"two_hosts", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, kSmuggled},
        FramingCase{"host_with_a_path", "GET /health HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, kSmuggled},
        FramingCase{"host_with_a_user", "GET /health HTTP/1.1\r\nHost: me@x\r\n\r\n", 400, kSmuggled},
        FramingCase{"host_with_a_blank", "GET /health HTTP/1.1\r\nHost: x y\r\n\r\n", 400, kSmuggled}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Server, TakesEveryFormOfAHost) {
  for (std::string_view host : {"x", "127.0.0.1:40804", "[::1]:40804", "[::1]", "Agent.Example:1", "", "a%41b"}) {
    Client client(port_);
    client.send("GET /health HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    EXPECT_EQ(client.receive().result_int(), 200u) << host;
  }
  Client client(port_);
  client.send("GET /health HTTP/1.0\r\n\r\n");  // HTTP/1.0 needs none
  EXPECT_EQ(client.receive().result_int(), 200u);
}

TEST_F(Server, GracefulShutdownLetsTheRequestInFlightFinish) {
  Client idle(port_);
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.receive().body(), "ok");
  Client busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);  // the slow handler is running

  stop();
  EXPECT_TRUE(idle.closed_by_server());
  // About 100 ms into a handler that takes 300 ms the server must still be waiting for it. A ready
  // future here would mean that the busy connection had been given up.
  EXPECT_EQ(served_future_.wait_for(50ms), std::future_status::timeout);

  auto response = busy.receive();
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "done");
  // The request was read before the stop, yet its answer announces the close, because the server
  // decides about keeping the connection after the handler has finished.
  EXPECT_EQ(header_of(response, bhttp::field::connection), "close");
  EXPECT_TRUE(busy.closed_by_server());

  ASSERT_EQ(served_future_.wait_for(5s), std::future_status::ready);
  // A requested stop is a success, not an error.
  EXPECT_TRUE(served_future_.get().has_value());

  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  // The listening socket is gone once serve() has ended, so the system refuses the connection
  // instead of queueing it.
  late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// Covers three states in which no request is being served: nothing received, part of a first
// header, and part of a later header on a kept-alive connection.
TEST_F(Server, ShutdownClosesConnectionsThatHaveNotSentAWholeHeader) {
  Client silent(port_);
  Client half(port_);
  half.send("GET /health HTTP/1.1\r\nHost:");
  Client kept(port_);
  kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.receive().body(), "ok");
  kept.send("GET /health HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);  // the server has read what they sent

  stop();
  // Far sooner than the 30 s a header may take.
  ASSERT_EQ(served_future_.wait_for(2s), std::future_status::ready);
  for (Client* client : {&silent, &half, &kept}) EXPECT_TRUE(client->closed_by_server());
}

// Short limits, far enough apart to tell by the time of a close which one
// ran out.
constexpr auto kHeaderTime = 300ms;
// The windows for the two limits must not overlap. A header close is accepted up to 300 + 700 =
// 1000 ms, or 1400 ms when a 400 ms pause comes first, and a keep-alive close from 1500 - 50 =
// 1450 ms on.
constexpr auto kKeepAliveTime = 1500ms;
// Must stay well above the 100 ms pauses of the slow bodies, and well below the time such a body
// takes as a whole.
constexpr auto kBodyTime = 300ms;
// How much later than its limit a close may come on a busy machine.
constexpr auto kLateness = 700ms;
// How much sooner: the client starts its clock a little after the server.
constexpr auto kEarliness = 50ms;

using Clock = std::chrono::steady_clock;
using BodyResult = Result<std::string, BodyError>;

awaitable<Response> record_body(Request& request, std::shared_ptr<std::promise<BodyResult>> read) {
  auto body = co_await request.read_body(kNoBodyLimit);
  Response response = body ? text(Status::ok, "got " + *body) : text(Status::bad_request, "read failed");
  // The response is built first because this moves the body away. The result is handed over before
  // the answer is written, so the test learns of a failed read even when the answer cannot be
  // delivered. A promise takes one value, so a test sends one recorded request.
  read->set_value(std::move(body));
  co_return response;
}

// Reads the body in pieces of at most four bytes.
awaitable<Response> record_pieces(Request& request, std::shared_ptr<std::promise<BodyResult>> read) {
  std::string body;
  while (true) {
    auto piece = co_await request.read_body_some(4);
    if (!piece) {
      // Passes the read's error on unchanged, so the test can check its kind as it does for a body
      // read whole.
      read->set_value(std::move(piece));
      co_return text(Status::bad_request, "read failed");
    }
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), 4u);
    body += *piece;
  }
  Response response = text(Status::ok, "got " + body);
  read->set_value(std::move(body));
  co_return response;
}

awaitable<Response> longer_than_a_header(Request&) {
  // Twice the header limit, so a header timer still running during the handler would close the
  // connection before the answer.
  co_await runtime::sleep_for(2 * kHeaderTime);
  co_return text(Status::ok, "done");
}

class TimedServer : public Server {
 protected:
  ServerOptions options() const override {
    return {.header_timeout = kHeaderTime, .keep_alive_timeout = kKeepAliveTime, .body_timeout = kBodyTime};
  }

  Router routes() override {
    Router router = test_router();
    auto read = body_read_;
    // The lambdas are plain functions that return the coroutine. The promise pointer is copied
    // into the coroutine's own parameter, so it stays valid without the lambda or the fixture.
    router.add(Method::post, "/record", [read](Request& request) { return record_body(request, read); })
        .add(Method::post, "/record-pieces", [read](Request& request) { return record_pieces(request, read); })
        .add(Method::get, "/long", longer_than_a_header);
    return router;
  }

  // What the /record handler's read_body gave.
  std::shared_ptr<std::promise<BodyResult>> body_read_ = std::make_shared<std::promise<BodyResult>>();
  // Initialised from the promise above, so it must be declared after it.
  std::future<BodyResult> body_result_ = body_read_->get_future();
};

struct StallCase {
  const char* name;
  bool after_a_request;  // one request is answered first: the connection is kept alive
  std::vector<std::pair<std::chrono::milliseconds, std::string>> sends;  // each after its pause
  std::chrono::milliseconds closes_after;                                // from the connection's start or the answer
};

class ServerStall : public TimedServer, public ::testing::WithParamInterface<StallCase> {};

TEST_P(ServerStall, ClosesTheConnectionWhenItsTimeRunsOut) {
  const StallCase& c = GetParam();
  Client client(port_);
  if (c.after_a_request) {
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.receive().body(), "ok");
  }
  const auto start = Clock::now();
  bool closed = false;
  // The pauses are spent watching for the close, so that it is timed when it happens. With a line
  // every 100 ms and a limit of 300 ms, the close ends the loop long before the last line, due at
  // 600 ms, would be sent.
  for (const auto& [pause, bytes] : c.sends) {
    closed = client.closes_within(pause);
    if (closed) break;
    client.send(bytes);
  }
  if (!closed) closed = client.closes_within(c.closes_after + kLateness);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  // Both bounds count. With nothing sent, the close must come between 250 and 1000 ms; on an idle
  // kept-alive connection, between 1450 and 2200 ms. A close outside its window points to the
  // wrong limit.
  EXPECT_GE(took, c.closes_after - kEarliness);
  EXPECT_LT(took, c.closes_after + kLateness);
}

// In the last case the first byte comes 400 ms after the answer and the header then has 300 ms, so
// the close is due at 700 ms. Timing the header from the answer would close at 300 ms, and keeping
// the idle limit at 1500 ms; both fall outside the window.
INSTANTIATE_TEST_SUITE_P(
    Peers, ServerStall,
    ::testing::Values(
        StallCase{"nothing_sent", false, {}, kHeaderTime},
        StallCase{"half_a_header", false, {{0ms, "GET /health HTTP/1.1\r\nHost:"}}, kHeaderTime},
        // Progress does not extend the time a header may take.
        StallCase{"header_a_line_at_a_time",
                  false,
                  {{0ms, "GET /health HTTP/1.1\r\n"},
                   {100ms, "A: 1\r\n"},
                   {100ms, "B: 2\r\n"},
                   {100ms, "C: 3\r\n"},
                   {100ms, "D: 4\r\n"},
                   {100ms, "E: 5\r\n"},
                   {100ms, "F: 6\r\n"}},
                  kHeaderTime},
        StallCase{"idle_after_a_request", true, {}, kKeepAliveTime},
        // The header's time starts with the first byte of the next request,
        // and the idle time no longer applies.
        StallCase{"half_a_header_after_a_pause", true, {{400ms, "GET /health HTTP/1.1\r\n"}}, 400ms + kHeaderTime}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TimedServer, AConnectionThatKeepsWorkingOutlastsItsLimits) {
  Client client(port_);
  client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body(), "done");
  // The pause is twice the header limit but well under the keep-alive limit, so it shows that the
  // header's time does not run between requests.
  std::this_thread::sleep_for(2 * kHeaderTime);
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.receive().body(), "ok");
}

struct PaceCase {
  const char* name;
  std::string framing;  // the header that gives the body's length
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause;  // before each piece
  std::optional<std::string> read;  // the body read, or nothing when it stops short
  bool in_pieces = false;           // read piece by piece instead of whole
};

class ServerBodyPace : public TimedServer, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(ServerBodyPace, ABodyFailsOnlyWhenItStopsComing) {
  const PaceCase& c = GetParam();
  Client client(port_);
  // Sends the header alone, so the handler is already reading when the paced pieces follow.
  client.send(post(c.in_pieces ? "/record-pieces" : "/record", c.framing, ""));
  for (const auto& piece : c.pieces) {
    std::this_thread::sleep_for(c.pause);
    client.send(piece);
  }
  const auto sent = Clock::now();
  // Asserted before get(), which would otherwise block the test for good if the read never ended.
  ASSERT_EQ(body_result_.wait_for(kBodyTime + kLateness), std::future_status::ready);
  const auto took = Clock::now() - sent;
  BodyResult result = body_result_.get();
  if (c.read) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, *c.read);
    EXPECT_EQ(client.receive().body(), "got " + *c.read);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, BodyError::Kind::Read);
    // Measured from the last piece sent, since each byte received starts the limit anew.
    EXPECT_GE(took, kBodyTime - kEarliness);
    // The timeout has closed the socket, so the handler's 400 is lost and the client must see a
    // close. An answer arriving here would make this false.
    EXPECT_TRUE(client.closes_within(kLateness));
  }
}

std::vector<std::string> bytes_of(std::string_view text) {
  std::vector<std::string> out;
  // Makes a string of one character, so that each byte goes out in a write of its own.
  for (char ch : text) out.emplace_back(1, ch);
  return out;
}

// The ten single bytes take about a second and the sixteen of the chunked body about 1.6 s, both
// far beyond the 300 ms limit that applies to each wait. In the last case the 15 decoded bytes
// need at least four reads of up to four bytes, across two chunks.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerBodyPace,
    ::testing::Values(
        PaceCase{"stops_half_way", "Content-Length: 10\r\n", {"01234"}, 0ms, std::nullopt},
        PaceCase{"chunked_stops_in_a_chunk", "Transfer-Encoding: chunked\r\n", {"4\r\n01"}, 0ms, std::nullopt},
        // Every pause is shorter than the limit, the whole body far longer.
        PaceCase{"a_byte_at_a_time", "Content-Length: 10\r\n", bytes_of("0123456789"), 100ms, "0123456789"},
        // Bytes that complete nothing the parser could use yet still count.
        PaceCase{"chunked_a_byte_at_a_time", "Transfer-Encoding: chunked\r\n", bytes_of("6\r\nslowly\r\n0\r\n\r\n"),
                 100ms, "slowly"},
        PaceCase{"in_pieces_stops_half_way", "Content-Length: 10\r\n", {"01234"}, 0ms, std::nullopt, true},
        PaceCase{"in_pieces_a_byte_at_a_time", "Content-Length: 10\r\n", bytes_of("0123456789"), 100ms, "0123456789",
                 true},
        PaceCase{"in_pieces_chunked",
                 "Transfer-Encoding: chunked\r\n",
                 {"6\r\nslowly\r\n", "9\r\n and then\r\n0\r\n\r\n"},
                 100ms,
                 "slowly and then",
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A second listener on a port in use fails with the system's error, whether
// it binds as the agent does or asks for address reuse: on Windows that
// request lets a program take a port that another one listens on, unless
// the listener holds it exclusively.
TEST(Listener, BindsAllIpv4InterfacesAndReportsAPortInUse) {
  asio::io_context io;
  auto first = Listener::bind(io.get_executor(), 0);
  ASSERT_TRUE(first.has_value());
  auto endpoint = first->local_endpoint();
  EXPECT_EQ(endpoint.address().to_string(), "0.0.0.0");
  EXPECT_NE(endpoint.port(), 0);

  // Windows refuses a port held exclusively as in use or, when the second
  // socket asks for exclusive or shared use itself, as access denied.
  const auto refused = [](int code) {
#ifdef _WIN32
    return code == asio::error::address_in_use || code == asio::error::access_denied;
#else
    return code == EADDRINUSE;
#endif
  };
  auto second = Listener::bind(io.get_executor(), endpoint.port());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(refused(second.error().code)) << second.error().diagnostic();
#ifdef _WIN32
  EXPECT_EQ(second.error().diagnostic(), OsError::from_code(second.error().code).diagnostic());
#else
  EXPECT_EQ(second.error().diagnostic(),
            "Os { code: " + std::to_string(EADDRINUSE) + ", kind: AddrInUse, message: \"Address already in use\" }");
#endif

  tcp::acceptor reusing(io, tcp::v4());
  reusing.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  reusing.bind(tcp::endpoint(asio::ip::address_v4::any(), endpoint.port()), ec);
  EXPECT_TRUE(refused(ec.value())) << ec.message();
}

}  // namespace
}  // namespace vulo::http
