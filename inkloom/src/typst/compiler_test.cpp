/*
 * Exercises TypstCompiler against scripted hosts instead of real child processes. A test queues
 * scripts on a ScriptedLauncher, and each start of a host takes the next one, so the order of the
 * add calls decides which script plays which host. The test then compiles the same small receipt
 * and looks at the result, at launcher->commands() for how many hosts were started and how, and at
 * the script for what it was sent and whether it was killed. Scripts are shared with the
 * compiler's threads, so a test that changes one while its host may be in use does so under the
 * script's mutex.
 */
#include "typst/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <thread>

#include "typst/runtime.h"
#include "typst/scripted_host.h"

namespace inkloom::typst {
namespace {

using escpos::RenderErrorKind;
using testing::compiled_frame;
using testing::eventually;
using testing::host_answering;
using testing::ScriptedLauncher;

// The two /opt/agent paths come back as literals in
// StartsItsHostWithTheFixedClockAndNothingFromOutside, as arguments and as readable folders, so
// they change together. The faketime path has to be that of the real library, because the compiler
// refuses to start a host without it.
TypstCompilerOptions scripted_options() {
  TypstCompilerOptions options;
  options.host_script = "/opt/agent/typst-host/compile-host.js";
  options.fonts_dir = "/opt/agent/fonts";
  options.faketime_library = faketime_library_path();
  options.allocator_library = allocator_library_path();
  return options;
}

CompileRequest receipt() {
  CompileRequest request;
  request.main = "#set page(margin: 10mm)\n#include \"body.typ\"\n";
  request.body = "Receipt";
  request.max_pages = 10;
  request.max_pdf_bytes = 1 << 20;
  return request;
}

// Runs two compilations at once, each held inside its host until both are
// there, so that they take a and b, started in that order; whether each succeeded.
std::array<bool, 2> compile_side_by_side(TypstCompiler& compiler, testing::Script& a, testing::Script& b) {
  // Without the latch the first job could finish before the second begins, one host would serve
  // both, and the tests that count two starts would fail now and then.
  auto meet = std::make_shared<std::latch>(2);
  a.rendezvous = meet;
  b.rendezvous = meet;
  // Each thread writes its own element and the joins come before the read, so no lock is needed.
  // The packed bits of a std::vector<bool> would share memory and make these writes a data race.
  std::array<bool, 2> ok{false, false};
  // The index belongs to the thread, not to the script: t1 may reach the launcher first and take
  // a. Callers can therefore not tell from ok[0] how a fared.
  std::thread t0([&] { ok[0] = compiler.compile(receipt()).has_value(); });
  std::thread t1([&] { ok[1] = compiler.compile(receipt()).has_value(); });
  t0.join();
  t1.join();
  return ok;
}

std::string env_value(const HostCommand& c, std::string_view name) {
  for (const auto& [k, v] : c.env_set) {
    if (k == name) return v;
  }
  // Keeps a missing variable apart from one set to empty text, and shows up readably in a failed
  // comparison.
  return "<unset>";
}

TEST(TypstCompiler, ReusesItsHostForOneCompilationAfterAnother) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  // The number given to compiled_frame comes back as the page count, so the pages of a result tell
  // which scripted reply produced it.
  auto script = host_answering({compiled_frame(1), compiled_frame(2)});
  launcher->add(script);
  TypstCompiler compiler(scripted_options(), launcher);

  auto first = compiler.compile(receipt());
  auto second = compiler.compile(receipt());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->pages, 1u);
  EXPECT_EQ(second->pages, 2u);
  EXPECT_EQ(second->exported, CompiledDocument::Export::Done);
  EXPECT_EQ(launcher->commands().size(), 1u);
  EXPECT_EQ(script->sent.size(), 2u);
}

TEST(TypstCompiler, RunsConcurrentCompilationsInHostsOfTheirOwn) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  // Either host may get the third job, so both carry a second reply although only one of them is
  // used.
  auto a = host_answering({compiled_frame(1), compiled_frame(1)});
  auto b = host_answering({compiled_frame(1), compiled_frame(1)});
  launcher->add(a);
  launcher->add(b);
  TypstCompiler compiler(scripted_options(), launcher);

  const auto ok = compile_side_by_side(compiler, *a, *b);
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  // Both hosts stay; a later compilation takes one of them.
  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(launcher->commands().size(), 2u);
}

TEST(TypstCompiler, KillsAHostThatPassesTheTimeOutOrTheMemoryBoundAndStartsAnotherForTheNextJob) {
  struct Case {
    HostFailure failure;
    const char* text;
  };
  const Case cases[] = {
      {HostFailure::TimedOut, "the document did not finish compiling within 2500 ms and was stopped"},
      {HostFailure::MemoryExceeded, "the document used more than 300 MiB of memory and was stopped"},
  };
  for (const auto& c : cases) {
    auto launcher = std::make_shared<ScriptedLauncher>();
    auto runaway = host_answering({c.failure});
    launcher->add(runaway);
    launcher->add(host_answering({compiled_frame(1)}));
    auto options = scripted_options();
    options.compile_timeout = std::chrono::milliseconds(2500);
    // The expected text quotes this bound in MiB: 300 << 20 is 314,572,800 bytes and is reported
    // as 300 MiB, just as the 2500 above is reported in ms.
    options.memory_limit_bytes = std::uint64_t{300} << 20;
    TypstCompiler compiler(options, launcher);

    auto stopped = compiler.compile(receipt());
    ASSERT_FALSE(stopped) << c.text;
    EXPECT_EQ(stopped.error().kind, RenderErrorKind::TypstCompile);
    EXPECT_EQ(stopped.error().text, c.text);
    // A real POSIX host is already killed by its own wait when it passes the memory bound, but
    // after a time-out it still runs, and its late reply could be taken for the next job's. The
    // compiler must therefore kill it in both cases.
    EXPECT_TRUE(runaway->killed) << c.text;

    EXPECT_TRUE(compiler.compile(receipt())) << c.text;
    const auto commands = launcher->commands();
    ASSERT_EQ(commands.size(), 2u) << c.text;
    // Every host is started with the memory bound, the replacement too.
    for (const auto& command : commands) EXPECT_EQ(command.memory_limit_bytes, std::uint64_t{300} << 20);
  }
}

TEST(TypstCompiler, AHostPastItsRecyclingBoundFinishesItsJobAndIsReplacedAfterIt) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  // The third reply is there to expose a mistake: if this host were kept, the third job would
  // succeed with 3 pages instead of the 4 that fresh answers.
  auto growing = host_answering({compiled_frame(1), compiled_frame(2), compiled_frame(3)});
  auto fresh = host_answering({compiled_frame(4)});
  launcher->add(growing);
  launcher->add(fresh);
  auto options = scripted_options();
  options.recycle_memory_bytes = std::uint64_t{100} << 20;
  TypstCompiler compiler(options, launcher);

  // Under the bound, the host stays for the next job.
  ASSERT_TRUE(compiler.compile(receipt()));
  // The host passes the bound while it compiles the second job.
  auto inside = std::make_shared<std::latch>(2);
  growing->rendezvous = inside;
  // Starts as an error, so a job that never stored its result fails the assertion below with "not
  // run".
  inkloom::Result<CompiledDocument, escpos::RenderError> second = escpos::RenderError::typst_compile("not run");
  std::thread job([&] { second = compiler.compile(receipt()); });
  {
    // The job cannot get its reply before this thread arrives at the latch, so the reading of 101
    // MiB, just over the bound of 100, is in place before the job ends, however the two threads
    // interleave.
    std::lock_guard lock(growing->mutex);
    growing->memory = std::uint64_t{101} << 20;
  }
  inside->arrive_and_wait();
  job.join();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->pages, 2u);
  EXPECT_EQ(second->exported, CompiledDocument::Export::Done);
  EXPECT_FALSE(growing->killed_before_reply);
  // Read right after the join without polling: the old host must be gone by the time compile
  // returns, while its replacement may still be on its way.
  EXPECT_TRUE(growing->killed);
  // The replacement starts ahead of the next job, not with it.
  EXPECT_TRUE(eventually([&] { return compiler.host_process_ids().size() == 1; }));
  EXPECT_EQ(launcher->commands().size(), 2u);

  auto third = compiler.compile(receipt());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pages, 4u);
  EXPECT_EQ(growing->sent.size(), 2u);
  EXPECT_EQ(launcher->commands().size(), 2u);
  EXPECT_FALSE(fresh->killed);
}

TEST(TypstCompiler, AnIdleHostServesTheJobAfterAnotherHostIsRecycled) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  auto heavy = host_answering({compiled_frame(1)});
  // Enough replies for the job of the pair and both later ones, in case spare is not up in time to
  // take any.
  auto light = host_answering({compiled_frame(1), compiled_frame(1), compiled_frame(1)});
  auto spare = host_answering({compiled_frame(1), compiled_frame(1)});
  heavy->memory = std::uint64_t{600} << 20;  // past the recycling bound
  launcher->add(heavy);
  launcher->add(light);
  launcher->add(spare);
  TypstCompiler compiler(scripted_options(), launcher);

  const auto ok = compile_side_by_side(compiler, *heavy, *light);
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_TRUE(heavy->killed);
  EXPECT_FALSE(light->killed);

  // The idle hosts, the remaining one and the one replacing the recycled
  // host (started in the background, so perhaps not yet there), take the
  // next jobs; no host is started for them.
  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_TRUE(compiler.compile(receipt()));
  // One job of the pair went to light, and the two later ones may split in any way between the
  // hosts (3 and 0, 2 and 1, or 1 and 2), so only the sum is fixed.
  EXPECT_EQ(light->sent.size() + spare->sent.size(), 3u);
  EXPECT_TRUE(eventually([&] { return launcher->commands().size() == 3u; }));
  EXPECT_EQ(launcher->commands().size(), 3u);
}

TEST(TypstCompiler, AHostThatDiesOrAnswersGarbageFailsItsJobAndIsReplaced) {
  // The first three are failures of the connection. The last is an answer that does arrive, but
  // its JSON object is empty and holds no result; it has to end the same way.
  const inkloom::Result<Bytes, HostFailure> failures[] = {HostFailure::Closed, HostFailure::Io, HostFailure::TooLarge,
                                                          Bytes{0, 0, 0, 2, '{', '}'}};
  for (const auto& failure : failures) {
    auto launcher = std::make_shared<ScriptedLauncher>();
    auto broken = host_answering({failure});
    launcher->add(broken);
    launcher->add(host_answering({compiled_frame(1)}));
    TypstCompiler compiler(scripted_options(), launcher);

    auto lost = compiler.compile(receipt());
    ASSERT_FALSE(lost);
    // message() puts "Typst compilation failed: " in front of the bare text that other tests
    // compare.
    EXPECT_EQ(lost.error().message(),
              "Typst compilation failed: the Typst compile host stopped during the compilation");
    EXPECT_TRUE(broken->killed);
    EXPECT_TRUE(compiler.compile(receipt()));
  }
}

TEST(TypstCompiler, ReplacesAnIdleHostThatEndedWithoutFailingTheJob) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  auto first = host_answering({compiled_frame(1), compiled_frame(1)});
  launcher->add(first);
  launcher->add(host_answering({compiled_frame(1)}));
  TypstCompiler compiler(scripted_options(), launcher);

  ASSERT_TRUE(compiler.compile(receipt()));
  {
    std::lock_guard lock(first->mutex);
    // The compiler has to look at an idle host before giving it a job. If it found out only by
    // sending, the job would be lost as in the test above; sent staying at 1 shows that the dead
    // host was not tried.
    first->alive = false;
  }
  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(first->sent.size(), 1u);
  EXPECT_EQ(launcher->commands().size(), 2u);
}

TEST(TypstCompiler, ReportsAHostThatCannotStart) {
  struct Case {
    std::vector<inkloom::Result<Bytes, HostFailure>> replies;
    const char* text;
  };
  const Case cases[] = {
      {{testing::frame_content({{"ready", false}, {"error", "Cannot find module"}})},
       "the Typst compile host could not be started: Cannot find module"},
      {{HostFailure::Closed}, "the Typst compile host could not be started: it ended before it was ready"},
      {{HostFailure::TimedOut}, "the Typst compile host could not be started: it did not become ready in time"},
      {{}, "the Typst compile host could not be started: it ended before it was ready"},
  };
  for (const auto& c : cases) {
    auto launcher = std::make_shared<ScriptedLauncher>();
    // A bare Script, because these replies answer the start itself. The lists given to
    // host_answering hold only the answers to jobs.
    auto script = std::make_shared<testing::Script>();
    for (const auto& r : c.replies) script->replies.push_back(r);
    launcher->add(script);
    TypstCompiler compiler(scripted_options(), launcher);
    auto result = compiler.compile(receipt());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RenderErrorKind::TypstCompile);
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_TRUE(script->killed);
  }

  // With nothing queued, launch itself fails, and the launcher's own reason follows the compiler's
  // prefix.
  auto none = std::make_shared<ScriptedLauncher>();
  TypstCompiler compiler(scripted_options(), none);
  auto result = compiler.compile(receipt());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the Typst compile host could not be started: no host scripted");

  auto options = scripted_options();
  // The launcher is still the empty one, so getting this text instead of "no host scripted" shows
  // that the library is checked before any launch. The check matters because the dynamic loader
  // merely warns about a preload it cannot find, and the host would run on the real clock.
  options.faketime_library = "/nonexistent/libfaketime.so.1";
  TypstCompiler without_clock(options, none);
  result = without_clock.compile(receipt());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "the Typst compile host could not be started: libfaketime is missing at /nonexistent/libfaketime.so.1");
}

TEST(TypstCompiler, StartsItsHostWithTheFixedClockAndNothingFromOutside) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  launcher->add(host_answering({compiled_frame(1)}));
  TypstCompiler compiler(scripted_options(), launcher);
  ASSERT_TRUE(compiler.compile(receipt()));

  const HostCommand command = launcher->commands().at(0);
  EXPECT_EQ(command.program, "node");
  ASSERT_EQ(command.arguments.size(), 4u);
  EXPECT_EQ(command.arguments[0], "/opt/agent/typst-host/compile-host.js");
  EXPECT_EQ(command.arguments[1], "/opt/agent/fonts");
  // The same moment as FAKETIME below, in Unix seconds: 1767225600 is midnight UTC on 2026-01-01,
  // and 12 hours add 43200.
  EXPECT_EQ(command.arguments[2], "1767268800");
  EXPECT_EQ(env_value(command, "LD_PRELOAD"),
            allocator_library_path().string() + ":" + faketime_library_path().string());
  EXPECT_EQ(env_value(command, "FAKETIME"), "2026-01-01 12:00:00");
  // FAKETIME holds an absolute time, which stands still; the monotonic clock is left real so that
  // timers in the host still advance.
  EXPECT_EQ(env_value(command, "FAKETIME_DONT_FAKE_MONOTONIC"), "1");
  // libfaketime reads FAKETIME as local time, so another zone would move it away from the seconds
  // passed as an argument.
  EXPECT_EQ(env_value(command, "TZ"), "UTC");
  // The project root and the package folders are paths that cannot exist,
  // so nothing of a host is on the disk; the host reads its own folders only.
  for (const std::filesystem::path& p :
       {std::filesystem::path(command.arguments[3]), std::filesystem::path(env_value(command, "XDG_CACHE_HOME")),
        std::filesystem::path(env_value(command, "XDG_DATA_HOME"))}) {
    // procfs lets nobody create entries, so the path cannot appear later either. An unset variable
    // fails here too, since "<unset>" has no parent folder.
    EXPECT_EQ(p.parent_path(), "/proc/self") << p;
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  // The first entry is the folder of the host script. The Windows launcher grants its container
  // exactly these folders; the POSIX launcher does not use the list.
  EXPECT_EQ(command.readable_paths, (std::vector<std::filesystem::path>{"/opt/agent/typst-host", "/opt/agent/fonts"}));
}

TEST(TypstCompiler, AHostIdleForItsIdleTimeEndsAndTheNextJobStartsAnother) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  auto first = host_answering({compiled_frame(1), compiled_frame(1)});
  auto second = host_answering({compiled_frame(1)});
  launcher->add(first);
  launcher->add(second);
  auto options = scripted_options();
  options.idle_timeout = std::chrono::milliseconds(200);
  TypstCompiler compiler(options, launcher);

  // Jobs closer together than the idle time keep the host.
  ASSERT_TRUE(compiler.compile(receipt()));
  // Half the idle time, which leaves a slow machine about 100 ms of slack before the host would
  // end too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(compiler.host_process_ids(), std::vector<std::int64_t>{1});

  // Then it serves nothing for longer, and goes.
  EXPECT_TRUE(eventually([&] { return compiler.host_process_ids().empty(); }));
  ASSERT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(launcher->commands().size(), 2u);
  EXPECT_EQ(second->sent.size(), 1u);
}

TEST(TypstCompiler, JoinsTheCompilersErrorsIntoOneMessage) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  launcher->add(host_answering({testing::frame_content(
      {{"status", "compileError"},
       {"diagnostics",
        boost::json::array{boost::json::object{{"severity", 1}, {"message", "expected expression"}},
                           boost::json::object{{"severity", 4}, {"message", "import"}},
                           boost::json::object{{"severity", 1}, {"message", "unclosed delimiter"}}}}})}));
  TypstCompiler compiler(scripted_options(), launcher);
  auto result = compiler.compile(receipt());
  ASSERT_FALSE(result);
  // The entry of severity 4 is left out; the two of severity 1 keep their order and are joined
  // with "; ".
  EXPECT_EQ(result.error().message(), "Typst compilation failed: expected expression; unclosed delimiter");
}

}  // namespace
}  // namespace inkloom::typst
