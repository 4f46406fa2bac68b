// winspool.drv and gdi32.dll behind SpoolerApi: each method is the one
// platform call, with the constants the transport's roads use.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winspool.h>

#include <cstddef>

#include "transport/spooler_api.h"

namespace vulo::transport {
namespace {

// Carries spooler and GDI calls from portable integers, byte buffers and char16_t strings to Win32
// types, and hands the results back as the platform gave them. The assertions stop the build if
// the constants and layouts shared with code that does not see windows.h drift apart. Handles and
// device contexts travel as integers and are cast back on each use. The adapter keeps no state
// between calls, so callers hold the handles, keep the order of calls and close what they opened.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(offsetof(DEVMODEW, dmFields) == devmode::kFields);
static_assert(offsetof(DEVMODEW, dmOrientation) == devmode::kOrientation);
static_assert(offsetof(DEVMODEW, dmPaperSize) == devmode::kPaperSize);
static_assert(offsetof(DEVMODEW, dmPaperLength) == devmode::kPaperLength);
static_assert(offsetof(DEVMODEW, dmPaperWidth) == devmode::kPaperWidth);
static_assert(offsetof(DEVMODEW, dmFormName) == devmode::kFormName);
// Counted in UTF-16 units, not bytes: the 64-byte form name gives 32.
static_assert(sizeof(DEVMODEW::dmFormName) / sizeof(WCHAR) == devmode::kFormNameUnits);
// Covers only the public part. A driver may append private data, so a real devmode can be longer
// than this.
static_assert(sizeof(DEVMODEW) == devmode::kPublicSize);
static_assert(DM_ORIENTATION == devmode::kOrientationBit && DM_PAPERSIZE == devmode::kPaperSizeBit &&
              DM_PAPERLENGTH == devmode::kPaperLengthBit && DM_PAPERWIDTH == devmode::kPaperWidthBit &&
              DM_FORMNAME == devmode::kFormNameBit);
static_assert(DMORIENT_PORTRAIT == devmode::kPortrait);
// 40 header bytes plus one 4-byte colour entry make 44.
static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(BITMAPINFO) == sizeof(BitmapInfo));
// GDI_ERROR is the unsigned 0xFFFFFFFF; the cast makes it -1, as it appears in the int that
// StretchDIBits returns.
static_assert(static_cast<int>(GDI_ERROR) == kGdiError);

// Win32 declares some input strings as non-const. Nothing is copied here, so the text must outlive
// the call that uses it.
LPWSTR wide(const char16_t* text) { return const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(text)); }

HANDLE printer_of(PrinterHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
HDC dc_of(DeviceContext dc) { return reinterpret_cast<HDC>(static_cast<std::uintptr_t>(dc)); }

int cap_index(DeviceCap cap) {
  switch (cap) {
    case DeviceCap::HorzRes: return HORZRES;
    case DeviceCap::VertRes: return VERTRES;
    case DeviceCap::PhysicalWidth: return PHYSICALWIDTH;
    case DeviceCap::PhysicalHeight: return PHYSICALHEIGHT;
    case DeviceCap::PhysicalOffsetX: return PHYSICALOFFSETX;
    case DeviceCap::PhysicalOffsetY: return PHYSICALOFFSETY;
    case DeviceCap::LogPixelsX: return LOGPIXELSX;
    case DeviceCap::LogPixelsY: return LOGPIXELSY;
  }
  // Reached only by a value without a case above. A new DeviceCap needs its own case, or it would
  // read as the horizontal resolution.
  return HORZRES;
}

class Win32Spooler final : public SpoolerApi {
 public:
  // With too small a buffer the call fails but still sets `needed`, so a caller can ask for the
  // size first and then call again. Level 4 must match the PRINTER_INFO_4W records that
  // enumerated_printer_name reads.
  bool enum_printers(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& needed,
                     std::uint32_t& returned) override {
    DWORD need = 0;
    DWORD count = 0;
    const BOOL ok =
        EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 4, buffer, size, &need, &count);
    needed = need;
    returned = count;
    return ok != 0;
  }

  // The name points into the memory EnumPrintersW filled, so it lasts no longer than the buffer.
  // `index` must be below the `returned` count.
  const char16_t* enumerated_printer_name(const std::uint8_t* buffer, std::uint32_t index) override {
    const auto* records = reinterpret_cast<const PRINTER_INFO_4W*>(buffer);
    return reinterpret_cast<const char16_t*>(records[index].pPrinterName);
  }

  // `out` is written only on success, and each handle opened here needs one close_printer.
  bool open_printer(const char16_t* name, PrinterHandle& out) override {
    HANDLE h = nullptr;
    if (!OpenPrinterW(wide(name), &h, nullptr)) return false;
    out = static_cast<PrinterHandle>(reinterpret_cast<std::uintptr_t>(h));
    return true;
  }

  // Returns the job id, or 0 on failure. The 1 passed on names the DOC_INFO_1W layout.
  std::uint32_t start_doc_printer(PrinterHandle printer, const char16_t* job_name, const char16_t* datatype) override {
    DOC_INFO_1W info{};
    info.pDocName = wide(job_name);
    info.pOutputFile = nullptr;
    info.pDatatype = wide(datatype);
    return StartDocPrinterW(printer_of(printer), 1, reinterpret_cast<LPBYTE>(&info));
  }

  bool start_page_printer(PrinterHandle printer) override { return StartPagePrinter(printer_of(printer)) != 0; }

  // `written` is set on failure too, and starts from 0.
  bool write_printer(PrinterHandle printer, const std::uint8_t* bytes, std::uint32_t size,
                     std::uint32_t& written) override {
    DWORD n = 0;
    const BOOL ok = WritePrinter(printer_of(printer), const_cast<std::uint8_t*>(bytes), size, &n);
    written = n;
    return ok != 0;
  }

  bool end_page_printer(PrinterHandle printer) override { return EndPagePrinter(printer_of(printer)) != 0; }
  bool end_doc_printer(PrinterHandle printer) override { return EndDocPrinter(printer_of(printer)) != 0; }
  void close_printer(PrinterHandle printer) override { ClosePrinter(printer_of(printer)); }

  // With neither flag set, mode stays 0 and the driver returns the byte size its devmode needs,
  // private data included. Out fills `out` with the current settings; InOut first merges `in` into
  // them. No prompt flag is ever passed, so no dialog opens. A negative result is a failure.
  std::int32_t document_properties(PrinterHandle printer, const char16_t* device, std::uint8_t* out,
                                   const std::uint8_t* in, DevModeBuffers buffers) override {
    DWORD mode = 0;
    if (buffers == DevModeBuffers::Out) mode = DM_OUT_BUFFER;
    if (buffers == DevModeBuffers::InOut) mode = DM_IN_BUFFER | DM_OUT_BUFFER;
    return DocumentPropertiesW(nullptr, printer_of(printer), wide(device), reinterpret_cast<PDEVMODEW>(out),
                               reinterpret_cast<PDEVMODEW>(const_cast<std::uint8_t*>(in)), mode);
  }

  // A failed CreateDCW gives null, which becomes a zero DeviceContext. With a null devmode the
  // driver's default settings apply.
  DeviceContext create_dc(const char16_t* driver, const char16_t* device, const std::uint8_t* devmode) override {
    HDC dc = CreateDCW(reinterpret_cast<LPCWSTR>(driver), reinterpret_cast<LPCWSTR>(device), nullptr,
                       reinterpret_cast<const DEVMODEW*>(devmode));
    return static_cast<DeviceContext>(reinterpret_cast<std::uintptr_t>(dc));
  }

  // A positive result is the job id; zero or less is a failure.
  int start_doc(DeviceContext dc, const char16_t* job_name) override {
    DOCINFOW info{};
    info.cbSize = sizeof(DOCINFOW);
    info.lpszDocName = reinterpret_cast<LPCWSTR>(job_name);
    info.lpszOutput = nullptr;
    info.lpszDatatype = nullptr;
    info.fwType = 0;
    return StartDocW(dc_of(dc), &info);
  }

  int device_caps(DeviceContext dc, DeviceCap cap) override { return GetDeviceCaps(dc_of(dc), cap_index(cap)); }
  int start_page(DeviceContext dc) override { return StartPage(dc_of(dc)); }

  bool pat_blt_whiteness(DeviceContext dc, int x, int y, int width, int height) override {
    return PatBlt(dc_of(dc), x, y, width, height, WHITENESS) != 0;
  }

  // The mode belongs to the device context, so it must be set before the stretch_dibits calls it
  // should affect. Halftone averages source pixels when shrinking, where the default mode would
  // drop rows and columns.
  int set_stretch_blt_halftone(DeviceContext dc) override { return SetStretchBltMode(dc_of(dc), HALFTONE); }

  // Returns the number of scan lines copied, so an 80-row page drawn whole gives 80. GDI gets no
  // length for `bits`: the buffer must hold all that `info` describes.
  int stretch_dibits(DeviceContext dc, int dest_x, int dest_y, int dest_width, int dest_height, int src_x, int src_y,
                     int src_width, int src_height, const std::uint8_t* bits, const BitmapInfo& info) override {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = info.size;
    bmi.bmiHeader.biWidth = info.width;
    // The sign passes through: a negative height means the first row in memory is the top one.
    bmi.bmiHeader.biHeight = info.height;
    bmi.bmiHeader.biPlanes = info.planes;
    bmi.bmiHeader.biBitCount = info.bit_count;
    bmi.bmiHeader.biCompression = info.compression;
    bmi.bmiHeader.biSizeImage = info.size_image;
    bmi.bmiHeader.biXPelsPerMeter = info.x_pels_per_meter;
    bmi.bmiHeader.biYPelsPerMeter = info.y_pels_per_meter;
    bmi.bmiHeader.biClrUsed = info.clr_used;
    bmi.bmiHeader.biClrImportant = info.clr_important;
    return StretchDIBits(dc_of(dc), dest_x, dest_y, dest_width, dest_height, src_x, src_y, src_width, src_height, bits,
                         &bmi, DIB_RGB_COLORS, SRCCOPY);
  }

  int end_page(DeviceContext dc) override { return EndPage(dc_of(dc)); }
  int end_doc(DeviceContext dc) override { return EndDoc(dc_of(dc)); }
  void delete_dc(DeviceContext dc) override { DeleteDC(dc_of(dc)); }

  // The code is kept per thread and later calls may overwrite it, so read it on the same thread
  // straight after the failing call.
  std::uint32_t last_error() override { return GetLastError(); }
};

}  // namespace

// Built once on first use, even when threads race. They can share it because it has no fields.
SpoolerApi& system_spooler() {
  static Win32Spooler spooler;
  return spooler;
}

}  // namespace vulo::transport

#endif  // _WIN32
