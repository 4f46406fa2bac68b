/*
 * Times whole conversions, from document bytes to finished printer payload, next to a run of the
 * same receipt through MuPDF with none of the processor's own code. The gap between the two
 * receipt timings is what the reader, the limit checks and the ESC/POS encoding add. Input
 * documents are function-local statics, built on first use and shared by later iterations. A
 * failed conversion marks its benchmark as an error, so it does not pass for a fast one.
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

const Bytes& a4_pdf() {
  static const Bytes pdf = testing::make_pdf({text_page(595.276f, 841.89f)});
  return pdf;
}

// The static's initialiser runs once, however many benchmarks call this and however often the
// library re-enters them. The variable is set before init so that it is already in place when
// logging starts, and the final argument 1 replaces a value inherited from the shell.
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
    // SkipWithError does not leave the loop body: the rest of this iteration still runs, which is
    // why the next line tests result again before reading it.
    if (!result) state.SkipWithError("processing failed");
    bytes = result ? result->bytes.size() : 0;
    benchmark::DoNotOptimize(result);
  }
  // Taken from the last iteration and stored after the loop, outside the timed part. A change in
  // output size then shows beside a change in time.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReceiptPdfToEscPos)->Unit(benchmark::kMillisecond);

// What MuPDF alone takes for the same page at the same size: a context, the
// document, and the page drawn into an opaque white RGB pixmap.
void BM_ReceiptPdfBareMuPdf(benchmark::State& state) {
  const int width = config::ThermalProfile::default_80mm().dot_width;
  const Bytes& pdf = receipt_pdf();
  for (auto _ : state) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    // The pointer itself is volatile because fz_try rests on setjmp and longjmp: a plain local
    // assigned inside the block could hold an indeterminate value once an error has jumped to
    // fz_catch, and it is dropped after that.
    fz_pixmap* volatile pixmap = nullptr;
    fz_try(ctx) {
      fz_stream* stream = fz_open_memory(ctx, pdf.data(), pdf.size());
      fz_document* doc = &pdf_open_document_with_stream(ctx, stream)->super;
      fz_page* page = fz_load_page(ctx, doc, 0);
      const fz_rect bounds = fz_bound_page(ctx, page);
      // The same fit as pdf_for_escpos: the width fills the dots and the height is rounded up, so
      // both benchmarks draw equally many pixels.
      const float scale = static_cast<float>(width) / (bounds.x1 - bounds.x0);
      const int height = static_cast<int>(std::ceil((bounds.y1 - bounds.y0) * scale));
      pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), width, height, nullptr, 0);
      fz_clear_pixmap_with_value(ctx, pixmap, 255);
      fz_device* device = fz_new_draw_device(ctx, fz_scale(scale, scale), pixmap);
      fz_run_page(ctx, page, device, fz_identity, nullptr);
      // Closing completes the drawing still pending in the device, so it has to come before the
      // drop.
      fz_close_device(ctx, device);
      fz_drop_device(ctx, device);
      fz_drop_page(ctx, page);
      fz_drop_document(ctx, doc);
      fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) { state.SkipWithError("MuPDF failed"); }
    benchmark::DoNotOptimize(pixmap);
    // Reached with or without an error; MuPDF accepts a null pixmap here. The context goes last
    // because the drops need it.
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_context(ctx);
  }
}
BENCHMARK(BM_ReceiptPdfBareMuPdf)->Unit(benchmark::kMillisecond);

void BM_A4PdfToGdiPayload300(benchmark::State& state) {
  quiet_logs();
  const config::SystemQueueProfile profile{config::PageMedia::a4(), 300, false};
  for (auto _ : state) {
    auto result = render_pdf_for_gdi(a4_pdf(), profile, config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_A4PdfToGdiPayload300)->Unit(benchmark::kMillisecond);

// A photo-like image of 2400 × 1600 pixels, opaque, in every colour.
const Bytes& photo_png() {
  static const Bytes png = [] {
    Raster image = testing::solid(2400, 1600, {0, 0, 0, 255});
    // Red steps by 7 per pixel, green follows the row and blue the column, all modulo 256. Pixel
    // 2401 (row 1, column 1) gets 167, 1, 1. Alpha is left at 255.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      const std::size_t pixel = i / 4;
      image.pixels[i] = static_cast<std::uint8_t>(pixel * 7);
      image.pixels[i + 1] = static_cast<std::uint8_t>(pixel / 2400);
      image.pixels[i + 2] = static_cast<std::uint8_t>(pixel % 2400);
    }
    return testing::make_png(image);
  }();
  return png;
}

// A logo or a photo on a receipt (resized to the paper's width) and on an
// A4 page at 300 dpi (drawn at its own size in the middle).
void BM_PngImage(benchmark::State& state) {
  quiet_logs();
  // Argument 0 selects the receipt and 1 the A4 queue. On a paper width of 576 dots the photo
  // shrinks to 576 × 384, since 1600 × 576 / 2400 = 384.
  const bool receipt = state.range(0) == 0;
  const config::PrinterProfile profile =
      receipt ? config::PrinterProfile{config::ThermalProfile::default_80mm()}
              : config::PrinterProfile{config::SystemQueueProfile{config::PageMedia::a4(), 300, false}};
  for (auto _ : state) {
    auto result = process_document(photo_png(), backend::DocumentKind::Png, profile, config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(receipt ? "receipt" : "A4 at 300 dpi");
}
BENCHMARK(BM_PngImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vulo::processor
