#include "remote/remote_config.h"

#include <algorithm>

#include "base/text.h"
#include "url/url.h"

namespace vulo::remote {
namespace {

constexpr const char* kInvalidBaseUrl = "Invalid remote baseUrl";
constexpr const char* kBaseUrlNotAllowed =
    "remote.baseUrl requires HTTPS (HTTP is allowed only on loopback) and no credentials, query or fragment";
constexpr const char* kInvalidAgentId = "Invalid remote agentId";
constexpr const char* kInvalidToken = "Invalid remote token";
constexpr const char* kInvalidSharedQueues = "remote.sharedQueues must list 1\u201332 allowed queues or aliases";

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Loopback as the parser writes the host, so "LOCALHOST" and "[0::1]" count
// while "127.0.0.2" does not.
bool is_loopback(const std::optional<std::string>& host) {
  // An absent host compares unequal to each literal, so it yields false.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool base_url_allowed(const url::Url& u) {
  const bool transport_ok = u.scheme == "https" || (u.scheme == "http" && is_loopback(u.host));
  return transport_ok && u.host.has_value() && u.username.empty() && u.password.empty() && !u.query.has_value() &&
         !u.fragment.has_value();
}

bool token_valid(const std::string& token) {
  return token.size() >= 32 && token.size() <= 128 && std::all_of(token.begin(), token.end(), is_token_byte);
}

// Duplicates count as separate entries, so 33 times "q" is too many.
bool shared_queues_valid(const std::vector<std::string>& queues) {
  if (queues.empty() || queues.size() > 32) return false;
  // The untrimmed entry is what a job's queue is later compared with, so its
  // length is judged as it stands.
  return std::none_of(queues.begin(), queues.end(),
                      [](const std::string& q) { return q.size() > 256 || text::is_blank(q); });
}

}  // namespace

std::optional<std::string> RemoteConfig::validate() const {
  const auto url = url::parse(base_url);
  if (!url) return kInvalidBaseUrl;
  // Dereferencing is allowed only because the parse failure returned above.
  if (!base_url_allowed(*url)) return kBaseUrlNotAllowed;
  if (!is_uuid_text(agent_id)) return kInvalidAgentId;
  if (!token_valid(token)) return kInvalidToken;
  if (!shared_queues_valid(shared_queues)) return kInvalidSharedQueues;
  return std::nullopt;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : text::hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

}  // namespace vulo::remote
