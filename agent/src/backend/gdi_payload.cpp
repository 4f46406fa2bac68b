/*
 * Writes and reads a little-endian page container: 8 magic bytes, a 16-bit dpi, a 32-bit page
 * count, then for each page its width, height and four bytes per pixel. Building appends to one
 * buffer and updates the count in place, so the bytes stay consistent after each complete page.
 * Parsing walks the same layout and hands out views into the input, which must outlive the result.
 */
#include "backend/gdi_payload.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vulo::backend {

namespace {

constexpr std::string_view kMagic = "VULOGDI1";
constexpr std::size_t kCountOffset = 10;
constexpr std::size_t kPageHeaderSize = 4;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

GdiPayload::GdiPayload(std::uint16_t dpi) {
  bytes_.reserve(kHeaderSize);
  bytes_.insert(bytes_.end(), kMagic.begin(), kMagic.end());
  put_u16(bytes_, dpi);
  // The count starts at zero and is raised by each page header.
  bytes_.insert(bytes_.end(), 4, std::uint8_t{0});
}

void GdiPayload::push_page_header(std::uint16_t width, std::uint16_t height) {
  // This pointer is used up before put_u16 appends, because growing the vector may move its
  // storage.
  std::uint8_t* count_bytes = bytes_.data() + kCountOffset;
  const std::uint32_t count = get_u32(count_bytes) + 1;
  for (int i = 0; i < 4; ++i) count_bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
  put_u16(bytes_, width);
  put_u16(bytes_, height);
}

// The pixel length is not stored, so rgba must hold exactly width * height * 4 bytes for parse to
// find the next page.
void GdiPayload::push_page(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba) {
  push_page_header(width, height);
  bytes_.insert(bytes_.end(), rgba.begin(), rgba.end());
}

// The returned view covers only the new page's pixels and is valid until the buffer next grows.
std::span<std::uint8_t> GdiPayload::push_white_page(std::uint16_t width, std::uint16_t height) {
  push_page_header(width, height);
  const std::size_t start = bytes_.size();
  bytes_.resize(start + std::size_t{width} * height * 4, 0xFF);
  return std::span<std::uint8_t>(bytes_).subspan(start);
}

Result<ParsedGdiPayload, GdiPayloadError> GdiPayload::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kHeaderSize || std::memcmp(payload.data(), kMagic.data(), kMagic.size()) != 0) {
    return GdiPayloadError::malformed();
  }
  ParsedGdiPayload parsed;
  parsed.dpi = get_u16(payload.data() + 8);
  const std::uint32_t page_count = get_u32(payload.data() + kCountOffset);
  // The count is not trusted for the reservation: every page takes at least
  // its 4-byte header.
  parsed.pages.reserve(std::min<std::size_t>(page_count, (payload.size() - kHeaderSize) / kPageHeaderSize));

  std::size_t pos = kHeaderSize;
  for (std::uint32_t i = 0; i < page_count; ++i) {
    // pos never passes the end, so this subtraction cannot wrap.
    if (payload.size() - pos < kPageHeaderSize) return GdiPayloadError::truncated();
    GdiPage page;
    page.width = get_u16(payload.data() + pos);
    page.height = get_u16(payload.data() + pos + 2);
    // 64 bits are needed: 65535 x 65535 x 4 is 17,179,344,900. A 2 x 1 page gives 8, moving pos by
    // 12 with its header.
    const std::uint64_t length = std::uint64_t{page.width} * page.height * 4;
    if (length > payload.size() - pos - kPageHeaderSize) return GdiPayloadError::truncated();
    page.pixels = payload.subspan(pos + kPageHeaderSize, static_cast<std::size_t>(length));
    parsed.pages.push_back(page);
    pos += kPageHeaderSize + static_cast<std::size_t>(length);
  }
  // Leftover bytes are rejected, as is a payload without pages, so a newly constructed one does
  // not parse yet.
  if (pos != payload.size() || parsed.dpi == 0 || page_count == 0) return GdiPayloadError::malformed();
  return parsed;
}

}  // namespace vulo::backend
