// Process entry: builds the runtime, runs the agent on it, reports the
// outcome as the exit code (and one "Error: " line on standard error).
//
// The Windows build is a graphical program, so that started from Explorer it
// opens no console window, and is entered through wmain: its arguments
// arrive as UTF-16, never in the ANSI code page.
//
// Built a second time with VULO_TEST_HOOKS as vulo-deviceagent-test-hooks,
// a Linux test program only: that one takes the HTTP header time limit in
// milliseconds from VULO_TEST_HEADER_TIMEOUT_MS, so that a test of the limit
// through the whole process need not wait out the real one. The shipped
// executable has no such reading.
#include <string>
#include <vector>

#include "base/text.h"
#include "entry/run_agent.h"
#include "entry/startup_report.h"

#ifdef _WIN32
#include "base/utf16.h"
#endif

#ifdef VULO_TEST_HOOKS
#include <charconv>
#include <chrono>
#endif

namespace {

vulo::http::ServerOptions server_options([[maybe_unused]] const vulo::EnvLookup& env) {
  vulo::http::ServerOptions options;
#ifdef VULO_TEST_HOOKS
  if (const auto ms = env("VULO_TEST_HEADER_TIMEOUT_MS")) {
    long long value = 0;
    const auto [end, error] = std::from_chars(ms->data(), ms->data() + ms->size(), value);
    if (error == std::errc() && end == ms->data() + ms->size() && value > 0) {
      options.header_timeout = std::chrono::milliseconds(value);
    }
  }
#endif
  return options;
}

int run(std::vector<std::string> args) {
  using namespace vulo::entry;
  const vulo::EnvLookup env = vulo::process_environment();
  // While installing, the installation's own message boxes speak to the user.
  const bool may_show_window = !should_install_service(args, env);
  auto runtime = vulo::runtime::Runtime::create();
  if (!runtime) {
    report_startup_failure("Failed building the Runtime: " + runtime.error().message + "\n", may_show_window);
    return 1;
  }
  auto outcome = (*runtime)->block_on(run_agent(**runtime, std::move(args), env, server_options(env)));
  (*runtime)->shutdown();
  if (!outcome) {
    report_startup_failure("Error: " + vulo::text::quoted(outcome.error().message) + "\n", may_show_window);
    return 1;
  }
  if (!*outcome) {
    report_startup_failure("Error: " + outcome->error().diagnostic() + "\n", may_show_window);
    return 1;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vulo::utf16::to_utf8(std::wstring_view(argv[i])));
  return run(std::move(args));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)); }
#endif
