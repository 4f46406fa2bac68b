/*
 * Checks the branding images by decoding the result again and comparing pixels, and the QR codes
 * by comparing modules with those libqrencode makes from the same bytes. Sizes are tested on both
 * sides of each limit. The SVG tests also use hand-made symbols, since the drawing depends only on
 * the size and the dark modules.
 */
#include "api/bundle_assets.h"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <spng.h>

#include <memory>
#include <string>

#include "processor/image_decode.h"
#include "processor/test_support.h"

namespace vulo::api {
namespace {

using processor::ImageFormat;
using processor::Raster;
using processor::testing::Bytes;

// A grey PNG of one shade: a few kilobytes however many pixels it has.
Bytes grey_png(std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx.get(), &ihdr);
  std::vector<std::uint8_t> pixels(std::size_t{width} * height, 0x40);
  // An empty result has no PNG signature, so a failed encoding here shows up as a failed test.
  if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) return {};
  std::size_t length = 0;
  int error = 0;
  // The library hands the finished buffer over to the caller, who must release it with `free`.
  std::unique_ptr<void, void (*)(void*)> buffer(spng_get_png_buffer(ctx.get(), &length, &error), std::free);
  const auto* begin = static_cast<const std::uint8_t*>(buffer.get());
  return Bytes(begin, begin + length);
}

// The colour type in a PNG's header.
int png_color_type(const Bytes& png) { return png.size() > 25 ? png[25] : -1; }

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

TEST(BrandingImage, KeepsEveryPixelInTheChannelsItUses) {
  struct Case {
    bool grey;
    bool opaque;
    int color_type;
  };
  const Case cases[] = {
      {true, true, SPNG_COLOR_TYPE_GRAYSCALE},
      {true, false, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA},
      {false, true, SPNG_COLOR_TYPE_TRUECOLOR},
      {false, false, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
  };
  for (const Case& c : cases) {
    const Raster image = pattern(37, 23, c.grey, c.opaque);
    auto png = normalize_branding_image(processor::testing::make_png(image));
    ASSERT_TRUE(png) << c.color_type;
    EXPECT_EQ(png_color_type(*png), c.color_type);
    auto decoded = processor::decode_image(*png, ImageFormat::Png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, image) << c.color_type;
  }
}

TEST(BrandingImage, RecognisesTheFormatByItsLeadingBytes) {
  const Raster image = pattern(16, 9, false, true);
  const Bytes jpeg = processor::testing::make_jpeg(image);
  auto png = normalize_branding_image(jpeg);
  ASSERT_TRUE(png);
  // JPEG is lossy, so the reference is what the decoder makes of the file, not `image`.
  auto expected = processor::decode_image(jpeg, ImageFormat::Jpeg);
  auto got = processor::decode_image(*png, ImageFormat::Png);
  ASSERT_TRUE(expected && got);
  EXPECT_EQ(*got, *expected);

  Bytes truncated = processor::testing::make_png(image);
  truncated.resize(truncated.size() / 2);
  // The first four are refused by their leading bytes; the second is only half a PNG signature.
  // The last two have a full signature and fail in the decoder. The 400 million claimed pixels
  // still give Undecodable, because the pixel limit is checked only after decoding.
  const Bytes refused[] = {
      {},
      {0x89, 'P', 'N', 'G'},
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},
      {'B', 'M', 0, 0, 0, 0},
      truncated,
      processor::testing::png_claiming(20000, 20000),  // more than the decoder may allocate
  };
  for (const Bytes& bytes : refused) {
    auto result = normalize_branding_image(bytes);
    ASSERT_FALSE(result) << bytes.size();
    EXPECT_EQ(result.error(), BrandingFault::Undecodable) << bytes.size();
  }
}

TEST(BrandingImage, RefusesMoreThanSixteenMillionPixels) {
  // Exactly 16,000,000 pixels, the most allowed. At one byte per grey pixel this is also above the
  // 8 MiB stored without compression, so the compressed path of the encoder is covered.
  auto largest = normalize_branding_image(grey_png(4000, 4000));
  ASSERT_TRUE(largest);
  auto decoded = processor::decode_image(*largest, ImageFormat::Png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 4000u);
  EXPECT_EQ(decoded->height, 4000u);

  auto over = normalize_branding_image(grey_png(16'000'001, 1));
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
