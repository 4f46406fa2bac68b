// libFuzzer target over the readers of what the cloud service sends and the
// journal holds: a poll answer read as a Job, a label payload read as
// Labels, a journal file read as a PendingResult, and a job payload decoded
// as base64. Each must answer or refuse, never crash; a value that reads
// must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "relay/base64_testing.h"
#include "relay/journal.h"
#include "relay/relay_protocol.h"

namespace fuzz = vulo::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)vulo::relay::parse_job(text);
  (void)vulo::relay::parse_labels(text);
  if (auto entry = vulo::relay::parse_pending_result(text)) {
    auto again = vulo::relay::parse_pending_result(entry->to_json());
    fuzz::check(again && *again == *entry, "a journal entry reads back as itself", entry->to_json());
  }
  // Canonical base64 has exactly one spelling per byte string.
  if (auto decoded = vulo::relay::decode_base64(text)) {
    const std::string spelled =
        vulo::relay::testing::base64(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    fuzz::check(spelled == text, "decoded base64 has one spelling", spelled);
  }
  return 0;
}
