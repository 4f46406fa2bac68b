/*
 * Drives the spooler transport against a fake SpoolerApi that needs no printer, and checks the
 * order of the system calls, the error texts and the bytes handed over. A test scripts the fake's
 * answers through its public fields, submits a job, then compares the recorded call texts with an
 * expected list. The fake keeps a count per call name and a single last-error code for as long as
 * it lives, so each submission gets a new one. Failure cases are rows of tables run by one
 * parameterised test. Log events are checked apart, by capturing standard output and searching its
 * lines.
 */
#include "transport/windows_spooler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>
#include <sstream>

#include "base/utf16.h"
#include "log/targets.h"

namespace vulo::transport {
namespace {

using backend::OutputKind;
using Bytes = std::vector<std::uint8_t>;

// Records every spooler call as one text and fails the calls a test names.
class ScriptedSpooler final : public SpoolerApi {
 public:
  // In call order, failed calls included. device_caps, enumerated_printer_name and last_error add
  // no entry, so expected lists do not name them.
  std::vector<std::string> calls;
  // Call name -> the occurrence (1-based) that fails, and the code it leaves.
  std::map<std::string, std::pair<int, std::uint32_t>> faults;
  // Call name -> a code the call leaves whether it fails or not.
  std::map<std::string, std::uint32_t> leaves_code;
  // WritePrinter still returns true with this set, so the transport has to compare the count with
  // what it asked for.
  std::optional<std::uint32_t> short_write;  // WritePrinter reports this many bytes

  // An empty optional is a printer whose name pointer comes back null.
  std::vector<std::optional<std::u16string>> queues;
  // Unset, the query asks for 16 bytes per queue; set to 0, it says there is nothing to list.
  std::optional<std::uint32_t> needed;  // the bytes the size query reports

  // The two ids differ so that a result shows which road it came from: "7" from StartDocPrinterW,
  // "42" from StartDocW.
  std::uint32_t job_id = 7;
  int gdi_job_id = 42;
  // The printable area is smaller than the sheet: 2480 - 2 * 40 = 2400 wide and 3508 - 2 * 54 =
  // 3400 high. A drawing that took the physical size by mistake would therefore show in the
  // recorded rectangle.
  std::map<DeviceCap, int> caps = {{DeviceCap::HorzRes, 2400},       {DeviceCap::VertRes, 3400},
                                   {DeviceCap::PhysicalWidth, 2480}, {DeviceCap::PhysicalHeight, 3508},
                                   {DeviceCap::PhysicalOffsetX, 40}, {DeviceCap::PhysicalOffsetY, 54},
                                   {DeviceCap::LogPixelsX, 300},     {DeviceCap::LogPixelsY, 300}};
  // The size in bytes the driver reports for its DEVMODE; the "out" call then fills exactly that
  // many bytes before it sets the field bits.
  std::int32_t devmode_size = 220;
  int stretch_result = 1;  // the scan lines StretchDIBits reports when not failing

  // What the calls were given.
  std::vector<std::pair<const std::uint8_t*, std::uint32_t>> writes;
  // This copy and the next hold the first devmode::kPublicSize bytes, whatever size the driver
  // reported.
  Bytes validated_devmode;  // the DEVMODE handed in for validation
  Bytes dc_devmode;         // the DEVMODE CreateDCW was given
  // One StretchDIBits call. The rectangle holds the destination x, y, width, height and then the
  // same four of the source. The pixels are copied, so they can be compared after the transport
  // has let go of its buffer.
  struct Drawn {
    std::array<int, 8> rect;
    BitmapInfo info;
    Bytes bits;
  };
  std::vector<Drawn> drawn;

  // The size query counts as occurrence 1 but returns before the fault check, so a scripted fault
  // takes effect from occurrence 2, the call that passes a buffer.
  bool enum_printers(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& need, std::uint32_t& returned) override {
    record("EnumPrintersW(" + std::to_string(size) + ")");
    need = needed.value_or(static_cast<std::uint32_t>(16 * queues.size()));
    if (buffer == nullptr) {  // the size query fails for want of a buffer
      last = 122;
      return false;
    }
    if (failing("EnumPrintersW")) return false;
    returned = static_cast<std::uint32_t>(queues.size());
    return true;
  }
  // Ignores the buffer and answers from `queues`. The pointer leads into the stored string, so the
  // list must not change while names are being read.
  const char16_t* enumerated_printer_name(const std::uint8_t*, std::uint32_t index) override {
    return queues[index] ? queues[index]->c_str() : nullptr;
  }

  // A failure leaves `out` as the caller had it. The value 0x51 is arbitrary, but the checks in
  // record and document_properties expect it.
  bool open_printer(const char16_t* name, PrinterHandle& out) override {
    record("OpenPrinterW(" + utf16::readable(name) + ")");
    if (failing("OpenPrinterW")) return false;
    out = PrinterHandle{0x51};
    return true;
  }
  // Zero is the failure value here, so a scripted job_id of 0 would also look like a refused
  // document.
  std::uint32_t start_doc_printer(PrinterHandle p, const char16_t* job, const char16_t* datatype) override {
    record("StartDocPrinterW(" + utf16::readable(job) + ", " + utf16::readable(datatype) + ")", p);
    return failing("StartDocPrinterW") ? 0 : job_id;
  }
  bool start_page_printer(PrinterHandle p) override {
    record("StartPagePrinter", p);
    return !failing("StartPagePrinter");
  }
  // Keeps the address, not the bytes, so that a test can tell whether the caller's own buffer was
  // passed on. The count is set even when the call fails: without short_write a failing call
  // reports the full size, and the return value alone shows the failure.
  bool write_printer(PrinterHandle p, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t& written) override {
    record("WritePrinter(" + std::to_string(size) + ")", p);
    writes.emplace_back(bytes, size);
    written = short_write.value_or(size);
    return !failing("WritePrinter");
  }
  bool end_page_printer(PrinterHandle p) override {
    record("EndPagePrinter", p);
    return !failing("EndPagePrinter");
  }
  bool end_doc_printer(PrinterHandle p) override {
    record("EndDocPrinter", p);
    return !failing("EndDocPrinter");
  }
  // Cannot be scripted to fail; the transport gets no result to act on.
  void close_printer(PrinterHandle p) override { record("ClosePrinter", p); }

  // The three modes have fault keys of their own, such as "DocumentPropertiesW:size", because one
  // job makes all three calls and a test must be able to fail just one of them.
  std::int32_t document_properties(PrinterHandle p, const char16_t* device, std::uint8_t* out, const std::uint8_t* in,
                                   DevModeBuffers buffers) override {
    const char* mode = buffers == DevModeBuffers::SizeQuery ? "size"
                       : buffers == DevModeBuffers::Out     ? "out"
                                                            : "in|out";
    EXPECT_EQ(p, PrinterHandle{0x51});
    const std::string name = std::string("DocumentPropertiesW:") + mode;
    record(name, std::string("DocumentPropertiesW(") + mode + ", " + utf16::readable(device) + ")");
    // A failed size query gives 0 and the other two modes give -1, so the transport must treat
    // both values as failures.
    if (buffers == DevModeBuffers::SizeQuery) return failing(name) ? 0 : devmode_size;
    if (failing(name)) return -1;
    if (buffers == DevModeBuffers::Out) {
      // A driver writes its whole DEVMODE, as large as it said it is: the
      // letter size with every paper bit and a form name set.
      std::memset(out, 0xAB, static_cast<std::size_t>(devmode_size));
      // With every bit set, a test can see which bits the transport clears. These four bytes are
      // written even when devmode_size is 1, so the buffer must hold the public part whatever size
      // was reported.
      const std::uint32_t fields = 0xFFFFFFFF;
      std::memcpy(out + devmode::kFields, &fields, 4);
      return 1;
    }
    // The transport has to pass one buffer as input and output: the settings are validated in
    // place, and this fake leaves them as they were edited.
    EXPECT_EQ(out, in);
    validated_devmode.assign(in, in + devmode::kPublicSize);
    return 1;
  }

  // The text says "devmode" or "none" in place of the pointer, since an address would differ from
  // run to run. Without a DEVMODE dc_devmode stays empty.
  DeviceContext create_dc(const char16_t* driver, const char16_t* device, const std::uint8_t* devmode) override {
    record("CreateDCW(" + utf16::readable(driver) + ", " + utf16::readable(device) + ", " +
           (devmode ? "devmode" : "none") + ")");
    if (devmode) dc_devmode.assign(devmode, devmode + devmode::kPublicSize);
    return failing("CreateDCW") ? DeviceContext::None : DeviceContext{0xDC};
  }
  int start_doc(DeviceContext dc, const char16_t* job) override {
    record("StartDocW(" + utf16::readable(job) + ")", dc);
    return failing("StartDocW") ? 0 : gdi_job_id;
  }
  // A capability that is not in the map reads as 0 and is added to it. The call is not recorded,
  // so the order in which the transport reads its capabilities is left free.
  int device_caps(DeviceContext, DeviceCap cap) override { return caps[cap]; }
  int start_page(DeviceContext dc) override {
    record("StartPage", dc);
    return failing("StartPage") ? 0 : 1;
  }
  bool pat_blt_whiteness(DeviceContext dc, int x, int y, int w, int h) override {
    record("PatBlt(" + join({x, y, w, h}) + ")", dc);
    return !failing("PatBlt");
  }
  int set_stretch_blt_halftone(DeviceContext dc) override {
    record("SetStretchBltMode(HALFTONE)", dc);
    return failing("SetStretchBltMode") ? 0 : 1;
  }
  // Records and copies before it decides on failure, so a failed draw is in `calls` and in `drawn`
  // as well.
  int stretch_dibits(DeviceContext dc, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                     const std::uint8_t* bits, const BitmapInfo& info) override {
    record("StretchDIBits(" + join({dx, dy, dw, dh}) + " <- " + join({sx, sy, sw, sh}) + ")", dc);
    drawn.push_back({{dx, dy, dw, dh, sx, sy, sw, sh}, info, Bytes(bits, bits + info.size_image)});
    // This key picks the second failure value, kGdiError instead of 0. It compares the count of
    // plain "StretchDIBits", as no call is ever counted under the longer key, which is also why
    // failing() would not work here.
    if (auto f = faults.find("StretchDIBits:GDI_ERROR");
        f != faults.end() && counts["StretchDIBits"] == f->second.first) {
      last = f->second.second;
      return kGdiError;
    }
    return failing("StretchDIBits") ? 0 : stretch_result;
  }
  int end_page(DeviceContext dc) override {
    record("EndPage", dc);
    return failing("EndPage") ? 0 : 1;
  }
  int end_doc(DeviceContext dc) override {
    record("EndDoc", dc);
    return failing("EndDoc") ? 0 : 1;
  }
  void delete_dc(DeviceContext dc) override { record("DeleteDC", dc); }

  // The code stays until another call overwrites it; a call that succeeds does not reset it unless
  // leaves_code names it.
  std::uint32_t last_error() override { return last; }

 private:
  // Counts the call under `name` (the fault key) and keeps its text.
  void record(const std::string& name, std::string call) {
    // The count goes up before failing() is asked, which is what makes occurrences 1-based. A
    // leaves_code entry is applied here too, so a scripted fault of the same call comes later and
    // its code wins.
    ++counts[name];
    calls.push_back(std::move(call));
    if (auto c = leaves_code.find(name); c != leaves_code.end()) last = c->second;
  }
  // The key is the text before the bracket: "WritePrinter(10)" counts as "WritePrinter". A text
  // without a bracket is its own key, because find then returns npos and substr takes it whole.
  void record(std::string call) { record(call.substr(0, call.find('(')), call); }
  // Every handle a call gets is one the spooler gave out.
  void record(std::string call, PrinterHandle p) {
    EXPECT_EQ(p, PrinterHandle{0x51}) << call;
    record(std::move(call));
  }
  void record(std::string call, DeviceContext dc) {
    EXPECT_EQ(dc, DeviceContext{0xDC}) << call;
    record(std::move(call));
  }
  // Whether this occurrence of `name` is scripted to fail; a failing call
  // leaves its scripted code.
  bool failing(const std::string& name) {
    // Matches one occurrence exactly: with {2, 63} the first call succeeds, the second fails and a
    // third would succeed. It must run after record() of the same call, or the count would be one
    // behind.
    const auto f = faults.find(name);
    if (f == faults.end() || counts[name] != f->second.first) return false;
    last = f->second.second;
    return true;
  }
  static std::string join(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
  }

  // Kept per fault key, not per text, so writes of different sizes share one count.
  std::map<std::string, int> counts;
  // Zero until a call leaves a code, hence the "Win32 error 0" of a failure that no system call
  // caused.
  std::uint32_t last = 0;
};

// Bytes 0, 7, 14 and so on, modulo 256. As 7 is odd, all 256 values appear before the run repeats,
// so within 256 bytes a shifted or cut-off slice is easy to tell.
Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// A payload whose pages are solid colours, 2 x 3 pixels unless given.
Bytes gdi_payload(std::size_t pages, std::uint16_t dpi = 300) {
  // Page 1 is filled with the byte 10 and page 2 with 20, alpha included. The size of 2 x 3 pixels
  // is repeated in kDraw and in the logged source size, so a change here has to be made there too.
  backend::GdiPayload payload(dpi);
  for (std::size_t i = 0; i < pages; ++i) {
    Bytes rgba(2 * 3 * 4, static_cast<std::uint8_t>(10 * (i + 1)));
    payload.push_page(2, 3, rgba);
  }
  return std::move(payload).take_bytes();
}

using Media = std::optional<config::PageMedia>;

// The fixed queue and job names are part of the expected call texts below and of the expected log
// fields; change them together.
Result<std::string, backend::WindowsPrintJobError> submit(ScriptedSpooler& api, backend::OutputKind kind,
                                                          const Bytes& bytes, const Media& media = std::nullopt) {
  return submit_to_windows_queue("Receipt", "order-17.pdf", kind, bytes, media, api);
}

// Folds success and failure into one text, so a single comparison covers both and an unexpected
// success prints as, say, "job 7".
std::string text_of(const Result<std::string, backend::WindowsPrintJobError>& r) {
  return r ? "job " + *r : r.error().message();
}

// Every failure road: the call that fails, the text that comes back, and
// every call made, so the clean-up of each road is checked too.
struct Road {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  const char* name;
  backend::OutputKind kind;
  Media media;
  // Bytes of payload for RAW and PDF, pages for GDI.
  std::size_t bytes_or_pages;
  // A key of ScriptedSpooler::faults, including forms with a colon such as
  // "DocumentPropertiesW:size". Left empty, no call fails.
  std::string fault;
  int occurrence;
  std::uint32_t code;
  std::string text;
  // The full list, so a missing release, a second one or one in the wrong place all fail the
  // comparison.
  std::vector<std::string> calls;
};

// The expected texts must match what ScriptedSpooler writes letter for letter, as whole lists of
// them are compared.
const std::string kOpen = "OpenPrinterW(Receipt)";
const std::string kStartRaw = "StartDocPrinterW(order-17.pdf, RAW)";
const std::string kStartPdf = "StartDocPrinterW(order-17.pdf, PDF)";
const std::string kSize = "DocumentPropertiesW(size, Receipt)";
const std::string kRead = "DocumentPropertiesW(out, Receipt)";
const std::string kApply = "DocumentPropertiesW(in|out, Receipt)";
const std::string kDc = "CreateDCW(WINSPOOL, Receipt, devmode)";
const std::string kStartGdi = "StartDocW(order-17.pdf)";
// White is laid over the whole printable area, 2400 x 3400 from the fake's capabilities, before
// the page image is drawn.
const std::string kPat = "PatBlt(0,0,2400,3400)";
const std::string kMode = "SetStretchBltMode(HALFTONE)";
const std::string kDraw = "StretchDIBits(0,0,2400,3400 <- 0,0,2,3)";

// Every call of a 10-byte RAW or PDF job that runs to its end.
std::vector<std::string> whole_document(const std::string& start) {
  // Also serves jobs in which the write, EndPagePrinter or EndDocPrinter fails: a failed call is
  // recorded like any other and the clean-up after it is the same, so only the returned text
  // differs.
  return {kOpen, start, "StartPagePrinter", "WritePrinter(10)", "EndPagePrinter", "EndDocPrinter", "ClosePrinter"};
}

std::string road_name(const testing::TestParamInfo<Road>& test) { return test.param.name; }

class FailureRoads : public testing::TestWithParam<Road> {};

// The fault is scripted before the job is submitted. Text and calls are both compared without
// stopping at the first mismatch, so a broken road shows its error and its clean-up in one run.
TEST_P(FailureRoads, ReturnTheirTextAndReleaseEverything) {
  const Road& road = GetParam();
  ScriptedSpooler api;
  if (!road.fault.empty()) api.faults[road.fault] = {road.occurrence, road.code};
  const Bytes bytes = road.kind == backend::OutputKind::WindowsGdiRgbaPages ? gdi_payload(road.bytes_or_pages)
                                                                            : numbered(road.bytes_or_pages);
  const auto r = submit(api, road.kind, bytes, road.media);
  EXPECT_EQ(text_of(r), road.text);
  EXPECT_EQ(api.calls, road.calls);
}

// A paper other than the driver's default makes a GDI job read and edit the DEVMODE first, so the
// GDI rows below can reach those calls too.
const Media kA4 = config::PageMedia::a4();

// The clean-up undoes just what was begun. A refused document is followed by ClosePrinter alone; a
// refused page still ends the document, but no page. In SecondChunk, 150000 bytes need writes of
// 65536, 65536 and 18928; the second fails, so the third is not tried, while page and document are
// still ended.
INSTANTIATE_TEST_SUITE_P(Raw, FailureRoads,
                         testing::Values(Road{"Open",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              10,
                                              "OpenPrinterW",
                                              1,
                                              1801,
                                              "could not open Windows printer queue (Win32 error 1801)",
                                              {kOpen}},
                                         Road{"StartDoc",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              10,
                                              "StartDocPrinterW",
                                              1,
                                              5,
                                              "could not start Windows RAW print job (Win32 error 5)",
                                              {kOpen, kStartRaw, "ClosePrinter"}},
                                         Road{"StartPage",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              10,
                                              "StartPagePrinter",
                                              1,
                                              6,
                                              "could not start Windows printer page (Win32 error 6)",
                                              {kOpen, kStartRaw, "StartPagePrinter", "EndDocPrinter", "ClosePrinter"}},
                                         Road{"SecondChunk",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              150000,
                                              "WritePrinter",
                                              2,
                                              63,
                                              "could not write all bytes to Windows printer queue (Win32 error 63)",
                                              {kOpen, kStartRaw, "StartPagePrinter", "WritePrinter(65536)",
                                               "WritePrinter(65536)", "EndPagePrinter", "EndDocPrinter",
                                               "ClosePrinter"}},
                                         Road{"EndPage",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              10,
                                              "EndPagePrinter",
                                              1,
                                              31,
                                              "could not complete Windows printer page (Win32 error 31)",
                                              whole_document(kStartRaw)},
                                         Road{"EndDoc",
                                              backend::OutputKind::EscPosRaw,
                                              {},
                                              10,
                                              "EndDocPrinter",
                                              1,
                                              1167,
                                              "could not complete Windows RAW print job (Win32 error 1167)",
                                              whole_document(kStartRaw)}),
                         road_name);

// PDF takes the same steps as RAW with another datatype. Starting and ending the document have
// texts of their own, while the text of a failed write is shared with RAW.
INSTANTIATE_TEST_SUITE_P(Pdf, FailureRoads,
                         testing::Values(Road{"Refused",
                                              backend::OutputKind::Pdf,
                                              {},
                                              10,
                                              "StartDocPrinterW",
                                              1,
                                              1804,
                                              "printer queue does not accept native PDF jobs (Win32 error 1804)",
                                              {kOpen, kStartPdf, "ClosePrinter"}},
                                         Road{"EndDoc",
                                              backend::OutputKind::Pdf,
                                              {},
                                              10,
                                              "EndDocPrinter",
                                              1,
                                              1167,
                                              "could not complete native PDF print job (Win32 error 1167)",
                                              whole_document(kStartPdf)},
                                         Road{"Write",
                                              backend::OutputKind::Pdf,
                                              {},
                                              10,
                                              "WritePrinter",
                                              1,
                                              1167,
                                              "could not write all bytes to Windows printer queue (Win32 error 1167)",
                                              whole_document(kStartPdf)}),
                         road_name);

// The printer handle is closed before the device context is created. This list copies the strings
// above while the program starts, and objects of one file are initialised in the order they are
// defined, so it must stay below them.
const std::vector<std::string> kDevmode = {kOpen, kSize, kRead, kApply, "ClosePrinter"};

// For roads that get past the settings; `rest` starts with the CreateDCW call. The roads that fail
// earlier spell out their shorter lists.
std::vector<std::string> after_devmode(std::vector<std::string> rest) {
  std::vector<std::string> all = kDevmode;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// As with RAW, only what was begun is ended: a failed StartPage gets no EndPage, while a failure
// inside a page gets EndPage, EndDoc and DeleteDC in that order. EndPage and EndDoc are not tried
// again when they fail themselves. Pixels and PixelsGdiError cover the two failure values of
// StretchDIBits, 0 and kGdiError. In SecondOfThreePages page 1 is complete, page 2 fails while
// drawing and page 3 is not started.
INSTANTIATE_TEST_SUITE_P(
    Gdi, FailureRoads,
    testing::Values(
        Road{"DevmodeOpen",
             backend::OutputKind::WindowsGdiRgbaPages,
             kA4,
             1,
             "OpenPrinterW",
             1,
             1801,
             "could not open Windows printer queue (Win32 error 1801)",
             {kOpen}},
        Road{"DevmodeSize",
             backend::OutputKind::WindowsGdiRgbaPages,
             kA4,
             1,
             "DocumentPropertiesW:size",
             1,
             1797,
             "could not read Windows printer settings size (Win32 error 1797)",
             {kOpen, kSize, "ClosePrinter"}},
        Road{"DevmodeRead",
             backend::OutputKind::WindowsGdiRgbaPages,
             kA4,
             1,
             "DocumentPropertiesW:out",
             1,
             1797,
             "could not read Windows printer settings (Win32 error 1797)",
             {kOpen, kSize, kRead, "ClosePrinter"}},
        Road{"DevmodeApply",
             backend::OutputKind::WindowsGdiRgbaPages,
             kA4,
             1,
             "DocumentPropertiesW:in|out",
             1,
             87,
             "could not apply Windows printer paper size (Win32 error 87)",
             {kOpen, kSize, kRead, kApply, "ClosePrinter"}},
        Road{"CreateDc", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "CreateDCW", 1, 1801,
             "could not create Windows printer device context (Win32 error 1801)", after_devmode({kDc})},
        Road{"StartDoc", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "StartDocW", 1, 1804,
             "could not start Windows GDI print job (Win32 error 1804)", after_devmode({kDc, kStartGdi, "DeleteDC"})},
        Road{"StartPage", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "StartPage", 1, 8,
             "could not start Windows GDI printer page (Win32 error 8)",
             after_devmode({kDc, kStartGdi, "StartPage", "EndDoc", "DeleteDC"})},
        Road{"PatBlt", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "PatBlt", 1, 8,
             "could not initialize Windows GDI printer page (Win32 error 8)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"StretchMode", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "SetStretchBltMode", 1, 8,
             "could not configure Windows GDI image scaling (Win32 error 8)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"Pixels", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "StretchDIBits", 1, 8,
             "could not write Windows GDI page pixels (Win32 error 8)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, kDraw, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"PixelsGdiError", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "StretchDIBits:GDI_ERROR", 1, 1784,
             "could not write Windows GDI page pixels (Win32 error 1784)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, kDraw, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"EndPage", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "EndPage", 1, 28,
             "could not complete Windows GDI printer page (Win32 error 28)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, kDraw, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"EndDoc", backend::OutputKind::WindowsGdiRgbaPages, kA4, 1, "EndDoc", 1, 28,
             "could not complete Windows GDI print job (Win32 error 28)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, kDraw, "EndPage", "EndDoc", "DeleteDC"})},
        Road{"SecondOfThreePages", backend::OutputKind::WindowsGdiRgbaPages, kA4, 3, "StretchDIBits", 2, 8,
             "could not write Windows GDI page pixels (Win32 error 8)",
             after_devmode({kDc, kStartGdi, "StartPage", kPat, kMode, kDraw, "EndPage", "StartPage", kPat, kMode, kDraw,
                            "EndPage", "EndDoc", "DeleteDC"})}),
    road_name);

TEST(GdiPayloadRoad, RefusesABadPayloadBeforeAnyCall) {
  struct Case {
    Bytes payload;
    std::string text;
  };
  // One byte short, so the last page holds fewer pixel bytes than its dimensions call for.
  Bytes truncated = gdi_payload(2);
  truncated.pop_back();
  Bytes zero_dpi = gdi_payload(1);
  // The payload keeps its dpi in these two bytes; a payload with 0 dpi is refused as malformed.
  zero_dpi[8] = zero_dpi[9] = 0;
  const Case cases[] = {{Bytes(13, 0), "Windows GDI print payload is malformed"},
                        {zero_dpi, "Windows GDI print payload is malformed"},
                        {truncated, "Windows GDI print payload is truncated"}};
  for (const Case& c : cases) {
    ScriptedSpooler api;
    const auto r = submit(api, backend::OutputKind::WindowsGdiRgbaPages, c.payload, kA4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // No system call took part, so there is no code and the text ends without the "(Win32 error
    // ...)" part.
    EXPECT_FALSE(r.error().win32_code);
    // The A4 paper would call for the printer's DEVMODE, so an empty list shows that the payload
    // is checked before the printer is even opened.
    EXPECT_TRUE(api.calls.empty());
  }
}

TEST(GdiPayloadRoad, PagesWithoutPixelsPassThroughSafely) {
  // Never written by the processor, but a payload may still carry them.
  backend::GdiPayload payload(300);
  // One page without width and one without height, so a zero in either dimension is covered.
  payload.push_page(0, 3, {});
  payload.push_page(3, 0, {});
  ScriptedSpooler api;
  const auto r = submit(api, backend::OutputKind::WindowsGdiRgbaPages, payload.bytes(), kA4);
  ASSERT_TRUE(r) << r.error().message();
  // Such pages are not skipped: each is still drawn once, with its zero in the source rectangle, a
  // size_image of 0 and no pixel bytes.
  ASSERT_EQ(api.drawn.size(), 2u);
  EXPECT_EQ(api.drawn[0].rect, (std::array<int, 8>{0, 0, 2400, 3400, 0, 0, 0, 3}));
  EXPECT_EQ(api.drawn[1].rect, (std::array<int, 8>{0, 0, 2400, 3400, 0, 0, 3, 0}));
  for (const auto& page : api.drawn) {
    EXPECT_EQ(page.info.size_image, 0u);
    EXPECT_TRUE(page.bits.empty());
  }
}

TEST(RawRoad, WritesChunksStraightFromTheCallersBytes) {
  ScriptedSpooler api;
  const Bytes bytes = numbered(150000);
  const auto r = submit(api, backend::OutputKind::EscPosRaw, bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "7");
  // 150000 = 65536 + 65536 + 18928, all inside one spooler page and one document.
  EXPECT_EQ(api.calls, (std::vector<std::string>{kOpen, kStartRaw, "StartPagePrinter", "WritePrinter(65536)",
                                                 "WritePrinter(65536)", "WritePrinter(18928)", "EndPagePrinter",
                                                 "EndDocPrinter", "ClosePrinter"}));
  ASSERT_EQ(api.writes.size(), 3u);
  // The addresses show that nothing was copied on the way. Contents could not tell the first two
  // chunks apart: numbered() repeats after 256 bytes and 65536 is a multiple of 256, so both hold
  // the same bytes.
  EXPECT_EQ(api.writes[0].first, bytes.data());
  EXPECT_EQ(api.writes[1].first, bytes.data() + 65536);
  EXPECT_EQ(api.writes[2].first, bytes.data() + 131072);
}

TEST(RawRoad, AnEmptyPayloadStillMakesADocumentAndAPage) {
  ScriptedSpooler api;
  // No WritePrinter call is made for zero bytes, yet the job still gets an id.
  const auto r = submit(api, backend::OutputKind::EscPosRaw, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "7");
  EXPECT_EQ(api.calls, (std::vector<std::string>{kOpen, kStartRaw, "StartPagePrinter", "EndPagePrinter",
                                                 "EndDocPrinter", "ClosePrinter"}));
}

TEST(RawRoad, AShortWriteFailsAndEndsPageAndDocumentWhateverTheyReport) {
  ScriptedSpooler api;
  // The first write asks for 65536 bytes and is told 65000 were taken. That ends the job with an
  // error; the remaining 4464 of the 70000 bytes are not sent.
  api.short_write = 65000;
  // This later failure must not replace the first one: neither its text nor its code 1167 appears
  // in the result.
  api.faults["EndDocPrinter"] = {1, 1167};
  // The code in the text is the one left after EndPagePrinter.
  api.leaves_code["EndPagePrinter"] = 1784;
  const auto r = submit(api, backend::OutputKind::EscPosRaw, numbered(70000));
  EXPECT_EQ(text_of(r), "could not write all bytes to Windows printer queue (Win32 error 1784)");
  EXPECT_EQ(api.calls, (std::vector<std::string>{kOpen, kStartRaw, "StartPagePrinter", "WritePrinter(65536)",
                                                 "EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
}

TEST(PdfRoad, SendsTheDocumentAsDatatypePdf) {
  ScriptedSpooler api;
  // The largest 32-bit value; going through a signed type would turn it into -1.
  api.job_id = 4294967295u;
  // The paper has no effect on a PDF job: the calls below include no DocumentPropertiesW.
  const auto r = submit(api, backend::OutputKind::Pdf, numbered(100), kA4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "4294967295");
  EXPECT_EQ(api.calls, (std::vector<std::string>{kOpen, kStartPdf, "StartPagePrinter", "WritePrinter(100)",
                                                 "EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
}

TEST(GdiRoad, DriverDefaultsOpenNoSettings) {
  // No media at all and an explicit printer default must lead to the same calls: the printer is
  // not opened for its settings and CreateDCW gets no DEVMODE.
  for (const Media& media : {Media{}, Media{config::PageMedia::printer_default()}}) {
    ScriptedSpooler api;
    const auto r = submit(api, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(2), media);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "42");
    // Clearing the page and setting the stretch mode are done again for each page, not once per
    // document.
    EXPECT_EQ(api.calls, (std::vector<std::string>{"CreateDCW(WINSPOOL, Receipt, none)", kStartGdi, "StartPage", kPat,
                                                   kMode, kDraw, "EndPage", "StartPage", kPat, kMode, kDraw, "EndPage",
                                                   "EndDoc", "DeleteDC"}));
  }
}

struct PaperCase {
  config::PageMedia media;
  // The DEVMODE values expected, with width and length in tenths of a millimetre: a label of 50 x
  // 30 mm gives 500 and 300.
  std::int16_t size, width, length;
  // The low four bits of dmFields: 1 orientation, 2 paper size, 4 length, 8 width. A named size
  // sets the first two (0x3), a user-defined one all four (0xF).
  std::uint32_t paper_bits;
};

TEST(GdiRoad, EditsThePaperOfTheDevmode) {
  const PaperCase cases[] = {
      {config::PageMedia::a4(), 9, 0, 0, 0x3},
      {config::PageMedia::a5(), 11, 0, 0, 0x3},
      {config::PageMedia::label(50, 30), 256, 500, 300, 0xF},
      // Beyond what the 16-bit field holds: the largest it can say, not a wrap.
      {config::PageMedia::label(4000, 30), 256, 32767, 300, 0xF},
  };
  for (const PaperCase& c : cases) {
    ScriptedSpooler api;
    ASSERT_TRUE(submit(api, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(1), c.media));
    const Bytes& dm = api.validated_devmode;
    ASSERT_EQ(dm.size(), devmode::kPublicSize);
    // The fake driver set all 32 bits. The transport clears the low four and the form name bit,
    // then sets the ones it needs: 0xFFFEFFF3 for A4 and 0xFFFEFFFF for a label.
    const DevModeFields got = read_devmode(dm);
    // Every other bit the driver set stays; the form name bit goes.
    EXPECT_EQ(got.fields, 0xFFFEFFF0u | c.paper_bits);
    EXPECT_EQ(got.fields & devmode::kFormNameBit, 0u);
    // 1 is portrait, also for the labels, which are wider than they are long.
    EXPECT_EQ(got.orientation, 1);
    EXPECT_EQ(got.paper_size, c.size);
    // Width and length are written for A4 and A5 too, as 0. Left alone they would still hold the
    // 0xAB filling of the fake driver.
    EXPECT_EQ(got.paper_width, c.width);
    EXPECT_EQ(got.paper_length, c.length);
    // The form name takes 64 bytes, 32 UTF-16 units. It is wiped along with its bit so that the
    // driver's former form cannot compete with the new paper size.
    EXPECT_TRUE(std::all_of(dm.begin() + devmode::kFormName, dm.begin() + devmode::kFormName + 64,
                            [](std::uint8_t b) { return b == 0; }));
    // Bytes the transport does not own are the driver's, untouched.
    EXPECT_EQ(dm[0], 0xAB);
    // The first byte after the form name; wiping one byte too many would show here.
    EXPECT_EQ(dm[devmode::kFormName + 64], 0xAB);
    // The device context gets the settings as they came back from validation, not the driver's
    // defaults.
    EXPECT_EQ(api.dc_devmode, dm);
  }
}

TEST(GdiRoad, KeepsTheDevmodeInsideItsBufferWhateverSizeTheDriverReports) {
  // Two sizes below the public part of the DEVMODE and two above it, none a multiple of four. The
  // buffer has to hold the larger of the reported size and the public part, because the fake fills
  // the first and reads back the second; a smaller one would be overrun, which a memory checker
  // reports.
  for (const std::int32_t size : {1, 219, 221, 1001}) {
    ScriptedSpooler api;
    api.devmode_size = size;  // the fake writes this many bytes, as a driver would
    ASSERT_TRUE(submit(api, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(1), kA4)) << size;
  }
}

TEST(GdiRoad, StretchesEachPageOverThePrintableArea) {
  ScriptedSpooler api;
  backend::GdiPayload payload(600);
  // 2 x 2 opaque pixels: red, green above blue, white.
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  payload.push_page(2, 2, rgba);
  payload.push_page(2, 3, Bytes(24, 9));
  const auto r = submit(api, backend::OutputKind::WindowsGdiRgbaPages, payload.bytes(), kA4);
  ASSERT_TRUE(r);
  ASSERT_EQ(api.drawn.size(), 2u);
  const auto& first = api.drawn[0];
  EXPECT_EQ(first.rect, (std::array<int, 8>{0, 0, 2400, 3400, 0, 0, 2, 2}));
  // The rows run from the bottom up and the channels as blue, green, red, 0. The first row is
  // therefore blue (255,0,0,0) and white (255,255,255,0), followed by red (0,0,255,0) and green
  // (0,255,0,0). The alpha of 255 is dropped and its byte set to 0.
  EXPECT_EQ(first.bits, (Bytes{255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0}));
  EXPECT_EQ(first.info.size, 40u);
  EXPECT_EQ(first.info.width, 2);
  // The height is positive, which in a device-independent bitmap means the bottom row comes first;
  // it has to agree with the row order of the bits.
  EXPECT_EQ(first.info.height, 2);
  EXPECT_EQ(first.info.planes, 1);
  EXPECT_EQ(first.info.bit_count, 32);
  EXPECT_EQ(first.info.compression, 0u);
  // 2 x 2 pixels of 4 bytes. The fake copies this many bytes from the pixel pointer, so the value
  // must not exceed the buffer behind it.
  EXPECT_EQ(first.info.size_image, 16u);
  // 600 dots per inch divided by 0.0254 metres per inch is 23622.05, stored as 23622.
  EXPECT_EQ(first.info.x_pels_per_meter, 23622);
  EXPECT_EQ(first.info.y_pels_per_meter, 23622);
  EXPECT_EQ(first.info.clr_used, 0u);
  // Both pages fill the same 2400 x 3400 area although one is 2 x 2 and the other 2 x 3:
  // proportions are not kept, so the payload has to come in the shape of the printable area.
  EXPECT_EQ(api.drawn[1].rect, (std::array<int, 8>{0, 0, 2400, 3400, 0, 0, 2, 3}));

  // The header is made from the dimensions and the dpi alone, so a page without pixel bytes will
  // do. 300 / 0.0254 = 11811.02, stored as 11811.
  const backend::GdiPage page{1, 1, {}};
  EXPECT_EQ(dib_header(page, 300).x_pels_per_meter, 11811);
}

TEST(GdiRoad, UnusablePageDimensionsEndTheDocument) {
  for (const DeviceCap cap : {DeviceCap::HorzRes, DeviceCap::VertRes}) {
    ScriptedSpooler api;
    // No call fails here, so the code in the text is 0. The dimensions are read after StartDocW
    // and before the first StartPage, so the clean-up has a document to end but no page.
    api.caps[cap] = 0;
    const auto r = submit(api, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(1), kA4);
    EXPECT_EQ(text_of(r), "could not read Windows printer page dimensions (Win32 error 0)");
    EXPECT_EQ(api.calls, after_devmode({kDc, kStartGdi, "EndDoc", "DeleteDC"}));
  }
}

TEST(QueueListing, SortsByteWiseAndDropsDuplicates) {
  ScriptedSpooler api;
  api.queues = {u"Zebra", u"label", std::nullopt, u"Label", u"label"};
  const auto r = list_windows_queues(api);
  ASSERT_TRUE(r);
  // Capitals sort before small letters byte-wise, so "Zebra" precedes "label", and "Label" and
  // "label" stay two queues. The entry without a name is dropped and the second "label" merged.
  EXPECT_EQ(*r, (std::vector<std::string>{"Label", "Zebra", "label"}));
  // The second call brings a buffer of the size the first one asked for, 5 entries of 16 bytes,
  // the nameless one included.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"EnumPrintersW(0)", "EnumPrintersW(80)"}));

  ScriptedSpooler odd;
  // A surrogate without its partner cannot be written as UTF-8 and becomes U+FFFD, the bytes EF BF
  // BD, so the queue is still listed. The third name has a valid pair, which becomes one sequence
  // of four bytes.
  odd.queues = {std::u16string{u'B', 0xD800, u'x'}, std::u16string{0xDC00}, u"\U0001F5A8 Caf\u00E9"};
  const auto names = list_windows_queues(odd);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"B\xEF\xBF\xBDx", "\xEF\xBF\xBD", "\xF0\x9F\x96\xA8 Caf\xC3\xA9"}));
}

TEST(QueueListing, NoBytesNeededIsAnEmptyListAndASecondFailureAnError) {
  ScriptedSpooler none;
  none.queues = {u"Receipt"};
  // Although a queue is scripted, a need of 0 bytes ends the listing after the size query. The
  // failure of that query, code 122, is expected and not reported as an error.
  none.needed = 0;
  const auto empty = list_windows_queues(none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.calls, (std::vector<std::string>{"EnumPrintersW(0)"}));

  ScriptedSpooler failing;
  failing.queues = {u"Receipt"};
  // Occurrence 2 is the call with the buffer. It leaves the same code 122 as the size query, but
  // here the code is an error, not a request for more room.
  failing.faults["EnumPrintersW"] = {2, 122};
  const auto r = list_windows_queues(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not enumerate Windows printer queues (Win32 error 122)");
}

TEST(WindowsSpooler, IsThePrinterBackend) {
  ScriptedSpooler api;
  api.queues = {u"Receipt"};
  const WindowsSpooler spooler(api);
  // Called through the base class, so this also checks that the overrides pass on to the fake
  // given to the constructor and not to the system's spooler.
  const backend::PrinterBackend& backend = spooler;
  const auto queues = backend.list_queues();
  ASSERT_TRUE(queues);
  EXPECT_EQ(*queues, std::vector<std::string>{"Receipt"});
  const auto r = backend.submit("Receipt", "order-17.pdf", backend::OutputKind::Pdf, numbered(3), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(api.calls.back(), "ClosePrinter");
  // Calls 0 and 1 are the two EnumPrintersW calls of the listing and call 2 opens the printer, so
  // the document starts at index 3.
  EXPECT_EQ(api.calls[3], kStartPdf);
}

TEST(Tails, ShowTheLastNinetySixBytes) {
  // Holds both sides of the upper ASCII limit: "~" (7e) is printable and shown, 7f is not and
  // becomes ".". The space counts as printable.
  const Bytes ten = {0x1B, 0x40, 'H', 'i', ' ', '~', 0x7F, 0x0A, 0x1D, 0x56};
  EXPECT_EQ(hex_tail(ten), "1b 40 48 69 20 7e 7f 0a 1d 56");
  EXPECT_EQ(ascii_tail(ten), ".@Hi ~...V");
  const Bytes long_one = numbered(200);
  const std::string hex = hex_tail(long_one);
  // 96 pairs of two digits and the 95 spaces between them make 287 characters; there is no space
  // at the end.
  EXPECT_EQ(hex.size(), 96u * 3 - 1);
  // The tail of 200 bytes starts at 200 - 96 = 104. 104 * 7 = 728 and 728 - 512 = 216, which is
  // d8; the next byte is 7 higher, df.
  EXPECT_TRUE(hex.starts_with("d8 df"));  // byte 104 is 104 * 7 mod 256
  EXPECT_EQ(ascii_tail(long_one).size(), 96u);
  EXPECT_EQ(hex_tail({}), "");
  EXPECT_EQ(job_id_text(0), "0");
  EXPECT_EQ(job_id_text(4294967295u), "4294967295");
}

// The log events of the transport, read back from standard output.
class Events {
 public:
  // Keeps only lines that name the spooler's log target, so other output caught along with them is
  // ignored. Each event is taken to be one line.
  explicit Events(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(log::targets::kWindowsSpooler) != std::string::npos) lines_.push_back(line);
    }
  }
  // Returns the known messages in the order they were logged, repeats included. Events that are
  // not in `known` are left out, so a new event goes unnoticed until it is added. No known message
  // may be the beginning of another, or one line would count twice.
  std::vector<std::string> messages(const std::vector<std::string>& known) const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      for (const auto& m : known) {
        if (line.find(": " + m) != std::string::npos) out.push_back(m);
      }
    }
    return out;
  }
  // The fields of the first event with `message`, each "name=value" in order.
  ::testing::AssertionResult has(const std::string& message, const std::vector<std::string>& fields) const {
    for (const auto& line : lines_) {
      std::size_t at = line.find(": " + message);
      if (at == std::string::npos) continue;
      for (const auto& field : fields) {
        // The search goes on from the previous match, which is what enforces the order. The
        // leading space keeps "width=2" from matching inside "source_width=2". The end of the
        // field is left open, so "page=1" would also accept "page=12".
        at = line.find(" " + field, at);
        if (at == std::string::npos) return ::testing::AssertionFailure() << field << " missing in order: " << line;
      }
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no event " << message;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(TransportLog, RawEventCarriesTheTails) {
  ScriptedSpooler api;
  const Bytes ten = {0x1B, 0x40, 'H', 'i', ' ', '~', 0x7F, 0x0A, 0x1D, 0x56};
  // The capture must start before the job and be read after it, and one capture has to be read
  // before the next begins.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(submit(api, backend::OutputKind::EscPosRaw, ten));
  const Events events(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(events.has("Windows queue transport received print job", {"queue_name=Receipt", "job_name=order-17.pdf",
                                                                        "format=EscPosRaw", "bytes=10", "media=None"}));
  EXPECT_TRUE(events.has("submitting Windows RAW print job",
                         {"queue_name=Receipt", "job_name=order-17.pdf", "bytes=10",
                          "tail_hex=1b 40 48 69 20 7e 7f 0a 1d 56", "tail_ascii=.@Hi ~...V"}));
}

TEST(TransportLog, PdfAndGdiEventsInOrder) {
  // The checks below address these by position, so a new message belongs at the end; put in
  // between, it would shift the indexes.
  const std::vector<std::string> known = {"Windows queue transport received print job",
                                          "submitting native PDF print job",
                                          "preparing Windows printer devmode",
                                          "read Windows printer devmode size",
                                          "validated Windows printer devmode",
                                          "submitting Windows GDI print job",
                                          "started Windows GDI print job",
                                          "Windows GDI printer device caps",
                                          "writing Windows GDI page",
                                          "StretchDIBits completed",
                                          "completed Windows GDI page",
                                          "submitted Windows GDI print job"};
  ScriptedSpooler pdf;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(submit(pdf, backend::OutputKind::Pdf, numbered(5), kA4));
  Events events(testing::internal::GetCapturedStdout());
  // A PDF job logs only these two: the paper is shown in the first event but leads to no DEVMODE
  // events.
  EXPECT_EQ(events.messages(known), (std::vector<std::string>{known[0], known[1]}));
  EXPECT_TRUE(events.has(known[0], {"format=Pdf", "bytes=5", "media=Some(A4)"}));
  EXPECT_TRUE(events.has(known[1], {"queue_name=Receipt", "job_name=order-17.pdf", "bytes=5"}));

  ScriptedSpooler gdi;
  // Larger than the public part, so the size logged below is seen to be the driver's own figure.
  gdi.devmode_size = 1000;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(submit(gdi, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(2), config::PageMedia::label(50, 30)));
  events = Events(testing::internal::GetCapturedStdout());
  const std::string media = "media=Some(Labels { width_mm: 50, height_mm: 30 })";
  // The settings are logged once, before the job starts. The three page events, 8 to 10, appear
  // once per page, and the last event follows only after both pages.
  EXPECT_EQ(events.messages(known),
            (std::vector<std::string>{known[0], known[2], known[3], known[4], known[5], known[6], known[7], known[8],
                                      known[9], known[10], known[8], known[9], known[10], known[11]}));
  EXPECT_TRUE(events.has(known[0], {"format=WindowsGdiRgbaPages", media}));
  EXPECT_TRUE(events.has(known[2], {media, "paper_size=256"}));
  EXPECT_TRUE(events.has(known[3], {media, "paper_size=256", "devmode_size=1000"}));
  // 4294901759 is 0xFFFEFFFF: all the driver's bits but the form name. The label of 50 x 30 mm
  // appears as width 500 and length 300.
  EXPECT_TRUE(events.has(known[4], {media, "dm_fields=4294901759", "dm_paper_size=256", "dm_orientation=1",
                                    "dm_paper_length=300", "dm_paper_width=500"}));
  EXPECT_TRUE(events.has(
      known[5], {"queue_name=Receipt", "job_name=order-17.pdf", media, "page_count=2", "dpi=300", "has_devmode=true"}));
  EXPECT_TRUE(events.has(known[6], {"queue_name=Receipt", "job_id=42"}));
  EXPECT_TRUE(events.has(known[7], {"dest_width=2400", "dest_height=3400", "physical_width=2480",
                                    "physical_height=3508", "physical_offset_x=40", "physical_offset_y=54", "dpi_x=300",
                                    "dpi_y=300", "page_count=2", "source_dpi=300"}));
  EXPECT_TRUE(
      events.has(known[8], {"page=1", "source_width=2", "source_height=3", "dest_width=2400", "dest_height=3400"}));
  // The number of scan lines that StretchDIBits returned, here the fake's stretch_result. With two
  // pages logged, the check looks at the first one.
  EXPECT_TRUE(events.has(known[9], {"page=1", "written=1"}));
  EXPECT_TRUE(events.has(known[10], {"page=1"}));
  EXPECT_TRUE(events.has(known[11], {"queue_name=Receipt", "job_id=42", "page_count=2"}));

  ScriptedSpooler plain;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(
      submit(plain, backend::OutputKind::WindowsGdiRgbaPages, gdi_payload(1), config::PageMedia::printer_default()));
  events = Events(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(events.has(known[5], {"media=Some(PrinterDefault)", "has_devmode=false"}));
  // With the driver's defaults no settings are prepared, so the event that opens that stage must
  // be absent and not merely report an empty paper.
  EXPECT_EQ(events.messages({known[2]}).size(), 0u);
}

}  // namespace
}  // namespace vulo::transport
