/*
 * Maps failures to API errors and writes them as HTTP responses. A back-end error is first reduced
 * to an ErrorCode by its kind, then ApiError::of adds the status from the kCodes table, and
 * error_response turns the result into a JSON answer. The table is indexed directly by the
 * enumeration value, so its order is part of its meaning and is checked at compile time.
 */
#include "jobs/error.h"

#include <array>

#include <boost/beast/http/field.hpp>

#include "json/writer.h"

namespace vulo::jobs {
namespace {

// One row ties a code to the text clients see and to its default HTTP status.
struct CodeRow {
  ErrorCode code;
  std::string_view text;
  std::uint16_t status;
};

// Every code the agent answers, in the order of the enumeration.
constexpr std::array<CodeRow, kErrorCodeCount> kCodes{{
    {ErrorCode::InvalidRemoteConfig, "invalidRemoteConfig", 400},
    {ErrorCode::InvalidLabelMedia, "invalidLabelMedia", 400},
    {ErrorCode::InvalidLabelJob, "invalidLabelJob", 400},
    {ErrorCode::InvalidPrinterDefault, "invalidPrinterDefault", 400},
    {ErrorCode::InvalidMultipart, "invalidMultipart", 400},
    {ErrorCode::MissingPrinter, "missingPrinter", 400},
    {ErrorCode::MissingMedia, "missingMedia", 400},
    {ErrorCode::MissingFile, "missingFile", 400},
    {ErrorCode::MissingSource, "missingSource", 400},
    {ErrorCode::UnsupportedSourceType, "unsupportedSourceType", 400},
    {ErrorCode::InvalidBrandingAsset, "invalidBrandingAsset", 400},
    {ErrorCode::InvalidQrPayload, "invalidQrPayload", 400},
    {ErrorCode::InvalidTypstDocument, "invalidTypstDocument", 400},
    {ErrorCode::UnsupportedScale, "unsupportedScale", 400},
    {ErrorCode::Unauthorized, "unauthorized", 401},
    {ErrorCode::InvalidPairingSession, "invalidPairingSession", 401},
    {ErrorCode::LocalOnly, "localOnly", 403},
    {ErrorCode::UntrustedOrigin, "untrustedOrigin", 403},
    {ErrorCode::RemoteUnavailable, "remoteUnavailable", 404},
    {ErrorCode::UnknownScale, "unknownScale", 404},
    {ErrorCode::UnknownPrinter, "unknownPrinter", 404},
    {ErrorCode::UnknownMedia, "unknownMedia", 404},
    {ErrorCode::MissingPrinterDefault, "missingPrinterDefault", 404},
    {ErrorCode::UnknownClient, "unknownClient", 404},
    {ErrorCode::RemoteSetupFailed, "remoteSetupFailed", 409},
    {ErrorCode::InputTooLarge, "inputTooLarge", 413},
    {ErrorCode::TypstLimitExceeded, "typstLimitExceeded", 413},
    {ErrorCode::BrandingAssetTooLarge, "brandingAssetTooLarge", 413},
    {ErrorCode::QrPayloadTooLarge, "qrPayloadTooLarge", 413},
    {ErrorCode::UnsupportedDocumentType, "unsupportedDocumentType", 415},
    {ErrorCode::UnsupportedBrandingAsset, "unsupportedBrandingAsset", 415},
    {ErrorCode::TypstCompilationFailed, "typstCompilationFailed", 422},
    {ErrorCode::DocumentLimitExceeded, "documentLimitExceeded", 422},
    {ErrorCode::InvalidDocument, "invalidDocument", 422},
    {ErrorCode::InvalidScaleReading, "invalidScaleReading", 422},
    {ErrorCode::AgentBusy, "agentBusy", 429},
    {ErrorCode::WorkerFailure, "workerFailure", 500},
    {ErrorCode::ScaleReadFailed, "scaleReadFailed", 502},
    {ErrorCode::PrinterDiscoveryFailed, "printerDiscoveryFailed", 502},
    {ErrorCode::SpoolerRejected, "spoolerRejected", 502},
}};

// Also catches a forgotten row: the array's size is fixed by the enumeration, so a missing entry
// leaves a zero-initialised row at the end, whose code 0 does not match its index. Texts and
// statuses are not checked here.
constexpr bool table_follows_enumeration() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  }
  return true;
}
static_assert(table_follows_enumeration(), "kCodes must list the codes in enumeration order");

// There is no range check, so the code must be a declared enumerator. The static_assert above is
// what makes the plain index land on the right row.
const CodeRow& row(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

// Sorts Typst errors into three answers: a failed compilation or PDF export gives 422, an
// oversized source 413, and a source that breaks the other rules, or fails to render, 400.
ErrorCode typst_code(backend::TypstErrorKind kind) {
  using K = backend::TypstErrorKind;
  switch (kind) {
    case K::Compile:
    case K::PdfExport: return ErrorCode::TypstCompilationFailed;
    case K::TooManyBytes:
    case K::TooManyChars: return ErrorCode::TypstLimitExceeded;
    case K::Empty:
    case K::InvalidUtf8:
    case K::SetsPage:
    case K::ExternalImport:
    case K::Render: return ErrorCode::InvalidTypstDocument;
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compilers
  // that warn about unhandled enumerators can point out a newly added kind.
  return ErrorCode::InvalidTypstDocument;
}

// Both possible codes answer 422, so a client can tell an exceeded limit from an invalid document
// only by the code text.
ErrorCode document_code(const backend::ProcessError& error) {
  using K = backend::ProcessErrorKind;
  switch (error.kind) {
    case K::TooManyPages:
    case K::PageTooHigh:
    case K::PixelLimit: return ErrorCode::DocumentLimitExceeded;
    // An encoder failure is the one kind that needs a second look: output_too_large decides
    // whether a limit was exceeded or the document counts as invalid.
    case K::Encoder: return error.output_too_large ? ErrorCode::DocumentLimitExceeded : ErrorCode::InvalidDocument;
    case K::InvalidPdf:
    case K::InvalidImage:
    case K::NoPages: return ErrorCode::InvalidDocument;
  }
  return ErrorCode::InvalidDocument;
}

}  // namespace

std::string_view code_text(ErrorCode code) { return row(code).text; }

std::uint16_t code_status(ErrorCode code) { return row(code).status; }

ApiError ApiError::of(ErrorCode code, std::string message) { return {std::move(message), code, code_status(code)}; }

std::string error_body(const ApiError& error) {
  json::Writer w;
  w.begin_object().key("code").string(code_text(error.code)).key("message").string(error.message).end_object();
  return w.str();
}

http::Response error_response(ApiError error) {
  http::Response response;
  // The status comes from the error itself, not from the table, so one built with not_found
  // answers 404 whatever its code's row says.
  response.result(error.status);
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = error_body(error);
  return response;
}

http::Response status_result_into_response(StatusResult result) {
  if (auto* status = std::get_if<http::Status>(&result)) return http::empty_response(*status);
  // With a bare status ruled out, the variant holds an ApiError, which is moved out so that its
  // message need not be copied.
  return error_response(std::get<ApiError>(std::move(result)));
}

std::string print_job_error_text(const backend::PrintJobError& error) { return error.message(); }

ApiError api_error_from_processing(backend::PrintJobError error) {
  // Holds for a print job error that is neither a Typst nor a document error, and answers 502. A
  // Typst error of kind TooManyBytes, for example, replaces it with typstLimitExceeded and so 413.
  ErrorCode code = ErrorCode::SpoolerRejected;
  if (const auto* typst = error.as_typst()) {
    code = typst_code(typst->kind);
  } else if (const auto* document = error.as_document()) {
    code = document_code(*document);
  }
  return ApiError::of(code, print_job_error_text(error));
}

ApiError api_error_from_scale(const backend::ScaleError& error) {
  using K = backend::ScaleError::Kind;
  // The starting value also covers a kind outside the enumeration. A scale that gives no reading
  // answers 502 like a failed open or read, while a reading that arrived but is invalid answers
  // 422.
  ErrorCode code = ErrorCode::ScaleReadFailed;
  switch (error.kind) {
    case K::Unsupported: code = ErrorCode::UnsupportedScale; break;
    case K::Open:
    case K::Read:
    case K::NoReading: code = ErrorCode::ScaleReadFailed; break;
    case K::InvalidReading: code = ErrorCode::InvalidScaleReading; break;
  }
  return ApiError::of(code, backend::scale_error_message(error));
}

}  // namespace vulo::jobs
