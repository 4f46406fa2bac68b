// The spooler transport: lists this computer's print queues and submits one
// processed document to a queue, as RAW bytes, as a native PDF or as GDI
// pages drawn onto a printer device context.
//
// Stateless: every call opens and releases its own handles on the calling
// thread, so any number of threads may call at once. All calls block; run
// them on the pool for blocking work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "backend/gdi_payload.h"
#include "backend/print_job_error.h"
#include "base/result.h"
#include "config/model.h"
#include "transport/spooler_api.h"

namespace vulo::transport {

// RAW and PDF payloads go to WritePrinter in pieces of at most this size.
inline constexpr std::size_t kWriteChunkBytes = 65536;

// The queue names, sorted byte-wise and free of duplicates.
Result<std::vector<std::string>, backend::WindowsPrintJobError> list_windows_queues(SpoolerApi& api = system_spooler());

// The spooler's job id as decimal text.
Result<std::string, backend::WindowsPrintJobError> submit_to_windows_queue(
    std::string_view queue_name, std::string_view job_name, backend::OutputKind kind,
    std::span<const std::uint8_t> bytes, const std::optional<config::PageMedia>& media,
    SpoolerApi& api = system_spooler());

// Writes `bytes` as one spooler page of an open job, straight from the
// caller's buffer.
Result<void, backend::WindowsPrintJobError> write_printer_bytes(SpoolerApi& api, PrinterHandle printer,
                                                                std::span<const std::uint8_t> bytes);

std::string job_id_text(std::uint32_t job_id);
// The last 96 bytes (all when shorter) as lower-case hexadecimal pairs
// separated by one space, and as printable ASCII with "." for other bytes.
std::string hex_tail(std::span<const std::uint8_t> bytes);
std::string ascii_tail(std::span<const std::uint8_t> bytes);

// The paper of a GDI job: nothing for the driver's defaults, else the
// settings written into the printer's DEVMODE.
struct PaperSetting {
  std::int16_t paper_size = 0;    // 9 A4, 11 A5, 256 user-defined
  std::int16_t paper_width = 0;   // tenths of a millimetre, user-defined only
  std::int16_t paper_length = 0;  // tenths of a millimetre, user-defined only
  bool operator==(const PaperSetting&) const = default;
};
std::optional<PaperSetting> paper_setting(const std::optional<config::PageMedia>& media);

// The fields the transport edits, as a DEVMODEW buffer holds them (the
// layout is in spooler_api.h).
struct DevModeFields {
  std::uint32_t fields = 0;
  std::int16_t orientation = 0;
  std::int16_t paper_size = 0;
  std::int16_t paper_length = 0;
  std::int16_t paper_width = 0;
};
// Both need a buffer of at least devmode::kPublicSize bytes.
DevModeFields read_devmode(std::span<const std::uint8_t> buffer);
void edit_devmode(std::span<std::uint8_t> buffer, const PaperSetting& paper);

// One payload page as a bottom-up 32-bit device-independent bitmap.
BitmapInfo dib_header(const backend::GdiPage& page, std::uint16_t dpi);
std::vector<std::uint8_t> dib_bits(const backend::GdiPage& page);

// The printer back-end of the agent.
class WindowsSpooler final : public backend::PrinterBackend {
 public:
  explicit WindowsSpooler(SpoolerApi& api = system_spooler()) : api_(api) {}

  Result<std::vector<std::string>, backend::WindowsPrintJobError> list_queues() const override;
  Result<std::string, backend::WindowsPrintJobError> submit(
      std::string_view queue_name, std::string_view job_name, backend::OutputKind kind,
      std::span<const std::uint8_t> bytes, const std::optional<config::PageMedia>& media) const override;

 private:
  SpoolerApi& api_;
};

}  // namespace vulo::transport
