/*
 * Times the PDF roads with Google Benchmark. The receipt PDF is measured twice, once through
 * process_document to ESC/POS and once with bare MuPDF calls at the same width, so the gap between
 * the two shows what the processor adds to the drawing. A third benchmark times an A4 page through
 * render_pdf_for_gdi at 300 dpi.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "log/log.h"
#include "processor/gdi_pages.h"
#include "processor/pdf_reader.h"
#include "processor/processor.h"
#include "processor/test_support.h"

namespace vulo::processor {
namespace {

using testing::Bytes;
using testing::receipt_pdf;
using testing::text_page;

// Built on the first call and kept, so later iterations do not time the making of the PDF.
const Bytes& a4_pdf() {
  static const Bytes pdf = testing::make_pdf({text_page(595.276f, 841.89f)});
  return pdf;
}

// The static initialiser makes this a one-time setup, although the library may call a benchmark
// function several times to settle its iteration count.
void quiet_logs() {
  static const bool done = [] {
    setenv("RUST_LOG", "vulo_deviceagent=warn", 1);
    log::init();
    return true;
  }();
  (void)done;
}

void BM_ReceiptPdfToEscPos(benchmark::State& state) {
  const config::PrinterProfile profile{config::ThermalProfile::default_80mm()};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = process_document(receipt_pdf(), backend::DocumentKind::Pdf, profile, config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    // The loop body runs on after SkipWithError, so the size is read on success alone.
    bytes = result ? result->bytes.size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptPdfToEscPos)->Unit(benchmark::kMillisecond);

// What MuPDF alone takes for the same page at the same size: a context, the
// document, and the page drawn into an opaque white RGB pixmap.
void BM_ReceiptPdfBareMuPdf(benchmark::State& state) {
  const int width = config::ThermalProfile::default_80mm().dot_width;
  const Bytes& pdf = receipt_pdf();
  for (auto _ : state) {
    // A new context per iteration matches PdfReader, which owns one per document.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    // volatile because fz_try rests on setjmp: a plain local changed inside the block has no
    // reliable value after an error jumps out, and this one is read below.
    fz_pixmap* volatile pixmap = nullptr;
    fz_try(ctx) {
      fz_stream* stream = fz_open_memory(ctx, pdf.data(), pdf.size());
      fz_document* doc = &pdf_open_document_with_stream(ctx, stream)->super;
      fz_page* page = fz_load_page(ctx, doc, 0);
      const fz_rect bounds = fz_bound_page(ctx, page);
      const float scale = static_cast<float>(width) / (bounds.x1 - bounds.x0);
      // The same fit to width and rounding up as pdf_for_escpos, so both benchmarks draw equally
      // many pixels.
      const int height = static_cast<int>(std::ceil((bounds.y1 - bounds.y0) * scale));
      pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), width, height, nullptr, 0);
      fz_clear_pixmap_with_value(ctx, pixmap, 255);
      fz_device* device = fz_new_draw_device(ctx, fz_scale(scale, scale), pixmap);
      fz_run_page(ctx, page, device, fz_identity, nullptr);
      fz_close_device(ctx, device);
      fz_drop_device(ctx, device);
      fz_drop_page(ctx, page);
      fz_drop_document(ctx, doc);
      fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) { state.SkipWithError("MuPDF failed"); }
    benchmark::DoNotOptimize(pixmap);
    // Dropped before the context, which is needed to free it.
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_context(ctx);
  }
}
BENCHMARK(BM_ReceiptPdfBareMuPdf)->Unit(benchmark::kMillisecond);

void BM_A4PdfToGdiPayload300(benchmark::State& state) {
  // Outside the loop, so the setup is not timed.
  quiet_logs();
  const config::SystemQueueProfile profile{config::PageMedia::a4(), 300, false};
  for (auto _ : state) {
    auto result = render_pdf_for_gdi(a4_pdf(), profile, config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_A4PdfToGdiPayload300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vulo::processor
