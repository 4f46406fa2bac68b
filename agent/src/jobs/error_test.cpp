/*
 * Pins the mapping from job failures to HTTP answers. Part of it checks code texts, statuses and
 * the JSON body built from an ApiError; the rest feeds print and scale errors through
 * api_error_from_processing and api_error_from_scale and compares status, code name and message. A
 * changed row in a table means that a client sees a different status, code or text. The tests
 * share no state, so their order does not matter.
 */
#include "jobs/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vulo::jobs {
namespace {

using backend::PrintJobError;
using backend::ProcessError;
using backend::ScaleError;
using backend::TypstError;
using backend::WindowsPrintJobError;

// The first half walks the whole enum for properties that must hold for all codes; the second
// compares chosen codes with their exact text and status.
TEST(ErrorCodes, FortyDistinctCamelCaseCodesWithTheirStatuses) {
  std::set<std::string_view> seen;
  // The cast relies on the enumerators running from 0 to kErrorCodeCount - 1 without gaps; a code
  // outside that range would escape these checks.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    const std::string_view text = code_text(code);
    // Has to be an ASSERT: text[0] on the next line must not be read from an empty view.
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text[0] >= 'a' && text[0] <= 'z') << text;
    // insert reports false in second when the text is already in the set, so two codes sharing one
    // text fail here, with that text printed.
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  // Adding or removing a code has to change this number too, so the set of codes cannot grow or
  // shrink unnoticed.
  EXPECT_EQ(seen.size(), 40u);
  struct Case {
    ErrorCode code;
    std::string_view text;
    std::uint16_t status;
  };
  // A status does not identify a code: 400, 401 and 403 appear twice each, and a client tells such
  // cases apart by the code text.
  const Case cases[] = {
      {ErrorCode::InvalidRemoteConfig, "invalidRemoteConfig", 400},
      {ErrorCode::UnsupportedScale, "unsupportedScale", 400},
      {ErrorCode::Unauthorized, "unauthorized", 401},
      {ErrorCode::InvalidPairingSession, "invalidPairingSession", 401},
      {ErrorCode::LocalOnly, "localOnly", 403},
      {ErrorCode::UntrustedOrigin, "untrustedOrigin", 403},
      {ErrorCode::UnknownClient, "unknownClient", 404},
      {ErrorCode::RemoteSetupFailed, "remoteSetupFailed", 409},
      {ErrorCode::QrPayloadTooLarge, "qrPayloadTooLarge", 413},
      {ErrorCode::UnsupportedBrandingAsset, "unsupportedBrandingAsset", 415},
      {ErrorCode::InvalidScaleReading, "invalidScaleReading", 422},
      {ErrorCode::AgentBusy, "agentBusy", 429},
      {ErrorCode::WorkerFailure, "workerFailure", 500},
      {ErrorCode::SpoolerRejected, "spoolerRejected", 502},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_text(c.code), c.text);
    EXPECT_EQ(code_status(c.code), c.status) << c.text;
  }
}

TEST(ErrorResponse, AnswersTheStatusAndACompactBody) {
  // not_found is given a code and a message and supplies the 404 itself. The status is not
  // repeated in the body.
  http::Response response = error_response(ApiError::not_found(ErrorCode::UnknownClient, "Unknown paired client"));
  EXPECT_EQ(response.result_int(), 404u);
  EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(response.body(), R"({"code":"unknownClient","message":"Unknown paired client"})");

  // Quotes, control characters and non-ASCII text in a carried message stay
  // valid JSON.
  http::Response odd = error_response(ApiError::worker_failure("a \"b\"\n\\ é"));
  EXPECT_EQ(odd.body(), R"({"code":"workerFailure","message":"a \"b\"\n\\ é"})");

  // Spells the fields out once, so that other tests can compare with agent_busy() as a whole.
  EXPECT_EQ(ApiError::agent_busy(),
            (ApiError{"Maximum concurrent print work is already running", ErrorCode::AgentBusy, 429}));
}

// status_result_into_response takes either a bare status or an ApiError. The success side must
// leave the body empty, since a 204 answer has none in HTTP.
TEST(StatusResult, SuccessIsAnEmptyAnswerErrorsAreTheErrorBody) {
  http::Response ok = status_result_into_response(http::Status::no_content);
  EXPECT_EQ(ok.result_int(), 204u);
  EXPECT_TRUE(ok.body().empty());
  http::Response bad = status_result_into_response(
      ApiError::bad_request(ErrorCode::InvalidPrinterDefault, "Media and printerAlias are required"));
  EXPECT_EQ(bad.result_int(), 400u);
  EXPECT_EQ(bad.body(), R"({"code":"invalidPrinterDefault","message":"Media and printerAlias are required"})");
}

TEST(ProcessingErrors, MapOntoTheirCodesWithTheCarriedText) {
  struct Case {
    PrintJobError error;
    std::uint16_t status;
    std::string_view code;
    std::string message;
  };
  // Used by the last row: the Win32 number has to survive into the text that the client gets.
  const WindowsPrintJobError open_failed = WindowsPrintJobError::win32(backend::PrintJobFailure::OpenQueue, 1801);
  // Typst errors spread over three statuses: failed compilation or export is 422, a byte or
  // character limit 413, the remaining ones 400. Document errors are all 422 and differ by code;
  // encoder(true) counts as a limit, encoder(false) as an invalid document. Rows whose expected
  // text comes from message() check that it is passed on unchanged; rows with a literal pin the
  // wording as well.
  const Case cases[] = {
      {PrintJobError::typst(TypstError::compile({"unknown variable: x"})), 422, "typstCompilationFailed",
       TypstError::compile({"unknown variable: x"}).message()},
      {PrintJobError::typst(TypstError::pdf_export({})), 422, "typstCompilationFailed",
       TypstError::pdf_export({}).message()},
      {PrintJobError::typst(TypstError::too_many_bytes(300, 200)), 413, "typstLimitExceeded",
       TypstError::too_many_bytes(300, 200).message()},
      {PrintJobError::typst(TypstError::too_many_chars(300, 200)), 413, "typstLimitExceeded",
       TypstError::too_many_chars(300, 200).message()},
      {PrintJobError::typst(TypstError::empty()), 400, "invalidTypstDocument", "Typst source must not be empty"},
      {PrintJobError::typst(TypstError::invalid_utf8()), 400, "invalidTypstDocument",
       "Typst source must be valid UTF-8"},
      {PrintJobError::typst(TypstError::sets_page()), 400, "invalidTypstDocument",
       "Typst body must not set page properties"},
      {PrintJobError::typst(TypstError::external_import()), 400, "invalidTypstDocument",
       TypstError::external_import().message()},
      {PrintJobError::typst(TypstError::render("document has 12 pages")), 400, "invalidTypstDocument",
       TypstError::render("document has 12 pages").message()},
      {PrintJobError::document(ProcessError::too_many_pages(12, 10)), 422, "documentLimitExceeded",
       "PDF contains 12 pages; configured maximum is 10"},
      {PrintJobError::document(ProcessError::page_too_high(2, 12500, 12000)), 422, "documentLimitExceeded",
       "rendered page 2 is 12500 dots high; configured maximum is 12000"},
      {PrintJobError::document(ProcessError::pixel_limit()), 422, "documentLimitExceeded",
       "rendered document exceeds configured pixel limit"},
      {PrintJobError::document(ProcessError::encoder(true)), 422, "documentLimitExceeded",
       "generated printer output exceeds configured limit"},
      {PrintJobError::document(ProcessError::encoder(false)), 422, "invalidDocument",
       "rendered page pixels do not match the thermal profile"},
      {PrintJobError::document(ProcessError::invalid_pdf()), 422, "invalidDocument",
       "PDF is malformed or uses unsupported features"},
      {PrintJobError::document(ProcessError::invalid_image()), 422, "invalidDocument",
       "image is malformed or not encoded as the declared media type"},
      {PrintJobError::document(ProcessError::no_pages()), 422, "invalidDocument", "PDF contains no pages"},
      {PrintJobError::transport(open_failed), 502, "spoolerRejected",
       "could not open Windows printer queue (Win32 error 1801)"},
  };
  for (const Case& c : cases) {
    // Both functions have to give the same text, so the message of a PrintJobError and that of its
    // ApiError cannot drift apart.
    EXPECT_EQ(print_job_error_text(c.error), c.message);
    const ApiError e = api_error_from_processing(c.error);
    EXPECT_EQ(e.status, c.status) << c.message;
    EXPECT_EQ(e.code_name(), c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ScaleErrors, MapOntoTheirCodesWithTheDisplayText) {
  struct Case {
    ScaleError error;
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
  };
  // Open and read failures put a prefix before the carried text, as in "could not open scale: "
  // plus "No such file or directory", while an invalid reading passes its text on bare. A reading
  // that arrived but cannot be used is 422, a missing one 502.
  const Case cases[] = {
      {ScaleError::unsupported(), 400, "unsupportedScale", "unsupported scale configuration"},
      {ScaleError::open("No such file or directory"), 502, "scaleReadFailed",
       "could not open scale: No such file or directory"},
      {ScaleError::read("Operation timed out"), 502, "scaleReadFailed", "could not read scale: Operation timed out"},
      {ScaleError::no_reading(), 502, "scaleReadFailed", "scale did not return a reading"},
      {ScaleError::invalid_reading("scale reading has no number"), 422, "invalidScaleReading",
       "scale reading has no number"},
  };
  for (const Case& c : cases) {
    const ApiError e = api_error_from_scale(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code_name(), c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace vulo::jobs
