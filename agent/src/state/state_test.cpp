/*
 * Checks how the agent's persisted state is read, held in memory and written back, mostly against
 * real files in a temporary directory per test. A test usually loads a store from a path, changes
 * it, then reads the file or loads a second store to see what reached the disk.
 * RecordingFileSystem stands between store and disk where a test must see the order of file
 * operations, make one fail, or hold one up. The last tests run changes, reads and saves on
 * several threads; they release a held save before joining or asserting, since an early return
 * with a joinable thread would end the process.
 */
#include "state/state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/recording_file_system.h"
#include "base/test_dir.h"
#include "ids/fakes.h"

namespace vulo::state {
namespace {

namespace fs = std::filesystem;
using vulo::fakes::RecordingFileSystem;

// A fresh directory per test holding the state file's place.
class StateDir {
 public:
  const fs::path& dir() const { return dir_.path(); }
  fs::path file() const { return dir_ / "deviceagent.json.state.json"; }
  // Both sibling names are spelled out here rather than taken from temporary_sibling and
  // corrupt_sibling, so the tests check the store against fixed names. The temporary name swaps
  // the last extension; the corrupt name is added after it.
  fs::path tmp() const { return dir_ / "deviceagent.json.state.tmp"; }
  fs::path corrupt() const { return dir_ / "deviceagent.json.state.json.corrupt"; }

 private:
  test_files::TestDir dir_;
};

using test_files::read_text;
using test_files::write_text;

// Runs f and returns what it printed to standard output. gtest redirects the whole process's
// output and allows one capture at a time, so calls must not nest, and output from other threads
// would be caught as well.
template <class F>
std::string captured_stdout(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The agent id a fresh state gets from ScriptedRandom(kIdBytes).
const std::vector<std::uint8_t> kIdBytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// kIdBytes as lower-case hex, two digits a byte: 0x0a becomes "0a", so 16 bytes give 32
// characters.
constexpr std::string_view kScriptedId = "000102030405060708090a0b0c0d0e0f";

// Pins the exact bytes of a saved file: two-space indent, this key order, an empty map as {} on
// one line, and no newline after the last brace.
TEST(StateFile, FreshStateWithOnePrinterDefaultIsNineLines) {
  StateDir d;
  ids::ScriptedRandom random(kIdBytes);
  auto store = load_persisted_state(d.file(), {.random = &random});
  store->set_printer_default("a4", "office");
  const std::string want =
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"agentId\": \"000102030405060708090a0b0c0d0e0f\",\n"
      "  \"displayName\": \"Vulo Device Agent\",\n"
      "  \"pairedClients\": {},\n"
      "  \"printerDefaults\": {\n"
      "    \"a4\": \"office\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(read_text(d.file()), want);
  // A finished save has renamed the temporary file, so nothing may be left under that name.
  EXPECT_FALSE(fs::exists(d.tmp()));
}

TEST(StateFile, ClientsAreObjectsKeyedByIdWithNullWhileActive) {
  PersistedState s;
  s.schema_version = 3;
  s.agent_id = "agent";
  // Covers the escaping rules in one string: the two UTF-8 bytes of the accented letter are
  // written as they are, while the quotes, the backslash and the tab are escaped.
  s.display_name = "Caf\xc3\xa9 \"front\" \\ till\t1";
  // "b" is inserted before "a", yet the expected text lists "a" first, because the map orders its
  // keys.
  s.paired_clients["b"] = {"b", "Vulo mobile", "0011223344556677", 1700000000000, std::nullopt};
  // All 128 bits set, which is 2^128 - 1, the 39-digit number in the expected text. It would lose
  // digits if it passed through a 64-bit integer or a double.
  s.paired_clients["a"] = {"a", "Kitchen", "8899aabbccddeeff", 5, ~UnixMs128{0}};
  s.printer_defaults["label_50x30"] = "labels";
  const std::string want =
      "{\n"
      "  \"schemaVersion\": 3,\n"
      "  \"agentId\": \"agent\",\n"
      "  \"displayName\": \"Caf\xc3\xa9 \\\"front\\\" \\\\ till\\t1\",\n"
      "  \"pairedClients\": {\n"
      "    \"a\": {\n"
      "      \"id\": \"a\",\n"
      "      \"name\": \"Kitchen\",\n"
      "      \"tokenHash\": \"8899aabbccddeeff\",\n"
      "      \"createdAtUnixMs\": 5,\n"
      "      \"revokedAtUnixMs\": 340282366920938463463374607431768211455\n"
      "    },\n"
      "    \"b\": {\n"
      "      \"id\": \"b\",\n"
      "      \"name\": \"Vulo mobile\",\n"
      "      \"tokenHash\": \"0011223344556677\",\n"
      "      \"createdAtUnixMs\": 1700000000000,\n"
      "      \"revokedAtUnixMs\": null\n"
      "    }\n"
      "  },\n"
      "  \"printerDefaults\": {\n"
      "    \"label_50x30\": \"labels\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(format_state_file(s), want);
  // Parsing the same text must give back an equal state, so formatter and parser have to be
  // changed together.
  auto back = parse_state_file(want);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);
}

TEST(StateFile, SiblingNames) {
  // Only the final ".json" is replaced, the one inside the name stays, and the directory is kept.
  // A temporary file in the same directory can be renamed over the state file, which would fail
  // across file systems.
  EXPECT_EQ(temporary_sibling("deviceagent.json.state.json"), fs::path("deviceagent.json.state.tmp"));
  EXPECT_EQ(temporary_sibling("/etc/vulo/agent.json.state.json"), fs::path("/etc/vulo/agent.json.state.tmp"));
  EXPECT_EQ(corrupt_sibling("/etc/vulo/agent.json.state.json"), fs::path("/etc/vulo/agent.json.state.json.corrupt"));
}

// What the store starts with for each file content. `want` unset: a fresh
// state (the scripted agent id, the default display name, empty maps).
TEST(LoadPersistedState, FileContentDecidesBetweenLoadedAndFreshState) {
  // Builds the client that kClient describes; only the id and the revocation time vary between
  // cases.
  auto client = [](std::string id, std::optional<UnixMs128> revoked) { return PairedClient{id, "n", "h", 1, revoked}; };
  // The agent id is fixed to "x", as in the accepted file contents. This differs from the scripted
  // id, so a loaded state can't be mistaken for a fresh one.
  auto state = [](std::uint32_t version, std::string display, std::map<std::string, PairedClient> clients = {},
                  std::map<std::string, std::string> defaults = {}) {
    return PersistedState{version, "x", std::move(display), std::move(clients), std::move(defaults)};
  };
  // The members of a client without the braces around them, so that a case can append
  // revokedAtUnixMs or leave it out.
  constexpr std::string_view kClient = R"("id": "c", "name": "n", "tokenHash": "h", "createdAtUnixMs": 1)";
  struct Case {
    std::string name;
    std::string content;
    std::optional<PersistedState> want;
  };
  const std::string c = std::string(kClient);
  // Puts the argument into the JSON unquoted, so a case can supply a number, a malformed number or
  // quoted text. The three closing braces end the client, the pairedClients map and the document.
  auto one_client_revoked_at = [&c](std::string_view revoked) {
    return R"({"schemaVersion": 1, "agentId": "x", "pairedClients": {"c": {)" + c + R"(, "revokedAtUnixMs": )" +
           std::string(revoked) + "}}}";
  };
  // One bad value anywhere rejects the whole file, not just the entry it is in. A repeated
  // top-level key is refused, but inside a map the later entry wins. A missing displayName loads
  // as empty text rather than the default name, while null there is an error. In array form the
  // values stand in the order version, agent id, display name, clients, printer defaults; the last
  // three may be left off, but a client needs all five of its values. The numeric limits are
  // tested one step too far: 4294967296 is 2^32, and the number ending in 456 is 2^128.
  const Case cases[] = {
      {"not JSON", "agentId=x", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"no agentId", R"({"schemaVersion": 1})", std::nullopt},
      {"agentId twice", R"({"schemaVersion": 1, "agentId": "x", "agentId": "y"})", std::nullopt},
      {"client without tokenHash",
       R"({"schemaVersion": 1, "agentId": "x", "pairedClients": {"c": {"id": "c", "name": "n", )"
       R"("createdAtUnixMs": 1}}})",
       std::nullopt},
      {"byte-order mark", "\xef\xbb\xbf{\"schemaVersion\": 1, \"agentId\": \"x\"}", std::nullopt},
      {"not UTF-8", "{\"schemaVersion\": 1, \"agentId\": \"x\", \"displayName\": \"\xe9\"}", std::nullopt},
      {"escaped lone surrogate", R"({"schemaVersion": 1, "agentId": "x", "displayName": "\udc00"})", std::nullopt},
      {"second value", R"({"schemaVersion": 1, "agentId": "x"} {})", std::nullopt},
      {"null", "null", std::nullopt},
      {"agentId not text", R"({"schemaVersion": 1, "agentId": 5})", std::nullopt},
      {"schemaVersion negative", R"({"schemaVersion": -1, "agentId": "x"})", std::nullopt},
      {"schemaVersion beyond 32 bits", R"({"schemaVersion": 4294967296, "agentId": "x"})", std::nullopt},
      {"displayName null", R"({"schemaVersion": 1, "agentId": "x", "displayName": null})", std::nullopt},
      {"printer default not text", R"({"schemaVersion": 1, "agentId": "x", "printerDefaults": {"a4": 1}})",
       std::nullopt},
      {"pairedClients an array", R"({"schemaVersion": 1, "agentId": "x", "pairedClients": []})", std::nullopt},
      {"no displayName", R"({"schemaVersion": 1, "agentId": "x"})", state(1, "")},
      {"version 7 and unknown keys",
       R"({"future": {"a": [1, 2]}, "schemaVersion": 7, "agentId": "x", "displayName": "Till", "extra": null})",
       state(7, "Till")},
      {"keys in another case are unknown", R"({"schemaVersion": 1, "agentId": "x", "DisplayName": "y"})", state(1, "")},
      {"revokedAtUnixMs absent, null or a number",
       R"({"schemaVersion": 1, "agentId": "x", "displayName": "", "pairedClients": {)"
       R"("a": {)" +
           c + R"(}, "b": {)" + c +
           R"(, "revokedAtUnixMs": null}, )"
           R"("c": {)" +
           c + R"(, "revokedAtUnixMs": 9}}})",
       state(1, "", {{"a", client("c", {})}, {"b", client("c", {})}, {"c", client("c", UnixMs128{9})}})},
      {"largest time", one_client_revoked_at("340282366920938463463374607431768211455"),
       state(1, "", {{"c", client("c", ~UnixMs128{0})}})},
      {"time beyond 128 bits", one_client_revoked_at("340282366920938463463374607431768211456"), std::nullopt},
      {"time with a sign", one_client_revoked_at("-1"), std::nullopt},
      {"time with a fraction", one_client_revoked_at("1.5"), std::nullopt},
      {"time with an exponent", one_client_revoked_at("1e3"), std::nullopt},
      {"time as text", one_client_revoked_at("\"1\""), std::nullopt},
      {"repeated map members: the later wins",
       R"({"schemaVersion": 1, "agentId": "x", "printerDefaults": {"a4": "one", "a4": "two"}})",
       state(1, "", {}, {{"a4", "two"}})},
      {"client id other than its key is kept as written",
       R"({"schemaVersion": 1, "agentId": "x", "pairedClients": {"k": {)" + c + "}}}",
       state(1, "", {{"k", client("c", {})}})},
      {"array form with the first two values", R"([1, "x"])", state(1, "")},
      {"array form with one value", R"([1])", std::nullopt},
      {"array form with a surplus value", R"([1, "x", "", {}, {}, 0])", std::nullopt},
      {"client as an array of five", R"([1, "x", "", {"c": ["c", "n", "h", 1, null]}])",
       state(1, "", {{"c", client("c", {})}})},
      {"client as an array of four", R"([1, "x", "", {"c": ["c", "n", "h", 1]}])", std::nullopt},
  };
  // Each case gets its own directory and its own scripted random source, so every fresh state is
  // expected to have the same agent id.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StateDir d;
    write_text(d.file(), tc.content);
    ids::ScriptedRandom random(kIdBytes);
    // Declared outside the lambda so that the store outlives the capture. Output is captured
    // because loading an unusable file logs a message.
    std::shared_ptr<StateStore> store;
    (void)captured_stdout([&] { store = load_persisted_state(d.file(), {.random = &random}); });
    // The version isn't read from the store here, so it is 0 on this side and set to 0 on the
    // expected side as well.
    PersistedState got{0, store->agent_id(), store->display_name(), {}, store->printer_defaults()};
    for (auto& cl : store->paired_clients()) got.paired_clients[cl.id] = cl;
    if (tc.want) {
      // Clients listed by the store under their own id.
      PersistedState want = *tc.want;
      want.schema_version = 0;
      // Re-keys the expected clients by their own id, as was done for the store's list. A client
      // stored under "k" with id "c" is compared under "c". In the case with keys a, b and c all
      // three clients have id "c", so the last one, revoked at 9, is what remains to compare.
      std::map<std::string, PairedClient> by_id;
      for (auto& [k, v] : want.paired_clients) by_id[v.id] = v;
      want.paired_clients = by_id;
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got.agent_id, kScriptedId);
      EXPECT_EQ(got.display_name, kDefaultDisplayName);
      EXPECT_TRUE(got.paired_clients.empty());
      EXPECT_TRUE(got.printer_defaults.empty());
    }
    // Loading never writes.
    EXPECT_EQ(read_text(d.file()), tc.content);
    // Moving an unusable file aside is left to the first save; loading alone must not do it.
    EXPECT_FALSE(fs::exists(d.corrupt()));
  }
}

TEST(LoadPersistedState, NoFileGivesAFreshStateAndWritesNothingUntilAChange) {
  StateDir d;
  auto first = load_persisted_state(d.file());
  // No random source is passed here, so the id comes from the default one: 32 characters, as with
  // the scripted 16 bytes.
  EXPECT_EQ(first->agent_id().size(), 32u);
  EXPECT_EQ(first->display_name(), "Vulo Device Agent");
  EXPECT_TRUE(first->paired_clients().empty());
  EXPECT_TRUE(first->printer_defaults().empty());
  EXPECT_TRUE(fs::is_empty(d.dir()));
  // Restarting before any change makes another agent id.
  auto second = load_persisted_state(d.file());
  // The first id was held only in memory, so the second load had nothing to read it from.
  EXPECT_NE(second->agent_id(), first->agent_id());
  EXPECT_TRUE(fs::is_empty(d.dir()));

  // The first change writes the whole state, agent id included; from then on the id survives a
  // restart.
  second->set_printer_default("a4", "office");
  auto third = load_persisted_state(d.file());
  EXPECT_EQ(third->agent_id(), second->agent_id());
  EXPECT_EQ(third->printer_defaults(), (std::map<std::string, std::string>{{"a4", "office"}}));
  EXPECT_FALSE(fs::exists(d.corrupt()));
}

// A blocking open of a FIFO for reading waits until a writer appears, and with a silent writer the
// read would wait instead. The two rounds cover one wait each.
TEST(LoadPersistedState, AFifoInPlaceOfTheFileGivesAFreshStateAtOnce) {
  for (const bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "a writer that sends nothing" : "no writer");
    StateDir d;
    ASSERT_EQ(::mkfifo(d.file().c_str(), 0600), 0);
    // Opened for reading as well, so that this side's open does not wait.
    const int writer = with_writer ? ::open(d.file().c_str(), O_RDWR | O_CLOEXEC) : -1;
    // Loading runs on its own thread so that the test can give up after ten seconds instead of
    // hanging.
    auto loading = std::async(std::launch::async, [&] { return load_persisted_state(d.file()); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets the stuck read end before failing.
      const int release = ::open(d.file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (release >= 0) ::close(release);
      if (writer >= 0) ::close(writer);
      // The load must end before the test returns, because its lambda refers to d.
      loading.wait();
      FAIL() << "loading waited on the FIFO";
    }
    if (writer >= 0) ::close(writer);
    auto store = loading.get();
    EXPECT_EQ(store->agent_id().size(), 32u);
    EXPECT_TRUE(store->paired_clients().empty());
    // The first change puts a regular file in its place.
    store->set_printer_default("a4", "office");
    EXPECT_TRUE(fs::is_regular_file(d.file()));
    EXPECT_EQ(load_persisted_state(d.file())->agent_id(), store->agent_id());
  }
}

TEST(LoadPersistedState, UnknownKeysAreDroppedAndTheVersionKeptOnTheNextSave) {
  StateDir d;
  write_text(d.file(), R"({"schemaVersion": 7, "agentId": "x", "extra": [1], "displayName": "Till"})");
  auto store = load_persisted_state(d.file());
  store->set_printer_default("a5", "back");
  // A fresh state is written with version 1; here the 7 from the file is kept although the unknown
  // "extra" is gone.
  EXPECT_EQ(read_text(d.file()),
            "{\n  \"schemaVersion\": 7,\n  \"agentId\": \"x\",\n  \"displayName\": \"Till\",\n"
            "  \"pairedClients\": {},\n  \"printerDefaults\": {\n    \"a5\": \"back\"\n  }\n}");
}

// Both ways of getting a store without a path must behave alike: changes take effect in memory,
// save() reports success, and the file system is not even asked to read.
TEST(LoadPersistedState, NoPathOrInMemoryGivesAStoreThatNeverWrites) {
  RecordingFileSystem files;
  ids::ScriptedRandom random(kIdBytes);
  for (auto store : {load_persisted_state(std::nullopt, {.files = &files, .random = &random}),
                     StateStore::in_memory({.files = &files})}) {
    EXPECT_FALSE(store->path());
    store->set_printer_default("a4", "office");
    store->add_paired_client({"c", "n", "h", 1, std::nullopt});
    EXPECT_TRUE(store->revoke_client("c"));
    EXPECT_TRUE(store->save());
    EXPECT_EQ(store->printer_defaults().size(), 1u);
    EXPECT_EQ(store->display_name(), "Vulo Device Agent");
  }
  EXPECT_TRUE(files.calls().empty());
  EXPECT_EQ(load_persisted_state(std::nullopt, {.random = &random})->agent_id().size(), 32u);
}

TEST(SaveStateFile, FlushesTheTemporaryFileToDiskBeforeRenamingIt) {
  StateDir d;
  RecordingFileSystem files;
  auto store = load_persisted_state(d.file(), {.files = &files});
  store->set_printer_default("a4", "office");
  // The order matters for a crash: if the rename came before the sync, the state file's name could
  // point to contents that had not reached the disk. The leading read is the load, recorded
  // although the file doesn't exist. The other five calls are one complete save.
  EXPECT_EQ(files.calls(), (std::vector<std::string>{
                               "read deviceagent.json.state.json",
                               "create deviceagent.json.state.tmp",
                               "write deviceagent.json.state.tmp",
                               "sync deviceagent.json.state.tmp",
                               "close deviceagent.json.state.tmp",
                               "rename deviceagent.json.state.tmp deviceagent.json.state.json",
                           }));
}

TEST(SaveStateFile, AStaleTemporaryFileIsTruncated) {
  StateDir d;
  // Far longer than the new state, so without truncation the leftover x's would follow the JSON
  // and parsing would fail.
  write_text(d.tmp(), std::string(10000, 'x'));
  auto store = load_persisted_state(d.file());
  store->set_printer_default("a4", "office");
  auto back = parse_state_file(*read_text(d.file()));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->printer_defaults.at("a4"), "office");
}

TEST(SaveStateFile, AnUnparsableFileIsKeptAsideBeforeTheFirstSaveReplacesIt) {
  StateDir d;
  // Cut short: the client a careful operator could still recover.
  const std::string truncated = R"({"schemaVersion": 1, "agentId": "x", "pairedClients": {"c": {"id": "c")";
  write_text(d.file(), truncated);
  std::shared_ptr<StateStore> store;
  const std::string load_log = captured_stdout([&] { store = load_persisted_state(d.file()); });
  EXPECT_NE(load_log.find("vulo_deviceagent::state"), std::string::npos) << load_log;
  EXPECT_NE(load_log.find("State file is unusable; starting with a fresh state"), std::string::npos) << load_log;
  // Right after loading the file is still in its own place; the move happens in the save below.
  EXPECT_FALSE(fs::exists(d.corrupt()));

  const std::string save_log = captured_stdout([&] { store->set_printer_default("a4", "office"); });
  EXPECT_NE(save_log.find("Kept the unusable state file aside before replacing it"), std::string::npos) << save_log;
  EXPECT_NE(save_log.find(d.corrupt().string()), std::string::npos) << save_log;
  EXPECT_EQ(read_text(d.corrupt()), truncated);
  auto saved = parse_state_file(*read_text(d.file()));
  ASSERT_TRUE(saved);
  // The new file carries the fresh state's id, not the "x" from the broken text.
  EXPECT_EQ(saved->agent_id, store->agent_id());

  // Only once: later saves leave the kept file alone.
  const std::string later_log = captured_stdout([&] { store->set_printer_default("a5", "back"); });
  EXPECT_EQ(later_log.find("Kept the unusable"), std::string::npos) << later_log;
  // A second move aside would put the new state over the kept text, so it must still be the
  // original.
  EXPECT_EQ(read_text(d.corrupt()), truncated);
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults().size(), 2u);
}

TEST(SaveStateFile, AnUnusableFileThatCannotBeKeptAsideIsNotOverwritten) {
  StateDir d;
  write_text(d.file(), "garbage");
  RecordingFileSystem files;
  bool block_aside = true;
  // The hook is asked before each operation and an error it returns makes that operation fail. It
  // reads block_aside by reference, so clearing the flag later lets renames through again.
  files.fail_when = [&](std::string_view op, const fs::path&) -> std::optional<OsError> {
    // This fails every rename, both the move aside and the final replacement of the state file.
    if (op == "rename" && block_aside) return OsError::from_code(EACCES);
    return std::nullopt;
  };
  std::shared_ptr<StateStore> store;
  (void)captured_stdout([&] { store = load_persisted_state(d.file(), {.files = &files}); });
  const std::string log = captured_stdout([&] { store->set_printer_default("a4", "office"); });
  EXPECT_NE(log.find("Could not save the state file"), std::string::npos) << log;
  EXPECT_EQ(read_text(d.file()), "garbage");
  EXPECT_FALSE(fs::exists(d.tmp()));
  // The change is kept in memory even though its save failed.
  EXPECT_EQ(store->printer_defaults().size(), 1u);

  // The next save tries the move aside again. Once that works, the file receives both defaults,
  // including "a4" from the failed save.
  block_aside = false;
  (void)captured_stdout([&] { store->set_printer_default("a5", "back"); });
  EXPECT_EQ(read_text(d.corrupt()), "garbage");
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults().size(), 2u);
}

TEST(SaveStateFile, AFailedSaveIsLoggedAndTheChangeHoldsInMemory) {
  StateDir d;
  auto store = load_persisted_state(d.file());
  store->set_printer_default("a4", "office");
  const std::string before = *read_text(d.file());
  // A directory where the temporary file must go makes every save fail, for
  // root too.
  fs::create_directory(d.tmp());
  const std::string log = captured_stdout([&] { store->set_printer_default("a5", "back"); });
  EXPECT_NE(log.find("vulo_deviceagent::state"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not save the state file"), std::string::npos) << log;
  EXPECT_NE(log.find(d.tmp().string()), std::string::npos) << log;
  EXPECT_EQ(store->printer_defaults().size(), 2u);
  EXPECT_EQ(read_text(d.file()), before);
  // set_printer_default only logs a failure; save() returns it, with the path concerned and the
  // system's error code. Opening a directory for writing gives EISDIR.
  auto failed = store->save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, d.tmp());
  EXPECT_EQ(failed.error().os.code, EISDIR);

  fs::remove(d.tmp());
  // A plain save() is enough to write the earlier change once the obstacle is gone; it doesn't
  // have to be made again.
  EXPECT_TRUE(store->save());
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults().size(), 2u);
}

TEST(SaveStateFile, EachFailingStepLeavesThePreviousFile) {
  for (std::string_view failing : {"create", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(failing);
    StateDir d;
    RecordingFileSystem files;
    auto store = load_persisted_state(d.file(), {.files = &files});
    store->set_printer_default("a4", "office");
    const std::string before = *read_text(d.file());
    // Set after the first save, so that save succeeds and leaves a complete file to compare with.
    files.fail_when = [&](std::string_view op, const fs::path&) -> std::optional<OsError> {
      if (op == failing) return OsError::from_code(ENOSPC);
      return std::nullopt;
    };
    // Nothing has changed since the last write, yet save() must still go through every step, or
    // the failure would not be reached.
    auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().os.code, ENOSPC);
    // The state file is touched only by the rename, which comes last, so a failure at any step
    // leaves its old contents.
    EXPECT_EQ(read_text(d.file()), before);
  }
}

// Ways to make every save fail; read-only directories bind no one running as
// root, so that case is skipped there.
enum class Blocker { ReadOnlyDirectory, TemporaryPathIsADirectory };

// Adds nothing to the gtest base class; it exists to carry the Blocker parameter.
class UnwritableStateFile : public testing::TestWithParam<Blocker> {};

TEST_P(UnwritableStateFile, PairingWorksUntilRestartThenTheClientIsUnknown) {
  if (GetParam() == Blocker::ReadOnlyDirectory && ::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  StateDir d;
  auto store = load_persisted_state(d.file());
  if (GetParam() == Blocker::ReadOnlyDirectory) {
    // Read and execute still let the directory be listed and searched, so loading works, but no
    // file can be created in it.
    fs::permissions(d.dir(), fs::perms::owner_read | fs::perms::owner_exec);
  } else {
    fs::create_directory(d.tmp());
  }
  const std::string token = "client1." + ids::new_token();
  const std::string log = captured_stdout([&] {
    store->add_paired_client({"client1", "Vulo mobile", ids::token_hash(token), ids::now_unix_ms(), std::nullopt});
  });
  EXPECT_NE(log.find("Could not save the state file"), std::string::npos) << log;
  // The token is accepted from memory although the client was not saved. The store was given only
  // the token's hash and has to match the plain token against it.
  EXPECT_TRUE(store->has_active_token(token));
  EXPECT_FALSE(fs::exists(d.file()));

  // A second load stands for a restart: with no file written, it starts from a fresh state without
  // the client.
  auto restarted = load_persisted_state(d.file());
  EXPECT_FALSE(restarted->has_active_token(token));
  EXPECT_TRUE(restarted->paired_clients().empty());
}

// gtest finds this overload by argument-dependent lookup, so it must stay in Blocker's namespace.
// The suite below uses its text as the test name suffix, which may hold only letters, digits and
// underscores.
void PrintTo(Blocker b, std::ostream* os) {
  *os << (b == Blocker::ReadOnlyDirectory ? "ReadOnlyDirectory" : "TemporaryPathIsADirectory");
}

INSTANTIATE_TEST_SUITE_P(Blockers, UnwritableStateFile,
                         testing::Values(Blocker::ReadOnlyDirectory, Blocker::TemporaryPathIsADirectory),
                         [](const testing::TestParamInfo<Blocker>& p) { return testing::PrintToString(p.param); });

TEST(StateStore, PrinterDefaultsReplaceAndListInByteOrder) {
  StateDir d;
  auto store = load_persisted_state(d.file());
  store->set_printer_default("a4", "office");
  store->set_printer_default("a4", "front");
  store->set_printer_default("\xc3\xa9tiquette", "labels");  // 0xC3 sorts after every ASCII byte
  store->set_printer_default("Zebra", "z");
  store->set_printer_default("a5", "back");
  // Keys compare as unsigned bytes: 'Z' is 0x5A and comes before 'a' at 0x61, so the order is not
  // alphabetical regardless of case.
  const std::map<std::string, std::string> want{
      {"Zebra", "z"}, {"a4", "front"}, {"a5", "back"}, {"\xc3\xa9tiquette", "labels"}};
  EXPECT_EQ(store->printer_defaults(), want);
  const std::string text = *read_text(d.file());
  const auto zebra = text.find("\"Zebra\""), a4 = text.find("\"a4\""), a5 = text.find("\"a5\""),
             etiquette = text.find("\"\xc3\xa9tiquette\"");
  EXPECT_TRUE(zebra < a4 && a4 < a5 && a5 < etiquette) << text;
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults(), want);
}

TEST(StateStore, PairedClientsAreReplacedByIdAndListedInIdOrder) {
  StateDir d;
  auto store = load_persisted_state(d.file());
  store->add_paired_client({"b", "first", "h1", 1, std::nullopt});
  store->add_paired_client({"a", "other", "h2", 2, UnixMs128{3}});
  // The same id replaces the whole record, name, hash and creation time, instead of adding a
  // second "b".
  store->add_paired_client({"b", "second", "h3", 4, std::nullopt});
  const std::vector<PairedClient> want{{"a", "other", "h2", 2, UnixMs128{3}}, {"b", "second", "h3", 4, std::nullopt}};
  EXPECT_EQ(store->paired_clients(), want);
  EXPECT_EQ(load_persisted_state(d.file())->paired_clients(), want);
}

TEST(StateStore, RevokingSetsTheLatestTimeAndAnUnknownIdWritesNothing) {
  StateDir d;
  RecordingFileSystem files;
  auto clock = ids::FixedClock::at_unix_ms(1000);
  auto store = load_persisted_state(d.file(), {.files = &files, .clock = &clock});
  store->add_paired_client({"c", "n", "h", 1, std::nullopt});
  const auto calls_before = files.calls().size();

  // An unknown id returns false and must cause no file operation, not even a rewrite of the same
  // state.
  EXPECT_FALSE(store->revoke_client("nobody"));
  EXPECT_EQ(files.calls().size(), calls_before);

  EXPECT_TRUE(store->revoke_client("c"));
  EXPECT_EQ(store->paired_clients().front().revoked_at_unix_ms, UnixMs128{1000});
  clock.set_unix_ms(2500);
  // Revoking a client again still returns true and moves the time forward, here from 1000 to 2500.
  EXPECT_TRUE(store->revoke_client("c"));
  EXPECT_EQ(store->paired_clients().front().revoked_at_unix_ms, UnixMs128{2500});
  EXPECT_EQ(load_persisted_state(d.file())->paired_clients().front().revoked_at_unix_ms, UnixMs128{2500});
  // Two successful revocations at five operations each, create, write, sync, close and rename,
  // make ten more calls. The load just above uses the default file system, so it isn't counted.
  EXPECT_EQ(files.calls().size(), calls_before + 2 * 5);
}

TEST(StateStore, OnlyActiveClientsTokensAreAccepted) {
  auto store = StateStore::in_memory();
  const std::string kitchen = "k." + ids::new_token(), front = "f." + ids::new_token(), old = "o." + ids::new_token();
  store->add_paired_client({"k", "Kitchen", ids::token_hash(kitchen), 1, std::nullopt});
  store->add_paired_client({"f", "Front", ids::token_hash(front), 1, std::nullopt});
  // Added already revoked, so its token is refused although the hash matches.
  store->add_paired_client({"o", "Old", ids::token_hash(old), 1, UnixMs128{2}});
  EXPECT_TRUE(store->has_active_token(kitchen));
  EXPECT_TRUE(store->has_active_token(front));
  EXPECT_FALSE(store->has_active_token(old));
  // The token must match exactly; a trailing space is not trimmed.
  EXPECT_FALSE(store->has_active_token(kitchen + " "));
  EXPECT_FALSE(store->has_active_token(""));
  // A stored hash is not itself a token.
  EXPECT_FALSE(store->has_active_token(ids::token_hash(kitchen)));
  EXPECT_TRUE(store->revoke_client("k"));
  EXPECT_FALSE(store->has_active_token(kitchen));
}

TEST(StateStore, PairingSessionsAreTakenOnceAndNeverWritten) {
  StateDir d;
  RecordingFileSystem files;
  auto store = load_persisted_state(d.file(), {.files = &files});
  store->add_pairing_session({"s1", "secret1", 10});
  store->add_pairing_session({"s2", "secret2", 20});
  // Reusing "s1" replaces the first session, so the take below gets "secret3" with 30.
  store->add_pairing_session({"s1", "secret3", 30});
  EXPECT_EQ(store->take_pairing_session("s1"), (PairingSession{"s1", "secret3", 30}));
  // Taking a session removes it, so a second take finds nothing, just like an id that was never
  // added.
  EXPECT_EQ(store->take_pairing_session("s1"), std::nullopt);
  EXPECT_EQ(store->take_pairing_session("s3"), std::nullopt);
  EXPECT_EQ(store->take_pairing_session("s2"), (PairingSession{"s2", "secret2", 20}));
  // Only the load's read is recorded: adding and taking sessions causes no file operation.
  EXPECT_EQ(files.calls(), std::vector<std::string>{"read deviceagent.json.state.json"});
}

TEST(StateStore, SessionsStayUsableWhileASaveHoldsTheStateLock) {
  StateDir d;
  RecordingFileSystem files;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Runs on the saver thread as the temporary file is created and blocks the save there. entered
  // can be set only once, so this test must make just one save.
  files.on_create = [&] {
    entered.set_value();
    released.wait();
  };
  auto store = load_persisted_state(d.file(), {.files = &files});
  std::thread saver([&] { store->set_printer_default("a4", "office"); });
  entered.get_future().wait();
  auto sessions = std::async(std::launch::async, [&] {
    store->add_pairing_session({"s", "secret", 1});
    return store->take_pairing_session("s");
  });
  const bool done = sessions.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Release and join come before the assertion. If the session calls were stuck behind the save,
  // this frees them as well, so their future can finish.
  release.set_value();
  saver.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(sessions.get(), (PairingSession{"s", "secret", 1}));
}

// Holds the first write of a save on a latch until released.
class HeldWrite {
 public:
  // The hook keeps a pointer to this object, so it must stay alive while files can still be
  // written through. Taking the future here relies on release_ being declared before released_,
  // because members are initialised in declaration order.
  explicit HeldWrite(RecordingFileSystem& files) : released_(release_.get_future().share()) {
    files.fail_when = [this](std::string_view op, const fs::path&) -> std::optional<OsError> {
      // exchange returns the previous value, so just the first write sees false and waits; later
      // writes pass straight through. It is atomic because writes may come from different threads.
      if (op == "write" && !held_.exchange(true)) {
        entered_.set_value();
        released_.wait();
      }
      return std::nullopt;
    };
  }
  // Call this once per object: a promise hands out its future a single time, and release() can
  // likewise set its value only once.
  void wait_until_held() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> entered_, release_;
  std::shared_future<void> released_;
};

TEST(StateStore, TokenChecksAndReadsGoOnWhileASaveWaitsForTheDisk) {
  StateDir d;
  RecordingFileSystem files;
  auto store = load_persisted_state(d.file(), {.files = &files});
  const std::string token = "c." + ids::new_token();
  store->add_paired_client({"c", "n", ids::token_hash(token), 1, std::nullopt});
  // Installed after the client was added, so the write it holds is that of the printer default and
  // not the earlier save.
  HeldWrite held(files);
  std::thread saver([&] { store->set_printer_default("a4", "office"); });
  held.wait_until_held();
  auto reads = std::async(std::launch::async,
                          [&] { return std::make_pair(store->has_active_token(token), store->printer_defaults()); });
  // Both reads must finish while the write is still held; if they needed a lock kept during the
  // write, this would time out.
  const bool done = reads.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  held.release();
  saver.join();
  ASSERT_TRUE(done);
  const auto [active, defaults] = reads.get();
  EXPECT_TRUE(active);
  // The change is seen before it is on the disk.
  EXPECT_EQ(defaults, (std::map<std::string, std::string>{{"a4", "office"}}));
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults(), defaults);
}

TEST(StateStore, ChangesQueuedBehindASlowSaveAreWrittenOnceAndNewestLast) {
  StateDir d;
  RecordingFileSystem files;
  auto store = load_persisted_state(d.file(), {.files = &files});
  HeldWrite held(files);
  std::thread first([&] { store->set_printer_default("a4", "office"); });
  held.wait_until_held();
  constexpr int kLater = 3;
  std::vector<std::thread> later;
  for (int i = 0; i < kLater; ++i) {
    // i is captured by value because the loop changes it while the threads run; the keys become
    // "m0", "m1" and "m2".
    later.emplace_back([&, i] { store->set_printer_default("m" + std::to_string(i), "p"); });
  }
  // Every later change is made, and its save waits for the held one.
  auto all_made = std::async(std::launch::async, [&] {
    while (store->printer_defaults().size() < 1 + kLater) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const bool made = all_made.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released even if the wait timed out, since the savers can't be joined while the write is held.
  held.release();
  first.join();
  for (auto& t : later) t.join();
  ASSERT_TRUE(made);

  // The held save's state, then one save with all the later changes: no save
  // writes an older state after a newer one.
  std::vector<std::size_t> written_sizes;
  // Each recorded text must be a complete state in itself; its number of printer defaults shows
  // which changes it contains.
  for (const auto& text : files.written()) {
    auto parsed = parse_state_file(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    written_sizes.push_back(parsed->printer_defaults.size());
  }
  // The held write was formatted with "a4" alone, giving 1. The three queued changes then share
  // one write with 1 + 3 = 4 entries, so two of the waiting saves find their change already
  // written.
  EXPECT_EQ(written_sizes, (std::vector<std::size_t>{1, 1 + kLater}));
  EXPECT_EQ(load_persisted_state(d.file())->printer_defaults(), store->printer_defaults());
  EXPECT_EQ(store->printer_defaults().size(), std::size_t{1 + kLater});
}

TEST(StateStore, ConcurrentChangesAreAllSavedWithoutTearingTheFile) {
  StateDir d;
  auto store = load_persisted_state(d.file());
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and loop number make each id unique, so no client replaces another and 8 * 25 =
        // 200 must remain.
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        store->add_paired_client({id, "n", ids::token_hash(id), 1, std::nullopt});
        // The id serves as the token here. A client must be accepted as soon as its own add
        // returns, whatever the other threads are doing.
        EXPECT_TRUE(store->has_active_token(id));
        (void)store->paired_clients();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Reading the file back shows that the last write held every thread's changes; a torn file would
  // load as a fresh state with another agent id.
  auto reloaded = load_persisted_state(d.file());
  EXPECT_EQ(reloaded->paired_clients().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(reloaded->agent_id(), store->agent_id());
}

}  // namespace
}  // namespace vulo::state
