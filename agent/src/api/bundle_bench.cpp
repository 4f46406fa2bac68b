// The work a Typst bundle adds to the print road before the compilation: a
// branding image of about 1 MiB decoded and re-encoded as PNG, and the order
// QR code encoded and drawn as SVG.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "api/bundle_assets.h"
#include "processor/image_codec.h"
#include "processor/test_support.h"

namespace {

const vulo::processor::StandardImageCodec kImageCodec;

using vulo::processor::Raster;
using vulo::processor::testing::Bytes;

// A photo-like logo: smooth colour with a little noise, which neither PNG
// nor JPEG compresses away.
Raster logo(std::uint32_t width, std::uint32_t height, std::uint32_t noise) {
  std::mt19937 random(11);
  Raster image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
      const auto jitter = static_cast<std::uint32_t>(random() % noise);
      p[0] = static_cast<std::uint8_t>(x * 255 / width + jitter);
      p[1] = static_cast<std::uint8_t>(y * 255 / height + jitter);
      p[2] = static_cast<std::uint8_t>((x + y) * 127 / (width + height) + jitter);
      p[3] = 255;
    }
  }
  return image;
}

const Bytes& png_logo() {
  static const Bytes png = vulo::processor::testing::make_png(logo(840, 840, 24));
  return png;
}

const Bytes& jpeg_logo() {
  static const Bytes jpeg = vulo::processor::testing::make_jpeg(logo(1120, 800, 48));
  return jpeg;
}

constexpr std::string_view kOrderUrl = "https://vulo.app/o/3f7c2a9e-61d4-4b8e-a0c5-9d2e7f41b6a3";

void normalize(benchmark::State& state, const Bytes& image) {
  for (auto _ : state) {
    auto png = vulo::api::normalize_branding_image(kImageCodec, image);
    if (!png) state.SkipWithError("the logo was refused");
    benchmark::DoNotOptimize(png);
  }
  state.counters["upload_bytes"] = static_cast<double>(image.size());
}

void BM_BrandingPngLogo(benchmark::State& state) { normalize(state, png_logo()); }
BENCHMARK(BM_BrandingPngLogo)->Unit(benchmark::kMillisecond);

void BM_BrandingJpegLogo(benchmark::State& state) { normalize(state, jpeg_logo()); }
BENCHMARK(BM_BrandingJpegLogo)->Unit(benchmark::kMillisecond);

void qr(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto symbol = vulo::api::encode_order_qr(text);
    if (!symbol) state.SkipWithError("the text was refused");
    benchmark::DoNotOptimize(vulo::api::qr_svg(*symbol));
  }
}

void BM_OrderQrUrl(benchmark::State& state) { qr(state, kOrderUrl); }
BENCHMARK(BM_OrderQrUrl)->Unit(benchmark::kMicrosecond);

void BM_OrderQrLongest(benchmark::State& state) {
  static const std::string text(2048, 'q');
  qr(state, text);
}
BENCHMARK(BM_OrderQrLongest)->Unit(benchmark::kMicrosecond);

// A 1 MiB logo and the order QR code: what the bundle adds before Typst.
void BM_BundleAssets(benchmark::State& state) {
  const Bytes& image = state.range(0) == 0 ? png_logo() : jpeg_logo();
  for (auto _ : state) {
    auto png = vulo::api::normalize_branding_image(kImageCodec, image);
    auto symbol = vulo::api::encode_order_qr(kOrderUrl);
    if (!png || !symbol) state.SkipWithError("an asset was refused");
    benchmark::DoNotOptimize(vulo::api::qr_svg(*symbol));
  }
  state.counters["upload_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_BundleAssets)->Arg(0)->Arg(1)->ArgName("jpeg")->Unit(benchmark::kMillisecond);

}  // namespace
