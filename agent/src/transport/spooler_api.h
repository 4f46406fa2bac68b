// The Windows print spooler and GDI operations the transport uses, behind
// one narrow interface: abstract so tests can script every call and fail any
// of them, with the system's binding (winspool.drv and gdi32.dll on
// Windows, the spool-folder stand-in elsewhere) beside it.
//
// Each method is one platform call with the arguments the transport passes
// and the platform's own success convention; a failing call leaves its code
// for last_error(), which is per thread like GetLastError. Implementations
// take calls from several threads at once; a handle stays on the thread that
// obtained it until it is released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vulo::transport {

// A queue handle from open_printer and a device context from create_dc.
// Both are opaque; zero is never a valid one.
enum class PrinterHandle : std::uintptr_t { None = 0 };
enum class DeviceContext : std::uintptr_t { None = 0 };

enum class DeviceCap : std::uint8_t {
  HorzRes,          // printable width in device pixels
  VertRes,          // printable height in device pixels
  PhysicalWidth,    // paper width in device pixels
  PhysicalHeight,   // paper height in device pixels
  PhysicalOffsetX,  // left margin in device pixels
  PhysicalOffsetY,  // top margin in device pixels
  LogPixelsX,       // pixels per inch across
  LogPixelsY,       // pixels per inch down
};

// Which buffers a document_properties call uses.
enum class DevModeBuffers : std::uint8_t {
  SizeQuery,  // none: the call returns the size of the settings
  Out,        // the driver's settings are written to `out`
  InOut,      // `in` is validated and merged, the result written to `out`
};

// A device-independent bitmap header (the 40-byte BITMAPINFOHEADER layout)
// followed by one colour entry, which stays zero for 32-bit pixels.
struct BitmapInfo {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // positive: rows run bottom-up
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;  // BI_RGB
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t clr_used = 0;
  std::uint32_t clr_important = 0;
  std::uint32_t colour0 = 0;
};
static_assert(sizeof(BitmapInfo) == 44);

// Where the fields the transport edits lie in a DEVMODEW buffer, the size
// of its public part and the field bits; the Windows binding checks them
// against the platform's structure.
namespace devmode {
inline constexpr std::size_t kFields = 72;
inline constexpr std::size_t kOrientation = 76;
inline constexpr std::size_t kPaperSize = 78;
inline constexpr std::size_t kPaperLength = 80;
inline constexpr std::size_t kPaperWidth = 82;
inline constexpr std::size_t kFormName = 102;
inline constexpr std::size_t kFormNameUnits = 32;
inline constexpr std::size_t kPublicSize = 220;

inline constexpr std::uint32_t kOrientationBit = 0x1;
inline constexpr std::uint32_t kPaperSizeBit = 0x2;
inline constexpr std::uint32_t kPaperLengthBit = 0x4;
inline constexpr std::uint32_t kPaperWidthBit = 0x8;
inline constexpr std::uint32_t kFormNameBit = 0x10000;
// Clears the four paper and orientation bits and the form name bit.
inline constexpr std::uint32_t kPaperFieldsMask = 0xFFFEFFF0;
inline constexpr std::int16_t kPortrait = 1;
}  // namespace devmode

// StretchDIBits' failure value besides 0.
inline constexpr int kGdiError = -1;

class SpoolerApi {
 public:
  virtual ~SpoolerApi() = default;

  // EnumPrintersW for the local and connected queues at level 4, no server.
  // `needed` receives the bytes needed, `returned` the records in `buffer`.
  virtual bool enum_printers(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& needed,
                             std::uint32_t& returned) = 0;
  // The printer name of record `index` of a buffer that enum_printers
  // filled, or null when the record has none.
  virtual const char16_t* enumerated_printer_name(const std::uint8_t* buffer, std::uint32_t index) = 0;

  // OpenPrinterW without defaults.
  virtual bool open_printer(const char16_t* name, PrinterHandle& out) = 0;
  // StartDocPrinterW, level 1, no output file; the job id or 0.
  virtual std::uint32_t start_doc_printer(PrinterHandle printer, const char16_t* job_name,
                                          const char16_t* datatype) = 0;
  virtual bool start_page_printer(PrinterHandle printer) = 0;
  virtual bool write_printer(PrinterHandle printer, const std::uint8_t* bytes, std::uint32_t size,
                             std::uint32_t& written) = 0;
  virtual bool end_page_printer(PrinterHandle printer) = 0;
  virtual bool end_doc_printer(PrinterHandle printer) = 0;
  virtual void close_printer(PrinterHandle printer) = 0;

  // DocumentPropertiesW without a window; `device` is the queue name. The
  // size query answers > 0 on success, the other modes >= 0.
  virtual std::int32_t document_properties(PrinterHandle printer, const char16_t* device, std::uint8_t* out,
                                           const std::uint8_t* in, DevModeBuffers buffers) = 0;

  // CreateDCW with no output; `devmode` may be null (driver defaults).
  virtual DeviceContext create_dc(const char16_t* driver, const char16_t* device, const std::uint8_t* devmode) = 0;
  // StartDocW with cbSize 40, no output file, no datatype, fwType 0.
  virtual int start_doc(DeviceContext dc, const char16_t* job_name) = 0;
  virtual int device_caps(DeviceContext dc, DeviceCap cap) = 0;
  virtual int start_page(DeviceContext dc) = 0;
  // PatBlt with WHITENESS.
  virtual bool pat_blt_whiteness(DeviceContext dc, int x, int y, int width, int height) = 0;
  // SetStretchBltMode HALFTONE; the previous mode or 0.
  virtual int set_stretch_blt_halftone(DeviceContext dc) = 0;
  // StretchDIBits with DIB_RGB_COLORS and SRCCOPY; scan lines or 0 / kGdiError.
  virtual int stretch_dibits(DeviceContext dc, int dest_x, int dest_y, int dest_width, int dest_height, int src_x,
                             int src_y, int src_width, int src_height, const std::uint8_t* bits,
                             const BitmapInfo& info) = 0;
  virtual int end_page(DeviceContext dc) = 0;
  virtual int end_doc(DeviceContext dc) = 0;
  virtual void delete_dc(DeviceContext dc) = 0;

  // GetLastError of the calling thread.
  virtual std::uint32_t last_error() = 0;
};

// This computer's spooler.
SpoolerApi& system_spooler();

}  // namespace vulo::transport
