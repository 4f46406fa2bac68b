// WindowsPrintJobError: why the spooler transport could not list the queues or
// submit a job. One failure per step of the transport, each with its fixed
// text; a failed Win32 call also carries the thread's last-error code, which
// the display text shows as "(Win32 error N)".
//
// A plain value: built by the transport on the calling thread, then copied
// freely to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vulo::backend {

enum class PrintJobFailure : std::uint8_t {
  EnumerateQueues,
  OpenQueue,
  StartRawJob,
  PdfNotAccepted,
  StartPrinterPage,
  WriteBytes,
  CompletePrinterPage,
  CompleteRawJob,
  CompletePdfJob,
  ReadSettingsSize,
  ReadSettings,
  ApplyPaperSize,
  CreateDeviceContext,
  StartGdiJob,
  ReadPageDimensions,
  StartGdiPage,
  InitializeGdiPage,
  ConfigureGdiScaling,
  WriteGdiPixels,
  CompleteGdiPage,
  CompleteGdiJob,
  PayloadMalformed,
  PayloadTruncated,
};

// The fixed text of a failure, without any error code.
constexpr std::string_view failure_text(PrintJobFailure failure) {
  switch (failure) {
    case PrintJobFailure::EnumerateQueues: return "could not enumerate Windows printer queues";
    case PrintJobFailure::OpenQueue: return "could not open Windows printer queue";
    case PrintJobFailure::StartRawJob: return "could not start Windows RAW print job";
    case PrintJobFailure::PdfNotAccepted: return "printer queue does not accept native PDF jobs";
    case PrintJobFailure::StartPrinterPage: return "could not start Windows printer page";
    case PrintJobFailure::WriteBytes: return "could not write all bytes to Windows printer queue";
    case PrintJobFailure::CompletePrinterPage: return "could not complete Windows printer page";
    case PrintJobFailure::CompleteRawJob: return "could not complete Windows RAW print job";
    case PrintJobFailure::CompletePdfJob: return "could not complete native PDF print job";
    case PrintJobFailure::ReadSettingsSize: return "could not read Windows printer settings size";
    case PrintJobFailure::ReadSettings: return "could not read Windows printer settings";
    case PrintJobFailure::ApplyPaperSize: return "could not apply Windows printer paper size";
    case PrintJobFailure::CreateDeviceContext: return "could not create Windows printer device context";
    case PrintJobFailure::StartGdiJob: return "could not start Windows GDI print job";
    case PrintJobFailure::ReadPageDimensions: return "could not read Windows printer page dimensions";
    case PrintJobFailure::StartGdiPage: return "could not start Windows GDI printer page";
    case PrintJobFailure::InitializeGdiPage: return "could not initialize Windows GDI printer page";
    case PrintJobFailure::ConfigureGdiScaling: return "could not configure Windows GDI image scaling";
    case PrintJobFailure::WriteGdiPixels: return "could not write Windows GDI page pixels";
    case PrintJobFailure::CompleteGdiPage: return "could not complete Windows GDI printer page";
    case PrintJobFailure::CompleteGdiJob: return "could not complete Windows GDI print job";
    case PrintJobFailure::PayloadMalformed: return "Windows GDI print payload is malformed";
    case PrintJobFailure::PayloadTruncated: return "Windows GDI print payload is truncated";
  }
  return "Windows print job failed";
}

// "{message} (Win32 error {code})", the code as unsigned decimal.
inline std::string win32_error(std::string_view message, std::uint32_t code) {
  std::string text(message);
  text += " (Win32 error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

struct WindowsPrintJobError {
  PrintJobFailure failure = PrintJobFailure::OpenQueue;
  // The last-error code of the failed Win32 call; absent for the payload
  // failures, behind which no system call stands.
  std::optional<std::uint32_t> win32_code;

  static WindowsPrintJobError win32(PrintJobFailure failure, std::uint32_t code) { return {failure, code}; }
  static WindowsPrintJobError plain(PrintJobFailure failure) { return {failure, std::nullopt}; }

  // The display text, e.g. "could not open Windows printer queue (Win32 error 1801)".
  std::string message() const {
    return win32_code ? win32_error(failure_text(failure), *win32_code) : std::string(failure_text(failure));
  }

  bool operator==(const WindowsPrintJobError&) const = default;
};

}  // namespace vulo::backend
