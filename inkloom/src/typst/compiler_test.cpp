#include "typst/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "typst/runtime.h"
#include "typst/scripted_host.h"

namespace inkloom::typst {
namespace {

using escpos::RenderErrorKind;
using testing::compiled_frame;
using testing::host_answering;
using testing::ScriptedLauncher;

TypstCompilerOptions scripted_options() {
  TypstCompilerOptions options;
  options.host_script = "/opt/agent/typst-host/compile-host.js";
  options.fonts_dir = "/opt/agent/fonts";
  options.faketime_library = faketime_library_path();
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

std::string env_value(const HostCommand& c, std::string_view name) {
  for (const auto& [k, v] : c.env_set) {
    if (k == name) return v;
  }
  return "<unset>";
}

TEST(TypstCompiler, ReusesItsHostForOneCompilationAfterAnother) {
  auto launcher = std::make_shared<ScriptedLauncher>();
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
  auto meet = std::make_shared<std::latch>(2);
  auto a = host_answering({compiled_frame(1), compiled_frame(1)});
  auto b = host_answering({compiled_frame(1), compiled_frame(1)});
  a->rendezvous = meet;
  b->rendezvous = meet;
  launcher->add(a);
  launcher->add(b);
  TypstCompiler compiler(scripted_options(), launcher);

  bool ok[2] = {false, false};
  std::thread t0([&] { ok[0] = compiler.compile(receipt()).has_value(); });
  std::thread t1([&] { ok[1] = compiler.compile(receipt()).has_value(); });
  t0.join();
  t1.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  // Both hosts stay; a later compilation takes one of them.
  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(launcher->commands().size(), 2u);
}

TEST(TypstCompiler, KillsAHostThatPassesTheTimeOutAndStartsAnotherForTheNextJob) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  auto runaway = host_answering({HostFailure::TimedOut});
  launcher->add(runaway);
  launcher->add(host_answering({compiled_frame(1)}));
  auto options = scripted_options();
  options.compile_timeout = std::chrono::milliseconds(2500);
  TypstCompiler compiler(options, launcher);

  auto stopped = compiler.compile(receipt());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, RenderErrorKind::TypstCompile);
  EXPECT_EQ(stopped.error().text, "the document did not finish compiling within 2500 ms and was stopped");
  EXPECT_TRUE(runaway->killed);

  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(launcher->commands().size(), 2u);
}

TEST(TypstCompiler, AHostThatDiesOrAnswersGarbageFailsItsJobAndIsReplaced) {
  const vulo::Result<Bytes, HostFailure> failures[] = {
      HostFailure::Closed, HostFailure::Io, HostFailure::TooLarge, Bytes{0, 0, 0, 2, '{', '}'}};
  for (const auto& failure : failures) {
    auto launcher = std::make_shared<ScriptedLauncher>();
    auto broken = host_answering({failure});
    launcher->add(broken);
    launcher->add(host_answering({compiled_frame(1)}));
    TypstCompiler compiler(scripted_options(), launcher);

    auto lost = compiler.compile(receipt());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Typst compilation failed: the Typst compile host stopped during the compilation");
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
    first->alive = false;
  }
  EXPECT_TRUE(compiler.compile(receipt()));
  EXPECT_EQ(first->sent.size(), 1u);
  EXPECT_EQ(launcher->commands().size(), 2u);
}

TEST(TypstCompiler, ReportsAHostThatCannotStart) {
  struct Case {
    std::vector<vulo::Result<Bytes, HostFailure>> replies;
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

  auto none = std::make_shared<ScriptedLauncher>();
  TypstCompiler compiler(scripted_options(), none);
  auto result = compiler.compile(receipt());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "the Typst compile host could not be started: no host scripted");

  auto options = scripted_options();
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
  EXPECT_EQ(command.arguments[2], "1767268800");
  EXPECT_EQ(env_value(command, "LD_PRELOAD"), faketime_library_path().string());
  EXPECT_EQ(env_value(command, "FAKETIME"), "2026-01-01 12:00:00");
  EXPECT_EQ(env_value(command, "FAKETIME_DONT_FAKE_MONOTONIC"), "1");
  EXPECT_EQ(env_value(command, "TZ"), "UTC");
  EXPECT_EQ(env_value(command, "HTTPS_PROXY"), "http://127.0.0.1:9");
  for (const char* dir : {"XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    const std::filesystem::path p = env_value(command, dir);
    EXPECT_FALSE(std::filesystem::exists(p)) << dir << " " << p;
  }
  EXPECT_NE(std::find(command.env_unset.begin(), command.env_unset.end(), "NO_PROXY"), command.env_unset.end());
}

TEST(TypstCompiler, JoinsTheCompilersErrorsIntoOneMessage) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  launcher->add(host_answering({testing::frame_content(
      {{"status", "compileError"},
       {"diagnostics", boost::json::array{boost::json::object{{"severity", 1}, {"message", "expected expression"}},
                                          boost::json::object{{"severity", 4}, {"message", "import"}},
                                          boost::json::object{{"severity", 1}, {"message", "unclosed delimiter"}}}}})}));
  TypstCompiler compiler(scripted_options(), launcher);
  auto result = compiler.compile(receipt());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Typst compilation failed: expected expression; unclosed delimiter");
}

}  // namespace
}  // namespace inkloom::typst
