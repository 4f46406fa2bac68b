/*
 * Builds inputs for the processor tests in memory and reads ESC/POS output back into dots. PDFs
 * are written object by object, and the references in their text hold only while the objects are
 * written in the planned order. Ordinary images come from libspng and TurboJPEG; where a header
 * must disagree with its data, PNG chunks are assembled by hand or a finished JPEG is patched. A
 * failed encoding gives empty bytes, a failed PNG decoding an empty raster, and a malformed
 * ESC/POS stream no value.
 */
#include "processor/test_support.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

namespace vulo::processor::testing {

namespace {

std::string number(float v) {
  char text[32];
  // Fixed notation matters because PDF numbers have no exponent form.
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(v));
  return text;
}

}  // namespace

PdfPage black_page(float x0, float y0, float x1, float y1, int rotate) {
  PdfPage page{x0, y0, x1, y1, rotate, {}, {}};
  // The rectangle reaches 50 units past the box on each side, so the page is black to its edges
  // wherever the box starts. For a box from 0 to 100 it runs from -50 to 150.
  page.content = "0 0 0 rg " + number(x0 - 50) + " " + number(y0 - 50) + " " + number(x1 - x0 + 100) + " " +
                 number(y1 - y0 + 100) + " re f";
  return page;
}

namespace {

// Objects numbered from 1 in the order written, then the cross-reference
// table and the trailer.
class PdfWriter {
 public:
  // The caller's head must already hold the dictionary, with a /Length equal to the stream's size;
  // nothing here adds or checks it.
  void object(const std::string& head, const Bytes* stream = nullptr) {
    // The offset is noted before the object's first byte, since the cross-reference table must
    // point at its number. The count after the push is that number, so the first object is 1.
    offsets_.push_back(out_.size());
    out_ += std::to_string(offsets_.size()) + " 0 obj\n" + head;
    if (stream != nullptr) {
      out_ += "\nstream\n";
      out_.append(stream->begin(), stream->end());
      out_ += "\nendstream";
    }
    out_ += "\nendobj\n";
  }

  // Appends the table and trailer to the same text, so a writer can be finished once; the && makes
  // the caller give it up with std::move. The trailer names object 1 as the root, hence the
  // catalog has to be written first.
  Bytes finish() && {
    const std::size_t xref = out_.size();
    // The count is one higher than the number of objects because the table starts with the free
    // entry 0.
    out_ += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets_) {
      char line[24];
      // Each entry must be exactly 20 bytes, including the space before the newline, because
      // readers find an entry by multiplying its number.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      out_ += line;
    }
    out_ += "trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return Bytes(out_.begin(), out_.end());
  }

 private:
  std::string out_ = "%PDF-1.4\n";
  std::vector<std::size_t> offsets_;
};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A zlib stream of the bytes.
Bytes deflate(const Bytes& data) {
  // compressBound gives the worst-case size, so the output fits; compress then reports the real
  // length, to which the buffer is cut.
  Bytes out(compressBound(static_cast<uLong>(data.size())));
  uLongf length = static_cast<uLongf>(out.size());
  compress(out.data(), &length, data.data(), static_cast<uLong>(data.size()));
  out.resize(length);
  return out;
}

}  // namespace

Bytes make_pdf(const std::vector<PdfPage>& pages) {
  PdfWriter pdf;
  // Numbers are fixed in advance: catalog 1, page tree 2, then page i at 3 + 2i with its content
  // at 4 + 2i, and the shared font last. With three pages the pages are 3, 5 and 7 and the font is
  // 9. Changing the order of the object calls below breaks these references.
  const std::size_t font = 3 + 2 * pages.size();
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& p = pages[i];
    pdf.object("<< /Type /Page /Parent 2 0 R /MediaBox [" + number(p.x0) + " " + number(p.y0) + " " + number(p.x1) +
               " " + number(p.y1) + "] /Rotate " + std::to_string(p.rotate) + " /Contents " +
               std::to_string(4 + 2 * i) + " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> " +
               p.resources + " >> >>");
    const Bytes content = bytes_of(p.content);
    pdf.object("<< /Length " + std::to_string(content.size()) + " >>", &content);
  }
  pdf.object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return std::move(pdf).finish();
}

Bytes composite_font_pdf(const std::string& font_file, bool unicode_map) {
  const Bytes map = bytes_of(
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Test def "
      "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <0000> <FFFF> <0041> endbfrange "
      "endcmap CMapName currentdict /CMap defineresource pop end end");
  const Bytes content = bytes_of("BT /F2 14 Tf 2 6 Td <0024002500260027> Tj ET");
  const Bytes file = bytes_of(font_file);
  PdfWriter pdf;
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 60 24] /Contents 4 0 R "
      "/Resources << /Font << /F2 5 0 R >> >> >>");
  pdf.object("<< /Length " + std::to_string(content.size()) + " >>", &content);
  // Identity-H reads the text as two-byte codes, so the content string above holds four
  // characters. The map is object 8 whether or not it is referenced here, which keeps the number
  // of the font file the same in both variants.
  pdf.object(
      std::string("<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding /Identity-H /DescendantFonts [6 0 R]") +
      (unicode_map ? " /ToUnicode 8 0 R" : "") + " >>");
  pdf.object(
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Test "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R >>");
  pdf.object(std::string("<< /Type /FontDescriptor /FontName /Test /Flags 4 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
                         "/Ascent 900 /Descent -200 /CapHeight 700 /StemV 80") +
             (font_file.empty() ? "" : " /FontFile3 9 0 R") + " >>");
  pdf.object("<< /Length " + std::to_string(map.size()) + " >>", &map);
  // As the last object, the font file can be left out without renumbering others; the descriptor
  // above then drops its reference as well.
  if (!font_file.empty()) pdf.object("<< /Length " + std::to_string(file.size()) + " >>", &file);
  return std::move(pdf).finish();
}

Bytes pdf_with_image(std::uint32_t width, std::uint32_t height) {
  const Bytes deflated = deflate(Bytes(std::size_t{width} * height * 3, 0));

  PdfWriter pdf;
  // The matrix stretches the unit square of the image over the whole 100 × 100 page, so the page
  // size stays the same however many pixels the image has. The samples are zero, which is black in
  // DeviceRGB and deflates to very little.
  const Bytes content = bytes_of("100 0 0 100 0 0 cm /Im1 Do");
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R "
      "/Resources << /XObject << /Im1 5 0 R >> >> >>");
  pdf.object("<< /Length " + std::to_string(content.size()) + " >>", &content);
  pdf.object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                 std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                 std::to_string(deflated.size()) + " >>",
             &deflated);
  return std::move(pdf).finish();
}

Raster solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Raster r;
  r.width = width;
  r.height = height;
  r.pixels.reserve(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    r.pixels.insert(r.pixels.end(), rgba.begin(), rgba.end());
  return r;
}

Bytes make_png_of(const PngShape& shape) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = shape.width;
  ihdr.height = shape.height;
  ihdr.bit_depth = shape.bit_depth;
  ihdr.color_type = shape.color_type;
  ihdr.interlace_method = shape.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (!shape.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(shape.palette.size());
    for (std::size_t i = 0; i < shape.palette.size(); ++i) {
      plte.entries[i] = {shape.palette[i][0], shape.palette[i][1], shape.palette[i][2], 0};
    }
    spng_set_plte(ctx.get(), &plte);
  }
  // One grey value, three colour values or one alpha per palette entry, depending on the colour
  // type. A truecolour shape must therefore bring at least three values.
  if (!shape.transparency.empty()) {
    spng_trns trns{};
    const auto& t = shape.transparency;
    if (shape.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      trns.gray = t[0];
    } else if (shape.color_type == SPNG_COLOR_TYPE_TRUECOLOR) {
      trns.red = t[0];
      trns.green = t[1];
      trns.blue = t[2];
    } else {
      trns.n_type3_entries = static_cast<std::uint32_t>(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) trns.type3_alpha[i] = static_cast<std::uint8_t>(t[i]);
    }
    spng_set_trns(ctx.get(), &trns);
  }
  // The raw format takes the samples as they are, so they must already be laid out for the shape's
  // colour type and bit depth.
  if (spng_encode_image(ctx.get(), shape.samples.data(), shape.samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE) !=
      0) {
    return {};
  }
  std::size_t length = 0;
  int error = 0;
  // libspng hands the buffer over to the caller, who must release it with free.
  std::unique_ptr<void, void (*)(void*)> buffer(spng_get_png_buffer(ctx.get(), &length, &error), std::free);
  const auto* begin = static_cast<const std::uint8_t*>(buffer.get());
  return Bytes(begin, begin + length);
}

Raster decoder_rgba8(const Bytes& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr{};
  std::size_t size = 0;
  Raster image;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) {
    return image;
  }
  image.pixels.resize(size);
  // SPNG_DECODE_TRNS turns a transparency chunk into alpha; without it such pixels would come out
  // opaque. On failure a fresh raster is returned, so no half-filled pixels go out with a size of
  // 0 × 0.
  if (spng_decode_image(ctx.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) return Raster{};
  image.width = ihdr.width;
  image.height = ihdr.height;
  return image;
}

Bytes make_png(const Raster& image) {
  return make_png_of({image.width, image.height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, image.pixels});
}

Bytes make_jpeg(const Raster& image, bool grey) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long length = 0;
  // With a null pointer TurboJPEG allocates the output itself, so it is copied out before tjFree.
  // The pitch of 0 means rows without padding. JPEG has no alpha: that channel is ignored, not
  // blended.
  const int rc =
      tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGBA, &jpeg, &length, grey ? TJSAMP_GRAY : TJSAMP_444, 95, 0);
  Bytes out;
  if (rc == 0) out.assign(jpeg, jpeg + length);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

namespace {

void put_u32_be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  // The checksum covers the type and the data but not the length, which is why the two are joined
  // in one body first.
  put_u32_be(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// The signature and the header chunk of a PNG.
Bytes png_head(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t color_type) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32_be(ihdr, width);
  put_u32_be(ihdr, height);
  ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  return out;
}

}  // namespace

Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  // The header is 8-bit RGBA with a correct checksum, so the mismatch shows up only in the image
  // data. A claim of 100 × 100 would need 100 × 401 = 40100 bytes, counting one filter byte per
  // row.
  Bytes out = png_head(width, height, 8, 6);
  // zlib stream of 1000 zero bytes: far less than the header promises.
  const Bytes deflated = deflate(Bytes(1000, 0));
  put_chunk(out, "IDAT", deflated);
  put_chunk(out, "IEND", {});
  return out;
}

Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = make_jpeg(solid(8, 8, {0, 0, 0, 255}));
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // Finds the baseline frame header. After the marker come two length bytes and one precision
    // byte, then height and width, high byte first: a width of 4000 is stored as 0F A0. The
    // compressed data still describes 8 × 8 pixels.
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

Bytes uniform_grey_png(std::uint32_t width, std::uint32_t height, std::uint8_t grey, std::uint8_t bit_depth) {
  Bytes out = png_head(width, height, bit_depth, 0);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  // One filter byte, then the samples; the depth has to be 8 or 16. At 16 bits both bytes of a
  // sample hold the grey value, so 0x80 becomes 0x8080. The same row is fed again for each line,
  // so memory does not grow with the uncompressed image.
  Bytes row(std::size_t{width} * (bit_depth / 8) + 1, grey);
  row[0] = 0;  // no filter
  Bytes deflated;
  std::uint8_t buffer[65536];
  // One pass more than there are rows: the extra one has no input and flushes the stream with
  // Z_FINISH.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int status;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      status = ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      deflated.insert(deflated.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  put_chunk(out, "IDAT", deflated);
  put_chunk(out, "IEND", {});
  return out;
}

std::uint32_t DotPage::printed_height() const {
  // Counts y one above the row it tests, so the unsigned value never drops below 0. With the
  // lowest dot in row 9 the result is 10.
  for (std::uint32_t y = rows; y > 0; --y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (at(x, y - 1)) return y;
    }
  }
  return 0;
}

std::optional<std::vector<DotPage>> read_escpos(const Bytes& s) {
  std::size_t pos = 0;
  auto take = [&](std::initializer_list<std::uint8_t> bytes) {
    // The length is compared first so that the comparison stays inside the stream. On a mismatch
    // the position is untouched, which lets callers try an alternative.
    if (s.size() - pos < bytes.size() ||
        !std::equal(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(pos)))
      return false;
    pos += bytes.size();
    return true;
  };
  auto take_feed = [&] {
    if (s.size() - pos >= 3 && s[pos] == 0x1B && s[pos + 1] == 0x64) pos += 3;
  };
  if (!take({0x1B, 0x40})) return std::nullopt;
  std::vector<DotPage> pages;
  while (true) {
    const std::size_t mark = pos;
    if (!pages.empty()) take_feed();
    if (!take({0x1B, 0x33, 0x18})) {
      // A feed that no further page follows is given back, so that the step after the loop takes
      // it. Otherwise two feeds in a row at the end would be accepted.
      pos = mark;
      break;
    }
    DotPage page;
    while (take({0x1B, 0x2A, 0x21})) {
      if (s.size() - pos < 2) return std::nullopt;
      page.width = static_cast<std::uint16_t>(s[pos] | (s[pos + 1] << 8));
      pos += 2;
      // Three bytes per column plus the line feed after the band. A width stored as 80 01 is 384
      // and needs 1153 bytes.
      if (s.size() - pos < 3u * page.width + 1) return std::nullopt;
      std::vector<bool> band(24u * page.width);
      for (std::uint32_t x = 0; x < page.width; ++x) {
        for (std::uint32_t r = 0; r < 24; ++r) {
          // The stream goes column by column, the dots row by row. Dot r sits in byte r / 8 of its
          // column, highest bit at the top: r = 10 is mask 0x20 of the second byte.
          band[std::size_t{r} * page.width + x] = (s[pos + 3 * x + r / 8] & (0x80 >> (r % 8))) != 0;
        }
      }
      pos += 3u * page.width;
      if (!take({0x0A})) return std::nullopt;
      page.dots.insert(page.dots.end(), band.begin(), band.end());
      page.rows += 24;
    }
    if (!take({0x1B, 0x33, 0x1E})) return std::nullopt;
    pages.push_back(std::move(page));
  }
  take_feed();
  if (!take({0x1D, 0x56, 0x00}) && !take({0x1D, 0x56, 0x01})) {
    // No cut: nothing else may follow.
  }
  // Leftover bytes make the whole stream invalid. A stream with just the initialise command is
  // valid and gives an empty list, which differs from no value.
  if (pos != s.size()) return std::nullopt;
  return pages;
}

PdfPage text_page(float width, float height) {
  std::string content = "0 0 0 rg";
  for (float y = height - 30; y > 30; y -= 12) {
    content += " BT /F1 9 Tf 12 " + std::to_string(y) + " Td (1 x Espresso doppio ........ 3.20 EUR) Tj ET";
    // Lines are 12 units apart, so the whole part of y is divisible by 5 on every fifth line, and
    // that line gets a thin rule beneath it.
    if (static_cast<int>(y) % 5 == 0) {
      content += " 12 " + std::to_string(y - 3) + " " + std::to_string(width - 24) + " 0.8 re f";
    }
  }
  return PdfPage{0, 0, width, height, 0, content};
}

const Bytes& receipt_pdf() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The page measures about 80 × 200 mm in points.
  static const Bytes pdf = make_pdf({text_page(226.77f, 566.93f)});
  return pdf;
}

}  // namespace vulo::processor::testing
