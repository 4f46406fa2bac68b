// The document processor on one declared kind of document (PDF, PNG or JPEG,
// chosen by VULO_FUZZ_DOCUMENT_KIND at build time so that each kind keeps a
// corpus of its own), for a thermal printer and for system queues, under
// small limits. What it produces must hold to those limits and have the
// shape its printer expects: an ESC/POS stream of the pages counted, a GDI
// payload that parses, or the PDF itself.
#include <cstdlib>
#include <vector>

#include "backend/gdi_payload.h"
#include "fuzz_support.h"
#include "log/log.h"
#include "processor/processor.h"
#include "processor/test_support.h"

namespace {

using namespace vulo;
using backend::DocumentKind;
using backend::OutputKind;

constexpr DocumentKind kKind = DocumentKind::VULO_FUZZ_DOCUMENT_KIND;

config::Limits small_limits() {
  config::Limits limits;
  limits.max_pages = 3;
  limits.max_page_height_dots = 600;
  limits.max_rendered_pixels = 200'000;
  limits.max_output_bytes = 256 * 1024;
  return limits;
}

std::vector<config::PrinterProfile> profiles() {
  config::ThermalProfile thermal;
  thermal.dot_width = 96;
  thermal.threshold = 128;
  thermal.raster_band_height = 24;
  thermal.feed_lines = 2;
  thermal.cut_feed_lines = 3;
  thermal.cut_mode = config::CutMode::Full;
  std::vector<config::PrinterProfile> out{
      {thermal},
      // The page's own size at a low resolution, and a small label.
      {config::SystemQueueProfile{config::PageMedia::printer_default(), 24, false}},
      {config::SystemQueueProfile{config::PageMedia::label(30, 20), 96, false}},
  };
  if (kKind == DocumentKind::Pdf) out.push_back({config::SystemQueueProfile{config::PageMedia::a4(), 300, true}});
  return out;
}

void check_output(std::span<const std::uint8_t> document, const config::PrinterProfile& profile,
                  const config::Limits& limits, const backend::ProcessedDocument& out) {
  fuzz::check(out.pages >= 1 && out.pages <= limits.max_pages, "pages within the limit");
  if (const auto* thermal = profile.thermal()) {
    fuzz::check(out.kind == OutputKind::EscPosRaw, "a thermal printer gets ESC/POS");
    fuzz::check(out.bytes.size() <= limits.max_output_bytes, "ESC/POS within the output limit");
    const auto pages = processor::testing::read_escpos(out.bytes);
    fuzz::check(pages.has_value() && pages->size() == out.pages, "an ESC/POS stream of the pages counted");
    for (const auto& page : *pages) {
      fuzz::check(page.width == thermal->dot_width, "ESC/POS pages as wide as the paper");
      fuzz::check(page.rows <= limits.max_page_height_dots + 23u, "ESC/POS pages within the height limit");
    }
    return;
  }
  const auto& queue = *profile.system_queue();
  if (queue.prefer_native_pdf && kKind == DocumentKind::Pdf) {
    fuzz::check(out.kind == OutputKind::Pdf, "a native PDF");
    fuzz::check(std::equal(out.bytes.begin(), out.bytes.end(), document.begin(), document.end()),
                "a native PDF is the document itself");
    return;
  }
  fuzz::check(out.kind == OutputKind::WindowsGdiRgbaPages, "a system queue gets GDI pages");
  const auto payload = backend::GdiPayload::parse(out.bytes);
  fuzz::check(payload.has_value(), "a GDI payload that parses");
  fuzz::check(payload->dpi == queue.raster_dpi && payload->pages.size() == out.pages, "GDI payload header");
  std::uint64_t pixels = 0;
  for (const auto& page : payload->pages) {
    fuzz::check(page.width >= 1 && page.height >= 1 && page.height <= limits.max_page_height_dots,
                "GDI pages within the height limit");
    pixels += std::uint64_t{page.width} * page.height;
  }
  fuzz::check(pixels <= limits.max_rendered_pixels, "GDI pages within the pixel limit");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The system-queue roads log every page set they produce.
  setenv("RUST_LOG", "off", 1);
  log::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = fuzz::as_bytes(data, size);
  static const config::Limits limits = small_limits();
  static const std::vector<config::PrinterProfile> all = profiles();
  const processor::StandardDocumentProcessor processor;
  for (const auto& profile : all) {
    const auto out = processor.process(document, kKind, profile, limits);
    if (out) {
      check_output(document, profile, limits, *out);
    } else {
      fuzz::check(!out.error().message().empty(), "a processing error has a message");
    }
  }
  return 0;
}
