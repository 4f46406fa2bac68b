#include "api/bundle_assets.h"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <spng.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processor/image_codec.h"
#include "processor/image_decode.h"
#include "processor/test_support.h"

namespace vulo::api {
namespace {

using processor::ImageFormat;
using processor::Raster;
using processor::testing::Bytes;

// The processor's codec, as start-up hands it to the routes.
const processor::StandardImageCodec kImageCodec;

// A grey PNG of one shade: a few kilobytes however many pixels it has.
Bytes grey_png(std::uint32_t width, std::uint32_t height) {
  return processor::testing::make_png_of(
      {width, height, SPNG_COLOR_TYPE_GRAYSCALE, 8, Bytes(std::size_t{width} * height, 0x40)});
}

// The bit depth and colour type in a PNG's header.
std::pair<int, int> png_format(const Bytes& png) {
  if (png.size() <= 25) return {-1, -1};
  return {png[24], png[25]};
}

// Pixel number p gets the shade 7p mod 256, which runs through all 256 values. Without `grey`,
// green is the shade with some bits flipped, so it differs from red in every pixel. Without
// `opaque`, alpha is p mod 256: the first pixel is fully transparent yet coloured, and its colour
// must survive too.
Raster pattern(std::uint32_t width, std::uint32_t height, bool grey, bool opaque) {
  Raster image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const auto v = static_cast<std::uint8_t>(i * 7 / 4);
    image.pixels[i] = v;
    image.pixels[i + 1] = grey ? v : static_cast<std::uint8_t>(v ^ 0x5A);
    image.pixels[i + 2] = grey ? v : static_cast<std::uint8_t>(255 - v);
    image.pixels[i + 3] = opaque ? 255 : static_cast<std::uint8_t>(i / 4 % 256);
  }
  return image;
}

// `count` samples of `depth` bits whose bytes all differ from their
// neighbours, so a lost low byte or a swapped pair shows; at depths below 8,
// packed rows of `width` pixels as PNG stores them.
Bytes samples(std::size_t count, int depth, std::size_t width = 1) {
  Bytes out;
  if (depth < 8) {
    const std::size_t per_byte = 8 / static_cast<std::size_t>(depth);
    const std::size_t rows = count / width;
    const std::size_t row_bytes = (width + per_byte - 1) / per_byte;
    for (std::size_t i = 0; i < rows * row_bytes; ++i) out.push_back(static_cast<std::uint8_t>(i * 0x9D + 0x31));
    return out;
  }
  for (std::size_t i = 0; i < count * static_cast<std::size_t>(depth / 8); ++i) {
    out.push_back(static_cast<std::uint8_t>(i * 37 + i / 3));
  }
  return out;
}

// Every sample of an opaque RGBA image, alpha 255 everywhere.
Bytes opaque_rgba(std::size_t pixels) {
  Bytes out = samples(pixels * 4, 8);
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0xFF;
  return out;
}

// The image reaches the Typst document in its own pixel format: channels and
// bit depth as decoded, whatever its content, and every sample as it was.
TEST(BrandingImage, KeepsItsOwnPixelFormat) {
  using processor::testing::make_png_of;
  constexpr std::uint32_t kW = 7;
  constexpr std::uint32_t kH = 5;
  constexpr std::size_t kPixels = kW * kH;
  constexpr int kGrey = SPNG_COLOR_TYPE_GRAYSCALE;
  constexpr int kGreyAlpha = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  constexpr int kRgb = SPNG_COLOR_TYPE_TRUECOLOR;
  constexpr int kRgba = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  constexpr int kIndexed = SPNG_COLOR_TYPE_INDEXED;
  const std::vector<std::array<std::uint8_t, 3>> palette = {{10, 20, 30}, {200, 100, 0}, {0, 255, 128}, {9, 9, 9}};
  Bytes indices(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) indices[i] = static_cast<std::uint8_t>(i % 4);
  Bytes grey16 = samples(kPixels, 16);
  grey16[2] = 0x12;  // pixel 1 is the transparent grey 0x1234
  grey16[3] = 0x34;

  struct Case {
    std::string name;
    Bytes input;
    int depth;
    int color_type;
    std::optional<Bytes> kept;  // the samples the PNG keeps, when the input has them as they are
  };
  auto png = [](std::uint8_t type, std::uint8_t depth, Bytes data) {
    return make_png_of({kW, kH, type, depth, std::move(data)});
  };
  const std::vector<Case> cases = {
      {"grey 8", png(kGrey, 8, samples(kPixels, 8)), 8, kGrey, samples(kPixels, 8)},
      {"grey 16", png(kGrey, 16, samples(kPixels, 16)), 16, kGrey, samples(kPixels, 16)},
      {"grey+alpha 8", png(kGreyAlpha, 8, samples(kPixels * 2, 8)), 8, kGreyAlpha, samples(kPixels * 2, 8)},
      {"grey+alpha 16", png(kGreyAlpha, 16, samples(kPixels * 2, 16)), 16, kGreyAlpha, samples(kPixels * 2, 16)},
      {"RGB 8", png(kRgb, 8, samples(kPixels * 3, 8)), 8, kRgb, samples(kPixels * 3, 8)},
      {"RGB 16", png(kRgb, 16, samples(kPixels * 3, 16)), 16, kRgb, samples(kPixels * 3, 16)},
      {"RGBA 8", png(kRgba, 8, samples(kPixels * 4, 8)), 8, kRgba, samples(kPixels * 4, 8)},
      {"RGBA 8 opaque", png(kRgba, 8, opaque_rgba(kPixels)), 8, kRgba, opaque_rgba(kPixels)},
      {"RGBA 8 of grey", processor::testing::make_png(pattern(kW, kH, true, true)), 8, kRgba,
       pattern(kW, kH, true, true).pixels},
      {"RGBA 16", png(kRgba, 16, samples(kPixels * 4, 16)), 16, kRgba, samples(kPixels * 4, 16)},
      // What the decoder widens: low grey depths, palettes, transparency chunks.
      {"grey 2", png(kGrey, 2, samples(kPixels, 2, kW)), 8, kGrey, std::nullopt},
      {"palette", make_png_of({kW, kH, kIndexed, 8, indices, palette}), 8, kRgb, std::nullopt},
      {"palette with alpha", make_png_of({kW, kH, kIndexed, 8, indices, palette, {0, 128, 255, 7}}), 8, kRgba,
       std::nullopt},
      {"grey 16 with a transparent grey", make_png_of({kW, kH, kGrey, 16, grey16, {}, {0x1234}}), 16, kGreyAlpha,
       std::nullopt},
      {"RGB 16 with a transparent colour",
       make_png_of({kW, kH, kRgb, 16, samples(kPixels * 3, 16), {}, {0x0025, 0x4A6F, 0x94BA}}), 16, kRgba,
       std::nullopt},
      {"JPEG grey", processor::testing::make_jpeg(pattern(kW, kH, false, true), true), 8, kGrey, std::nullopt},
      {"JPEG colour", processor::testing::make_jpeg(pattern(kW, kH, false, true)), 8, kRgb, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.input.empty()) << c.name;
    const auto format = c.input[0] == 0x89 ? ImageFormat::Png : ImageFormat::Jpeg;
    auto out = normalize_branding_image(kImageCodec, c.input);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(png_format(*out), std::make_pair(c.depth, c.color_type)) << c.name;
    // The same image as the upload in its own format and as 8-bit RGBA.
    auto in_native = processor::decode_native_image(c.input, format);
    auto out_native = processor::decode_native_image(*out, ImageFormat::Png);
    ASSERT_TRUE(in_native && out_native) << c.name;
    EXPECT_EQ(*out_native, *in_native) << c.name;
    auto in_rgba = processor::decode_image(c.input, format);
    auto out_rgba = processor::decode_image(*out, ImageFormat::Png);
    ASSERT_TRUE(in_rgba && out_rgba) << c.name;
    EXPECT_EQ(*out_rgba, *in_rgba) << c.name;
    if (c.kept) {
      EXPECT_EQ(out_native->samples, *c.kept) << c.name;
    }
  }
}

TEST(BrandingImage, RecognisesTheFormatByItsLeadingBytes) {
  const Raster image = pattern(16, 9, false, true);
  const Bytes jpeg = processor::testing::make_jpeg(image);
  auto png = normalize_branding_image(kImageCodec, jpeg);
  ASSERT_TRUE(png);
  auto expected = processor::decode_image(jpeg, ImageFormat::Jpeg);
  auto got = processor::decode_image(*png, ImageFormat::Png);
  ASSERT_TRUE(expected && got);
  EXPECT_EQ(*got, *expected);

  Bytes truncated = processor::testing::make_png(image);
  truncated.resize(truncated.size() / 2);
  const Bytes refused[] = {
      {},
      {0x89, 'P', 'N', 'G'},
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},
      {'B', 'M', 0, 0, 0, 0},
      truncated,
      processor::testing::png_claiming(20000, 20000),  // more than the decoder may allocate
  };
  for (const Bytes& bytes : refused) {
    auto result = normalize_branding_image(kImageCodec, bytes);
    ASSERT_FALSE(result) << bytes.size();
    EXPECT_EQ(result.error(), BrandingFault::Undecodable) << bytes.size();
  }
}

TEST(BrandingImage, RefusesMoreThanSixteenMillionPixels) {
  auto largest = normalize_branding_image(kImageCodec, grey_png(4000, 4000));
  ASSERT_TRUE(largest);
  auto decoded = processor::decode_image(*largest, ImageFormat::Png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 4000u);
  EXPECT_EQ(decoded->height, 4000u);

  auto over = normalize_branding_image(kImageCodec, grey_png(16'000'001, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BrandingFault::TooManyPixels);
}

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

// What the library makes of the text as one 8-bit segment.
QrCodePtr bytes_only(std::string_view text) {
  // Version 0 lets the library pick the smallest version, and the explicit length keeps NUL bytes
  // in the data.
  return QrCodePtr(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, QR_ECLEVEL_M));
}

// Only the lowest bit of a library module says whether it is dark. Size and version are compared
// first, so the loops index both symbols within bounds.
bool same_modules(const QrSymbol& symbol, const QRcode& code) {
  if (symbol.size != code.width || symbol.version != code.version) return false;
  for (int y = 0; y < symbol.size; ++y) {
    for (int x = 0; x < symbol.size; ++x) {
      if (symbol.at(x, y) != ((code.data[y * code.width + x] & 1) != 0)) return false;
    }
  }
  return true;
}

TEST(OrderQr, TwentyLowerCaseLettersMakeAVersion2CodeOf264Pixels) {
  const auto symbol = encode_order_qr("abcdefghijklmnopqrst");
  ASSERT_TRUE(symbol);
  // Twenty bytes take 4 + 8 + 160 = 172 bits: more than the 128 of version 1, within the 224 of
  // version 2. With the quiet zone the 25 modules become 33, and 8 pixels each is the least that
  // reaches 256, giving 264.
  EXPECT_EQ(symbol->version, 2);
  EXPECT_EQ(symbol->size, 25);
  const std::string svg = qr_svg(*symbol);
  EXPECT_NE(svg.find(R"(width="264" height="264" viewBox="0 0 264 264")"), std::string::npos) << svg.substr(0, 300);
  // The finder pattern's corner is the first module, inside the quiet zone.
  EXPECT_NE(svg.find(R"(<path fill="#000" d="M32 32h8v8h-8zM40 32h8v8h-8z)"), std::string::npos);
  std::size_t dark = 0;
  for (bool module : symbol->dark) dark += module ? 1 : 0;
  // Each dark module starts with one `M`, a letter the rest of the document does not contain.
  EXPECT_EQ(static_cast<std::size_t>(std::count(svg.begin(), svg.end(), 'M')), dark);
}

TEST(OrderQr, TheSmallestVersionHoldsTheText) {
  // Byte data at the edges of each version's room, against the library's
  // own choice for one 8-bit segment; the symbol itself must be the same.
  const int room[] = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,  362,
                      412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125, 1190,
                      1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};
  // The room is the data codewords less the mode and count bits, rounded down to bytes: 16
  // codewords leave 14 in version 1. From version 10 the count takes 16 bits instead of 8, so 216
  // codewords leave 213. One byte more must move to the next version, even where the count width
  // changes.
  for (int version = 1; version <= 40; ++version) {
    for (int extra : {0, 1}) {
      const int length = room[version - 1] + extra;
      // Lower-case letters have no alphanumeric code, so the text stays one byte segment.
      std::string text(static_cast<std::size_t>(length), 'q');
      text[0] = 'w';
      const auto symbol = encode_order_qr(text);
      if (version == 40 && extra == 1) {
        EXPECT_FALSE(symbol) << length;
        continue;
      }
      ASSERT_TRUE(symbol) << length;
      EXPECT_EQ(symbol->version, version + extra) << length;
      const QrCodePtr library = bytes_only(text);
      ASSERT_TRUE(library);
      EXPECT_TRUE(same_modules(*symbol, *library)) << length;
    }
  }
}

TEST(OrderQr, SegmentsMakeTheCodeShortest) {
  struct Case {
    std::string text;
    int version;
  };
  // Version 1 holds 128 bits. 34 digits take 4 + 10 + 110 + 4 = 128 and just fit; 35 take 131.
  // Twenty capitals take 4 + 9 + 110 = 123, and 21 take 129. `ORDER ` and its 21 digits as two
  // segments take 46 + 84 = 130, two bits too many for version 1.
  const Case cases[] = {
      // 34 digits fit version 1 as numbers, 20 capitals as alphanumerics.
      {std::string(34, '7'), 1},
      {std::string(35, '7'), 2},
      {std::string(20, 'Z'), 1},
      {std::string(21, 'Z'), 2},
      // Bytes, then 20 digits: 117 bits fit version 1; as bytes alone 196 do not.
      {"abc12345678901234567890", 1},
      // Capitals and digits mixed: one alphanumeric segment, or digits alone
      // where that is shorter.
      {"ORDER 000123456789012345678", 2},
      {"https://vulo.app/o/7F3K2M", 2},
      {"HTTPS://VULO.APP/O/7F3K2M-0123456789012345678901234567", 3},
  };
  for (const Case& c : cases) {
    const auto symbol = encode_order_qr(c.text);
    ASSERT_TRUE(symbol) << c.text;
    EXPECT_EQ(symbol->version, c.version) << c.text;
    // Never longer than the library's own division into segments.
    const QrCodePtr library(QRcode_encodeString(c.text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    ASSERT_TRUE(library);
    // Only the versions are compared, since another division into segments gives other modules.
    EXPECT_LE(symbol->version, library->version) << c.text;
  }
}

TEST(OrderQr, AnyBytesAreEncodedAsTheyAre) {
  // Text beyond ASCII, a NUL and bytes that look like Shift JIS all stay
  // bytes, so a reader gets back exactly what was sent.
  for (std::string_view text : {std::string_view("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), std::string_view("a\0b", 3),
                                std::string_view("\x88\x9F\x93\xFA")}) {
    const auto symbol = encode_order_qr(text);
    ASSERT_TRUE(symbol);
    const QrCodePtr library = bytes_only(text);
    ASSERT_TRUE(library);
    EXPECT_TRUE(same_modules(*symbol, *library)) << text.size();
  }
}

TEST(OrderQrSvg, DrawsModulesOfTheSmallestSizeThatReaches256Pixels) {
  // Two modules and the quiet zone span 10, so a module is 26 pixels and the first one starts at 4
  // × 26 = 104.
  const QrSymbol tiny{1, 2, {true, false, false, true}};
  EXPECT_EQ(
      qr_svg(tiny),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"260\" height=\"260\" viewBox=\"0 0 260 260\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"260\" height=\"260\" fill=\"#fff\"/><path fill=\"#000\" d=\"M104 104h26v26h-26zM130 130h26v26h-26z\"/>"
      "</svg>");
  struct Case {
    int size;
    std::string pixels;
  };
  // The module size is 256 / (size + 8) rounded up: 9 pixels for 21, and exactly 2 for 120. At 300
  // the span of 308 already exceeds 256, so modules stay at one pixel.
  const Case cases[] = {{21, "261"}, {25, "264"}, {120, "256"}, {177, "370"}, {300, "308"}};
  for (const Case& c : cases) {
    const QrSymbol blank{1, c.size, std::vector<bool>(static_cast<std::size_t>(c.size * c.size))};
    EXPECT_NE(qr_svg(blank).find("width=\"" + c.pixels + "\" height=\"" + c.pixels + "\""), std::string::npos)
        << c.size;
  }
}

}  // namespace
}  // namespace vulo::api
