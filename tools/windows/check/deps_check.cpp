// Exercises each third-party library the agent links, once, and prints one
// line per library. Built for Linux against Debian's libraries and for
// Windows against the cross-built prefix; tools/windows/check.sh compares
// the two outputs (all but curl's version and protocols, which differ).
// Single-threaded command-line program.
//
// Usage: deps_check <pdf> <png> <jpeg> [<proxy URL>]
#include <curl/curl.h>
#include <idn2.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <qrencode.h>
#include <spng.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// FNV-1a: a digest of pixel bytes, so equal sums of different images differ.
std::uint32_t fnv1a(const unsigned char* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  // The exclusive or comes before the multiplication, and the product wraps modulo 2^32. Each step
  // depends on the one before, so the same bytes in another order normally give another digest,
  // while byte_sum stays the same.
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

std::uint64_t byte_sum(const unsigned char* data, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

// False means the file could not be opened. An empty file gives true and no bytes, which leaves
// the decoder to report it.
bool read_file(const char* path, std::vector<unsigned char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Page 1 at 144 dpi into a grey pixmap, as the agent's raster path does.
bool check_mupdf(const char* path) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) return false;
  bool ok = true;
  fz_document* doc = nullptr;
  fz_pixmap* pix = nullptr;
  // fz_try is built on setjmp, and a failure jumps back out of the block. Without fz_var the
  // values assigned inside could be lost, and the cleanup would then miss what was opened.
  fz_var(doc);
  fz_var(pix);
  fz_try(ctx) {
    // The PDF handler alone, as the agent opens documents.
    doc = &pdf_open_document(ctx, path)->super;
    // Pages count from 0, and PDF units are 72 to the inch, so a scale of 2 gives 144 dpi: a page
    // 595 units wide becomes about 1190 pixels.
    pix = fz_new_pixmap_from_page_number(ctx, doc, 0, fz_scale(2, 2), fz_device_gray(ctx), 0);
    const int width = fz_pixmap_width(ctx, pix);
    const int height = fz_pixmap_height(ctx, pix);
    const unsigned char* samples = fz_pixmap_samples(ctx, pix);
    const std::size_t size = static_cast<std::size_t>(fz_pixmap_stride(ctx, pix)) * static_cast<std::size_t>(height);
    std::printf("mupdf %s: page 1 %dx%d grey, pixel sum %llu, fnv1a %08x\n", FZ_VERSION, width, height,
                static_cast<unsigned long long>(byte_sum(samples, size)), fnv1a(samples, size));
  }
  // Runs after success and failure alike. Either pointer may still be null here, which the drop
  // functions accept.
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pix);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    std::printf("mupdf: %s\n", fz_caught_message(ctx));
    ok = false;
  }
  // The context goes last, since the drops above and the caught message all need it.
  fz_drop_context(ctx);
  return ok;
}

bool check_spng(const char* path) {
  std::vector<unsigned char> png;
  if (!read_file(path, png)) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return false;
  spng_ihdr ihdr{};
  std::size_t size = 0;
  int err = spng_set_png_buffer(ctx, png.data(), png.size());
  // Each step runs only if those before it succeeded, so err keeps the first failure. After an
  // early one, size is still 0 and the pixel buffer stays empty.
  if (err == 0) err = spng_get_ihdr(ctx, &ihdr);
  if (err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  std::vector<unsigned char> pixels(size);
  if (err == 0) err = spng_decode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0);
  // The context can go before the error is printed, because spng_strerror needs only the code.
  spng_ctx_free(ctx);
  if (err != 0) {
    std::printf("spng: %s\n", spng_strerror(err));
    return false;
  }
  std::printf("spng: %ux%u RGBA8, byte sum %llu, fnv1a %08x\n", ihdr.width, ihdr.height,
              static_cast<unsigned long long>(byte_sum(pixels.data(), pixels.size())),
              fnv1a(pixels.data(), pixels.size()));
  return true;
}

bool check_turbojpeg(const char* path) {
  std::vector<unsigned char> jpeg;
  if (!read_file(path, jpeg)) return false;
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const auto length = static_cast<unsigned long>(jpeg.size());
  bool ok = tjDecompressHeader3(handle, jpeg.data(), length, &width, &height, &subsampling, &colorspace) == 0;
  // Four bytes a pixel, so 16x8 takes 512. The factors are widened before multiplying to avoid int
  // overflow, and a failed header read allocates nothing.
  std::vector<unsigned char> pixels(ok ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 : 0);
  ok = ok && tjDecompress2(handle, jpeg.data(), length, pixels.data(), width, 0, height, TJPF_RGBA, 0) == 0;
  if (!ok) {
    std::printf("turbojpeg: %s\n", tjGetErrorStr2(handle));
  } else {
    std::printf("turbojpeg: %dx%d RGBA, byte sum %llu, fnv1a %08x\n", width, height,
                static_cast<unsigned long long>(byte_sum(pixels.data(), pixels.size())),
                fnv1a(pixels.data(), pixels.size()));
  }
  // Destroyed after the message is printed, because tjGetErrorStr2 reads it from the handle.
  tjDestroy(handle);
  return ok;
}

bool check_qrencode() {
  // Version 0 lets the library choose the smallest symbol that fits; the final 1 keeps upper and
  // lower case distinct.
  QRcode* code = QRcode_encodeString("https://vulo.example/pair?code=ABC123", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return false;
  const auto size = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  std::size_t dark = 0;
  // Only the lowest bit of a module says dark or light; the others describe its role in the
  // symbol.
  for (std::size_t i = 0; i < size; ++i) dark += code->data[i] & 1u;
  std::printf("qrencode: version %d, %dx%d modules, %zu dark\n", code->version, code->width, code->width, dark);
  QRcode_free(code);
  return true;
}

bool check_idn2() {
  char* ascii = nullptr;
  // The literal is split because the "c" would otherwise be read as another digit of the hex
  // escape. The bytes are UTF-8, and the expected result is "xn--bcher-kva.example".
  const int rc = idn2_to_ascii_8z(
      "b\xc3\xbc"
      "cher.example",
      &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    std::printf("idn2: %s\n", idn2_strerror(rc));
    return false;
  }
  std::printf("idn2: %s\n", ascii);
  idn2_free(ascii);
  return true;
}

// curl may deliver a body in several pieces, none of them null-terminated, so each is appended by
// length. Returning any other count would make curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The version, and with a proxy one plain HTTP request through it: the
// agent's relay must work behind a shop's proxy. The host name is never
// resolved here; the proxy alone sees it.
bool check_curl(const char* proxy) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  CURL* easy = curl_easy_init();
  bool ok = easy != nullptr;
  if (ok) {
    std::printf("curl: %s\n", curl_version());
    std::string protocols;
    for (const char* const* p = curl_version_info(CURLVERSION_NOW)->protocols; *p != nullptr; ++p) {
      protocols += protocols.empty() ? "" : " ";
      protocols += *p;
    }
    std::printf("curl protocols: %s\n", protocols.c_str());
    std::string features;
    for (const char* const* f = curl_version_info(CURLVERSION_NOW)->feature_names; *f != nullptr; ++f) {
      features += features.empty() ? "" : " ";
      features += *f;
    }
    std::printf("curl features: %s\n", features.c_str());
  }
  if (ok && proxy != nullptr) {
    std::string body;
    long status = 0;
    curl_easy_setopt(easy, CURLOPT_URL, "http://vulo-check.invalid/hello");
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // An HTTP error status still returns CURLE_OK here, so it shows in the printed line and not in
    // the result.
    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      std::printf("curl through proxy: %s\n", curl_easy_strerror(rc));
      ok = false;
    } else {
      std::printf("curl through proxy: HTTP %ld, %s\n", status, body.c_str());
    }
  }
  // The handle is released before the global state it relies on; a null handle is accepted.
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: deps_check <pdf> <png> <jpeg> [<proxy URL>]\n");
    return 2;
  }
  bool ok = check_mupdf(argv[1]);
  // The check stands to the left of && so that it runs even when an earlier one has failed, and
  // every library gets its turn.
  ok = check_spng(argv[2]) && ok;
  ok = check_turbojpeg(argv[3]) && ok;
  ok = check_qrencode() && ok;
  ok = check_idn2() && ok;
  ok = check_curl(argc == 5 ? argv[4] : nullptr) && ok;
  return ok ? 0 : 1;
}
