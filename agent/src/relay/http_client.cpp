#include "relay/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "relay/carried_roots.h"
#include "runtime/runtime.h"

namespace vulo::relay {

// Held by shared pointer from the client's copies and from each transfer, so the curl handles
// outlive a client dropped while its request is still running.
struct RelayHttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // holds the connection cache of the easy handle

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    // Either handle may be null when create() gives up halfway, hence the separate checks.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

using Handles = RelayHttpClient::Handles;

std::optional<std::string> first_set(const EnvLookup& lookup, std::string_view upper, std::string_view lower) {
  if (auto v = lookup(upper); v && !v->empty()) return v;
  if (auto v = lookup(lower); v && !v->empty()) return v;
  return std::nullopt;
}

// What one transfer shares between the blocking thread and the waiting task.
struct Transfer;

// The transfers in flight, for close_all_transfers().
struct Registry {
  // Guards both fields below.
  std::mutex mu;
  // Set once and never cleared, so closing lasts until the process ends.
  bool closed = false;
  // Plain pointers: perform() adds its transfer and removes it under `mu` before returning, so an
  // entry seen under the lock is alive.
  std::vector<Transfer*> active;
};
Registry& registry() {
  static Registry r;
  return r;
}

struct Transfer {
  std::shared_ptr<Handles> handles;
  std::atomic<bool> stop{false};
  std::optional<std::size_t> body_limit;
  bool too_large = false;
  bool headers_done = false;  // the final answer's header block has ended
  bool body_left = false;     // ended there: the answer's body was not wanted
  std::string body;
};

// Whether the caller keeps the body of an answer with this status.
bool keeps_body(const Transfer& t, long status) {
  return t.body_limit && status != 204 && !is_error_status(static_cast<unsigned>(status));
}

// The answer is judged by its status line and headers alone unless its body
// is kept: a body that is not wanted is never waited for, however slowly it
// comes. A transfer that ends before the body is a failed one for curl,
// which then closes the connection rather than reuse it half-read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t->headers_done || (line != "\r\n" && line != "\n")) return n;
  long status = 0;
  curl_easy_getinfo(t->handles->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim answer (100 Continue); the final one follows
  t->headers_done = true;
  if (keeps_body(*t, status)) return n;
  // Nothing follows a 204, a 304 or a declared empty body, so the transfer
  // ends by itself and the connection stays fit for the next request.
  curl_off_t length = -1;
  curl_easy_getinfo(t->handles->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 204 || status == 304 || length == 0) return n;
  t->body_left = true;
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->body_limit) return n;
  if (t->body.size() + n > *t->body_limit) {
    t->too_large = true;
    return 0;  // ends the transfer; the rest of the body is not read
  }
  t->body.append(data, n);
  return n;
}

// Everything perform() reads about the request, owned by the job so that nothing refers to the
// coroutine's frame, which may be destroyed first.
struct Outgoing {
  std::string url;
  std::string token_header;
  std::string body;
  ProxyChoice proxy;
  std::optional<std::filesystem::path> ca_file;
};

Result<Answer, ClientError> transport_error(std::string text) {
  return Result<Answer, ClientError>(boost::system::in_place_error,
                                     ClientError{ClientError::Kind::Transport, std::move(text)});
}

// Runs on a blocking thread until the transfer ends or `t.stop` is set.
Result<Answer, ClientError> perform(Transfer& t, const Outgoing& outgoing) {
  CURL* easy = t.handles->easy;
  curl_easy_reset(easy);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: */*");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, outgoing.token_header.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip for larger reports

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, outgoing.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 40L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(outgoing.body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, outgoing.body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's tunnel answer is not the service's
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only the roots set here are trusted: neither the bundle file nor the
  // folder that libcurl was built to read is consulted besides them.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  const std::string ca_file = outgoing.ca_file ? outgoing.ca_file->string() : std::string();
  CURLcode roots = CURLE_OK;
  if (outgoing.ca_file) {
    roots = curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    const std::string_view carried = carried_root_certificates();
    curl_blob blob{const_cast<char*>(carried.data()), carried.size(), CURL_BLOB_NOCOPY};
    roots = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (roots != CURLE_OK) {
    curl_slist_free_all(headers);
    return transport_error("error sending request for url (" + outgoing.url + "): " + curl_easy_strerror(roots));
  }
  // Set even when empty: an empty proxy keeps curl from reading the
  // environment by its own rules, which skip upper-case HTTP_PROXY.
  curl_easy_setopt(easy, CURLOPT_PROXY, outgoing.proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, outgoing.proxy.no_proxy.empty() ? nullptr : outgoing.proxy.no_proxy.c_str());

  CURLM* multi = t.handles->multi;
  {
    std::lock_guard lock(registry().mu);
    if (registry().closed) t.stop.store(true, std::memory_order_release);
    registry().active.push_back(&t);
  }
  curl_multi_add_handle(multi, easy);
  CURLcode done = CURLE_OK;
  bool finished = false;
  while (!finished && !t.stop.load(std::memory_order_acquire)) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      done = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(registry().mu);
    std::erase(registry().active, &t);
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  if (!finished) return transport_error("request aborted");
  if (t.too_large) {
    return Result<Answer, ClientError>(boost::system::in_place_error,
                                       ClientError{ClientError::Kind::TooLarge, "Remote response exceeds size limit"});
  }
  if (done != CURLE_OK && !t.body_left) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(done);
    return transport_error("error sending request for url (" + outgoing.url + "): " + text);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return Answer{static_cast<unsigned>(status), std::move(t.body)};
}

// Stops a transfer whose waiting task is unwound (aborted, or destroyed with
// the runtime) before it has ended.
struct StopOnUnwind {
  // Keeps the transfer and its multi handle alive for the wakeup, even if the blocking job has
  // already finished and released its own reference.
  std::shared_ptr<Transfer> transfer;
  bool ended = false;
  ~StopOnUnwind() {
    if (ended) return;
    // The flag goes first: a loop woken before it was set would find nothing to do and sleep
    // again.
    transfer->stop.store(true, std::memory_order_release);
    curl_multi_wakeup(transfer->handles->multi);
  }
};

}  // namespace

void close_all_transfers() {
  std::lock_guard lock(registry().mu);
  registry().closed = true;
  // The lock is held throughout, so no transfer can unregister and be destroyed between setting
  // its flag and waking it.
  for (Transfer* t : registry().active) {
    t->stop.store(true, std::memory_order_release);
    curl_multi_wakeup(t->handles->multi);
  }
}

bool transfers_closed() {
  std::lock_guard lock(registry().mu);
  return registry().closed;
}

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& lookup) {
  ProxyChoice choice;
  const bool https = url.substr(0, 6) == "https:" || url.substr(0, 6) == "HTTPS:";
  std::optional<std::string> proxy =
      https ? first_set(lookup, "HTTPS_PROXY", "https_proxy") : first_set(lookup, "HTTP_PROXY", "http_proxy");
  if (!proxy) proxy = first_set(lookup, "ALL_PROXY", "all_proxy");
  if (proxy) choice.proxy = std::move(*proxy);
  if (auto no = first_set(lookup, "NO_PROXY", "no_proxy")) choice.no_proxy = std::move(*no);
  return choice;
}

// Meant for statuses from 400 to 599. The reason comes from Beast's table, not from the phrase the
// server sent.
std::string status_error_text(unsigned status, std::string_view url) {
  const std::string_view kind = status < 500 ? "client error" : "server error";
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return "HTTP status " + std::string(kind) + " (" + std::to_string(status) + " " + std::string(reason) +
         ") for url (" + std::string(url) + ")";
}

Result<RelayHttpClient, ClientError> RelayHttpClient::create(ClientOptions options) {
  static std::once_flag once;
  // Kept beside the flag so that a failed global initialisation is reported to every later caller
  // too, not just the first.
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return ClientError{ClientError::Kind::Transport, curl_easy_strerror(init)};
  auto handles = std::make_shared<Handles>();
  handles->easy = curl_easy_init();
  handles->multi = curl_multi_init();
  if (handles->easy == nullptr || handles->multi == nullptr) {
    return ClientError{ClientError::Kind::Transport, "the HTTP client could not be initialised"};
  }
  return RelayHttpClient(std::move(handles), std::move(options));
}

boost::asio::awaitable<Result<Answer, ClientError>> RelayHttpClient::post(std::string url, std::string token_name,
                                                                          std::string token_value, std::string body,
                                                                          std::optional<std::size_t> body_limit) {
  auto transfer = std::make_shared<Transfer>();
  transfer->handles = handles_;
  transfer->body_limit = body_limit;
  Outgoing outgoing{url, token_name + ": " + token_value, std::move(body), choose_proxy(url, process_environment()),
                    options_.ca_file};
  StopOnUnwind stopper{transfer};
  auto job = [transfer, outgoing = std::move(outgoing)] { return perform(*transfer, outgoing); };
  auto result = co_await runtime::run_blocking(std::move(job));
  stopper.ended = true;
  if (!result) co_return transport_error(result.error().message);
  co_return std::move(*result);
}

}  // namespace vulo::relay
