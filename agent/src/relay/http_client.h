// RelayHttpClient: the relay worker's HTTP client for the cloud service, on
// libcurl. One easy handle per worker, reused for every request so that the
// connection is kept alive; connect time-out 10 s, 40 s for a whole request;
// redirects are never followed; "Accept: */*" and no user agent; TLS
// verified against the root certificates built into the program
// (carried_roots.h) and no others, so every machine trusts the same
// authorities; proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (each also in lower case), read anew for every request.
//
// A request runs on the pool for blocking work, driving curl's multi
// interface there, so that an abort of the awaiting task wakes the transfer
// at once (curl_multi_wakeup) and ends it, and close_all_transfers() does the
// same for the end of the process: no thread stays in a 40-second long poll
// that the process would have to wait for at shutdown.
//
// A client is used by one task at a time (its worker); one request is
// outstanding at any time. Copies share the handle.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/process.h"
#include "base/result.h"

namespace vulo::relay {

struct ClientError {
  enum class Kind {
    Transport,  // name resolution, connection, TLS, time-out, a URL or header the client refuses
    TooLarge,   // the answer's body passed the caller's limit
  };
  Kind kind = Kind::Transport;
  std::string text;
};

struct Answer {
  unsigned status = 0;
  std::string body;  // read only when the caller asked for it (see post)
};

struct ClientOptions {
  // Trusts only this file of CA certificates instead of the carried roots.
  // For the tests' local HTTPS service; start-up never sets it.
  std::optional<std::filesystem::path> ca_file;
};

// The proxy settings of one request, from the environment as `lookup`
// reads it (nothing for an unset variable).
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy
};
ProxyChoice choose_proxy(std::string_view url, const EnvLookup& lookup);

// "HTTP status client error (404 Not Found) for url (…)", "HTTP status
// server error (500 Internal Server Error) for url (…)".
std::string status_error_text(unsigned status, std::string_view url);

// 400 to 599.
inline bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

// Ends every transfer in flight at once and fails every later one. The entry
// calls it when serving has ended: the runtime waits for running blocking
// work before it drops the tasks, so without it a held long poll would keep
// the process alive for up to 40 seconds. Any thread.
void close_all_transfers();
bool transfers_closed();

class RelayHttpClient {
 public:
  static Result<RelayHttpClient, ClientError> create(ClientOptions options = {});

  // POSTs `body` as "application/json" to `url` with the header `token_name`:
  // `token_value`. The answer's body is kept only for a status that is not
  // 204 or 400–599, and only up to `body_limit` bytes (checked before each
  // chunk is appended; past it the request fails with TooLarge); with no
  // limit it is never kept. A body that is not kept is not waited for: the
  // answer is complete with its header block, and a connection whose body is
  // left unread is closed, not reused. Aborting the awaiting task ends the
  // transfer.
  boost::asio::awaitable<Result<Answer, ClientError>> post(std::string url, std::string token_name,
                                                           std::string token_value, std::string body,
                                                           std::optional<std::size_t> body_limit);

  struct Handles;

 private:
  RelayHttpClient(std::shared_ptr<Handles> handles, ClientOptions options)
      : handles_(std::move(handles)), options_(std::move(options)) {}

  std::shared_ptr<Handles> handles_;
  ClientOptions options_;
};

}  // namespace vulo::relay
