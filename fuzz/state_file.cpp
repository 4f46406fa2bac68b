// The state file's text as the store reads it at start-up. A state that reads
// is formatted as a save would write it; that text must read as the same
// state and format to itself again.
#include <string>

#include "fuzz_support.h"
#include "state/state.h"

using namespace vulo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto state = state::parse_state_file(text);
  if (!state) {
    fuzz::check_position(text, state.error());
    return 0;
  }
  const std::string written = state::format_state_file(*state);
  fuzz::check(!written.empty() && written.back() == '}', "a state file ends with its closing brace", written);
  auto again = state::parse_state_file(written);
  if (!again) fuzz::fail("a written state file reads back", again.error().display() + " in " + written);
  fuzz::check(*again == *state, "a written state file reads as the same state", written);
  fuzz::check(state::format_state_file(*again) == written, "formatting a state read back changes nothing", written);
  return 0;
}
