/*
 * Lists the Windows print queues and sends finished jobs to them, reaching the platform through a
 * SpoolerApi reference passed in by the caller. The output kind picks one of two roads: RAW and
 * PDF bytes go to the spooler unchanged in chunks, while RGBA page payloads are parsed, matched to
 * a paper setting and drawn page by page on a device context. On both roads the calls nest
 * strictly as queue or context, document, page, and a document that has started is ended even when
 * its pages fail. Errors name the step that failed, and a successful submission returns the job id
 * as decimal text.
 */
#include "transport/windows_spooler.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/utf16.h"
#include "log/log.h"
#include "log/targets.h"

namespace vulo::transport {
namespace {

using backend::OutputKind;

// Bounds the log text: 96 bytes give at most 287 characters of hex, two digits each and 95 spaces
// between them.
constexpr std::size_t kTailBytes = 96;

// The printer-default kind is still a value and logs as Some(...); None means that no media was
// passed at all.
std::string media_field(const std::optional<config::PageMedia>& media) {
  return media ? "Some(" + config::diagnostic(*media) + ")" : "None";
}

// Pairs the step with the calling thread's error code, read at the moment of this call, so it has
// to run on the thread that made the platform call.
backend::WindowsPrintJobError failed(SpoolerApi& api, backend::PrintJobFailure failure) {
  return backend::WindowsPrintJobError::win32(failure, api.last_error());
}

// Returns a view, not a copy, so the bytes must outlive it. The size test is needed because last()
// requires at least that many elements: 100 bytes give the view from index 4 on, 50 bytes come
// back whole.
std::span<const std::uint8_t> tail(std::span<const std::uint8_t> bytes) {
  return bytes.size() > kTailBytes ? bytes.last(kTailBytes) : bytes;
}

// Copies with memcpy because the buffer is raw bytes and not an object of type T. The offset is
// not checked; the caller guarantees that offset plus sizeof(T) lies inside the buffer.
template <class T>
T load(std::span<const std::uint8_t> buffer, std::size_t offset) {
  T value;
  std::memcpy(&value, buffer.data() + offset, sizeof value);
  return value;
}

// T is deduced from the argument, so the argument's type decides how many bytes are overwritten:
// an int16_t writes two, a plain int would write four and run into the next field. Bounds are the
// caller's duty, as in load.
template <class T>
void store(std::span<std::uint8_t> buffer, std::size_t offset, T value) {
  std::memcpy(buffer.data() + offset, &value, sizeof value);
}

// Tenths of a millimetre as the 16-bit DEVMODE field holds them. A size past
// its range is held at the largest it can say rather than wrapped round to a
// small or negative paper.
std::int16_t tenths_of_mm(std::uint16_t mm) {
  // Multiplies in 32 bits, where even 65535 * 10 fits. 100 mm gives 1000, 3276 mm gives 32760, and
  // from 3277 mm on the result stays at 32767.
  const std::uint32_t tenths = std::uint32_t{mm} * 10;
  return static_cast<std::int16_t>(std::min<std::uint32_t>(tenths, 32767));
}

// Releases a queue handle or a device context when the road that got it
// ends, whichever way it ends.
template <class Handle, void (SpoolerApi::*Release)(Handle)>
class Held {
 public:
  // Takes over a handle that was already obtained and does not test it, so construct one only
  // after the open or create call has succeeded.
  Held(SpoolerApi& api, Handle handle) : api_(api), handle_(handle) {}
  // Runs after the return value has been built, so an error code that failed() reads in a return
  // statement is taken before the release call can change it.
  ~Held() { (api_.*Release)(handle_); }
  // A copy would release the same handle a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Handle get() const { return handle_; }

 private:
  SpoolerApi& api_;
  Handle handle_;
};
using OpenQueue = Held<PrinterHandle, &SpoolerApi::close_printer>;
using OpenDeviceContext = Held<DeviceContext, &SpoolerApi::delete_dc>;

// Holds what differs between a RAW and a PDF submission; the sequence of spooler calls is the same
// for both. The datatype views a string literal, so it stays valid.
struct DocumentRoad {
  std::u16string_view datatype;
  backend::PrintJobFailure start_failure;
  backend::PrintJobFailure end_failure;
};

// Opens the queue, starts a document, has write_printer_bytes send the bytes as one page, ends the
// document and returns the id that starting it gave. Every kind other than EscPosRaw is sent with
// the PDF datatype.
Result<std::string, backend::WindowsPrintJobError> submit_document(SpoolerApi& api, std::string_view queue_name,
                                                                   std::string_view job_name, backend::OutputKind kind,
                                                                   std::span<const std::uint8_t> bytes) {
  const bool raw = kind == backend::OutputKind::EscPosRaw;
  const DocumentRoad road =
      raw ? DocumentRoad{u"RAW", backend::PrintJobFailure::StartRawJob, backend::PrintJobFailure::CompleteRawJob}
          : DocumentRoad{u"PDF", backend::PrintJobFailure::PdfNotAccepted, backend::PrintJobFailure::CompletePdfJob};
  const std::u16string queue = utf16::from_utf8(queue_name);
  PrinterHandle handle = PrinterHandle::None;
  if (!api.open_printer(queue.c_str(), handle)) return failed(api, backend::PrintJobFailure::OpenQueue);
  const OpenQueue printer(api, handle);

  if (raw) {
    // The tails cost a pass over the bytes; only pay it when they are shown.
    const bool shown = log::enabled(log::Level::Info, log::targets::kWindowsSpooler);
    log::info(log::targets::kWindowsSpooler, "submitting Windows RAW print job",
              {{"queue_name", queue_name},
               {"job_name", job_name},
               {"bytes", bytes.size()},
               {"tail_hex", shown ? hex_tail(bytes) : std::string()},
               {"tail_ascii", shown ? ascii_tail(bytes) : std::string()}});
  } else {
    log::info(log::targets::kWindowsSpooler, "submitting native PDF print job",
              {{"queue_name", queue_name}, {"job_name", job_name}, {"bytes", bytes.size()}});
  }

  const std::u16string job = utf16::from_utf8(job_name);
  // A string_view does not promise a terminating zero, so the datatype is copied into a string
  // whose c_str() does.
  const std::u16string datatype(road.datatype);
  const std::uint32_t job_id = api.start_doc_printer(printer.get(), job.c_str(), datatype.c_str());
  if (job_id == 0) return failed(api, road.start_failure);

  const auto written = write_printer_bytes(api, printer.get(), bytes);
  // Ended before the write result is examined, so a failed write does not leave the document open.
  // The write error already holds its own code and is reported ahead of a failure to end.
  const bool ended = api.end_doc_printer(printer.get());
  if (!written) return written.error();
  if (!ended) return failed(api, road.end_failure);
  return job_id_text(job_id);
}

// The printer's DEVMODE with the paper of the job, validated by its driver.
// The buffer is whole 8-byte words, never shorter than the public DEVMODEW
// so the edits below stay inside it whatever size the driver reports.
using DevModeBuffer = std::vector<std::uint64_t>;

// Asks the driver for the size of its settings, reads them, edits the paper fields and hands them
// back for validation. It opens its own queue handle, which is closed on return, before submit_gdi
// creates the device context.
Result<DevModeBuffer, backend::WindowsPrintJobError> prepare_devmode(SpoolerApi& api, const std::u16string& queue,
                                                                     const std::string& media,
                                                                     const PaperSetting& paper) {
  log::info(log::targets::kWindowsSpooler, "preparing Windows printer devmode",
            {{"media", media}, {"paper_size", paper.paper_size}});
  PrinterHandle handle = PrinterHandle::None;
  if (!api.open_printer(queue.c_str(), handle)) return failed(api, backend::PrintJobFailure::OpenQueue);
  const OpenQueue printer(api, handle);

  const std::int32_t size =
      api.document_properties(printer.get(), queue.c_str(), nullptr, nullptr, DevModeBuffers::SizeQuery);
  // Tested while still signed: a negative answer cast to size_t would become an enormous
  // allocation.
  if (size <= 0) return failed(api, backend::PrintJobFailure::ReadSettingsSize);
  log::info(log::targets::kWindowsSpooler, "read Windows printer devmode size",
            {{"media", media}, {"paper_size", paper.paper_size}, {"devmode_size", size}});

  // Raises a short answer to the public size, then rounds up to whole words: a reported 100
  // becomes 220, and (220 + 7) / 8 = 28 words, or 224 bytes.
  const std::size_t bytes = std::max(static_cast<std::size_t>(size), devmode::kPublicSize);
  DevModeBuffer words((bytes + 7) / 8, 0);
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 8);
  if (api.document_properties(printer.get(), queue.c_str(), buffer.data(), nullptr, DevModeBuffers::Out) < 0) {
    return failed(api, backend::PrintJobFailure::ReadSettings);
  }
  edit_devmode(buffer, paper);
  // The same buffer is input and output, so the edited settings are overwritten by the driver's
  // merged result, and that result is what the device context is created with.
  if (api.document_properties(printer.get(), queue.c_str(), buffer.data(), buffer.data(), DevModeBuffers::InOut) < 0) {
    return failed(api, backend::PrintJobFailure::ApplyPaperSize);
  }
  // Read back after validation because the driver may have changed what was asked for; the values
  // are only logged.
  const DevModeFields got = read_devmode(buffer);
  log::info(log::targets::kWindowsSpooler, "validated Windows printer devmode",
            {{"media", media},
             {"dm_fields", got.fields},
             {"dm_paper_size", got.paper_size},
             {"dm_orientation", got.orientation},
             {"dm_paper_length", got.paper_length},
             {"dm_paper_width", got.paper_width}});
  return words;
}

// Draws the pages of an open GDI document; the first failing page ends it.
Result<void, backend::WindowsPrintJobError> draw_pages(SpoolerApi& api, DeviceContext dc,
                                                       const backend::ParsedGdiPayload& payload) {
  // Read once for the whole document, so each page is drawn to the same size. Only the printable
  // width and height can stop the job; the other values are just logged.
  const int dest_width = api.device_caps(dc, DeviceCap::HorzRes);
  const int dest_height = api.device_caps(dc, DeviceCap::VertRes);
  const int physical_width = api.device_caps(dc, DeviceCap::PhysicalWidth);
  const int physical_height = api.device_caps(dc, DeviceCap::PhysicalHeight);
  const int offset_x = api.device_caps(dc, DeviceCap::PhysicalOffsetX);
  const int offset_y = api.device_caps(dc, DeviceCap::PhysicalOffsetY);
  const int dpi_x = api.device_caps(dc, DeviceCap::LogPixelsX);
  const int dpi_y = api.device_caps(dc, DeviceCap::LogPixelsY);
  if (dest_width <= 0 || dest_height <= 0) return failed(api, backend::PrintJobFailure::ReadPageDimensions);
  log::info(log::targets::kWindowsSpooler, "Windows GDI printer device caps",
            {{"dest_width", dest_width},
             {"dest_height", dest_height},
             {"physical_width", physical_width},
             {"physical_height", physical_height},
             {"physical_offset_x", offset_x},
             {"physical_offset_y", offset_y},
             {"dpi_x", dpi_x},
             {"dpi_y", dpi_y},
             {"page_count", payload.pages.size()},
             {"source_dpi", payload.dpi}});

  std::size_t number = 0;
  for (const backend::GdiPage& page : payload.pages) {
    ++number;
    log::info(log::targets::kWindowsSpooler, "writing Windows GDI page",
              {{"page", number},
               {"source_width", page.width},
               {"source_height", page.height},
               {"dest_width", dest_width},
               {"dest_height", dest_height}});
    if (api.start_page(dc) <= 0) return failed(api, backend::PrintJobFailure::StartGdiPage);
    // Paints the whole printable area white before the image is drawn. From here on a page is
    // open, so the early returns below end it first.
    if (!api.pat_blt_whiteness(dc, 0, 0, dest_width, dest_height)) {
      api.end_page(dc);
      return failed(api, backend::PrintJobFailure::InitializeGdiPage);
    }
    // Must come before the stretch, since this mode decides how StretchDIBits combines pixels when
    // it scales.
    if (api.set_stretch_blt_halftone(dc) == 0) {
      api.end_page(dc);
      return failed(api, backend::PrintJobFailure::ConfigureGdiScaling);
    }
    // Declared outside the block so the result survives while the converted bitmap is freed before
    // the page is ended.
    int drawn = 0;
    {
      // Only this page's bitmap exists beside the payload, and only here.
      const std::vector<std::uint8_t> bits = dib_bits(page);
      const BitmapInfo header = dib_header(page, payload.dpi);
      // Stretches the full source image over the full printable area. Width and height scale
      // independently: 800 x 1200 pixels on a 1600 x 2400 area double both ways, while other
      // proportions change the image's shape.
      drawn = api.stretch_dibits(dc, 0, 0, dest_width, dest_height, 0, 0, page.width, page.height, bits.data(), header);
    }
    log::info(log::targets::kWindowsSpooler, "StretchDIBits completed", {{"page", number}, {"written", drawn}});
    // The page is ended before either result is checked, so a failed draw also closes its page. A
    // draw failure is reported ahead of a failure to end the page.
    const int page_ended = api.end_page(dc);
    if (drawn == 0 || drawn == kGdiError) return failed(api, backend::PrintJobFailure::WriteGdiPixels);
    if (page_ended <= 0) return failed(api, backend::PrintJobFailure::CompleteGdiPage);
    log::info(log::targets::kWindowsSpooler, "completed Windows GDI page", {{"page", number}});
  }
  return {};
}

// Parses the payload before touching the spooler, so a malformed one fails without opening a queue
// or starting a job. The paper settings come next because the device context takes them at
// creation.
Result<std::string, backend::WindowsPrintJobError> submit_gdi(SpoolerApi& api, std::string_view queue_name,
                                                              std::string_view job_name,
                                                              std::span<const std::uint8_t> bytes,
                                                              const std::optional<config::PageMedia>& media) {
  auto parsed = backend::GdiPayload::parse(bytes);
  // Parsing involves no platform call, so this error carries no Windows code.
  if (!parsed) return backend::WindowsPrintJobError::plain(parsed.error().failure());
  const backend::ParsedGdiPayload& payload = *parsed;
  const std::u16string queue = utf16::from_utf8(queue_name);
  const std::string media_text = media_field(media);

  // Stays empty when the media asks for no particular paper; create_dc then receives null and the
  // driver's defaults apply.
  std::optional<DevModeBuffer> devmode;
  if (const auto paper = paper_setting(media)) {
    auto prepared = prepare_devmode(api, queue, media_text, *paper);
    if (!prepared) return prepared.error();
    devmode = std::move(*prepared);
  }

  log::info(log::targets::kWindowsSpooler, "submitting Windows GDI print job",
            {{"queue_name", queue_name},
             {"job_name", job_name},
             {"media", media_text},
             {"page_count", payload.pages.size()},
             {"dpi", payload.dpi},
             {"has_devmode", devmode.has_value()}});
  const std::u16string driver = utf16::from_utf8("WINSPOOL");
  // Points into the vector held by devmode, which must stay alive and unresized until create_dc
  // has been called.
  const auto* devmode_bytes = devmode ? reinterpret_cast<const std::uint8_t*>(devmode->data()) : nullptr;
  const DeviceContext created = api.create_dc(driver.c_str(), queue.c_str(), devmode_bytes);
  if (created == DeviceContext::None) return failed(api, backend::PrintJobFailure::CreateDeviceContext);
  const OpenDeviceContext dc(api, created);

  const std::u16string job = utf16::from_utf8(job_name);
  const int job_id = api.start_doc(dc.get(), job.c_str());
  if (job_id <= 0) return failed(api, backend::PrintJobFailure::StartGdiJob);
  log::info(log::targets::kWindowsSpooler, "started Windows GDI print job",
            {{"queue_name", queue_name}, {"job_id", job_id}});

  const auto drawn = draw_pages(api, dc.get(), payload);
  // The document is ended, not aborted, also after a failed page.
  const int doc_ended = api.end_doc(dc.get());
  // A page's error was completed inside draw_pages, before end_doc ran, and takes precedence over
  // a failure to end the document.
  if (!drawn) return drawn.error();
  if (doc_ended <= 0) return failed(api, backend::PrintJobFailure::CompleteGdiJob);
  log::info(log::targets::kWindowsSpooler, "submitted Windows GDI print job",
            {{"queue_name", queue_name}, {"job_id", job_id}, {"page_count", payload.pages.size()}});
  // The check above left only positive ids, so the cast to unsigned changes nothing.
  return job_id_text(static_cast<std::uint32_t>(job_id));
}

}  // namespace

// Calls the enumeration twice, first for the size and then for the records, and returns the names
// sorted and without duplicates.
Result<std::vector<std::string>, backend::WindowsPrintJobError> list_windows_queues(SpoolerApi& api) {
  std::uint32_t needed = 0;
  std::uint32_t returned = 0;
  // Only the size matters here: the call fails for want of a buffer.
  (void)api.enum_printers(nullptr, 0, needed, returned);
  // No bytes needed is taken to mean no queues: the result is an empty list, not an error.
  if (needed == 0) return std::vector<std::string>{};

  std::vector<std::uint8_t> buffer(needed);
  returned = 0;
  // The buffer has the size the first call reported. If the list has outgrown it by now, this call
  // fails and the error is returned; there is no second attempt.
  if (!api.enum_printers(buffer.data(), needed, needed, returned)) {
    return failed(api, backend::PrintJobFailure::EnumerateQueues);
  }
  std::vector<std::string> names;
  names.reserve(returned);
  for (std::uint32_t i = 0; i < returned; ++i) {
    // Records without a name are skipped, so the list can be shorter than the returned count.
    if (const char16_t* name = api.enumerated_printer_name(buffer.data(), i)) names.push_back(utf16::readable(name));
  }
  // unique removes only neighbouring duplicates, so the sort has to come first: B, A, B becomes A,
  // B, B and then A, B.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Only the GDI road uses the media; for RAW and PDF it is logged and has no effect on the job.
Result<std::string, backend::WindowsPrintJobError> submit_to_windows_queue(
    std::string_view queue_name, std::string_view job_name, backend::OutputKind kind,
    std::span<const std::uint8_t> bytes, const std::optional<config::PageMedia>& media, SpoolerApi& api) {
  log::info(log::targets::kWindowsSpooler, "Windows queue transport received print job",
            {{"queue_name", queue_name},
             {"job_name", job_name},
             {"format", backend::log_name(kind)},
             {"bytes", bytes.size()},
             {"media", media_field(media)}});
  switch (kind) {
    case backend::OutputKind::EscPosRaw:
    case backend::OutputKind::Pdf: return submit_document(api, queue_name, job_name, kind, bytes);
    case backend::OutputKind::WindowsGdiRgbaPages: return submit_gdi(api, queue_name, job_name, bytes, media);
  }
  // Reached only by a value that matches none of the cases above; its bytes are sent as RAW.
  return submit_document(api, queue_name, job_name, backend::OutputKind::EscPosRaw, bytes);
}

// Sends all the bytes inside a single spooler page, in chunks of at most kWriteChunkBytes. The
// caller must have started the document and must end it, also after an error. Empty input starts
// and ends a page without writing.
Result<void, backend::WindowsPrintJobError> write_printer_bytes(SpoolerApi& api, PrinterHandle printer,
                                                                std::span<const std::uint8_t> bytes) {
  if (!api.start_page_printer(printer)) return failed(api, backend::PrintJobFailure::StartPrinterPage);
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), kWriteChunkBytes));
    const auto size = static_cast<std::uint32_t>(chunk.size());
    std::uint32_t written = 0;
    // A write that reports success but took fewer bytes than offered counts as a failure too; the
    // rest is not sent again. The page is then ended here, and the document by the caller.
    if (!api.write_printer(printer, chunk.data(), size, written) || written != size) {
      api.end_page_printer(printer);
      return failed(api, backend::PrintJobFailure::WriteBytes);
    }
    bytes = bytes.subspan(chunk.size());
  }
  if (!api.end_page_printer(printer)) return failed(api, backend::PrintJobFailure::CompletePrinterPage);
  return {};
}

std::string job_id_text(std::uint32_t job_id) { return std::to_string(job_id); }

// Spaces go between bytes only, so 0x1B 0x40 becomes "1b 40" and empty input gives an empty
// string.
std::string hex_tail(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : tail(bytes)) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Gives one character for each byte, with a dot for anything outside printable ASCII, so positions
// match the hex form: 0x1B 0x40 0x41 becomes ".@A".
std::string ascii_tail(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : tail(bytes)) out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
  return out;
}

// An empty result tells submit_gdi to leave the printer's settings alone, both for absent media
// and for the printer default. Sizes are filled in only for labels, in tenths of a millimetre: 62
// x 29 mm gives 620 and 290. The named papers carry zeros, which edit_devmode does not use.
std::optional<PaperSetting> paper_setting(const std::optional<config::PageMedia>& media) {
  if (!media) return std::nullopt;
  switch (media->kind) {
    case config::PageMedia::Kind::PrinterDefault: return std::nullopt;
    case config::PageMedia::Kind::A4: return PaperSetting{9, 0, 0};
    case config::PageMedia::Kind::A5: return PaperSetting{11, 0, 0};
    case config::PageMedia::Kind::Labels:
      return PaperSetting{256, tenths_of_mm(media->labels.width_mm), tenths_of_mm(media->labels.height_mm)};
  }
  return std::nullopt;
}

// Needs at least 84 bytes, the end of the width field at offset 82; nothing is checked here.
DevModeFields read_devmode(std::span<const std::uint8_t> buffer) {
  return {load<std::uint32_t>(buffer, devmode::kFields), load<std::int16_t>(buffer, devmode::kOrientation),
          load<std::int16_t>(buffer, devmode::kPaperSize), load<std::int16_t>(buffer, devmode::kPaperLength),
          load<std::int16_t>(buffer, devmode::kPaperWidth)};
}

// Writes through offset 165, the end of the form name, so the buffer needs at least 166 bytes;
// prepare_devmode allocates no fewer than 220. Other settings and the driver's private data are
// left as they were.
void edit_devmode(std::span<std::uint8_t> buffer, const PaperSetting& paper) {
  const bool user_size = paper.paper_size == 256;
  // The field bits say which members count, so the old paper bits are dropped before the new ones
  // are set. From 0x1010F the mask leaves 0x100; a named paper then makes it 0x103, a label 0x10F.
  std::uint32_t fields = load<std::uint32_t>(buffer, devmode::kFields) & devmode::kPaperFieldsMask;
  fields |= devmode::kOrientationBit | devmode::kPaperSizeBit;
  if (user_size) fields |= devmode::kPaperLengthBit | devmode::kPaperWidthBit;
  store(buffer, devmode::kFields, fields);
  store(buffer, devmode::kOrientation, devmode::kPortrait);
  store(buffer, devmode::kPaperSize, paper.paper_size);
  // The typed zero keeps the expression 16 bits wide. A plain 0 would turn it into an int, and
  // store would write four bytes into a two-byte field.
  store(buffer, devmode::kPaperLength, user_size ? paper.paper_length : std::int16_t{0});
  store(buffer, devmode::kPaperWidth, user_size ? paper.paper_width : std::int16_t{0});
  // Clears all 64 bytes of the name, so no form chosen earlier remains beside the new paper size;
  // its field bit is already off.
  std::memset(buffer.data() + devmode::kFormName, 0, devmode::kFormNameUnits * 2);
}

// The positive height declares bottom-up rows, which is the order dib_bits writes; the two must
// change together.
BitmapInfo dib_header(const backend::GdiPage& page, std::uint16_t dpi) {
  BitmapInfo info;
  info.width = page.width;
  info.height = page.height;
  info.size_image = static_cast<std::uint32_t>(std::size_t{page.width} * page.height * 4);
  // Converts dots per inch to dots per metre in whole numbers, rounding down: 203 gives 2030000 /
  // 254 = 7992. The largest 16-bit dpi still fits the 32-bit product.
  const std::uint32_t per_metre = std::uint32_t{dpi} * 10000 / 254;
  info.x_pels_per_meter = static_cast<std::int32_t>(per_metre);
  info.y_pels_per_meter = static_cast<std::int32_t>(per_metre);
  return info;
}

// Turns top-down RGBA rows into the bottom-up blue, green, red order of a 32-bit bitmap. The page
// must hold width * height * 4 bytes, which is not checked here. Four-byte pixels keep each row on
// a 4-byte boundary, so no padding is added.
std::vector<std::uint8_t> dib_bits(const backend::GdiPage& page) {
  const std::size_t row = std::size_t{page.width} * 4;
  std::vector<std::uint8_t> bits(row * page.height);
  std::uint8_t* out = bits.data();
  // The decrement happens before the body, so y runs from height - 1 down to 0 without wrapping,
  // and a height of 0 skips the loop.
  for (std::size_t y = page.height; y-- > 0;) {
    const std::uint8_t* in = page.pixels.data() + y * row;
    for (std::size_t x = 0; x < page.width; ++x, in += 4, out += 4) {
      // Swaps red and blue and drops alpha without blending: 10 20 30 FF becomes 30 20 10 00.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 0;
    }
  }
  return bits;
}

Result<std::vector<std::string>, backend::WindowsPrintJobError> WindowsSpooler::list_queues() const {
  return list_windows_queues(api_);
}

Result<std::string, backend::WindowsPrintJobError> WindowsSpooler::submit(
    std::string_view queue_name, std::string_view job_name, backend::OutputKind kind,
    std::span<const std::uint8_t> bytes, const std::optional<config::PageMedia>& media) const {
  return submit_to_windows_queue(queue_name, job_name, kind, bytes, media, api_);
}

}  // namespace vulo::transport
