// The assets a Typst bundle brings besides its source: branding images
// re-encoded as PNG files, and the order QR code drawn as an SVG document.
//
// Pure functions, bounded by the limits below; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/image_codec.h"
#include "base/result.h"

namespace vulo::api {

// The most pixels (width times height) a branding image may have.
inline constexpr std::uint32_t kMaxBrandingPixels = 16'000'000;

// Undecodable also stands for bytes that are neither PNG nor JPEG;
// TooManyPixels means more than kMaxBrandingPixels.
using BrandingFault = backend::ImageRecodeFault;

// A PNG or JPEG image, recognised by its leading bytes whatever it was
// declared as, decoded by `codec` under the decoder's allocation limit into
// its own pixel format (its channels and its 8 or 16 bits) and encoded as a
// PNG file of that format, every sample kept.
Result<std::vector<std::uint8_t>, BrandingFault> normalize_branding_image(const backend::ImageCodec& codec,
                                                                          std::span<const std::uint8_t> image);

// A QR code symbol: `size` × `size` modules, rows from the top.
struct QrSymbol {
  int version = 0;
  int size = 0;
  std::vector<bool> dark;

  bool at(int x, int y) const {
    return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)];
  }
};

// `text` as it is (bytes, so any UTF-8 text) in a QR code at error
// correction level M in the smallest version that holds it, divided into
// numeric, alphanumeric and byte segments so that the code is as short as
// it can be. Nothing when it does not fit a version 40 code.
std::optional<QrSymbol> encode_order_qr(std::string_view text);

// The symbol as an SVG document: a quiet zone of four modules, square
// modules of the smallest whole number of pixels that makes the image at
// least 256 pixels wide, a white background rectangle and the dark modules
// as one path of squares.
std::string qr_svg(const QrSymbol& symbol);

}  // namespace vulo::api
