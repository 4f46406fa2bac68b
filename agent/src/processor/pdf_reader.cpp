#include "processor/pdf_reader.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

namespace vulo::processor {

namespace {

// MuPDF's allocator with a ceiling: each block carries its size in a header so
// that frees and reallocations keep the running total exact.
struct CappedHeap {
  std::size_t limit = 0;
  std::size_t used = 0;
};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* capped_malloc(void* user, std::size_t size) {
  auto* heap = static_cast<CappedHeap*>(user);
  if (size > heap->limit - heap->used || size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  heap->used += size;
  return block + kHeader;
}

void capped_free(void* user, void* ptr) {
  if (ptr == nullptr) return;
  auto* heap = static_cast<CappedHeap*>(user);
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  heap->used -= size;
  std::free(block);
}

void* capped_realloc(void* user, void* ptr, std::size_t size) {
  if (ptr == nullptr) return capped_malloc(user, size);
  if (size == 0) {
    capped_free(user, ptr);
    return nullptr;
  }
  auto* heap = static_cast<CappedHeap*>(user);
  auto* block = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  if (size > old_size &&
      (size - old_size > heap->limit - heap->used || size > std::numeric_limits<std::size_t>::max() - kHeader)) {
    return nullptr;
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  heap->used = heap->used - old_size + size;
  return grown + kHeader;
}

// MuPDF reports problems of damaged files on stderr by default; the processor
// answers them with its own errors instead.
void quiet(void*, const char*) {}

// MuPDF builds a composite font's whole Unicode table from its ToUnicode map
// when it loads the font: with the two-byte encodings that producers such as
// Typst write, 65,536 lookups per font and document, more than half of the
// time of a small receipt. Drawing never reads that table while the font's
// own file is used; only a font drawn with a substitute (its file missing or
// broken) maps its codes through it. So each composite font is loaded here
// without its map, through MuPDF's own loader, whose store keeps the result
// for the drawing; a font that comes out as a substitute gets its map back
// and is dropped from the store, to be loaded again as it always was.
class UnicodeMapPruner {
 public:
  UnicodeMapPruner(fz_context* ctx, pdf_document* doc) : ctx_(ctx), doc_(doc) {}

  // The fonts of `resources` and of the forms they draw, to a bounded depth.
  // Throws MuPDF errors.
  void prune(pdf_obj* resources, int depth = 0) {
    if (resources == nullptr || depth > kMaxDepth || !first_visit(resources)) return;
    pdf_obj* fonts = pdf_dict_get(ctx_, resources, PDF_NAME(Font));
    for (int i = 0, n = pdf_dict_len(ctx_, fonts); i < n; ++i) {
      pdf_obj* font = pdf_dict_get_val(ctx_, fonts, i);
      if (first_visit(font)) load_without_map(font);
    }
    pdf_obj* xobjects = pdf_dict_get(ctx_, resources, PDF_NAME(XObject));
    for (int i = 0, n = pdf_dict_len(ctx_, xobjects); i < n; ++i) {
      pdf_obj* xobject = pdf_dict_get_val(ctx_, xobjects, i);
      if (pdf_name_eq(ctx_, pdf_dict_get(ctx_, xobject, PDF_NAME(Subtype)), PDF_NAME(Form))) {
        prune(pdf_dict_get(ctx_, xobject, PDF_NAME(Resources)), depth + 1);
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 8;

  // Each indirect object once per document; direct ones cannot recur.
  bool first_visit(pdf_obj* obj) {
    if (!pdf_is_indirect(ctx_, obj)) return true;
    return seen_.insert(pdf_to_num(ctx_, obj)).second;
  }

  void load_without_map(pdf_obj* font) {
    if (!pdf_name_eq(ctx_, pdf_dict_get(ctx_, font, PDF_NAME(Subtype)), PDF_NAME(Type0))) return;
    pdf_obj* map = pdf_dict_get(ctx_, font, PDF_NAME(ToUnicode));
    if (map == nullptr) return;
    pdf_keep_obj(ctx_, map);
    pdf_font_desc* volatile loaded = nullptr;
    volatile bool substitute = true;
    fz_try(ctx_) {
      pdf_dict_del(ctx_, font, PDF_NAME(ToUnicode));
      loaded = pdf_load_font(ctx_, doc_, nullptr, font);
      substitute = fz_font_flags(loaded->font)->ft_substitute;
      if (substitute) pdf_remove_item(ctx_, loaded->storable.drop, font);
    }
    fz_always(ctx_) { pdf_drop_font(ctx_, loaded); }
    fz_catch(ctx_) { substitute = true; }  // drawing meets the same error with the map in place
    fz_try(ctx_) {
      if (substitute) pdf_dict_put(ctx_, font, PDF_NAME(ToUnicode), map);
    }
    fz_always(ctx_) { pdf_drop_obj(ctx_, map); }
    fz_catch(ctx_) { fz_rethrow(ctx_); }
  }

  fz_context* ctx_;
  pdf_document* doc_;
  std::unordered_set<int> seen_;
};

}  // namespace

struct PdfReader::State {
  CappedHeap heap;
  fz_alloc_context alloc{};
  fz_context* ctx = nullptr;
  pdf_document* doc = nullptr;
  std::uint64_t pages = 0;
  // The page loaded last; sizing and rendering a page load it once.
  fz_page* page = nullptr;
  std::uint64_t page_index = 0;
  std::optional<UnicodeMapPruner> pruner;

  ~State() {
    if (ctx == nullptr) return;
    fz_drop_page(ctx, page);
    pdf_drop_document(ctx, doc);
    fz_drop_context(ctx);
  }

  fz_page* load(std::uint64_t index) {
    if (page != nullptr && page_index == index) return page;
    if (index >= pages) return nullptr;
    fz_drop_page(ctx, page);
    page = nullptr;
    fz_page* volatile loaded = nullptr;
    fz_try(ctx) { loaded = fz_load_page(ctx, &doc->super, static_cast<int>(index)); }
    fz_catch(ctx) { loaded = nullptr; }
    if (loaded != nullptr) {
      // Damaged resources are left as they are, for drawing to deal with.
      fz_try(ctx) { pruner->prune(pdf_page_resources(ctx, reinterpret_cast<pdf_page*>(loaded))); }
      fz_catch(ctx) {}
    }
    page = loaded;
    page_index = index;
    return page;
  }
};

PdfReader::PdfReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfReader::PdfReader(PdfReader&&) noexcept = default;
PdfReader& PdfReader::operator=(PdfReader&&) noexcept = default;
PdfReader::~PdfReader() = default;

std::optional<PdfReader> PdfReader::open(std::span<const std::uint8_t> document, std::size_t working_memory) {
  auto state = std::make_unique<State>();
  state->heap.limit = working_memory;
  state->alloc = fz_alloc_context{&state->heap, capped_malloc, capped_realloc, capped_free};
  state->ctx = fz_new_context(&state->alloc, nullptr, FZ_STORE_DEFAULT);
  if (state->ctx == nullptr) return std::nullopt;
  fz_context* ctx = state->ctx;
  fz_set_error_callback(ctx, quiet, nullptr);
  fz_set_warning_callback(ctx, quiet, nullptr);

  pdf_document* volatile doc = nullptr;
  volatile int count = -1;
  fz_stream* volatile stream = nullptr;
  fz_try(ctx) {
    stream = fz_open_memory(ctx, document.data(), document.size());
    doc = pdf_open_document_with_stream(ctx, stream);
    if (pdf_needs_password(ctx, doc) && !pdf_authenticate_password(ctx, doc, "")) {
      fz_throw(ctx, FZ_ERROR_GENERIC, "document is encrypted");
    }
    count = fz_count_pages(ctx, &doc->super);
  }
  fz_always(ctx) { fz_drop_stream(ctx, stream); }
  fz_catch(ctx) { count = -1; }
  state->doc = doc;
  if (count < 0) return std::nullopt;
  state->pruner.emplace(ctx, state->doc);
  state->pages = static_cast<std::uint64_t>(count);
  return PdfReader(std::move(state));
}

std::uint64_t PdfReader::page_count() const { return state_->pages; }

std::optional<PageSize> PdfReader::page_size(std::uint64_t index) {
  fz_page* page = state_->load(index);
  if (page == nullptr) return std::nullopt;
  fz_context* ctx = state_->ctx;
  fz_rect bounds{};
  volatile bool ok = true;
  fz_try(ctx) { bounds = fz_bound_page(ctx, page); }
  fz_catch(ctx) { ok = false; }
  if (!ok) return std::nullopt;
  return PageSize{bounds.x1 - bounds.x0, bounds.y1 - bounds.y0};
}

bool PdfReader::render(std::uint64_t index, std::uint16_t width, std::uint16_t height, float scale_x, float scale_y,
                       std::span<std::uint8_t> rgba) {
  if (rgba.size() != std::size_t{width} * height * 4) return false;
  fz_page* page = state_->load(index);
  if (page == nullptr) return false;
  fz_context* ctx = state_->ctx;
  fz_pixmap* volatile pixmap = nullptr;
  fz_device* volatile device = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    const fz_rect bounds = fz_bound_page(ctx, page);
    // The page's own origin may lie anywhere; move its top-left corner to (0, 0).
    const fz_matrix ctm = fz_concat(fz_translate(-bounds.x0, -bounds.y0), fz_scale(scale_x, scale_y));
    // MuPDF keeps colours premultiplied by alpha. Over an opaque background
    // every pixel stays opaque, so they are the plain colours and no
    // conversion pass is needed.
    pixmap = fz_new_pixmap_with_data(ctx, fz_device_rgb(ctx), width, height, nullptr, 1, width * 4, rgba.data());
    // Content outside the page box stays off the raster: the part of the
    // raster that the page does not cover keeps its background.
    const fz_irect clip = fz_round_rect(fz_transform_rect(bounds, ctm));
    device = fz_new_draw_device_with_bbox(ctx, fz_identity, pixmap, &clip);
    fz_run_page(ctx, page, device, ctm, nullptr);
    fz_close_device(ctx, device);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_pixmap(ctx, pixmap);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

}  // namespace vulo::processor
