// The GDI raster payload as the spooler transport parses it. A payload that
// parses is rebuilt page by page with the writer and must come out byte for
// byte the same.
#include <algorithm>

#include "backend/gdi_payload.h"
#include "fuzz_support.h"

using namespace vulo;
using backend::GdiPayload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_bytes(data, size);
  auto parsed = GdiPayload::parse(bytes);
  if (!parsed) {
    fuzz::check(!parsed.error().message().empty(), "a payload error has a message");
    return 0;
  }
  fuzz::check(parsed->dpi != 0 && !parsed->pages.empty(), "a parsed payload has a resolution and pages");
  GdiPayload rebuilt(parsed->dpi);
  for (const auto& page : parsed->pages) {
    fuzz::check(page.pixels.size() == std::size_t{page.width} * page.height * 4, "a page holds its pixels");
    rebuilt.push_page(page.width, page.height, page.pixels);
  }
  fuzz::check(std::equal(bytes.begin(), bytes.end(), rebuilt.bytes().begin(), rebuilt.bytes().end()),
              "a parsed payload rebuilds its input");
  return 0;
}
