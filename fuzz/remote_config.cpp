// The registration record as the configuration file, the registration file
// and the administration route read it. A record that reads is written back
// compactly and must read as the same record with the same verdict.
#include <string>

#include "fuzz_support.h"
#include "remote/remote_config_json.h"

using namespace vulo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto config = json::parse<remote::RemoteConfig>(text, remote::read_remote_config);
  if (!config) {
    fuzz::check_position(text, config.error());
    return 0;
  }
  const auto verdict = config->validate();
  const std::string written = remote::write_remote_config(*config);
  auto again = json::parse<remote::RemoteConfig>(written, remote::read_remote_config);
  if (!again) fuzz::fail("a written registration reads back", again.error().display() + " in " + written);
  fuzz::check(*again == *config, "a written registration reads as the same record", written);
  fuzz::check(again->validate() == verdict, "a written registration gets the same verdict", written);
  return 0;
}
