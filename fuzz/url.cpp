// URLs as the registration's base URL is judged. A URL that parses
// serialises to printable ASCII that parses to the same URL; the
// registration validation gives the serialised form the same verdict as the
// input, since it judges only the parsed URL.
#include <string>

#include "fuzz_support.h"
#include "remote/remote_config.h"
#include "url/url.h"

namespace {

using namespace vulo;

std::optional<std::string> verdict_for(std::string base_url) {
  remote::RemoteConfig config{
      std::move(base_url), "123e4567-e89b-12d3-a456-426614174000", "abcdefghijklmnopqrstuvwxyz0123456789", {"Kitchen"}};
  return config.validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::as_text(data, size));
  const auto url = url::parse(input);
  const auto verdict = verdict_for(input);
  if (!url) {
    fuzz::check(verdict == "Invalid remote baseUrl", "a URL that does not parse is an invalid base URL");
    return 0;
  }
  const std::string href = url->href();
  for (const char c : href) {
    fuzz::check(c >= 0x20 && c <= 0x7E, "a serialised URL is printable ASCII", href);
  }
  const auto again = url::parse(href);
  if (!again) fuzz::fail("a serialised URL parses", href);
  fuzz::check(*again == *url, "a serialised URL parses to the same URL", href);
  fuzz::check(again->href() == href, "serialising is stable", href);
  fuzz::check(verdict_for(href) == verdict, "the serialised URL gets the same verdict", href);
  return 0;
}
