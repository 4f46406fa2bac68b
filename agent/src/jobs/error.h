// ApiError: how the local HTTP API, and the relay's job execution, report a
// failure: an HTTP status, one of the fixed error codes and a message. The
// codes and their statuses live in the one table of error.cpp; nothing else
// spells a code.
//
// Plain values and pure functions: any thread may build, copy and answer them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "backend/backend.h"
#include "backend/scale_reading.h"
#include "http/request.h"

namespace vulo::jobs {

enum class ErrorCode : std::uint8_t {
  InvalidRemoteConfig,
  InvalidLabelMedia,
  InvalidLabelJob,
  InvalidPrinterDefault,
  InvalidMultipart,
  MissingPrinter,
  MissingMedia,
  MissingFile,
  MissingSource,
  UnsupportedSourceType,
  InvalidBrandingAsset,
  InvalidQrPayload,
  InvalidTypstDocument,
  UnsupportedScale,
  Unauthorized,
  InvalidPairingSession,
  LocalOnly,
  UntrustedOrigin,
  RemoteUnavailable,
  UnknownScale,
  UnknownPrinter,
  UnknownMedia,
  MissingPrinterDefault,
  UnknownClient,
  RemoteSetupFailed,
  InputTooLarge,
  TypstLimitExceeded,
  BrandingAssetTooLarge,
  QrPayloadTooLarge,
  UnsupportedDocumentType,
  UnsupportedBrandingAsset,
  TypstCompilationFailed,
  DocumentLimitExceeded,
  InvalidDocument,
  InvalidScaleReading,
  AgentBusy,
  WorkerFailure,
  ScaleReadFailed,
  PrinterDiscoveryFailed,
  SpoolerRejected,
};

inline constexpr std::size_t kErrorCodeCount = static_cast<std::size_t>(ErrorCode::SpoolerRejected) + 1;

// The code as the error body writes it ("agentBusy").
std::string_view code_text(ErrorCode code);
// The HTTP status that every error with this code answers.
std::uint16_t code_status(ErrorCode code);

struct ApiError {
  std::string message;
  ErrorCode code = ErrorCode::WorkerFailure;
  std::uint16_t status = 500;

  // An error with the status its code carries in the table.
  static ApiError of(ErrorCode code, std::string message);

  static ApiError bad_request(ErrorCode code, std::string message) { return {std::move(message), code, 400}; }
  static ApiError not_found(ErrorCode code, std::string message) { return {std::move(message), code, 404}; }
  static ApiError payload_too_large(ErrorCode code, std::string message) { return {std::move(message), code, 413}; }
  static ApiError unsupported_media_type(ErrorCode code, std::string message) {
    return {std::move(message), code, 415};
  }
  static ApiError agent_busy() { return of(ErrorCode::AgentBusy, "Maximum concurrent print work is already running"); }
  static ApiError worker_failure(std::string message) { return of(ErrorCode::WorkerFailure, std::move(message)); }

  std::string_view code_name() const { return code_text(code); }
  bool operator==(const ApiError&) const = default;
};

// {"code":"…","message":"…"}, compact, keys in this order.
std::string error_body(const ApiError& error);

// The error's status, Content-Type "application/json" and the error body.
http::Response error_response(ApiError error);

// A bare success status (204 for the settings routes) with an empty body, or
// the error answer.
using StatusResult = std::variant<http::Status, ApiError>;
http::Response status_result_into_response(StatusResult result);

// The display text of the error a failed print job carries.
std::string print_job_error_text(const backend::PrintJobError& error);

// The API's answer to a failed print job (local or relayed).
ApiError api_error_from_processing(backend::PrintJobError error);

// The scale reading route's answer to a failed reading.
ApiError api_error_from_scale(const backend::ScaleError& error);

}  // namespace vulo::jobs
