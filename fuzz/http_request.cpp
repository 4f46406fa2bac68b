// Raw request bytes as a client sends them over a connection, through the
// HTTP server's parser and body readers into the whole local API
// (build_router over the scripted back-ends), on a live loopback socket.
// The first byte picks the peer the API sees ('N': a computer on the shop's
// network, anything else: the counter computer itself); the rest is sent,
// then the client stops sending and reads until the server closes.
//
// Checked beyond crashes, for every answer the API gives: it carries the
// four CORS headers; no header name or value holds CR or LF; a JSON body is
// well-formed JSON in UTF-8; a refusal (4xx, 5xx) leaves the paired
// clients, the printer defaults, the remote registration and the printed
// jobs as they were. On the wire: what the server sends is a sequence of
// whole HTTP responses, and one without the CORS headers is only "100
// Continue" or the server's own refusal of a request it cannot read (400,
// 431, 501, 505), which ends the connection.
//
// The server runs on a runtime of its own for the whole run; each input
// gets fresh state and back-ends, and is the only connection at a time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/routes.h"
#include "api/test_support.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "http/server.h"
#include "ids/ids.h"
#include "remote/remote_store.h"

namespace {

using namespace vulo;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// A paired client whose token the seeds carry.
constexpr std::string_view kToken = "till.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Everything a refused request must leave as it was.
struct Snapshot {
  std::vector<state::PairedClient> clients;
  std::map<std::string, std::string> defaults;
  std::optional<remote::RemoteConfig> remote;
  std::size_t submissions = 0;

  bool operator==(const Snapshot&) const = default;
};

// The state and back-ends of one input.
struct World {
  api::testing::Fakes fakes;
  api::AppState state;
  std::optional<remote::RemoteStore> remote;
  http::Handler router;
  bool from_network = false;

  Snapshot snapshot() const {
    return {state.state->paired_clients(), state.state->printer_defaults(), remote ? remote->current() : std::nullopt,
            fakes.printers->submissions().size()};
  }
};

// The body of the request the server handed over, read through it.
class ForwardedBody final : public http::BodySource {
 public:
  explicit ForwardedBody(http::Request& outer) : outer_(outer) {}
  boost::asio::awaitable<Result<std::string, http::BodyError>> read(std::uint64_t limit) override {
    co_return co_await outer_.read_body(limit);
  }
  boost::asio::awaitable<Result<std::string, http::BodyError>> read_some(std::size_t max) override {
    co_return co_await outer_.read_body_some(max);
  }

 private:
  http::Request& outer_;
};

bool has_cors(const bhttp::fields& headers) {
  return headers["access-control-allow-origin"] == "*" &&
         headers["access-control-allow-methods"] == "GET, POST, OPTIONS" &&
         headers["access-control-allow-headers"] == "Authorization, Content-Type" &&
         headers["access-control-allow-private-network"] == "true";
}

void check_answer(const http::Response& response) {
  fuzz::check(has_cors(response), "an answer of the API carries the CORS headers",
              std::to_string(response.result_int()));
  for (const auto& field : response) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    fuzz::check(
        name.find_first_of("\r\n") == std::string_view::npos && value.find_first_of("\r\n") == std::string_view::npos,
        "no header holds CR or LF", std::string(name) + ": " + text::quoted(value));
  }
  const std::string_view type(response[bhttp::field::content_type].data(), response[bhttp::field::content_type].size());
  if (type.starts_with("application/json")) {
    const std::string& body = response.body();
    fuzz::check(text::is_valid_utf8(body), "a JSON answer is UTF-8", text::quoted(body));
    const auto fault = json::Reader(body).syntax_error();
    fuzz::check(!fault, "a JSON answer parses", body + " (" + (fault ? fault->display() : "") + ")");
  }
}

// The registration file's folder, removed when the run ends.
fs::path& folder() {
  static fs::path path;
  return path;
}

class Harness {
 public:
  Harness() {
    auto created = runtime::Runtime::create({.worker_threads = 2});
    if (!created) fuzz::fail("the runtime starts");
    rt_ = std::move(*created);
    char pattern[] = "/tmp/vulo-fuzz-http-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fuzz::fail("a folder for the registration file");
    dir_ = pattern;
    folder() = dir_;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    auto listener = http::Listener::bind(rt_->executor(), 0);
    if (!listener) fuzz::fail("the listener binds", listener.error().diagnostic());
    port_ = listener->local_endpoint().port();
    stop_ = std::make_shared<boost::asio::steady_timer>(rt_->executor(), boost::asio::steady_timer::time_point::max());
    http::ServerOptions options{.header_timeout = std::chrono::seconds(5),
                                .keep_alive_timeout = std::chrono::seconds(5),
                                .body_timeout = std::chrono::seconds(5)};
    rt_->spawn(serve(std::move(*listener), options));
  }

  void run(std::string_view input) {
    const bool from_network = !input.empty() && input[0] == 'N';
    if (!input.empty()) input.remove_prefix(1);
    {
      std::lock_guard lock(mu_);
      world_ = fresh_world(from_network);
    }
    bool reset = false;
    const std::string received = exchange(input, reset);
    check_wire(received, reset);
    // Freed within the input that made it, so that libFuzzer sees as many
    // frees as allocations and looks for leaks only when there are some.
    std::lock_guard lock(mu_);
    world_.reset();
  }

 private:
  boost::asio::awaitable<void> serve(http::Listener listener, http::ServerOptions options) {
    auto stop = stop_;
    auto waited = [](std::shared_ptr<boost::asio::steady_timer> timer) -> boost::asio::awaitable<void> {
      boost::system::error_code ignored;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
    http::Handler checked = [this](http::Request& request) { return answer(request); };
    auto served = co_await http::serve(std::move(listener), std::move(checked), waited(stop), options);
    if (!served) fuzz::fail("the server serves", served.error().diagnostic());
  }

  std::shared_ptr<World> fresh_world(bool from_network) {
    auto world = std::make_shared<World>();
    world->from_network = from_network;
    world->fakes.printers->set_queues(std::vector<std::string>{"Receipt", "Office"});
    const fs::path file = dir_ / "deviceagent.json.remote.json";
    std::error_code ignored;
    fs::remove(file, ignored);
    auto opened = remote::load_remote_config(file, std::nullopt);
    if (!opened) fuzz::fail("the registration store opens", opened.error().display());
    world->remote = opened->store;
    world->state = world->fakes.state().with_remote(opened->store);
    state::PairedClient till;
    till.id = "till";
    till.name = "Till";
    till.token_hash = ids::token_hash(kToken);
    world->state.state->add_paired_client(till);
    world->router = api::build_router(world->state, {.own_host_names = {"counter-pc"}});
    return world;
  }

  boost::asio::awaitable<http::Response> answer(http::Request& outer) {
    std::shared_ptr<World> world;
    {
      std::lock_guard lock(mu_);
      world = world_;
    }
    http::Request::Header header;
    header.method_string(outer.method_text());
    header.target(outer.target());
    header.version(outer.version());
    for (const auto& field : outer.headers()) header.insert(field.name_string(), field.value());
    http::Request request(std::move(header), api::testing::peer(world->from_network ? "192.168.1.20" : "127.0.0.1"),
                          std::make_shared<ForwardedBody>(outer));
    const Snapshot before = world->snapshot();
    http::Response response = co_await world->router(request);
    check_answer(response);
    if (response.result_int() >= 400) {
      fuzz::check(world->snapshot() == before, "a refused request changes no state",
                  std::to_string(response.result_int()) + " " + response.body());
    }
    co_return response;
  }

  // Sends `input`, stops sending and reads until the server closes.
  // `reset`: the connection ended with a reset (after a refusal, with input
  // unread), which may cut off what the server sent last.
  std::string exchange(std::string_view input, bool& reset) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fuzz::fail("a client socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Far above what any input takes: only a server that waits for a time
    // limit of its own gets there, though the client has stopped sending.
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fuzz::fail("the client connects");
    }
    while (!input.empty()) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed early, after a refusal
      input.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char piece[16384];
    while (true) {
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n > 0) {
        received.append(piece, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fuzz::fail("the server ends the connection");
      reset = n < 0;
      break;
    }
    ::close(fd);
    return received;
  }

  static void check_wire(std::string_view received, bool reset) {
    if (received.empty()) return;
    boost::beast::flat_buffer buffer;
    auto space = buffer.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer.commit(received.size());
    bool ended = false;
    while (buffer.size() > 0) {
      fuzz::check(!ended, "nothing follows the server's refusal");
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      parser.eager(true);
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        if (reset) return;
        ec = {};
        parser.put_eof(ec);
      }
      fuzz::check(!ec && parser.is_done(), "the server sends whole responses", ec.message());
      const auto& response = parser.get();
      if (has_cors(response)) continue;
      const unsigned status = response.result_int();
      if (status == 100) continue;
      fuzz::check(status == 400 || status == 431 || status == 501 || status == 505,
                  "an answer without CORS headers is the server's refusal", std::to_string(status));
      fuzz::check(!response.keep_alive(), "the server's refusal closes the connection");
      ended = true;
    }
  }

  std::unique_ptr<runtime::Runtime> rt_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<boost::asio::steady_timer> stop_;
  std::mutex mu_;
  std::shared_ptr<World> world_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lives for the whole run; the process ends with it.
  static Harness* harness = new Harness();
  harness->run(fuzz::as_text(data, size));
  return 0;
}
