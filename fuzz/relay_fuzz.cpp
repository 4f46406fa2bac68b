// libFuzzer target over the readers of what the cloud service sends and the
// journal holds: a poll answer read as a Job, a label payload read as
// Labels, a journal file read as a PendingResult, and a job payload decoded
// as base64. Each must answer or refuse, never crash; a value that reads
// must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/journal.h"
#include "relay/relay_protocol.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)vulo::relay::parse_job(text);
  (void)vulo::relay::parse_labels(text);
  if (auto entry = vulo::relay::parse_pending_result(text)) {
    auto again = vulo::relay::parse_pending_result(entry->to_json());
    check(again && *again == *entry);
  }
  // Canonical base64 has exactly one spelling per byte string.
  if (auto decoded = vulo::relay::decode_base64(text)) check(encode(*decoded) == text);
  return 0;
}
