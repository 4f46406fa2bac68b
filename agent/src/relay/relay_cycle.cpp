/*
 * Carries out one pass of the relay: it either settles the entry left in the journal or takes a
 * single new job through poll, grant and execution. The journal file is what links passes: a job's
 * outcome is stored at the end of one cycle and sent to the service by a later one. An
 * OutcomeUnknown entry has to be on disk before the grant request, and the final entry replaces it
 * after execution. execute_remote_job turns each way a job can stop into a JobRecord, so a failed
 * job is still journaled and reported.
 */
#include "relay/relay_cycle.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "jobs/error.h"
#include "jobs/print_job.h"
#include "jobs/resolution.h"

namespace vulo::relay {
namespace {

JobRecord refused(std::string text) { return {RelayOutcome::Failed, std::move(text)}; }

// The spooler may have taken part of the job, and a worker that died may have
// got as far; every other error stops before anything reaches a queue.
JobRecord record_of(const jobs::ApiError& error) {
  // A code not named here counts as Failed, so an error that can arise after data has reached a
  // queue must be added to this test.
  const bool unknown = error.code == jobs::ErrorCode::SpoolerRejected || error.code == jobs::ErrorCode::WorkerFailure;
  return {unknown ? RelayOutcome::OutcomeUnknown : RelayOutcome::Failed, error.message};
}

// Holds references only, so client and config must outlive the awaited request; here they live in
// the frame of the coroutine that awaits it.
struct Post {
  RelayHttpClient& client;
  const remote::RemoteConfig& config;

  boost::asio::awaitable<Result<Answer, ClientError>> operator()(const std::string& url, std::string_view body,
                                                                 std::optional<std::size_t> limit) const {
    // This local is gone before the request completes, which is fine because client.post takes its
    // strings by value.
    const HeaderLine token = with_agent_token(config);
    return client.post(url, token.name, token.value, std::string(body), limit);
  }
};

boost::asio::awaitable<CycleResult> report_pending(const remote::RemoteConfig& config, RelayHttpClient& client,
                                                   FileSystem& files, const std::filesystem::path& journal,
                                                   const PendingResult& entry) {
  const std::string url = remote_url(config, report_path(entry.id));
  auto answer = co_await Post{client, config}(url, entry.to_json(), std::nullopt);
  if (!answer) co_return CycleResult::failure(answer.error().text);
  const unsigned status = answer->status;
  // Tested before is_error_status, which would otherwise count 404 and 409 as failures and keep
  // the entry. So 409 deletes the entry and succeeds, 500 fails and keeps it, and 200 ends as
  // unsettled and keeps it.
  if (status == 204 || status == 404 || status == 409) {
    // If the removal fails, the entry is still there and the next cycle sends the same report
    // again.
    if (auto deleted = delete_journal(files, journal); !deleted) co_return CycleResult::failure(deleted.error().text);
    co_return CycleResult::success();
  }
  if (is_error_status(status)) co_return CycleResult::failure(status_error_text(status, url));
  co_return CycleResult::unsettled();
}

}  // namespace

boost::asio::awaitable<JobRecord> execute_remote_job(remote::RemoteConfig config, Job job, jobs::AppState state) {
  const auto& queues = config.shared_queues;
  // An empty list of shared queues refuses every job.
  if (std::find(queues.begin(), queues.end(), job.queue) == queues.end()) {
    co_return refused("Queue is not shared by this agent");
  }
  auto decoded = decode_base64(job.payload);
  if (!decoded) co_return refused("Invalid base64 document");
  // The limit applies to the decoded bytes, not the longer base64 text; a document of exactly
  // max_input_bytes passes.
  if (decoded->size() > state.config->limits.max_input_bytes) {
    co_return record_of(jobs::ApiError::of(jobs::ErrorCode::InputTooLarge, "Remote document exceeds input limit"));
  }
  auto printer = co_await jobs::resolve_printer(state, job.queue);
  if (!printer) co_return record_of(printer.error());

  jobs::PrintJobSource source;
  config::PrinterProfile profile;
  if (job.content_type == kLabelsContentType) {
    if (job.media != "labels") {
      co_return record_of(
          jobs::ApiError::bad_request(jobs::ErrorCode::InvalidLabelMedia, "Labels require a shared label printer"));
    }
    auto labels = parse_labels(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!labels) {
      co_return record_of(jobs::ApiError::bad_request(jobs::ErrorCode::InvalidLabelJob, "Invalid label payload"));
    }
    // A label's page size comes from the payload's own width and height, while other documents get
    // theirs from resolve_media and the printer's profile.
    auto label_profile = jobs::label_profile(labels->width_mm, labels->height_mm);
    if (!label_profile) co_return record_of(label_profile.error());
    profile = std::move(*label_profile);
    source = jobs::TypstSource{std::vector<std::uint8_t>(labels->source.begin(), labels->source.end()), {}};
  } else {
    auto media = jobs::resolve_media(*state.config, std::string_view(job.media), std::nullopt, printer->profile);
    if (!media) co_return record_of(media.error());
    profile = std::move(*media);
    if (job.content_type == kTypstContentType) {
      source = jobs::TypstSource{std::move(*decoded), {}};
    } else {
      auto kind = jobs::document_kind_from_content_type(std::string_view(job.content_type));
      // A content type that is neither labels, Typst nor a known document kind ends here, before
      // anything is spooled.
      if (!kind) co_return record_of(kind.error());
      source = jobs::DocumentSource{std::move(*decoded), *kind};
    }
  }
  // No raster retry of a refused native PDF here: the queue may already
  // have printed part of it.
  auto printed =
      co_await jobs::run_print_job(state, job.queue, printer->queue_name, std::move(source), std::move(profile), false);
  if (!printed) co_return record_of(printed.error());
  co_return JobRecord{RelayOutcome::SpoolAccepted, std::nullopt};
}

// The coroutine owns copies of its arguments except `files`, which the caller must keep alive
// until the cycle has finished.
boost::asio::awaitable<CycleResult> remote_relay_cycle(remote::RemoteConfig config, std::filesystem::path journal,
                                                       RelayHttpClient client, jobs::AppState state,
                                                       FileSystem& files) {
  // A pending entry is reported and nothing else happens in this cycle: no
  // new job is taken while one is unreported.
  if (auto pending = read_journal(files, journal)) {
    // An unreadable entry blocks polling: each cycle fails here for as long as the file stays that
    // way.
    if (!*pending) co_return CycleResult::failure(pending->error().text);
    const PendingResult& entry = **pending;
    // An entry from another registration must not be reported under this one's token and address.
    // The id is checked as well because it becomes part of the report URL. The entry stays on
    // disk.
    if (entry.agent_id != config.agent_id || entry.base_url != config.base_url || !remote::is_uuid_text(entry.id)) {
      co_return CycleResult::failure(std::string(kForeignJournalText));
    }
    co_return co_await report_pending(config, client, files, journal, entry);
  }

  const Post post{client, config};
  const std::string poll_url = remote_url(config, "poll");
  auto polled = co_await post(poll_url, kPollBody, kMaxPollAnswerBytes);
  if (!polled) co_return CycleResult::failure(polled.error().text);
  if (polled->status == 204) co_return CycleResult::success();
  if (is_error_status(polled->status)) co_return CycleResult::failure(status_error_text(polled->status, poll_url));
  // Any status other than 204 and 400–599 gets here, even a 302, so the body alone decides whether
  // there is a job.
  auto job = parse_job(polled->body);
  if (!job) co_return CycleResult::failure(job.error().display());
  // The same test is applied to a journal entry when it is read back, so an id that passes here
  // can also be reported later.
  if (!remote::is_uuid_text(job->id)) co_return CycleResult::failure("Invalid remote job identifier");

  // Written before the grant is asked: from here on, whatever happens to the
  // agent, this job is reported and never executed again.
  const PendingResult unknown = pending_result(config, job->id, RelayOutcome::OutcomeUnknown, kLostContactText);
  if (auto written = write_pending_result(files, journal, unknown); !written) {
    co_return CycleResult::failure(written.error().text);
  }
  const std::string grant_url = remote_url(config, grant_path(job->id));
  auto granted = co_await post(grant_url, kGrantBody, std::nullopt);
  // Every failure from here to the end of the grant checks leaves the OutcomeUnknown entry in
  // place. The job is not run, and the next cycle reports it as unknown.
  if (!granted) co_return CycleResult::failure(granted.error().text);
  if (is_error_status(granted->status)) co_return CycleResult::failure(status_error_text(granted->status, grant_url));
  // Only 204 permits execution; a 200 is refused like any other answer.
  if (granted->status != 204) co_return CycleResult::failure("Unexpected remote execution grant response");

  // Copied first because the next statement moves the job away, and the final entry still needs
  // its id.
  const std::string job_id = job->id;
  JobRecord record = co_await execute_remote_job(config, std::move(*job), state);
  const PendingResult final_entry = pending_result(config, job_id, record.outcome, record.error);
  // When this write fails, the OutcomeUnknown entry is still in the journal and is what gets
  // reported, even if the job was printed.
  if (auto written = write_pending_result(files, journal, final_entry); !written) {
    co_return CycleResult::failure(written.error().text);
  }
  // Success means the outcome is stored, not that the service has it; the next cycle finds the
  // entry and reports it before polling again.
  co_return CycleResult::success();
}

}  // namespace vulo::relay
