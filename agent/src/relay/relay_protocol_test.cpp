#include "relay/relay_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_file_system.h"
#include "relay/http_client.h"
#include "relay/journal.h"
#include "base/test_dir.h"

namespace vulo::relay {
namespace {

using test_files::TestDir;

// The third value is the token, 40 times 'k', which the header test compares. The default base
// ends in a slash, so the journal test can show that the stored base keeps it.
remote::RemoteConfig registration(std::string base_url = "https://cloud.example/api/") {
  return {std::move(base_url), "0f8fad5b-d9cb-469f-a165-70867728950e", std::string(40, 'k'), {"kitchen"}};
}

TEST(RemoteUrl, EveryTrailingSlashOfTheBaseGoesAndItsPathStays) {
  EXPECT_EQ(remote_url(registration("https://cloud.example/api///"), "poll"),
            "https://cloud.example/api/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/poll");
  // A base without path or trailing slash must still get exactly one slash before "printing", and
  // grant_path must fit in as the last part.
  EXPECT_EQ(remote_url(registration("http://localhost:8080"), grant_path("j")),
            "http://localhost:8080/printing/remote/agents/0f8fad5b-d9cb-469f-a165-70867728950e/jobs/j/start");
  EXPECT_EQ(report_path("j"), "jobs/j/result");
  const HeaderLine token = with_agent_token(registration());
  EXPECT_EQ(token.name, "X-Vulo-Agent-Token");
  EXPECT_EQ(token.value, std::string(40, 'k'));
}

TEST(JobReading, FiveStringsAsObjectOrArray) {
  const Job expected{"id-1", "kitchen", "thermal80", "application/pdf", "QUJD"};
  // The keys stand out of order, and the unknown "priority" holds an object with an array inside,
  // so skipping it has to pass over a nested value as a whole.
  auto object = parse_job(
      R"( {"payload":"QUJD","priority":{"x":[1]},"id":"id-1","queue":"kitchen","media":"thermal80","contentType":"application/pdf"} )");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(*object, expected);
  auto array = parse_job(R"(["id-1","kitchen","thermal80","application/pdf","QUJD"])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, expected);

  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from one and point at the first character of the offending token: the second
  // "id" starts at column 11, and a missing field is reported at the closing brace, column 52.
  // Empty input gives column 0. The array of six fails at its sixth value, column 22, not at its
  // end.
  const std::vector<Case> refused = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a","queue":"q","media":"m","contentType":"c"})", "missing field `payload` at line 1 column 52"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 11"},
      {R"({"id":42,"queue":"q","media":"m","contentType":"c","payload":""})",
       "invalid type: integer `42`, expected a string at line 1 column 7"},
      {R"(["a","q","m","c"])", "invalid length 4, expected struct Job with 5 elements at line 1 column 17"},
      {R"(["a","q","m","c","p","x"])", "trailing characters at line 1 column 22"},
      {"7", "invalid type: integer `7`, expected struct Job at line 1 column 1"},
      {R"({"id":"a","queue":"q","media":"m","contentType":"c","payload":""} x)",
       "trailing characters at line 1 column 67"},
  };
  for (const auto& c : refused) {
    auto job = parse_job(c.text);
    // ASSERT rather than EXPECT, because the next line calls error(), which needs a failed parse.
    ASSERT_FALSE(job) << c.text;
    EXPECT_EQ(job.error().display(), c.error) << c.text;
  }
}

TEST(LabelsReading, OnlyTheThreeKeysAndSixteenBitSizes) {
  auto object = parse_labels(R"({"source":"= Hi","heightMm":40,"widthMm":60})");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(*object, (Labels{60, 40, "= Hi"}));
  auto array = parse_labels(R"([60,40,"= Hi"])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, (Labels{60, 40, "= Hi"}));

  // Covers an unknown key, sizes that do not fit std::uint16_t (70000 is above 65535, and -1 and
  // 60.5 are no unsigned integers), a missing key, a repeated one, arrays too short and too long,
  // and a second value after the first.
  const std::vector<std::string> refused = {
      R"({"widthMm":60,"heightMm":40,"source":"s","copies":2})",
      R"({"widthMm":70000,"heightMm":40,"source":"s"})",
      R"({"widthMm":-1,"heightMm":40,"source":"s"})",
      R"({"widthMm":60.5,"heightMm":40,"source":"s"})",
      R"({"widthMm":60,"source":"s"})",
      R"({"widthMm":60,"widthMm":60,"heightMm":40,"source":"s"})",
      R"([60,40])",
      R"([60,40,"s",1])",
      R"({"widthMm":60,"heightMm":40,"source":"s"} {})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_labels(text)) << text;
  EXPECT_EQ(parse_labels(refused[0]).error().display(),
            "unknown field `copies`, expected one of `widthMm`, `heightMm`, `source` at line 1 column 42");
}

TEST(Base64, OnlyTheCanonicalStandardForm) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(decode_base64(""), bytes(""));
  EXPECT_EQ(decode_base64("Zg=="), bytes("f"));
  EXPECT_EQ(decode_base64("Zm8="), bytes("fo"));
  EXPECT_EQ(decode_base64("Zm9v"), bytes("foo"));
  // '+' is 62 and '/' is 63, so the bits 111110 111111 111110 111111 regroup into 0xFB, 0xFF,
  // 0xBF.
  EXPECT_EQ(decode_base64("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  // Some fail on length alone, such as "Zg" and the ones with white space. "Zh==" and "Zm9=" have
  // nonzero leftover bits, "-_-_" uses the URL alphabet, and the others of valid length have '='
  // where a symbol must stand, as in the first group of "Zg==Zg==".
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm9", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v", "Zm\r\n9v", "-_-_",
                               "Zg==Zg==", "=Zg=", "Z===", "====", "Zm9v===="}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

TEST(Journal, WrittenFormReadsBackAndErrorsAreCutByCharacters) {
  const auto config = registration();
  // The empty error text becomes JSON null, and the base URL and agent id are taken from the
  // registration unchanged.
  PendingResult entry = pending_result(config, "0f8fad5b-d9cb-469f-a165-70867728950f", RelayOutcome::SpoolAccepted, {});
  EXPECT_EQ(entry.to_json(),
            R"({"baseUrl":"https://cloud.example/api/","agentId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950f","status":"SpoolAccepted","error":null})");
  EXPECT_EQ(*parse_pending_result(entry.to_json()), entry);

  const std::string long_ascii(600, 'x');
  EXPECT_EQ(pending_result(config, "i", RelayOutcome::OutcomeUnknown, long_ascii).error, std::string(512, 'x'));
  std::string umlauts;
  for (int i = 0; i < 600; ++i) umlauts += "\xC3\xA4";  // "ä", two bytes each
  // 1024 bytes are 512 characters of two bytes, so the limit counts characters and a cut never
  // splits one.
  EXPECT_EQ(pending_result(config, "i", RelayOutcome::Failed, umlauts).error, umlauts.substr(0, 1024));
  EXPECT_EQ(cut_error_text("short"), "short");
  EXPECT_EQ(outcome_text(RelayOutcome::Failed), "Failed");
  EXPECT_EQ(outcome_text(RelayOutcome::OutcomeUnknown), "OutcomeUnknown");

  // In the object form "error" may be absent, unknown keys are skipped, and a status outside the
  // known outcomes is kept as text. The array form below is stricter: it needs its fifth value,
  // even if that is null.
  auto missing_error = parse_pending_result(R"({"status":"Whatever","id":"i","agentId":"a","baseUrl":"b","x":1})");
  ASSERT_TRUE(missing_error) << missing_error.error().display();
  EXPECT_EQ(*missing_error, (PendingResult{"b", "a", "i", "Whatever", std::nullopt}));
  EXPECT_TRUE(parse_pending_result(R"(["b","a","i","Failed",null])"));
  EXPECT_EQ(parse_pending_result(R"(["b","a","i","Failed"])").error().display(),
            "invalid length 4, expected struct PendingResult with 5 elements at line 1 column 22");
  EXPECT_EQ(parse_pending_result(R"({"baseUrl":"b","agentId":"a","id":"i"})").error().display(),
            "missing field `status` at line 1 column 38");
}

TEST(Journal, PathIsPerAgentIdBesideTheBase) {
  // The final ".json" gives way to the agent id and ".result.json", so registrations with
  // different agent ids do not share a journal.
  EXPECT_EQ(journal_path("deviceagent.json.remote-result.json", "A"), "deviceagent.json.remote-result.A.result.json");
  EXPECT_EQ(journal_path("/etc/x/agent.json.remote-result.json", "B"), "/etc/x/agent.json.remote-result.B.result.json");
}

TEST(Journal, EachFailedWriteStepLeavesThePreviousEntry) {
  TestDir dir;
  const auto journal = dir / "deviceagent.json.remote-result.A.result.json";
  const auto config = registration();
  const PendingResult first = pending_result(config, "one", RelayOutcome::OutcomeUnknown, kLostContactText);
  // Differs from `first` in outcome and error, so a journal touched by a failed write would show
  // up in the comparison below.
  const PendingResult second = pending_result(config, "one", RelayOutcome::SpoolAccepted, {});

  fakes::RecordingFileSystem files;
  ASSERT_TRUE(write_pending_result(files, journal, first));
  // The order is the point: the entry is written, synced and closed under the temporary name
  // before the rename puts it in place, so the journal's own name never refers to a half-written
  // entry.
  EXPECT_EQ(files.calls(), (std::vector<std::string>{
                               "create deviceagent.json.remote-result.A.result.tmp",
                               "write deviceagent.json.remote-result.A.result.tmp",
                               "sync deviceagent.json.remote-result.A.result.tmp",
                               "close deviceagent.json.remote-result.A.result.tmp",
                               "rename deviceagent.json.remote-result.A.result.tmp "
                               "deviceagent.json.remote-result.A.result.json",
                           }));
  // Fails each step in turn. The error must reach the caller, and the file on disk must still hold
  // `first`, even when only the rename fails.
  for (const char* op : {"create", "write", "sync", "close", "rename"}) {
    files.fail_op(op, OsError::from_code(28));
    auto written = write_pending_result(files, journal, second);
    ASSERT_FALSE(written) << op;
    EXPECT_EQ(written.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(test_files::read_text(journal), first.to_json()) << op;
  }
  // Removes the injected failure, so the reads and deletes below run normally.
  files.fail_when = nullptr;
  auto read = read_journal(files, journal);
  // Two layers: the outer one tells whether a journal exists, the inner one whether it could be
  // read as an entry.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, first);
  ASSERT_TRUE(delete_journal(files, journal));
  EXPECT_FALSE(read_journal(files, journal));
  EXPECT_TRUE(delete_journal(files, journal));  // nothing left to delete is no failure

  // A damaged journal must not look like an absent one: the outer layer is filled and the inner
  // one carries the parse error.
  test_files::write_text(journal, "{not json");
  auto broken = read_journal(files, journal);
  ASSERT_TRUE(broken);
  ASSERT_FALSE(*broken);
  EXPECT_EQ(broken->error().text, "key must be a string at line 1 column 2");
}

TEST(ProxyChoice, TheVariablesOfTheSchemeThenAllProxyUpperCaseFirst) {
  using Env = std::map<std::string, std::string>;
  auto choose = [](std::string_view url, Env env) {
    return choose_proxy(url, [&](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(choose("http://h/", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}).proxy, "http://up:1");
  EXPECT_EQ(choose("http://h/", {{"http_proxy", "http://low:1"}}).proxy, "http://low:1");
  EXPECT_EQ(choose("https://h/", {{"HTTP_PROXY", "http://p:1"}}).proxy, "");
  EXPECT_EQ(choose("https://h/", {{"https_proxy", "http://s:1"}, {"ALL_PROXY", "http://a:1"}}).proxy, "http://s:1");
  EXPECT_EQ(choose("https://h/", {{"all_proxy", "socks5://a:1"}}).proxy, "socks5://a:1");
  EXPECT_EQ(choose("http://h/", {{"NO_PROXY", "h,.example"}}).no_proxy, "h,.example");
  EXPECT_EQ(choose("http://h/", {{"no_proxy", "*"}}).no_proxy, "*");
  EXPECT_EQ(choose("http://h/", {}).proxy, "");
}

}  // namespace
}  // namespace vulo::relay
