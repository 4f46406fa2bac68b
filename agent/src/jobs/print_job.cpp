/*
 * Carries a print job through compiling, processing and submission and turns the outcome into
 * JSON. Errors change type on the way: the blocking half reports a PrintJobError, the awaiting
 * half maps it to an ApiError, and the response half maps that to a status and body. The task owns
 * its source bytes, so the worker does not depend on the requester staying around. Logging is done
 * by the awaiting half, apart from the raster retry warning, which comes from the worker.
 */
#include "jobs/print_job.h"

#include <chrono>

#include <boost/beast/http/field.hpp>

#include "json/writer.h"
#include "log/log.h"
#include "log/targets.h"
#include "runtime/runtime.h"

namespace vulo::jobs {
namespace {

using backend::PrintJobError;
using JobResult = Result<PrintOutcome, PrintJobError>;

JobResult job_error(PrintJobError error) { return JobResult(boost::system::in_place_error, std::move(error)); }

// Media is taken from a system queue profile; for a profile without one, such as a thermal
// printer, the job is submitted with no media.
std::optional<config::PageMedia> transport_media_of(const config::PrinterProfile& profile) {
  if (const auto* queue = profile.system_queue()) return queue->media;
  return std::nullopt;
}

// Text for the log: A4 gives "Some(A4)", an empty value "None".
std::string optional_media_text(const std::optional<config::PageMedia>& media) {
  return media ? "Some(" + config::diagnostic(*media) + ")" : std::string("None");
}

}  // namespace

std::string print_document_name(std::string_view printer_alias) {
  return "Vulo receipt - " + std::string(printer_alias);
}

JobResult execute_print_job(PrintJobTask task) {
  // document is a view without storage. It points into compiled or into task.source, which both
  // live to the end of the function, so the raster retry can read the same bytes again.
  std::vector<std::uint8_t> compiled;
  std::span<const std::uint8_t> document;
  // Stays Pdf for a Typst source, whose compiled output is a PDF; the retry condition below
  // depends on that.
  backend::DocumentKind kind = backend::DocumentKind::Pdf;
  if (auto* typst = std::get_if<TypstSource>(&task.source)) {
    auto pdf = task.typst->render_bundle(typst->source, typst->assets, task.profile, task.limits);
    if (!pdf) return job_error(PrintJobError::typst(pdf.error()));
    compiled = std::move(*pdf);
    document = compiled;
  } else {
    const auto& plain = std::get<DocumentSource>(task.source);
    document = plain.bytes;
    kind = plain.kind;
  }

  auto processed = task.processor->process(document, kind, task.profile, task.limits);
  if (!processed) return job_error(PrintJobError::document(processed.error()));

  auto submitted = task.printers->submit(task.queue_name, print_document_name(task.printer_alias), processed->kind,
                                         processed->bytes, task.transport_media);
  if (submitted) return PrintOutcome{processed->pages, processed->bytes.size(), std::move(*submitted)};

  // A retry needs a PDF that went out as a PDF to a system queue. An image fails on kind, a PDF
  // that was already rasterised fails on processed->kind, and a thermal profile has no system
  // queue.
  const bool retry = task.allow_raster_fallback && kind == backend::DocumentKind::Pdf &&
                     processed->kind == backend::OutputKind::Pdf && task.profile.system_queue() != nullptr;
  if (!retry) return job_error(PrintJobError::transport(submitted.error()));

  // The first refusal is recorded here because it is lost afterwards: from now on the job's result
  // is that of the retry.
  log::warn(log::targets::kApi, "native PDF queue submission failed; retrying with raster fallback",
            {{"queue_name", task.queue_name}, {"error", submitted.error().message()}});
  // The native attempt's output is no longer needed; free it before the
  // raster pages take their memory.
  processed = backend::ProcessedDocument{};
  // Starts again from the source document, not from the refused output. If this step fails, the
  // caller gets the document error and nothing more is submitted.
  auto raster = task.processor->process(document, backend::DocumentKind::PdfRaster, task.profile, task.limits);
  if (!raster) return job_error(PrintJobError::document(raster.error()));
  auto again = task.printers->submit(task.queue_name, print_document_name(task.printer_alias), raster->kind,
                                     raster->bytes, task.transport_media);
  if (!again) return job_error(PrintJobError::transport(again.error()));
  return PrintOutcome{raster->pages, raster->bytes.size(), std::move(*again)};
}

// The parameters are taken by value so that the coroutine frame owns them across the suspension.
boost::asio::awaitable<Result<PrintOutcome, ApiError>> run_print_job(AppState state, std::string printer_alias,
                                                                     std::string queue_name, PrintJobSource source,
                                                                     config::PrinterProfile profile,
                                                                     bool allow_raster_fallback) {
  using Out = Result<PrintOutcome, ApiError>;
  // The permit is shared with the blocking work: when this task is
  // abandoned, the job still runs to its end and keeps counting against the
  // gate until it has.
  auto permit = RenderGate::try_acquire(state.render_permits);
  // Comes before the first log line and before the task is built, so a refused job costs no
  // processing and leaves no log entry.
  if (!permit) co_return Out(boost::system::in_place_error, ApiError::agent_busy());

  // Has to be read before profile is moved into the task.
  auto transport_media = transport_media_of(profile);
  log::info(log::targets::kApi, "resolved print job profile",
            {{"printer_alias", printer_alias},
             {"queue_name", queue_name},
             {"profile", config::diagnostic(profile)},
             {"transport_media", optional_media_text(transport_media)}});

  // The initialisers are positional and must follow the field order of PrintJobTask; queue_name
  // and printer_alias are both strings, so swapping them would still compile. The alias is copied
  // because the log calls after the await use it.
  PrintJobTask task{queue_name,           printer_alias,      std::move(source),
                    state.typst,          state.processor,    state.printers,
                    state.config->limits, std::move(profile), std::move(transport_media),
                    allow_raster_fallback};

  // Taken before the hand-over, so duration_ms includes time spent waiting for a worker as well as
  // the work.
  const auto started = std::chrono::steady_clock::now();
  auto job = [task = std::move(task), permit]() mutable {
    // Released when the call ends, by a return or by an exception, so the
    // permit is back before the result reaches the waiter.
    const auto held = std::move(permit);
    return execute_print_job(std::move(task));
  };
  auto finished = co_await runtime::run_blocking(std::move(job));
  // Two results are nested: the outer one fails when the worker threw, the inner one when the job
  // itself reported an error. The exception's text goes to the log, and the client gets a fixed
  // message.
  if (!finished) {
    log::error(log::targets::kApi, "print worker terminated unexpectedly",
               {{"printer_alias", printer_alias}, {"error", finished.error().message}});
    co_return Out(boost::system::in_place_error, ApiError::worker_failure("Print processing failed unexpectedly"));
  }
  if (!*finished) co_return Out(boost::system::in_place_error, api_error_from_processing(finished->error()));

  PrintOutcome outcome = std::move(**finished);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(log::targets::kApi, "print job submitted to operating system queue",
            {{"printer_alias", printer_alias},
             {"pages", outcome.pages},
             {"bytes_submitted", outcome.bytes_submitted},
             {"duration_ms", static_cast<std::uint64_t>(elapsed)}});
  co_return outcome;
}

std::string print_job_response_body(std::string_view printer_alias, const PrintOutcome& outcome) {
  json::Writer w;
  w.begin_object()
      .key("status")
      .string("spooled")
      .key("printerAlias")
      .string(printer_alias)
      .key("pages")
      .number(outcome.pages)
      .key("bytesSubmitted")
      .number(outcome.bytes_submitted)
      .key("osJobId");
  // A missing id is written as null and the key is kept, so the object has the same five keys
  // either way.
  if (outcome.os_job_id) {
    w.string(*outcome.os_job_id);
  } else {
    w.null();
  }
  w.end_object();
  return w.str();
}

http::Response print_job_into_response(std::string_view printer_alias, Result<PrintOutcome, ApiError> result) {
  if (!result) return error_response(result.error());
  http::Response response;
  response.result(http::Status::accepted);
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = print_job_response_body(printer_alias, *result);
  return response;
}

}  // namespace vulo::jobs
