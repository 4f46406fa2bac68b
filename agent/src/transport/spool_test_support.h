// Test helpers for the spool-folder tests: reading back what a job left in
// its queue's folder, PNG pages included. Test code only.
#pragma once

#include <spng.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace vulo::transport::spool_testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Png {
  std::uint32_t width = 0, height = 0;
  Bytes rgb;
  // Share of dark pixels, 0 to 1.
  double dark() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) n += (rgb[i] + rgb[i + 1] + rgb[i + 2]) < 3 * 64;
    return rgb.empty() ? 0 : double(n) / double(rgb.size() / 3);
  }
};

// The page as RGB, or nothing when the file is missing or not a PNG.
inline std::optional<Png> decode_png(const std::filesystem::path& p) {
  const Bytes file = read_file(p);
  if (file.empty()) return std::nullopt;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  Png png;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  bool ok = spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
  if (ok) {
    png.rgb.resize(size);
    ok = spng_decode_image(ctx, png.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
  }
  spng_ctx_free(ctx);
  png.width = ihdr.width;
  png.height = ihdr.height;
  if (!ok) return std::nullopt;
  return png;
}

}  // namespace vulo::transport::spool_testing
