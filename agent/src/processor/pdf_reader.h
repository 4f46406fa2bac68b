// PdfReader: the PDF reader and page rasteriser behind the processor's PDF
// roads (MuPDF). A reader owns its own MuPDF context, whose working memory is
// capped so that a hostile document cannot exhaust the agent's memory.
//
// One reader per call; a reader is used by one thread at a time (MuPDF
// contexts are not shared between threads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vulo::processor {

// Page size in PDF points, width and height already exchanged for a page
// rotated by 90 or 270 degrees.
struct PageSize {
  float width = 0;
  float height = 0;
};

// MuPDF's own allocations per reader, besides the page rasters the caller
// hands in.
inline constexpr std::size_t kPdfWorkingMemoryBytes = 512u * 1024 * 1024;

class PdfReader {
 public:
  // Opens the document; the bytes are not copied and must outlive the
  // reader. None when it is not a PDF that MuPDF can read.
  static std::optional<PdfReader> open(std::span<const std::uint8_t> document,
                                       std::size_t working_memory = kPdfWorkingMemoryBytes);
  // A temporary would be gone before the reader.
  static std::optional<PdfReader> open(std::vector<std::uint8_t>&& document,
                                       std::size_t working_memory = kPdfWorkingMemoryBytes) = delete;

  PdfReader(PdfReader&&) noexcept;
  PdfReader& operator=(PdfReader&&) noexcept;
  ~PdfReader();

  std::uint64_t page_count() const;

  // The size of the 0-based page; none when the page does not load.
  std::optional<PageSize> page_size(std::uint64_t index);

  // Draws the 0-based page over the RGBA raster `rgba` (width × height × 4
  // bytes, already holding an opaque background), scaled by the factors, with
  // the page's top-left corner at the raster's top-left corner; content
  // outside the page box is not drawn. The raster stays opaque. False when the
  // page cannot be drawn.
  bool render(std::uint64_t index, std::uint16_t width, std::uint16_t height, float scale_x, float scale_y,
              std::span<std::uint8_t> rgba);

 private:
  struct State;
  explicit PdfReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vulo::processor
