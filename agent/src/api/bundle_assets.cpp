/*
 * Prepares a bundle's images in two independent ways. An uploaded image is identified by its
 * signature and handed to the codec, which applies the pixel limit and writes the PNG. Text
 * becomes a QR code by dividing it into segments, finding the first version with room for their
 * bits and letting libqrencode build the symbol, which qr_svg then draws. The division is worked
 * out anew for each version group, because the width of the count fields, and with it the best
 * place to switch modes, depends on the group.
 */
#include "api/bundle_assets.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "backend/image_codec.h"

namespace vulo::api {
namespace {

std::optional<backend::ImageFileFormat> format_of(std::span<const std::uint8_t> image) {
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  static constexpr std::array<std::uint8_t, 3> kJpeg = {0xFF, 0xD8, 0xFF};
  // The size test must come first, since std::equal reads as many image bytes as the signature
  // has.
  if (image.size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), image.begin())) {
    return backend::ImageFileFormat::Png;
  }
  if (image.size() >= kJpeg.size() && std::equal(kJpeg.begin(), kJpeg.end(), image.begin())) {
    return backend::ImageFileFormat::Jpeg;
  }
  return std::nullopt;
}

// QR code segments. Modes are indexed byte, alphanumeric, numeric.
constexpr int kByte = 0;
constexpr int kAlphanumeric = 1;
constexpr int kNumeric = 2;
constexpr int kModes = 3;

// Bits of a segment's character count, by version group (1-9, 10-26,
// 27-40) and mode.
constexpr std::array<std::array<int, kModes>, 3> kCountBits = {{{8, 9, 10}, {16, 11, 12}, {16, 13, 14}}};
// Indexed by the same group number as the rows of kCountBits.
constexpr std::array<int, 3> kGroupFirst = {1, 10, 27};
constexpr std::array<int, 3> kGroupLast = {9, 26, 40};

// Data codewords of each version at error correction level M.
constexpr std::array<int, 41> kDataCodewordsM = {
    0,    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,
    365,  415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128,
    1193, 1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334,
};

bool is_numeric(char c) { return c >= '0' && c <= '9'; }
// The 45 characters of the QR alphanumeric set. Lower case is not among them, so a lower-case URL
// is mostly byte data.
bool is_alphanumeric(char c) {
  return is_numeric(c) || (c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
}

// A run of text in one mode. The segments of a text follow one another without gaps, in order.
struct Segment {
  int mode;
  std::size_t begin;
  std::size_t length;
};

// Three digits take 10 bits, with 7 for two left over and 4 for one: 8 digits make 20 + 7 = 27
// bits. Two alphanumeric characters take 11 bits and a single one 6: 7 characters make 33 + 6 =
// 39.
std::uint64_t data_bits(int mode, std::uint64_t n) {
  switch (mode) {
    case kNumeric: return 10 * (n / 3) + (n % 3 == 2 ? 7 : n % 3 == 1 ? 4 : 0);
    case kAlphanumeric: return 11 * (n / 2) + 6 * (n % 2);
    default: return 8 * n;
  }
}

std::uint64_t total_bits(const std::vector<Segment>& segments, int group) {
  std::uint64_t bits = 0;
  for (const Segment& s : segments) {
    // The 4 bits are the mode indicator that precedes each segment's count.
    bits += 4 + static_cast<std::uint64_t>(kCountBits[group][s.mode]) + data_bits(s.mode, s.length);
  }
  return bits;
}

// The segments that make the shortest bit stream for a version group: the
// cheapest encoding of every prefix ending in each mode, in sixths of a bit
// (a digit costs 10/3 bits, an alphanumeric character 11/2), rounded up to a
// whole bit where a segment ends.
std::vector<Segment> shortest_segments(std::string_view text, int group) {
  constexpr std::uint64_t kUnreachable = std::numeric_limits<std::uint64_t>::max() / 4;
  // In sixths of a bit all three costs are whole numbers: 8 bits are 48, 11/2 are 33 and 10/3 are
  // 20.
  constexpr std::array<std::uint64_t, kModes> kCharCost = {48, 33, 20};
  std::array<std::uint64_t, kModes> head{};
  for (int m = 0; m < kModes; ++m) head[m] = static_cast<std::uint64_t>(4 + kCountBits[group][m]) * 6;
  // For each character and each mode a segment may be open in after it: the
  // mode the character itself is encoded in.
  std::vector<std::array<std::int8_t, kModes>> encoded_in(text.size());
  std::array<std::uint64_t, kModes> cost = head;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::array<std::uint64_t, kModes> next;
    next.fill(kUnreachable);
    auto& in = encoded_in[i];
    in.fill(-1);
    const bool allowed[kModes] = {true, is_alphanumeric(text[i]), is_numeric(text[i])};
    for (int m = 0; m < kModes; ++m) {
      if (!allowed[m]) continue;
      next[m] = cost[m] + kCharCost[m];
      in[m] = static_cast<std::int8_t>(m);
    }
    // A new segment may begin after this character.
    const std::array<std::uint64_t, kModes> extended = next;
    // Switches start from the copy, not from next, so one switch cannot build on another and open
    // a segment without characters in between. Byte mode is always allowed, so after this loop
    // every mode has a reachable cost.
    for (int to = 0; to < kModes; ++to) {
      for (int from = 0; from < kModes; ++from) {
        if (!allowed[from]) continue;
        // Rounding up reproduces the cost of an incomplete group. One digit in versions 1-9 costs
        // 84 + 20 = 104 sixths, which rounds to 108, or 18 bits: 14 of header and 4 of data.
        const std::uint64_t switched = (extended[from] + 5) / 6 * 6 + head[to];
        if (switched < next[to]) {
          next[to] = switched;
          // The character itself belongs to the old mode; the new segment is open but still empty.
          in[to] = static_cast<std::int8_t>(from);
        }
      }
    }
    cost = next;
  }
  int mode = kByte;
  for (int m = 1; m < kModes; ++m) {
    // Whole bits are compared, and a tie keeps the earlier mode. A state that has just opened an
    // empty segment cannot win, as it has paid for a header that the mode it came from did not
    // need.
    if ((cost[m] + 5) / 6 < (cost[mode] + 5) / 6) mode = m;
  }
  std::vector<int> modes(text.size());
  for (std::size_t i = text.size(); i-- > 0;) {
    // Before this line mode is the one open after character i; afterwards it is the one character
    // i is encoded in, which is also the one open after character i - 1.
    mode = encoded_in[i][mode];
    modes[i] = mode;
  }
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (segments.empty() || segments.back().mode != modes[i]) {
      segments.push_back({modes[i], i, 0});
    }
    ++segments.back().length;
  }
  return segments;
}

struct QrInputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::vector<std::uint8_t>, BrandingFault> normalize_branding_image(const backend::ImageCodec& codec,
                                                                          std::span<const std::uint8_t> image) {
  using Out = Result<std::vector<std::uint8_t>, BrandingFault>;
  const auto format = format_of(image);
  if (!format) return Out(boost::system::in_place_error, BrandingFault::Undecodable);
  return codec.recode_as_png(image, *format, kMaxBrandingPixels);
}

std::optional<QrSymbol> encode_order_qr(std::string_view text) {
  // Count fields never get narrower from group to group, so the first fit is the smallest version.
  // For 181 letters "q", versions 1-9 need 4 + 8 + 1448 = 1460 bits but version 9 holds 1456; the
  // next group needs 1468 and version 10 holds 1728.
  for (int group = 0; group < 3; ++group) {
    const std::vector<Segment> segments = shortest_segments(text, group);
    const std::uint64_t bits = total_bits(segments, group);
    int version = kGroupFirst[group];
    while (version <= kGroupLast[group] && std::uint64_t{8} * kDataCodewordsM[version] < bits) ++version;
    if (version > kGroupLast[group]) continue;

    std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(version, QR_ECLEVEL_M));
    if (!input) return std::nullopt;
    for (const Segment& s : segments) {
      const QRencodeMode mode = s.mode == kNumeric ? QR_MODE_NUM : s.mode == kAlphanumeric ? QR_MODE_AN : QR_MODE_8;
      const auto* data = reinterpret_cast<const unsigned char*>(text.data() + s.begin);
      // The cast cannot overflow: the segments already fit version 40's 18672 bits at most.
      if (QRinput_append(input.get(), mode, static_cast<int>(s.length), data) != 0) return std::nullopt;
    }
    std::unique_ptr<QRcode, QrCodeFree> code(QRcode_encodeInput(input.get()));
    if (!code || code->width <= 0) return std::nullopt;
    QrSymbol symbol{code->version, code->width, {}};
    const std::size_t modules = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.dark.resize(modules);
    // libqrencode keeps the colour in the lowest bit and uses the others for the module's role.
    // Its rows run from the top, as QrSymbol::at expects.
    for (std::size_t i = 0; i < modules; ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
    return symbol;
  }
  return std::nullopt;
}

std::string qr_svg(const QrSymbol& symbol) {
  constexpr int kQuietZone = 4;
  constexpr int kLeastPixels = 256;
  const int span = symbol.size + 2 * kQuietZone;
  // Division rounded up: a size of 21 spans 29 modules, and (256 + 28) / 29 gives 9 pixels each,
  // 261 in all.
  const int module = std::max(1, (kLeastPixels + span - 1) / span);
  const std::string pixels = std::to_string(span * module);
  const std::string side = std::to_string(module);
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
      pixels + "\" height=\"" + pixels + "\" viewBox=\"0 0 " + pixels + " " + pixels +
      "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + pixels + "\" height=\"" + pixels +
      "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < symbol.size; ++y) {
    for (int x = 0; x < symbol.size; ++x) {
      if (!symbol.at(x, y)) continue;
      // Each dark module is a closed square of its own, drawn with relative steps; with 9-pixel
      // modules the top left one is "M36 36h9v9h-9z".
      svg += 'M';
      svg += std::to_string((x + kQuietZone) * module);
      svg += ' ';
      svg += std::to_string((y + kQuietZone) * module);
      svg += 'h';
      svg += side;
      svg += 'v';
      svg += side;
      svg += "h-";
      svg += side;
      svg += 'z';
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace vulo::api
