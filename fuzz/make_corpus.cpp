// Writes the binary seeds of the fuzz corpus: small PDFs, PNGs and JPEGs made
// by the processor's test fixtures, and GDI payloads made by the payload
// writer. Run from the fuzz build: fuzz_make_corpus <fuzz/corpus directory>.
// The text seeds of the other targets are kept by hand.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/gdi_payload.h"
#include "processor/test_support.h"

namespace {

using namespace vulo::processor;
using testing::Bytes;
using vulo::backend::GdiPayload;
namespace fs = std::filesystem;

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A raster with a dark band across its middle rows and transparent corners.
Raster banded(std::uint32_t width, std::uint32_t height) {
  Raster r = testing::solid(width, height, {255, 255, 255, 255});
  for (std::uint32_t y = height / 3; y < 2 * height / 3; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) r.pixels[(std::size_t{y} * width + x) * 4 + 1] = 0;
  }
  r.pixels[3] = 0;
  r.pixels[r.pixels.size() - 1] = 40;
  return r;
}

Bytes payload(std::uint16_t dpi, const std::vector<std::array<std::uint16_t, 2>>& pages) {
  GdiPayload p(dpi);
  for (const auto& [w, h] : pages) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);
    p.push_page(w, h, rgba);
  }
  return p.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];

  const fs::path pdf = corpus / "processor_pdf";
  write(pdf, "black_square.pdf", testing::make_pdf({testing::black_page(0, 0, 72, 72)}));
  write(pdf, "text_two_pages.pdf",
        testing::make_pdf({{0, 0, 100, 60, 0, "BT /F1 12 Tf 5 20 Td (Vulo 1.23 kg) Tj ET"},
                           {0, 0, 60, 100, 90, "0 0 1 rg 10 10 40 40 re f"}}));
  write(pdf, "offset_box.pdf", testing::make_pdf({testing::black_page(-20, 30, 80, 200, 270)}));
  write(pdf, "image.pdf", testing::pdf_with_image(8, 8));

  const fs::path png = corpus / "processor_png";
  write(png, "banded.png", testing::make_png(banded(16, 12)));
  write(png, "wide.png", testing::make_png(banded(200, 3)));
  write(png, "pixel.png", testing::make_png(testing::solid(1, 1, {0, 0, 0, 17})));
  write(png, "claiming.png", testing::png_claiming(300, 200));

  const fs::path jpeg = corpus / "processor_jpeg";
  write(jpeg, "banded.jpg", testing::make_jpeg(banded(16, 12)));
  write(jpeg, "wide.jpg", testing::make_jpeg(banded(160, 8)));
  write(jpeg, "claiming.jpg", testing::jpeg_claiming(400, 300));

  const fs::path gdi = corpus / "gdi_payload";
  write(gdi, "one_page", payload(300, {{2, 3}}));
  write(gdi, "two_pages", payload(203, {{1, 1}, {4, 2}}));
  write(gdi, "empty_page", payload(96, {{0, 5}, {3, 1}}));
  return 0;
}
