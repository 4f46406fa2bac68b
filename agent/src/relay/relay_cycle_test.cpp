// One relay cycle against a fake cloud service and the scripted back-ends:
// every answer of the protocol, every row of the outcome table with the
// journal status it leaves, the report of a pending entry, and the journal
// writes that fail.
#include "relay/relay_cycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/recording_file_system.h"
#include "base/test_dir.h"
#include "jobs/render_gate.h"
#include "relay/relay_test_support.h"

namespace vulo::relay {
namespace {

using namespace std::chrono_literals;
using backend::PrintJobFailure;
using backend::WindowsPrintJobError;
using testing::answer;
using testing::Call;
using testing::JobSpec;
using testing::kJobId;

// Fixture for one cycle at a time: a test queues replies in cloud_, scripts the printing side
// through fakes_ and journal failures through files_, calls run(), then reads the journal back
// with entry(). The journal file is the only thing carried from one run() to the next, so two
// calls in a test act as two consecutive cycles. Member order matters: config_ and state_ are
// built from cloud_ and fakes_, and journal_ from dir_, so these must be declared first.
class Cycle : public ::testing::Test {
 public:
  Cycle() : config_(testing::registration(cloud_)), state_(testing::relay_state(fakes_)) {}

  // Runs one whole cycle to its end on the test runtime, with a new HTTP client each time. An
  // error from block_on means the task itself broke, not that the cycle reported a failure, so it
  // is recorded as a test failure and then turned into a Failure result for the caller to go on
  // with.
  CycleResult run() {
    auto client = RelayHttpClient::create();
    EXPECT_TRUE(client);
    auto out = jobs::testing::test_runtime().block_on(remote_relay_cycle(config_, journal_, *client, state_, files_));
    if (!out) {
      ADD_FAILURE() << out.error().message;
      return CycleResult::failure("the task failed");
    }
    return *out;
  }
  // A poll that hands out `job`, and the grant answered `grant`.
  void hand_out(const JobSpec& job, testing::Reply grant = answer(204)) {
    // Replies are queued per kind of call. The grant's stays unused when the cycle ends before
    // asking for it.
    cloud_.push(Call::Poll, answer(200, testing::job_json(job)));
    cloud_.push(Call::Grant, std::move(grant));
  }
  // Nothing means either no journal file or one that does not parse; the second also records a
  // test failure, so EXPECT_FALSE(entry()) cannot pass on a damaged file unnoticed.
  std::optional<PendingResult> entry() {
    auto text = test_files::read_text(journal_);
    if (!text) return std::nullopt;
    auto parsed = parse_pending_result(*text);
    EXPECT_TRUE(parsed) << *text;
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  // Built from the current config_, so a test that changes the registration must do so before it
  // calls this.
  PendingResult expected(RelayOutcome outcome, std::optional<std::string> error) {
    return pending_result(config_, std::string(kJobId), outcome, error);
  }
  // The requests in the order the cloud received them, for tests that check the sequence and not
  // just the counts.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& s : cloud_.requests()) out.push_back(s.call);
    return out;
  }

  testing::FakeCloud cloud_;
  test_files::TestDir dir_;
  jobs::testing::Fakes fakes_;
  // Stands between the cycle and the disk: a chosen operation can be made to fail, while entry()
  // reads the real file.
  fakes::RecordingFileSystem files_;
  // Keeps a render permit taken while a cycle runs; resetting it frees the slot.
  std::shared_ptr<jobs::RenderGate::Permit> held_permit_;
  remote::RemoteConfig config_;
  jobs::AppState state_;
  // The path comes from the agent's id as well as the base file name, so it must be made with the
  // id that the registration uses.
  std::filesystem::path journal_ = journal_path(dir_ / "deviceagent.json.remote-result.json", testing::kAgentId);
};

TEST_F(Cycle, PollAnswersThatEndTheCycleBeforeAnyJournalWrite) {
  struct Case {
    std::string name;
    testing::Reply poll;
    CycleResult::Kind kind;
    std::string error;  // a part of the failure's text
  };
  const std::string poll_url = testing::registration(cloud_).base_url;
  // The oversized body is one byte above the limit and all spaces, so the size error has to come
  // before any complaint of the parser, which would otherwise find no value in it.
  const std::vector<Case> cases = {
      {"204", answer(204), CycleResult::Kind::Success, ""},
      {"500", answer(500, "down"), CycleResult::Kind::Failure,
       "HTTP status server error (500 Internal Server Error) for url (" + cloud_.base_url() +
           "/api/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/poll)"},
      {"400", answer(400), CycleResult::Kind::Failure, "HTTP status client error (400 Bad Request)"},
      {"599", answer(599), CycleResult::Kind::Failure, "HTTP status server error (599"},
      {"empty 200", answer(200), CycleResult::Kind::Failure, "EOF while parsing a value at line 1 column 0"},
      {"id 42", answer(200, testing::job_json(JobSpec{.id = "42"})), CycleResult::Kind::Failure,
       "Invalid remote job identifier"},
      {"no payload", answer(200, R"({"id":"a","queue":"q","media":"m","contentType":"c"})"), CycleResult::Kind::Failure,
       "missing field `payload`"},
      {"oversized", answer(200, std::string(kMaxPollAnswerBytes + 1, ' ')), CycleResult::Kind::Failure,
       "Remote response exceeds size limit"},
      // An error's body is not waited for, however long it takes to come.
      {"500 stalled", testing::stalled(500), CycleResult::Kind::Failure,
       "HTTP status server error (500 Internal Server Error) for url ("},
  };
  // No case may leave an entry, or the next run() would report it and leave the queued poll reply
  // unused; the poll count after the loop would then fall short.
  for (const auto& c : cases) {
    cloud_.push(Call::Poll, c.poll);
    const CycleResult result = run();
    EXPECT_EQ(result.kind, c.kind) << c.name;
    // An empty expected text is found in any string, so the 204 row checks only the kind and the
    // journal.
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.name << ": " << result.error;
    EXPECT_FALSE(entry()) << c.name;
  }
  EXPECT_EQ(cloud_.count(Call::Grant), 0u);
  EXPECT_EQ(cloud_.count(Call::Poll), cases.size());
  EXPECT_TRUE(fakes_.printers->submissions().empty());
  const auto seen = cloud_.requests();
  EXPECT_EQ(seen[0].target, "/api/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/poll");
  // The fake is asked for the name in lower case, although the agent's constant is written in
  // mixed case.
  EXPECT_EQ(seen[0].headers.at("x-vulo-agent-token"), std::string(40, 't'));
}

// Covers four tolerances with one poll answer: a body of exactly the size limit, an unknown key,
// trailing white space, and a status of 302 whose body is used as the job.
TEST_F(Cycle, AJobOfExactlyTheLimitWithAnExtraKeyAndA302IsTakenAndPrinted) {
  std::string body = testing::job_json(JobSpec{});
  // Inserting at size() - 1 puts the extra member just before the closing brace, so the text stays
  // valid JSON.
  body.insert(body.size() - 1, R"(,"priority":"high")");
  // Fills up with spaces to exactly kMaxPollAnswerBytes, the largest body still accepted; the
  // oversized case of the previous test has one byte more.
  body.append(kMaxPollAnswerBytes - body.size(), ' ');
  testing::Reply moved = answer(302, body);
  // If the client followed this Location, a further request would appear; the call list below
  // allows only the poll and the grant.
  moved.headers = {{"Location", cloud_.base_url() + "/elsewhere"}};
  cloud_.push(Call::Poll, moved);
  const CycleResult result = run();
  EXPECT_EQ(result.kind, CycleResult::Kind::Success) << result.error;
  EXPECT_EQ(calls(), (std::vector<Call>{Call::Poll, Call::Grant}));
  EXPECT_EQ(cloud_.requests()[1].target,
            "/api/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/jobs/" + std::string(kJobId) + "/start");
  EXPECT_EQ(cloud_.requests()[1].body, "{}");
  // The unknown entry written before the grant has by now been replaced by the print's outcome.
  EXPECT_EQ(entry(), expected(RelayOutcome::SpoolAccepted, std::nullopt));
  ASSERT_EQ(fakes_.printers->submissions().size(), 1u);
  EXPECT_EQ(fakes_.printers->submissions()[0].queue_name, "Kitchen Queue");
  EXPECT_EQ(fakes_.printers->submissions()[0].job_name, "Vulo receipt - kitchen");
}

TEST_F(Cycle, AGrantOtherThan204PrintsNothingAndLeavesTheUnknownEntry) {
  // The grant's body is never read: one that stalls changes nothing.
  const std::vector<std::pair<testing::Reply, std::string>> grants = {
      {answer(200), "Unexpected remote execution grant response"},
      {testing::stalled(200), "Unexpected remote execution grant response"},
      {answer(302), "Unexpected remote execution grant response"},
      {answer(403), "HTTP status client error (403 Forbidden)"},
      {testing::stalled(409), "HTTP status client error (409 Conflict)"},
  };
  // The text is compared as a prefix, because an HTTP status error goes on with the URL after the
  // part given here.
  for (const auto& [grant, text] : grants) {
    // Without this, the entry left by the previous grant would be reported first, and the cycle
    // would never reach its poll.
    std::filesystem::remove(journal_);
    hand_out(JobSpec{}, grant);
    const CycleResult result = run();
    EXPECT_EQ(result.kind, CycleResult::Kind::Failure);
    EXPECT_EQ(result.error.substr(0, text.size()), text) << grant.status << ": " << result.error;
    // The entry was written before the grant was asked for and is not taken back on a refusal, so
    // the cloud will hear of an unknown outcome even though nothing was printed.
    EXPECT_EQ(entry(), expected(RelayOutcome::OutcomeUnknown, std::string(kLostContactText))) << grant.status;
  }
  EXPECT_TRUE(fakes_.printers->submissions().empty());
  EXPECT_TRUE(fakes_.processor->calls().empty());

  // The next cycle reports that entry and takes no new job.
  const std::size_t polls = cloud_.count(Call::Poll);
  // No reply is queued for this report; the fake's own answer settles it, as the Success and the
  // missing entry show.
  EXPECT_EQ(run().kind, CycleResult::Kind::Success);
  EXPECT_EQ(cloud_.count(Call::Poll), polls);
  const auto seen = cloud_.requests();
  EXPECT_EQ(seen.back().call, Call::Report);
  // The journal entry is sent as it is, so the report's body equals the JSON of the stored entry.
  EXPECT_EQ(seen.back().body, expected(RelayOutcome::OutcomeUnknown, std::string(kLostContactText)).to_json());
  EXPECT_FALSE(entry());
}

// Each row runs two cycles: one takes, is granted and records the job, the next reports what was
// recorded. Failed stands for refusals made before anything reached the spooler. OutcomeUnknown
// covers a worker that threw, where the agent cannot tell what happened, and an error returned by
// the submission itself.
TEST_F(Cycle, EveryRowOfTheOutcomeTable) {
  struct Row {
    std::string name;
    JobSpec job;
    // Runs after the fixture has been reset for the row, so it may replace state_, config_ or the
    // scripts in fakes_ without affecting later rows.
    std::function<void(Cycle&)> setup;
    RelayOutcome outcome;
    // When empty, a SpoolAccepted row must have no error text, and a row of another outcome must
    // have some text, whose wording is left open.
    std::optional<std::string> error;
    // True once a submission reached the fake printers, even if they answered it with an error.
    bool printed;
  };
  // The payload is given as plain JSON and encoded here, so that a row shows what the label parser
  // will see.
  auto labels = [](std::string payload, std::string media = "labels") {
    return JobSpec{.queue = "labels",
                   .media = std::move(media),
                   .content_type = "application/vnd.vulo.labels+json",
                   .payload = testing::base64(payload)};
  };
  auto none = [](Cycle&) {};
  const std::vector<Row> rows = {
      {"not shared", JobSpec{.queue = "Kitchen"}, none, RelayOutcome::Failed, "Queue is not shared by this agent",
       false},
      {"shared with a space", JobSpec{.queue = "bar"}, [](Cycle& c) { c.config_.shared_queues = {"bar "}; },
       RelayOutcome::Failed, "Queue is not shared by this agent", false},
      {"line break in base64", JobSpec{.payload = "JVBE\\nRi0x"} /* an escaped line break in the JSON */, none,
       RelayOutcome::Failed, "Invalid base64 document", false},
      {"missing padding", JobSpec{.payload = "Zm8"}, none, RelayOutcome::Failed, "Invalid base64 document", false},
      {"one byte above the input limit", JobSpec{.payload = testing::base64("12345")},
       [](Cycle& c) {
         // The limit counts decoded bytes: "12345" decodes to 5, above the limit of 4, while its
         // base64 text is 8 characters long. The configuration is copied and a new state made from
         // the copy.
         auto config = *c.state_.config;
         config.limits.max_input_bytes = 4;
         c.state_ = testing::relay_state(c.fakes_, config);
       },
       RelayOutcome::Failed, "Remote document exceeds input limit", false},
      {"exactly the input limit", JobSpec{.payload = testing::base64("1234")},
       [](Cycle& c) {
         // The boundary itself is allowed: "1234" decodes to 4 bytes, equal to the limit, and is
         // printed.
         auto config = *c.state_.config;
         config.limits.max_input_bytes = 4;
         c.state_ = testing::relay_state(c.fakes_, config);
       },
       RelayOutcome::SpoolAccepted, std::nullopt, true},
      {"unknown printer", JobSpec{.queue = "Front Desk"},
       [](Cycle& c) { c.fakes_.printers->set_queues(std::vector<std::string>{}); }, RelayOutcome::Failed,
       "Unknown configured alias or discovered printer queue", false},
      {"queue listing failed", JobSpec{.queue = "Front Desk"},
       [](Cycle& c) {
         // A listing that returns an error is a plain Failed, unlike the next row, where the
         // listing throws and the outcome becomes unknown.
         c.fakes_.printers->set_queues(Result<std::vector<std::string>, WindowsPrintJobError>(
             boost::system::in_place_error, WindowsPrintJobError::win32(PrintJobFailure::EnumerateQueues, 5)));
       },
       RelayOutcome::Failed, std::nullopt, false},
      {"discovery worker died", JobSpec{.queue = "Front Desk"},
       [](Cycle& c) { c.fakes_.printers->on_list([] { throw std::runtime_error("boom"); }); },
       RelayOutcome::OutcomeUnknown, "Printer discovery failed unexpectedly", false},
      {"discovered queue prints", JobSpec{.queue = "Front Desk"}, none, RelayOutcome::SpoolAccepted, std::nullopt,
       true},
      {"label media Labels", labels(R"({"widthMm":60,"heightMm":40,"source":"= L"})", "Labels"), none,
       RelayOutcome::Failed, "Labels require a shared label printer", false},
      {"label payload with copies", labels(R"({"widthMm":60,"heightMm":40,"source":"= L","copies":2})"), none,
       RelayOutcome::Failed, "Invalid label payload", false},
      {"label 80 by 120", labels(R"({"widthMm":80,"heightMm":120,"source":"= L"})"), none, RelayOutcome::Failed,
       std::nullopt, false},
      {"label prints", labels(R"({"widthMm":60,"heightMm":40,"source":"= L"})"), none, RelayOutcome::SpoolAccepted,
       std::nullopt, true},
      {"unknown media", JobSpec{.media = "poster"}, none, RelayOutcome::Failed, "Unknown media preset 'poster'", false},
      {"typst with a charset", JobSpec{.content_type = "text/x-typst; charset=utf-8"}, none, RelayOutcome::Failed,
       "File Content-Type must be application/pdf, image/png, or image/jpeg", false},
      {"typst prints", JobSpec{.content_type = "text/x-typst", .payload = testing::base64("= Hello")}, none,
       RelayOutcome::SpoolAccepted, std::nullopt, true},
      {"no free permit", JobSpec{},
       [](Cycle& c) {
         // With one permit in all and that one held by the fixture, the job finds none free. It is
         // refused at once rather than queued, so the cycle ends while the permit is still held.
         auto config = *c.state_.config;
         config.limits.max_concurrent_renders = 1;
         c.state_ = testing::relay_state(c.fakes_, config);
         c.held_permit_ = jobs::RenderGate::try_acquire(c.state_.render_permits);
       },
       RelayOutcome::Failed, "Maximum concurrent print work is already running", false},
      {"print worker died", JobSpec{},
       [](Cycle& c) { c.fakes_.processor->on_process([] { throw std::runtime_error("boom"); }); },
       RelayOutcome::OutcomeUnknown, "Print processing failed unexpectedly", false},
      {"spooler refused", JobSpec{},
       [](Cycle& c) {
         // The error comes from the submission itself, so the job may have got part of the way.
         // That is why the row expects an unknown outcome together with printed set to true.
         c.fakes_.printers->push_submit_result(Result<std::string, WindowsPrintJobError>(
             boost::system::in_place_error, WindowsPrintJobError::win32(PrintJobFailure::WriteBytes, 5)));
       },
       RelayOutcome::OutcomeUnknown, std::nullopt, true},
      {"native pdf refused, no raster retry", JobSpec{.queue = "Front Desk", .media = "a4pdf"},
       [](Cycle& c) {
         // The preset is added only for this row. The printer refuses the PDF, and the checks
         // after the run make sure that the job is not processed or submitted a second time.
         auto config = *c.state_.config;
         config.media_presets["a4pdf"] =
             config::PrinterProfile{config::SystemQueueProfile{config::PageMedia::a4(), 300, true}};
         c.state_ = testing::relay_state(c.fakes_, config);
         c.fakes_.printers->push_submit_result(Result<std::string, WindowsPrintJobError>(
             boost::system::in_place_error, WindowsPrintJobError::win32(PrintJobFailure::PdfNotAccepted, 1804)));
       },
       RelayOutcome::OutcomeUnknown, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Makes sure the cycle starts with a poll, even if an earlier row's report did not settle its
    // entry.
    std::filesystem::remove(journal_);
    // New fakes drop the submissions, calls and scripted results of the previous row. state_ is
    // built from fakes_, so it has to be made again afterwards.
    fakes_ = jobs::testing::Fakes{};
    state_ = testing::relay_state(fakes_);
    // Undoes a change such as the shared_queues of the "shared with a space" row.
    config_ = testing::registration(cloud_);
    held_permit_.reset();
    row.setup(*this);
    // The grant is given in each row, including the refused ones: a job is checked against queue,
    // payload and printer only after the cloud has granted it.
    hand_out(row.job);
    const CycleResult result = run();
    // Success speaks of the cycle, not of the print: a refused job whose outcome was recorded
    // still counts as a cycle that worked.
    EXPECT_EQ(result.kind, CycleResult::Kind::Success) << result.error;
    auto written = entry();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, outcome_text(row.outcome));
    if (row.error) {
      EXPECT_EQ(written->error, row.error);
    } else if (row.outcome == RelayOutcome::SpoolAccepted) {
      EXPECT_EQ(written->error, std::nullopt);
    } else {
      EXPECT_TRUE(written->error && !written->error->empty());
    }
    // A refused job must leave no submission at all; a count is not needed here, since fakes_ is
    // new for each row.
    EXPECT_EQ(!fakes_.printers->submissions().empty(), row.printed);
    if (row.name == "native pdf refused, no raster retry") {
      // One call to the processor and one submission: a second of either would mean a retry, and
      // so perhaps a second copy on paper.
      EXPECT_EQ(fakes_.processor->calls().size(), 1u);
      EXPECT_EQ(fakes_.printers->submissions().size(), 1u);
    }
    if (row.name == "label prints") {
      const auto rendered = fakes_.typst->calls();
      // A label is rendered through Typst from the payload's source alone, and the result goes to
      // the queue behind the "labels" alias.
      ASSERT_EQ(rendered.size(), 1u);
      EXPECT_EQ(std::string(rendered[0].body.begin(), rendered[0].body.end()), "= L");
      EXPECT_EQ(fakes_.printers->submissions()[0].queue_name, "Label Queue");
    }
    // The second cycle finds the entry, reports it and does not poll, so no poll reply is queued
    // for it.
    cloud_.push(Call::Report, answer(204));
    EXPECT_EQ(run().kind, CycleResult::Kind::Success);  // the report settles it
    EXPECT_FALSE(entry());
  }
}

// The report's status alone decides: 204, 404 and 409 settle the entry and remove it, 200 and 302
// leave it as Unsettled, and 403 and 500 keep it and fail the cycle. A kept entry means that the
// next cycle reports again.
TEST_F(Cycle, ReportAnswersSettleKeepOrFailTheEntryAndNeverPoll) {
  struct Case {
    testing::Reply answer;
    CycleResult::Kind kind;
    bool kept;
  };
  // The report's body is never read: one that stalls changes nothing.
  const std::vector<Case> cases = {
      {answer(204), CycleResult::Kind::Success, false},
      {answer(404), CycleResult::Kind::Success, false},
      {testing::stalled(404), CycleResult::Kind::Success, false},
      {answer(409, "settled already"), CycleResult::Kind::Success, false},
      {answer(200), CycleResult::Kind::Unsettled, true},
      {testing::stalled(200), CycleResult::Kind::Unsettled, true},
      {answer(302), CycleResult::Kind::Unsettled, true},
      {answer(500), CycleResult::Kind::Failure, true},
      {testing::stalled(500), CycleResult::Kind::Failure, true},
      {answer(403), CycleResult::Kind::Failure, true},
  };
  const PendingResult pending = expected(RelayOutcome::Failed, "Queue is not shared by this agent");
  for (const auto& c : cases) {
    // Written anew for each case, because a settled one has removed the file.
    ASSERT_TRUE(write_pending_result(files_, journal_, pending));
    cloud_.push(Call::Report, c.answer);
    const CycleResult result = run();
    EXPECT_EQ(result.kind, c.kind) << c.answer.status << " " << result.error;
    if (c.kind == CycleResult::Kind::Failure) {
      // "HTTP status " is 12 characters long; the rest of the text differs between client and
      // server errors.
      EXPECT_EQ(result.error.substr(0, 12), "HTTP status ") << c.answer.status << " " << result.error;
    }
    EXPECT_EQ(entry().has_value(), c.kept) << c.answer.status;
  }
  EXPECT_EQ(cloud_.count(Call::Poll), 0u);
  // All requests of the loop must be reports with the same target and body, whatever the answer to
  // the previous one was.
  for (const auto& seen : cloud_.requests()) {
    EXPECT_EQ(seen.target, "/api/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/jobs/" +
                               std::string(kJobId) + "/result");
    EXPECT_EQ(seen.body, pending.to_json());
  }
}

// A settled report whose entry cannot be removed must not pass for settled:
// the entry stays and is reported again, and nothing is polled meanwhile.
TEST_F(Cycle, ASettledEntryThatCannotBeRemovedFailsTheCycleAndIsReportedAgain) {
  const PendingResult pending = expected(RelayOutcome::SpoolAccepted, std::nullopt);
  ASSERT_TRUE(write_pending_result(files_, journal_, pending));
  // Only the removal fails; the report itself reaches the cloud and is answered with 204.
  files_.fail_op("remove", OsError::from_code(13));
  cloud_.push(Call::Report, answer(204));
  CycleResult result = run();
  EXPECT_EQ(result.kind, CycleResult::Kind::Failure);
  EXPECT_EQ(result.error, "Permission denied (os error 13)");
  // The entry must still be whole, since the next cycle has nothing else to report from.
  EXPECT_EQ(entry(), pending);

  // Clears the failure set by fail_op, so the second removal goes through.
  files_.fail_when = nullptr;
  // The cloud may already know the result from the first report; a 409 settles the entry just as a
  // 204 does.
  cloud_.push(Call::Report, answer(409));
  result = run();
  EXPECT_EQ(result.kind, CycleResult::Kind::Success) << result.error;
  EXPECT_FALSE(entry());
  EXPECT_EQ(cloud_.count(Call::Report), 2u);
  EXPECT_EQ(cloud_.count(Call::Poll), 0u);
  EXPECT_TRUE(fakes_.printers->submissions().empty());
}

TEST_F(Cycle, AJournalOfAnotherRegistrationOrUnreadableFailsEveryCycleUntouched) {
  // The first two parse as entries but do not fit this registration: one is made from another
  // RemoteConfig with the same agent id, the other has a job id that is not a UUID. The third is
  // not JSON.
  const std::vector<std::string> journals = {
      pending_result(remote::RemoteConfig{cloud_.base_url() + "/api", config_.agent_id, "", {}}, std::string(kJobId),
                     RelayOutcome::Failed, "x")
          .to_json(),
      pending_result(config_, "not-a-uuid", RelayOutcome::Failed, "x").to_json(),
      "{broken",
  };
  for (const auto& text : journals) {
    test_files::write_text(journal_, text);
    // The second run shows that a failed cycle does not clear or rewrite the journal to get past
    // it.
    for (int i = 0; i < 2; ++i) {
      const CycleResult result = run();
      EXPECT_EQ(result.kind, CycleResult::Kind::Failure);
      if (text != "{broken") {
        EXPECT_EQ(result.error, kForeignJournalText);
      } else {
        // Column 2 is the "b" after the brace, where a quoted key would have to start.
        EXPECT_EQ(result.error, "key must be a string at line 1 column 2");
      }
    }
    // The bytes are compared, not the parsed entry, so even a rewrite with the same meaning would
    // be noticed.
    EXPECT_EQ(test_files::read_text(journal_), text);
  }
  // The journal is checked before the network is used: neither a report nor a poll goes out.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Cycle, AFailedWriteBeforeTheGrantAsksNothingAndOneAfterThePrintLeavesUnknown) {
  // These are the steps of one journal write, the rename being the one that puts the file in
  // place. Whichever fails, no entry appears and no grant is asked for, so a job is never granted
  // without a record of it on disk.
  for (const char* op : {"create", "write", "sync", "close", "rename"}) {
    files_.fail_op(op, OsError::from_code(5));
    hand_out(JobSpec{});
    const CycleResult result = run();
    EXPECT_EQ(result.kind, CycleResult::Kind::Failure) << op;
    EXPECT_EQ(result.error, "Input/output error (os error 5)") << op;
    EXPECT_FALSE(entry()) << op;
  }
  EXPECT_EQ(cloud_.count(Call::Grant), 0u);
}

// Once the paper may be out, a lost outcome must not turn into a reprint: the entry written before
// the grant stays, and the next cycle can report the job as unknown.
TEST_F(Cycle, APrintWhoseFinalWriteFailsIsReportedAsUnknown) {
  int writes = 0;
  // Each journal write ends in one rename, so counting renames counts writes. The first stores the
  // unknown entry and must pass; the second would store SpoolAccepted and fails with code 28.
  files_.fail_when = [&](std::string_view op, const std::filesystem::path&) -> std::optional<OsError> {
    if (op == "rename" && ++writes == 2) return OsError::from_code(28);
    return std::nullopt;
  };
  hand_out(JobSpec{});
  const CycleResult result = run();
  EXPECT_EQ(result.kind, CycleResult::Kind::Failure);
  EXPECT_EQ(result.error, "No space left on device (os error 28)");
  EXPECT_EQ(fakes_.printers->submissions().size(), 1u);
  // The failed rename left the earlier file in place, so the journal holds the first entry and not
  // a half-written second one.
  EXPECT_EQ(entry(), expected(RelayOutcome::OutcomeUnknown, std::string(kLostContactText)));
}

}  // namespace
}  // namespace vulo::relay
