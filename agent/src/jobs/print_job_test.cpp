/*
 * Runs print jobs against scripted fakes for the renderer, processor and printer backend, and
 * checks outcomes, recorded calls and captured log lines. Most tests go through run_print_job on
 * the test runtime, which covers the permit, the worker and the error mapping; the retry table
 * calls execute_print_job directly to see the raw transport error. Scripted results must be set
 * before the job runs. The last fixture test aborts a waiting job to show who holds the permit,
 * and the response test needs no fakes.
 */
#include "jobs/print_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "jobs/test_support.h"
#include "testing/log_capture.h"

namespace vulo::jobs {
namespace {

using backend::DocumentKind;
using backend::OutputKind;
using backend::PrintJobFailure;
using backend::ProcessedDocument;
using backend::TypstError;
using backend::WindowsPrintJobError;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;

using Submitted = Result<std::string, WindowsPrintJobError>;
using JobResult = Result<PrintOutcome, ApiError>;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The third field is prefer_native_pdf. With true the processor's output stays a PDF and can be
// refused as one; with false the queue gets raster pages from the start.
PrinterProfile native_pdf_queue() { return PrinterProfile{SystemQueueProfile{PageMedia::a4(), 300, true}}; }
PrinterProfile raster_queue() { return PrinterProfile{SystemQueueProfile{PageMedia::a4(), 300, false}}; }
PrinterProfile thermal() { return PrinterProfile{ThermalProfile::default_80mm()}; }

// A scripted refusal for push_submit_result; the code ends up in the message as "(Win32 error N)".
Submitted refused(PrintJobFailure failure, std::uint32_t code) {
  return Submitted(boost::system::in_place_error, WindowsPrintJobError::win32(failure, code));
}

// The text is 16 bytes long, the number that the submission test expects as bytes_submitted.
PrintJobSource pdf_document() { return DocumentSource{bytes("%PDF-1.7 receipt"), DocumentKind::Pdf}; }

// Holds the fakes and the log capture. state() builds an AppState over the fakes with a chosen
// number of permits, run() takes the asynchronous road and task() builds the input for the
// blocking function alone.
class PrintJob : public ::testing::Test {
 protected:
  // The capture is reached through a shared reference, so lines left by an earlier test have to go
  // before this one counts its own.
  PrintJob() { logs_.clear(); }

  AppState state(std::uint64_t permits = 2) {
    auto config = config::AgentConfig::defaults();
    config.limits.max_concurrent_renders = permits;
    return fakes_.state(std::move(config));
  }

  // Separates two kinds of failure: an error from block_on means that the coroutine itself failed,
  // which fails the test, while a refused job comes back as an ordinary JobResult. The empty
  // ApiError merely gives the caller something to return.
  JobResult run(const AppState& app, PrintJobSource source, PrinterProfile profile, bool allow_raster_fallback = true,
                std::string alias = "kitchen") {
    auto finished = testing::test_runtime().block_on(
        run_print_job(app, alias, "Kitchen Queue", std::move(source), std::move(profile), allow_raster_fallback));
    if (!finished) {
      ADD_FAILURE() << "the task failed: " << finished.error().message;
      return JobResult(boost::system::in_place_error, ApiError{});
    }
    return std::move(*finished);
  }

  // Derives the media as run_print_job would, since calling execute_print_job directly skips that
  // step. The limits are the defaults.
  PrintJobTask task(PrintJobSource source, PrinterProfile profile, bool allow_raster_fallback) {
    std::optional<PageMedia> media;
    if (const auto* queue = profile.system_queue()) media = queue->media;
    return PrintJobTask{"Kitchen Queue", "kitchen",        std::move(source),  fakes_.typst, fakes_.processor,
                        fakes_.printers, config::Limits{}, std::move(profile), media,        allow_raster_fallback};
  }

  // The kinds in call order: one entry for a plain job, Pdf then PdfRaster for a retried one.
  std::vector<DocumentKind> processed_kinds() const {
    std::vector<DocumentKind> kinds;
    for (const auto& call : fakes_.processor->calls()) kinds.push_back(call.kind);
    return kinds;
  }

  testing::Fakes fakes_;
  test_helpers::LogCapture& logs_ = test_helpers::LogCapture::installed();
};

TEST_F(PrintJob, SubmitsTheProcessedOutputAndLogsTheJob) {
  const AppState app = state();
  auto outcome = run(app, pdf_document(), native_pdf_queue());
  ASSERT_TRUE(outcome) << outcome.error().message;
  // One page, the 16 bytes of the document, and the id from the fake backend.
  EXPECT_EQ(*outcome, (PrintOutcome{1, 16, "1"}));

  const auto submissions = fakes_.printers->submissions();
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].queue_name, "Kitchen Queue");
  EXPECT_EQ(submissions[0].job_name, "Vulo receipt - kitchen");
  EXPECT_EQ(submissions[0].kind, OutputKind::Pdf);
  EXPECT_EQ(submissions[0].media, PageMedia::a4());

  const auto lines = logs_.lines();
  // A count of exactly two shows that a successful job logs its profile and its submission and
  // nothing else, in that order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            " INFO vulo_deviceagent::api: resolved print job profile printer_alias=kitchen queue_name=Kitchen Queue "
            "profile=SystemQueue(SystemQueueProfile { media: A4, raster_dpi: 300, prefer_native_pdf: true }) "
            "transport_media=Some(A4)");
  // Compared by prefix because the duration at the end varies from run to run.
  EXPECT_TRUE(
      lines[1].starts_with(" INFO vulo_deviceagent::api: print job submitted to operating system queue "
                           "printer_alias=kitchen pages=1 bytes_submitted=16 duration_ms="))
      << lines[1];
  // Both permits are free again once the job has ended.
  EXPECT_EQ(app.render_permits->available(), 2u);
}

// A refusal on a thermal printer is final although run() allows the fallback by default. It
// surfaces as 502 with the Win32 text.
TEST_F(PrintJob, AThermalJobHasNoTransportMediaAndItsRefusalIsASpoolerError) {
  fakes_.printers->push_submit_result(refused(PrintJobFailure::OpenQueue, 1801));
  auto outcome = run(state(), DocumentSource{bytes("png"), DocumentKind::Png}, thermal());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            ApiError::of(ErrorCode::SpoolerRejected, "could not open Windows printer queue (Win32 error 1801)"));
  EXPECT_EQ(outcome.error().status, 502);
  const auto submissions = fakes_.printers->submissions();
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].kind, OutputKind::EscPosRaw);
  EXPECT_EQ(submissions[0].media, std::nullopt);
  // The profile line is written before the worker starts, so it is there for a failed job too; the
  // submission line is not.
  EXPECT_EQ(logs_.matching("transport_media=None").size(), 1u);
  EXPECT_TRUE(logs_.matching("print job submitted").empty());
}

TEST_F(PrintJob, ARefusedNativePdfIsRetriedOnceAsRasterPages) {
  // 4321 bytes and 3 pages differ from the 16 bytes and one page of the native attempt, so the
  // outcome shows which attempt it describes.
  const std::vector<std::uint8_t> raster(4321, 0x7f);
  fakes_.processor->set_result(DocumentKind::PdfRaster, ProcessedDocument{raster, 3, OutputKind::WindowsGdiRgbaPages});
  // One refusal is scripted, so it meets the native attempt and the raster attempt is accepted.
  fakes_.printers->push_submit_result(refused(PrintJobFailure::PdfNotAccepted, 50));
  auto outcome = run(state(), pdf_document(), native_pdf_queue());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (PrintOutcome{3, 4321, "1"}));

  EXPECT_EQ(processed_kinds(), (std::vector<DocumentKind>{DocumentKind::Pdf, DocumentKind::PdfRaster}));
  // The second pass must get the original PDF again, not the output of the first.
  EXPECT_EQ(fakes_.processor->calls()[1].document, bytes("%PDF-1.7 receipt"));
  const auto submissions = fakes_.printers->submissions();
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_EQ(submissions[1].kind, OutputKind::WindowsGdiRgbaPages);
  EXPECT_EQ(submissions[1].bytes, raster);
  EXPECT_EQ(submissions[1].job_name, "Vulo receipt - kitchen");
  EXPECT_EQ(submissions[1].media, PageMedia::a4());
  // The whole list is compared, so a second warning would fail the test as well. The error field
  // is the only place where the first refusal shows.
  EXPECT_EQ(logs_.matching(" WARN "),
            std::vector<std::string>{" WARN vulo_deviceagent::api: native PDF queue submission failed; retrying with "
                                     "raster fallback queue_name=Kitchen Queue error=printer queue does not accept "
                                     "native PDF jobs (Win32 error 50)"});
}

TEST_F(PrintJob, OnlyARefusedNativePdfToASystemQueueOnTheLocalRoadIsRetried) {
  struct Case {
    std::string_view name;
    PrintJobSource source;
    PrinterProfile profile;
    bool allow_raster_fallback;
    bool retried;
  };
  // The first two rows meet all the conditions, and the others break one each: the caller's flag,
  // the source kind for PNG and JPEG, the output kind for a raster queue, and the missing system
  // queue for a thermal printer, whose output is not a PDF either.
  const Case cases[] = {
      {"native PDF, local road", pdf_document(), native_pdf_queue(), true, true},
      {"PDF compiled from Typst", TypstSource{bytes("= Receipt"), {}}, native_pdf_queue(), true, true},
      {"native PDF, relay road", pdf_document(), native_pdf_queue(), false, false},
      {"PNG", DocumentSource{bytes("png"), DocumentKind::Png}, native_pdf_queue(), true, false},
      {"JPEG", DocumentSource{bytes("jpeg"), DocumentKind::Jpeg}, native_pdf_queue(), true, false},
      {"PDF already rasterised", pdf_document(), raster_queue(), true, false},
      {"PDF to a thermal printer", pdf_document(), thermal(), true, false},
  };
  for (const Case& c : cases) {
    // Fresh fakes for each row, or recorded calls and unused scripted refusals would carry over
    // into the next. It has to happen before task(), which copies the fakes' pointers.
    fakes_ = testing::Fakes();
    logs_.clear();
    // Two different refusals tell the attempts apart: PdfNotAccepted belongs to the first,
    // StartGdiJob to a second. Without a retry the latter stays unused.
    fakes_.printers->push_submit_result(refused(PrintJobFailure::PdfNotAccepted, 50));
    fakes_.printers->push_submit_result(refused(PrintJobFailure::StartGdiJob, 5));
    auto result = execute_print_job(task(c.source, c.profile, c.allow_raster_fallback));
    ASSERT_FALSE(result) << c.name;
    // Asserted first because the pointer is dereferenced below.
    ASSERT_NE(result.error().as_transport(), nullptr) << c.name;
    // After a retry the second refusal is the job's error; the first is only
    // in the warning.
    EXPECT_EQ(result.error().as_transport()->failure,
              c.retried ? PrintJobFailure::StartGdiJob : PrintJobFailure::PdfNotAccepted)
        << c.name;
    EXPECT_EQ(fakes_.printers->submissions().size(), c.retried ? 2u : 1u) << c.name;
    EXPECT_EQ(processed_kinds().size(), c.retried ? 2u : 1u) << c.name;
    if (c.retried) {
      EXPECT_EQ(processed_kinds().back(), DocumentKind::PdfRaster) << c.name;
    }
    EXPECT_EQ(logs_.matching("retrying with raster fallback").size(), c.retried ? 1u : 0u) << c.name;
  }
}

// The native refusal would have been 502 spoolerRejected; the failed raster pass replaces it with
// the document's own error. The single submission is the native one.
TEST_F(PrintJob, AFailedRasterProcessingEndsTheRetryWithTheDocumentError) {
  fakes_.processor->set_result(DocumentKind::PdfRaster, backend::ProcessError::pixel_limit());
  fakes_.printers->push_submit_result(refused(PrintJobFailure::PdfNotAccepted, 50));
  auto outcome = run(state(), pdf_document(), native_pdf_queue());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            ApiError::of(ErrorCode::DocumentLimitExceeded, "rendered document exceeds configured pixel limit"));
  EXPECT_EQ(fakes_.printers->submissions().size(), 1u);
}

TEST_F(PrintJob, AnEmptyTypstBodyIsRefusedBeforeAnythingIsProcessed) {
  // The verdict comes from the renderer: run_print_job does not look at the source itself, which
  // is why one render call is expected below and no processing.
  fakes_.typst->set_result(TypstError::empty());
  auto outcome = run(state(), TypstSource{{}, {}}, native_pdf_queue());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ApiError::of(ErrorCode::InvalidTypstDocument, "Typst source must not be empty"));
  EXPECT_EQ(outcome.error().status, 400);
  EXPECT_EQ(fakes_.typst->calls().size(), 1u);
  EXPECT_TRUE(fakes_.processor->calls().empty());
  EXPECT_TRUE(fakes_.printers->submissions().empty());
}

// Follows the bytes through both stages: the Typst body goes to the renderer with the printer's
// profile, and the renderer's result, not the source, goes to the processor marked as Pdf.
TEST_F(PrintJob, ATypstSourceIsCompiledAndItsPdfProcessed) {
  fakes_.typst->set_result(bytes("%PDF compiled"));
  auto outcome = run(state(), TypstSource{bytes("= Receipt"), {}}, raster_queue());
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(fakes_.typst->calls().size(), 1u);
  EXPECT_EQ(fakes_.typst->calls()[0].body, bytes("= Receipt"));
  EXPECT_EQ(fakes_.typst->calls()[0].profile, raster_queue());
  ASSERT_EQ(fakes_.processor->calls().size(), 1u);
  EXPECT_EQ(fakes_.processor->calls()[0].document, bytes("%PDF compiled"));
  EXPECT_EQ(fakes_.processor->calls()[0].kind, DocumentKind::Pdf);
}

TEST_F(PrintJob, AFullGateRefusesAtOnceWithoutLoggingOrProcessing) {
  // One permit, so a single holder fills the gate.
  const AppState app = state(1);
  {
    // held gives its permit back at the end of this block, which lets the same job succeed
    // afterwards.
    auto held = RenderGate::try_acquire(app.render_permits);
    ASSERT_NE(held, nullptr);
    auto outcome = run(app, pdf_document(), native_pdf_queue());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ApiError::agent_busy());
    EXPECT_EQ(outcome.error().status, 429);
    // Not even the profile line appears, because the gate is tried before anything is logged.
    EXPECT_TRUE(logs_.lines().empty());
    EXPECT_TRUE(fakes_.processor->calls().empty());
    EXPECT_TRUE(fakes_.printers->submissions().empty());
  }
  EXPECT_TRUE(run(app, pdf_document(), native_pdf_queue()));
}

TEST_F(PrintJob, AThrowingWorkerIsAWorkerFailureAndGivesThePermitBack) {
  const AppState app = state(1);
  // The exception is thrown on the worker, inside execute_print_job, and has to reach the waiting
  // coroutine as an error, not end the process.
  fakes_.processor->on_process([] { throw std::runtime_error("rasteriser crashed"); });
  auto outcome = run(app, pdf_document(), native_pdf_queue());
  ASSERT_FALSE(outcome);
  // The client sees the general text; "rasteriser crashed" appears in the log line alone.
  EXPECT_EQ(outcome.error(), ApiError::worker_failure("Print processing failed unexpectedly"));
  EXPECT_EQ(outcome.error().status, 500);
  EXPECT_EQ(logs_.matching("ERROR"),
            std::vector<std::string>{"ERROR vulo_deviceagent::api: print worker terminated unexpectedly "
                                     "printer_alias=kitchen error=rasteriser crashed"});
  // With a gate of one, a permit lost to the exception would turn away all later jobs.
  EXPECT_EQ(app.render_permits->available(), 1u);
  EXPECT_TRUE(fakes_.printers->submissions().empty());
}

// The client goes away while its job is processed: the waiting task ends,
// the worker runs on, and the permit stays taken until the worker is done.
TEST_F(PrintJob, AnAbandonedJobKeepsItsPermitUntilTheWorkerEnds) {
  const AppState app = state(1);
  // entered tells the test that the worker is inside the processor; release holds it there until
  // the checks on the taken permit are done.
  std::latch entered(1);
  std::latch release(1);
  // Captures the latches by reference, so the worker must be past release.wait() before this
  // function returns. Waiting for the permit below sees to that.
  fakes_.processor->on_process([&] {
    entered.count_down();
    release.wait();
  });

  auto checks = [](AppState shared, std::latch& started, std::latch& go,
                   std::shared_ptr<backend::fakes::ScriptedPrinterBackend> printers) -> boost::asio::awaitable<void> {
    // The state is passed as an argument and not captured: a coroutine copies its parameters into
    // its frame, while captures would live in the lambda object, a temporary that is gone after
    // this statement.
    runtime::TaskHandle job = runtime::Runtime::current()->spawn([](AppState s) -> boost::asio::awaitable<void> {
      std::string alias = "kitchen";
      std::string queue = "Kitchen Queue";
      PrintJobSource source = pdf_document();
      PrinterProfile profile = native_pdf_queue();
      auto ignored =
          co_await run_print_job(s, std::move(alias), std::move(queue), std::move(source), std::move(profile), true);
      (void)ignored;
    }(shared));
    // Blocks the thread instead of suspending, so the spawned task needs another thread to run on.
    // Aborting earlier could hit the job before its worker had started.
    started.wait();
    job.abort();
    // After the join the waiting task is gone, so a permit that is still taken must be held by the
    // worker.
    co_await job.join();
    EXPECT_EQ(shared.render_permits->available(), 0u);
    // The job that nobody waits for still fills the gate: a new one is refused.
    EXPECT_EQ(RenderGate::try_acquire(shared.render_permits), nullptr);
    go.count_down();
    // The worker finishes its job (the result is dropped), then returns the
    // permit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because no task is left to join for the worker's end. The deadline of 10 seconds turns
    // a lost permit into a failed check below instead of a hang.
    while (shared.render_permits->available() == 0 && std::chrono::steady_clock::now() < deadline) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(shared.render_permits->available(), 1u);
    // The job was submitted although its requester had gone: aborting does not cancel a print that
    // has reached the worker.
    EXPECT_EQ(printers->submissions().size(), 1u);
  };
  auto done = testing::test_runtime().block_on(checks(app, entered, release, fakes_.printers));
  EXPECT_TRUE(done) << done.error().message;
  // The submission line is written after the await, which the aborted task did not get past.
  EXPECT_TRUE(logs_.matching("print job submitted").empty());
}

TEST(PrintJobResponse, AnswersTheOutcomeAs202OrTheError) {
  http::Response spooled = print_job_into_response("kitchen", PrintOutcome{2, 901, "17"});
  EXPECT_EQ(spooled.result_int(), 202u);
  EXPECT_EQ(spooled[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(spooled.body(),
            R"({"status":"spooled","printerAlias":"kitchen","pages":2,"bytesSubmitted":901,"osJobId":"17"})");

  // Covers the edges of the body: quotes in the alias are escaped, zero bytes is written as 0, and
  // an absent id becomes null without quotes.
  EXPECT_EQ(print_job_response_body("Bar \"2\"", PrintOutcome{1, 0, std::nullopt}),
            R"({"status":"spooled","printerAlias":"Bar \"2\"","pages":1,"bytesSubmitted":0,"osJobId":null})");

  // The error side takes its status from the ApiError, 429 here, and the alias does not appear in
  // the answer.
  http::Response refused_answer =
      print_job_into_response("kitchen", JobResult(boost::system::in_place_error, ApiError::agent_busy()));
  EXPECT_EQ(refused_answer.result_int(), 429u);
  EXPECT_EQ(refused_answer.body(),
            R"({"code":"agentBusy","message":"Maximum concurrent print work is already running"})");
}

}  // namespace
}  // namespace vulo::jobs
