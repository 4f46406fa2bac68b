/*
 * Measures a whole job, from create to finish, on a synthetic receipt at two page heights.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "escpos/encoder.h"

namespace {

// A receipt-like raster: text-like dark runs on white, 576 dots wide.
std::vector<std::uint8_t> receipt_raster(std::size_t width, std::size_t height) {
  // Opaque white; the loop darkens only the colour bytes, so alpha stays 255.
  std::vector<std::uint8_t> pixels(width * height * 4, 0xFF);
  for (std::size_t y = 0; y < height; ++y) {
    if (y % 30 >= 20) continue;
    for (std::size_t x = 0; x < width; ++x) {
      // Blocks 6 dots wide and 3 rows high, one in three dark, in 20 of every 30 rows.
      if ((x / 6 + y / 3) % 3 == 0) {
        std::uint8_t* p = &pixels[(y * width + x) * 4];
        p[0] = p[1] = p[2] = 0x10;
      }
    }
  }
  return pixels;
}

void BM_EncodeReceiptRaster(benchmark::State& state) {
  const auto height = static_cast<std::uint16_t>(state.range(0));
  const auto pixels = receipt_raster(576, height);
  for (auto _ : state) {
    // Made anew in each iteration because finish consumes it.
    auto encoder = inkloom::escpos::EscPosEncoder::create(576, 128, 4, 16, inkloom::escpos::CutMode::Partial, 1u << 24);
    auto page = encoder->encode_page(pixels, 576, height);
    auto bytes = std::move(*encoder).finish();
    benchmark::DoNotOptimize(bytes);
  }
  // Counts pixels, so the two heights compare directly.
  state.SetItemsProcessed(state.iterations() * 576 * height);
}
BENCHMARK(BM_EncodeReceiptRaster)->Arg(815)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
