// A request's query string as the print routes decode it. Every pair decodes
// to UTF-8 text, and the pairs written back fully percent-encoded decode to
// the same pairs.
#include <string>

#include "api/extract.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

using namespace vulo;

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pairs = api::parse_query_pairs(fuzz::as_text(data, size));
  fuzz::check(pairs.has_value(), "every query decodes");
  std::string written;
  for (const auto& [name, value] : *pairs) {
    fuzz::check(text::is_valid_utf8(name) && text::is_valid_utf8(value), "query pairs are UTF-8 text");
    if (!written.empty()) written += '&';
    written += percent_encoded(name) + "=" + percent_encoded(value);
  }
  const auto again = api::parse_query_pairs(written);
  fuzz::check(again.has_value() && *again == *pairs, "encoded pairs decode to the same pairs", written);
  return 0;
}
