// Print-job execution, shared by the local print routes and the relay: once a
// job's queue, profile and document are known, run_print_job takes a render
// permit without waiting, hands the job to a blocking worker and turns its
// result into an outcome or an ApiError.
//
// run_print_job runs on the requesting task (any runtime thread);
// execute_print_job blocks and runs only on the pool for blocking work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/backend.h"
#include "base/result.h"
#include "config/model.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::jobs {

struct DocumentSource {
  std::vector<std::uint8_t> bytes;
  backend::DocumentKind kind = backend::DocumentKind::Pdf;
};

struct TypstSource {
  std::vector<std::uint8_t> source;  // as received; the renderer tests its UTF-8 form
  std::vector<backend::JobAsset> assets;
};

using PrintJobSource = std::variant<DocumentSource, TypstSource>;

// Everything the blocking worker needs, moved to it whole.
struct PrintJobTask {
  std::string queue_name;
  std::string printer_alias;
  PrintJobSource source;
  std::shared_ptr<const backend::TypstRenderer> typst;
  std::shared_ptr<const backend::DocumentProcessor> processor;
  std::shared_ptr<const backend::PrinterBackend> printers;
  config::Limits limits;
  config::PrinterProfile profile;
  std::optional<config::PageMedia> transport_media;
  bool allow_raster_fallback = false;
};

struct PrintOutcome {
  std::uint64_t pages = 0;
  std::uint64_t bytes_submitted = 0;
  std::optional<std::string> os_job_id;

  bool operator==(const PrintOutcome&) const = default;
};

// "Vulo receipt - <alias>": the spooler's document name of a job.
std::string print_document_name(std::string_view printer_alias);

// Compiles (Typst), processes and submits one job; on the local road a
// native PDF that the queue refuses is retried once as raster pages.
Result<PrintOutcome, backend::PrintJobError> execute_print_job(PrintJobTask task);

// Local routes pass allow_raster_fallback true, the relay false.
boost::asio::awaitable<Result<PrintOutcome, ApiError>> run_print_job(AppState state, std::string printer_alias,
                                                                     std::string queue_name, PrintJobSource source,
                                                                     config::PrinterProfile profile,
                                                                     bool allow_raster_fallback);

// {"status":"spooled","printerAlias":…,"pages":…,"bytesSubmitted":…,"osJobId":…|null}
std::string print_job_response_body(std::string_view printer_alias, const PrintOutcome& outcome);

// 202 with the print response, or the error answer.
http::Response print_job_into_response(std::string_view printer_alias, Result<PrintOutcome, ApiError> result);

}  // namespace vulo::jobs
