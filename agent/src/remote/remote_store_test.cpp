/*
 * Exercises opening, saving, the change channel and the change lock on files in a directory of the
 * test's own. Where a test needs the order of the file calls, or one of them to fail, it opens the
 * store with a RecordingFileSystem. The channel tests run the subscription as a task on a Runtime
 * while the test thread saves, drops store copies or aborts the task. The lock tests set a second
 * thread against a holder that releases normally or fails. Short sleeps give the other side time
 * to reach its wait.
 */
#include "remote/remote_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/recording_file_system.h"
#include "base/test_dir.h"
#include "remote/remote_config_json.h"
#include "runtime/runtime.h"

namespace vulo::remote {
namespace {

namespace fs = std::filesystem;
using vulo::fakes::RecordingFileSystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// A fresh directory per test holding the registration file's place.
class RegistrationDir {
 public:
  fs::path file() const { return dir_ / "deviceagent.json.remote.json"; }
  // Must match the name the store derives by replacing the last extension:
  // "deviceagent.json.remote.json" gives "deviceagent.json.remote.tmp", with the inner ".json"
  // kept.
  fs::path tmp() const { return dir_ / "deviceagent.json.remote.tmp"; }

 private:
  test_files::TestDir dir_;
};

using test_files::read_text;
using test_files::write_text;

// Valid as built, with a token of exactly 32 bytes, so that cutting one byte makes it invalid. The
// spaces around "Kitchen" must come through saving and loading untouched.
RemoteConfig registration(std::string agent_id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  return RemoteConfig{"https://cloud.example/api", std::move(agent_id), std::string(32, 'T'), {"Front", "  Kitchen  "}};
}

// What the store holds after opening, in one comparable text: the compact
// JSON of the registration, "none", or the error's text.
std::string outcome(const Result<OpenedRemoteStore, RemoteError>& opened) {
  if (!opened) return opened.error().display();
  const auto current = opened->store.current();
  return current ? write_remote_config(*current) : "none";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The store keeps a
// pointer to `files`, so a caller passing its own declares it before the store and lets it live
// longer.
OpenedRemoteStore open_or_fail(const fs::path& path, std::optional<RemoteConfig> configured = std::nullopt,
                               FileSystem& files = os_file_system()) {
  auto opened = load_remote_config(path, std::move(configured), files);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return std::move(*opened);
}

std::unique_ptr<runtime::Runtime> make_runtime() {
  auto created = runtime::Runtime::create({.worker_threads = 2});
  EXPECT_TRUE(created.has_value());
  return std::move(*created);
}

// Whether changed() reports a new version within `limit`; a wait still
// pending then is abandoned.
awaitable<bool> changes_within(RemoteSubscription& subscription, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator ends with whichever side finishes first and cancels the other; index 0 is
  // changed().
  auto first = co_await (subscription.changed() || runtime::sleep_for(limit));
  // changed() also finishes first when the channel is closed, but then with false, which does not
  // count as a change.
  co_return first.index() == 0 && std::get<0>(first);
}

TEST(LoadRemoteConfig, TheFileDecidesWhenItExistsElseTheSection) {
  // Made by the same writer that outcome() uses, so these rows compare content; the exact text of
  // the file is pinned in the saving test below.
  const std::string held = write_remote_config(registration());
  const std::string other = write_remote_config(registration("11111111-2222-3333-4444-555555555555"));
  // Used once as the section and once as the file's content: whichever source decides has to pass
  // validation.
  RemoteConfig short_token = registration();
  short_token.token.resize(31);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no registration file
    std::optional<RemoteConfig> section;
    // Text as outcome() gives it. Error columns count from 1: in "null x" the x is character 6.
    // The record without a token is 109 characters long and is reported at its closing brace,
    // since only there is it known that the field will not come.
    std::string outcome;
  } cases[] = {
      {"no file, no section", std::nullopt, std::nullopt, "none"},
      {"no file, a section", std::nullopt, registration(), held},
      {"no file, an invalid section", std::nullopt, short_token, "Invalid remote token"},
      {"null beats the section", "null", registration(), "none"},
      {"null in white space", " null \n", registration(), "none"},
      {"a registration beats another section", held, registration("11111111-2222-3333-4444-555555555555"), held},
      {"the array form, spread over lines",
       "\n[\"https://cloud.example/api\", \"11111111-2222-3333-4444-555555555555\",\n \"" + std::string(32, 'T') +
           "\", [\"Front\", \"  Kitchen  \"]]\n",
       std::nullopt, other},
      {"an empty file", "", registration(), "EOF while parsing a value at line 1 column 0"},
      {"null and more", "null x", registration(), "trailing characters at line 1 column 6"},
      {"a record without its token",
       R"({"baseUrl":"https://cloud.example/api","agentId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("sharedQueues":["Q"]})",
       std::nullopt, "missing field `token` at line 1 column 109"},
      {"a token too short", write_remote_config(short_token), registration(), "Invalid remote token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationDir d;
    if (c.file) write_text(d.file(), *c.file);
    // The opened store is a temporary and is gone after this statement, so the checks below see
    // what opening and closing together left on disk.
    EXPECT_EQ(outcome(load_remote_config(d.file(), c.section)), c.outcome);
    // Opening never writes: an absent file stays absent, a present one as it was.
    EXPECT_EQ(read_text(d.file()), c.file);
    EXPECT_FALSE(fs::exists(d.tmp()));
  }
}

TEST(LoadRemoteConfig, AFileThatExistsButCannotBeReadEndsStartUp) {
  struct Case {
    const char* name;
    // Needs no injected failure: a directory has readable metadata, so it counts as existing, and
    // reading it then fails by itself.
    bool directory;       // the registration path is a directory
    std::string failing;  // or reading it fails this way
    std::string text;
  } cases[] = {
      {"a directory in its place", true, "", "Is a directory (os error 21)"},
      {"reading refused", false, "read", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationDir d;
    if (c.directory) {
      fs::create_directory(d.file());
    } else {
      // The existence check asks the real file system, not `files`. Without a real file here the
      // section would be used and the failing read never reached.
      write_text(d.file(), "null");
    }
    RecordingFileSystem files;
    if (!c.failing.empty()) files.fail_op(c.failing, OsError::from_code(EACCES));
    // The section passed is valid, so falling back to it would open the store and fail the next
    // line. Falling back could bring a registration back after a disconnect that the unreadable
    // file records.
    auto opened = load_remote_config(d.file(), registration(), files);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), RemoteError::Kind::Io);
    EXPECT_EQ(opened.error().display(), c.text);
  }
}

TEST(SaveRemoteConfig, WritesTheCompactFormDurablyAndReopensEqual) {
  RegistrationDir d;
  RecordingFileSystem files;
  auto [store, subscription] = open_or_fail(d.file(), std::nullopt, files);

  // Saving nothing writes "null" and does not delete the file: with the file gone, the next start
  // would take the section again.
  ASSERT_TRUE(save_remote_config(store, std::nullopt));
  EXPECT_EQ(read_text(d.file()), "null");

  RemoteConfig escaped = registration();
  // Quotes and backslashes have to be escaped in the JSON, while the two bytes of é stay as they
  // are: Back "B"\é is written as Back \"B\"\\é.
  escaped.shared_queues.push_back("Back \"B\"\\\xc3\xa9");
  ASSERT_TRUE(save_remote_config(store, escaped));
  EXPECT_EQ(read_text(d.file()),
            R"({"baseUrl":"https://cloud.example/api","agentId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("token":"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT","sharedQueues":["Front","  Kitchen  ","Back \"B\"\\é"]})");
  EXPECT_EQ(store.current(), escaped);
  EXPECT_FALSE(fs::exists(d.tmp()));

  // Flushed and closed before the rename, on every save.
  const std::vector<std::string> one_save{"create deviceagent.json.remote.tmp", "write deviceagent.json.remote.tmp",
                                          "sync deviceagent.json.remote.tmp", "close deviceagent.json.remote.tmp",
                                          "rename deviceagent.json.remote.tmp deviceagent.json.remote.json"};
  std::vector<std::string> two_saves = one_save;
  two_saves.insert(two_saves.end(), one_save.begin(), one_save.end());
  // The list begins with the first save. No registration file existed at opening, so nothing was
  // read through `files`.
  EXPECT_EQ(files.calls(), two_saves);

  // The file outweighs whatever section the next start brings.
  auto reopened = open_or_fail(d.file(), registration("11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(reopened.store.current(), escaped);
}

TEST(SaveRemoteConfig, AFailedStepKeepsTheOldFileValueAndVersion) {
  // The steps of a save in their order. Publishing comes after the last one, so whichever fails,
  // the value in memory must stay too.
  for (const char* failing : {"create", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(failing);
    RegistrationDir d;
    RecordingFileSystem files;
    auto [store, subscription] = open_or_fail(d.file(), std::nullopt, files);
    // Gives the failing save something to damage: a file, a value and a version that differ from
    // the "null" it tries to write.
    ASSERT_TRUE(save_remote_config(store, registration()));
    const auto before = read_text(d.file());
    (void)subscription.current_and_mark_seen();

    files.fail_op(failing, OsError::from_code(ENOSPC));
    auto saved = save_remote_config(store, std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), RemoteError::Kind::Io);
    EXPECT_EQ(saved.error().display(), "No space left on device (os error 28)");
    EXPECT_EQ(read_text(d.file()), before);
    EXPECT_EQ(store.current(), registration());

    auto rt = make_runtime();
    // The version before the failure was marked seen above; otherwise changed() would report that
    // one. A version published by mistake would already be there and be reported at once, so the
    // short limit is enough.
    auto changed = rt->block_on(changes_within(subscription, 20ms));
    // First that the task ran to its end, then what it returned.
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed) << "a failed save published a version";

    // The next save truncates whatever the failed one left behind.
    files.fail_when = nullptr;
    // Also shows that a failed save leaves the store usable, with nothing to reset or reopen.
    ASSERT_TRUE(save_remote_config(store, std::nullopt));
    EXPECT_EQ(read_text(d.file()), "null");
  }
}

// The seen registrations of a task that follows the channel, and whether it
// learnt that the channel closed.
struct Follower {
  // Guards `seen` and `closed`, which the task writes on a worker while the test thread waits for
  // them.
  std::mutex mu;
  std::condition_variable moved;
  std::vector<std::string> seen;
  bool closed = false;

  // An empty value stands for the close. A version without a registration arrives as the text
  // "none", so the two cannot be confused.
  void note(std::optional<std::string> value) {
    {
      std::lock_guard lock(mu);
      if (value) {
        seen.push_back(*value);
      } else {
        closed = true;
      }
    }
    moved.notify_all();
  }
  // Waits until `count` registrations were seen, or the channel closed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    // A close ends the wait even when the count was not reached. After 5 seconds it returns false,
    // so a lost wake fails the test and does not hang it.
    return moved.wait_for(lock, 5s, [&] { return seen.size() >= count || closed; });
  }
};

// Owns the subscription, because changed() works on it across suspensions; as a parameter by value
// it lives in the coroutine's frame.
awaitable<void> follow(RemoteSubscription subscription, std::shared_ptr<Follower> follower) {
  while (co_await subscription.changed()) {
    // Reads the newest value, not one value per version. Two saves before this line runs are noted
    // as one, so a test that counts them waits after each save.
    const auto current = subscription.current_and_mark_seen();
    follower->note(current ? current->agent_id : "none");
  }
  // Reached only when changed() returns false. An aborted wait throws out of the loop, and
  // `closed` stays false.
  follower->note(std::nullopt);
}

TEST(RemoteSubscription, AWaitingTaskSeesEverySaveThenTheClose) {
  RegistrationDir d;
  auto rt = make_runtime();
  auto [opened_store, subscription] = open_or_fail(d.file());
  // Held in an optional so that the test decides when it is destroyed. The moved-from opened_store
  // lives on to the end of the test but no longer holds the publisher, so it does not keep the
  // channel open.
  std::optional<RemoteStore> store(std::move(opened_store));
  std::optional<RemoteStore> copy(*store);
  auto follower = std::make_shared<Follower>();
  rt->spawn(follow(std::move(subscription), follower));

  // Saved from this thread while the follower waits on a worker; the same
  // value saved twice is two versions all the same.
  const std::vector<std::optional<RemoteConfig>> saves{registration(), registration(), std::nullopt};
  for (std::size_t i = 0; i < saves.size(); ++i) {
    std::this_thread::sleep_for(10ms);  // most often the follower is suspended by then
    ASSERT_TRUE(save_remote_config(*store, saves[i]));
    // Waiting here before the next save keeps two versions from merging into one report.
    ASSERT_TRUE(follower->wait_for(i + 1));
  }

  // Open while any copy lives: a save through the last copy still reaches
  // the follower, which would have stopped at a close. Closed when the last
  // copy goes.
  store.reset();
  ASSERT_TRUE(save_remote_config(*copy, registration()));
  // The three saves above and this one make four registrations.
  ASSERT_TRUE(follower->wait_for(saves.size() + 1));
  {
    std::lock_guard lock(follower->mu);
    EXPECT_FALSE(follower->closed);
  }
  copy.reset();
  // Asks for five when only four were saved, so nothing but the close can end this wait
  // successfully.
  ASSERT_TRUE(follower->wait_for(saves.size() + 2));
  std::lock_guard lock(follower->mu);
  EXPECT_TRUE(follower->closed);
  // The first id stands twice because saving an equal value still advances the version.
  const std::vector<std::string> want{registration().agent_id, registration().agent_id, "none",
                                      registration().agent_id};
  EXPECT_EQ(follower->seen, want);
}

TEST(RemoteSubscription, AVersionAlreadyThereIsReportedAtOnceEvenAfterTheClose) {
  RegistrationDir d;
  auto rt = make_runtime();
  auto [opened_store, subscription] = open_or_fail(d.file(), registration());
  std::optional<RemoteStore> store(std::move(opened_store));
  // The opening's value counts as seen.
  EXPECT_EQ(subscription.current_and_mark_seen(), registration());
  // Moves the version from 0 to 1 while 0 is the last one seen; dropping the store then closes the
  // channel before anyone has waited.
  ASSERT_TRUE(save_remote_config(*store, std::nullopt));
  store.reset();

  // The version is compared before the closed flag, so the first call gives true and the second,
  // with nothing new left, false. Joined with the value read between them, that makes "1", "none"
  // and "0".
  auto outcome = rt->block_on([](RemoteSubscription& s) -> awaitable<std::string> {
    const bool first = co_await s.changed();
    const auto value = s.current_and_mark_seen();
    const bool second = co_await s.changed();
    co_return std::to_string(first) + (value ? "a registration" : "none") + std::to_string(second);
  }(subscription));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "1none0");
}

TEST(RemoteSubscription, AbortingTheWaitingTaskEndsTheWaitAtOnce) {
  RegistrationDir d;
  auto rt = make_runtime();
  auto [store, subscription] = open_or_fail(d.file());
  // Stays as it is if the task never gets past its wait.
  auto ended_by = std::make_shared<std::string>("still waiting");
  // Everything comes in as parameters, which are kept in the coroutine's frame. Captures would
  // belong to the lambda object, and that is destroyed at the end of this statement while the task
  // still runs.
  auto task = rt->spawn([](RemoteSubscription s, std::shared_ptr<std::string> out) -> awaitable<void> {
    try {
      *out = (co_await s.changed()) ? "a change" : "the close";
    } catch (const boost::system::system_error& e) {
      *out = e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
    }
  }(std::move(subscription), ended_by));
  std::this_thread::sleep_for(10ms);
  task.abort();

  auto joined = rt->block_on([](runtime::TaskHandle t) -> awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Limited, so that a wait which ignores the abort is reported as a failure here and does not
    // block the test for good.
    auto first = co_await (t.join() || runtime::sleep_for(5s));
    co_return first.index() == 0;
  }(task));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined) << "the aborted wait did not end";
  // An abort must not look like the close: a loop such as follow() would take false as word that
  // no save can come.
  EXPECT_EQ(*ended_by, "aborted");
  // The abandoned waiter is no obstacle to the next save.
  EXPECT_TRUE(save_remote_config(store, registration()));
}

// The supervisor is still waiting when the process ends: the runtime drops
// its task, and what the store remembers of the wait must not outlive it.
TEST(RemoteSubscription, AWaitDroppedWithTheRuntimeLeavesTheStoreUsable) {
  RegistrationDir d;
  // Declared outside the block below, so the store and its list of waiters outlive the runtime.
  auto [store, subscription] = open_or_fail(d.file());
  auto follower = std::make_shared<Follower>();
  {
    auto rt = make_runtime();
    rt->spawn(follow(std::move(subscription), follower));
    std::this_thread::sleep_for(10ms);
    rt->shutdown();
  }
  // The task held the second reference in its coroutine frame, so a count of 1 shows that the
  // frame was destroyed.
  EXPECT_EQ(follower.use_count(), 1) << "the dropped task's frame is still alive";
  // The channel still lists the dropped waiter, but only weakly; publishing finds it expired and
  // skips it.
  EXPECT_TRUE(save_remote_config(store, registration()));
  EXPECT_EQ(store.current(), registration());
}

TEST(ChangeLock, OneHolderAtATime) {
  RegistrationDir d;
  auto [store, subscription] = open_or_fail(d.file());
  auto guard = store.lock_changes();
  ASSERT_TRUE(guard);

  // The other taker notes whether the lock had been released by the time it
  // got in; the release follows its attempt.
  std::atomic<bool> trying{false};
  std::atomic<bool> released{false};
  std::optional<bool> taken_after_release;
  // Works on a copy of the store, which shares the same change lock.
  std::thread other([copy = store, &trying, &released, &taken_after_release] {
    trying = true;
    auto second = copy.lock_changes();
    EXPECT_TRUE(second);
    // Read while the second guard is held, so it tells the state at the moment of getting in.
    taken_after_release = released.load();
  });
  while (!trying) std::this_thread::yield();
  // Set before the guard goes. The other way round, the second taker could get in between the two
  // lines, read false and fail a lock that works.
  released = true;
  guard.reset();
  // taken_after_release is a plain variable, so it is read only after the thread has ended, which
  // also releases that thread's guard.
  other.join();
  EXPECT_EQ(taken_after_release, true);
  EXPECT_TRUE(store.lock_changes()) << "a normal release broke the lock";
}

TEST(ChangeLock, AHolderThatFailedBreaksItForEveryone) {
  using WhileHeld = std::function<void()>;
  struct Case {
    const char* name;
    // Takes the lock, calls the function and fails while still holding it.
    std::function<void(const RemoteStore&, const WhileHeld&)> fail_holding;
  } cases[] = {
      {"a plain call throws",
       [](const RemoteStore& store, const WhileHeld& while_held) {
         try {
           // Inside the try block, so the guard is destroyed while the exception unwinds: one
           // exception in flight against none when it was taken, which breaks the lock. Declared
           // before the try, it would outlive the catch and be released normally.
           auto guard = store.lock_changes();
           ASSERT_TRUE(guard);
           while_held();
           throw std::runtime_error("the handler broke");
         } catch (const std::runtime_error&) {
         }
       }},
      {"a task throws after a suspension",
       [](const RemoteStore& store, const WhileHeld& while_held) {
         auto rt = make_runtime();
         auto ended = rt->block_on([](RemoteStore s, const WhileHeld* held) -> awaitable<void> {
           // Held across the suspension on purpose. The task may resume on another worker, so the
           // guard may be taken on one thread and destroyed on another.
           auto guard = s.lock_changes();
           EXPECT_TRUE(guard);
           co_await runtime::sleep_for(1ms);
           (*held)();
           throw std::runtime_error("the handler broke");
         }(store, &while_held));
         // The exception does not come out of block_on; it shows as a result without a value.
         EXPECT_FALSE(ended);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationDir d;
    auto [store, subscription] = open_or_fail(d.file());
    // Empty until the thread has its answer, so a thread that never ran is not taken for a
    // refusal.
    std::optional<bool> waiting_got_it;
    // Started inside the callback while the lock is held, but joined only after the holder has
    // failed, so it has to live out here.
    std::thread waiting;
    c.fail_holding(store, [&, copy = store] {
      waiting = std::thread([copy, &waiting_got_it] { waiting_got_it = copy.lock_changes().has_value(); });
      std::this_thread::sleep_for(10ms);  // most often it waits by then
    });
    // Returns because a breaking guard wakes everyone and the wait also ends on a broken lock.
    waiting.join();
    // Holds whether the thread was already waiting or came later: a broken lock gives no guard in
    // either case.
    EXPECT_EQ(waiting_got_it, false) << "a taker waiting at the failure got in";
    EXPECT_FALSE(store.lock_changes());
    // The broken state is shared, so a new copy of the store does not bring a working lock.
    EXPECT_FALSE(RemoteStore(store).lock_changes());
    // The registration itself is still there to read and save.
    EXPECT_TRUE(save_remote_config(store, registration()));
  }
}

}  // namespace
}  // namespace vulo::remote
