// FakeCloud: a stand-in for the web application's cloud service in the
// relay's tests. It speaks the three relay requests over HTTP/1.1 (or
// HTTPS with a certificate the test made), answers each from a script per
// kind of request (status, body, delay, holding the connection open until
// released, or sending the header block and then stalling in the body), and
// records every request it receives, on which connection, and which held
// requests the agent gave up.
//
// Test code only. It serves on threads of its own (one per connection); all
// methods may be called from any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vulo::relay::testing {

enum class Call { Poll, Grant, Report, Other };

struct Reply {
  unsigned status = 204;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hold = false;  // answer only after release_holds() (then with this reply)
  // Send the status line, the headers (with the body's length) and the first
  // half of the body, then the rest only after release_holds().
  bool stall_body = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline Reply answer(unsigned status, std::string body = {}, std::chrono::milliseconds delay = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}
inline Reply held(unsigned status = 204, std::string body = {}) {
  Reply r = answer(status, std::move(body));
  r.hold = true;
  return r;
}
inline Reply stalled(unsigned status, std::string body = std::string(64, 'x')) {
  Reply r = answer(status, std::move(body));
  r.stall_body = true;
  return r;
}

struct Seen {
  Call call = Call::Other;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t connection = 0;                  // which connection carried it, counted from 0 in order of acceptance
  bool abandoned = false;                      // the client closed the connection while it was held or stalled
};

class FakeCloud {
 public:
  struct Tls {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
  };

  explicit FakeCloud(std::optional<Tls> tls = std::nullopt)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ssl_.emplace(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->certificate_chain.string());
      ssl_->use_private_key_file(tls->private_key.string(), boost::asio::ssl::context::pem);
    }
    defaults_[Call::Poll] = answer(204, {}, std::chrono::milliseconds(20));
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeCloud() {
    stopping_ = true;
    release_holds();
    boost::system::error_code ec;
    // Closing alone does not wake a thread blocked in accept().
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) {
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& t : connection_threads_) t.join();
  }

  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }

  // The next replies for a kind of request, in order; the default once they
  // are used up.
  void push(Call call, Reply reply) {
    std::lock_guard lock(mu_);
    scripts_[call].push_back(std::move(reply));
  }
  void set_default(Call call, Reply reply) {
    std::lock_guard lock(mu_);
    defaults_[call] = std::move(reply);
  }
  void release_holds() {
    {
      std::lock_guard lock(mu_);
      ++release_generation_;
    }
    changed_.notify_all();
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(Call call) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.call == call; }));
  }
  // Waits until `pred` holds over the requests seen so far.
  bool wait_until(const std::function<bool(const std::vector<Seen>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(seen_); });
  }
  bool wait_for(Call call, std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const {
    return wait_until(
        [&](const std::vector<Seen>& seen) {
          return static_cast<std::size_t>(
                     std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.call == call; })) >= n;
        },
        limit);
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  static Call classify(std::string_view target) {
    auto ends = [&](std::string_view s) {
      return target.size() >= s.size() && target.substr(target.size() - s.size()) == s;
    };
    if (ends("/poll")) return Call::Poll;
    if (ends("/start")) return Call::Grant;
    if (ends("/result")) return Call::Report;
    return Call::Other;
  }

  Reply next_reply(Call call) {
    std::lock_guard lock(mu_);
    auto& q = scripts_[call];
    if (!q.empty()) {
      Reply r = std::move(q.front());
      q.pop_front();
      return r;
    }
    return defaults_[call];
  }

  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<Socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(socket);
      const std::size_t connection = sockets_.size() - 1;
      connection_threads_.emplace_back([this, socket, connection] {
        if (ssl_) {
          boost::asio::ssl::stream<Socket&> stream(*socket, *ssl_);
          boost::system::error_code hec;
          stream.handshake(boost::asio::ssl::stream_base::server, hec);
          if (!hec) serve(stream, *socket, connection);
        } else {
          serve(*socket, *socket, connection);
        }
      });
    }
  }

  // Until `reply` may be sent; false when the client went away first.
  bool hold(Socket& socket, std::size_t index) {
    std::unique_lock lock(mu_);
    const int generation = release_generation_;
    while (release_generation_ == generation && !stopping_) {
      lock.unlock();
      pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
      const int n = ::poll(&p, 1, 10);
      lock.lock();
      if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        seen_[index].abandoned = true;
        changed_.notify_all();
        return false;
      }
    }
    return !stopping_;
  }

  template <class Stream>
  void serve(Stream& stream, Socket& socket, std::size_t connection) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      Seen seen;
      seen.target = std::string(req.target());
      seen.call = classify(seen.target);
      seen.body = req.body();
      seen.connection = connection;
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        seen.headers[name] = std::string(f.value());
      }
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        index = seen_.size() - 1;
      }
      changed_.notify_all();
      Reply reply = next_reply(seen.call);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.hold && !hold(socket, index)) return;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.set(n, v);
      res.body() = reply.body;
      if (reply.status != 204 && (reply.status < 100 || reply.status >= 200) && reply.status != 304)
        res.prepare_payload();
      if (reply.stall_body) {
        if (!write_stalled(stream, socket, index, res)) return;
        continue;
      }
      http::write(stream, res, ec);
      if (ec) return;
    }
  }

  // The header block and half the body, the rest once released; false when
  // the client went away first.
  template <class Stream>
  bool write_stalled(Stream& stream, Socket& socket, std::size_t index,
                     boost::beast::http::response<boost::beast::http::string_body>& res) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    const std::string body = std::move(res.body());
    res.body().clear();
    http::response_serializer<http::string_body> head(res);
    http::write_header(stream, head, ec);
    const std::size_t half = body.size() / 2;
    if (!ec) boost::asio::write(stream, boost::asio::buffer(body.data(), half), ec);
    if (ec || !hold(socket, index)) return false;
    boost::asio::write(stream, boost::asio::buffer(body.data() + half, body.size() - half), ec);
    return !ec;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> ssl_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> connection_threads_;
  std::map<Call, std::deque<Reply>> scripts_;
  std::map<Call, Reply> defaults_;
  std::vector<Seen> seen_;
  int release_generation_ = 0;
};

}  // namespace vulo::relay::testing
