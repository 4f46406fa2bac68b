/*
 * Checks the start-up decisions against a table of arguments and simulated variables, so the real
 * environment plays no part, and then the derived file names and the diagnostic text of start-up
 * errors.
 */
#include "entry/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace vulo::entry {
namespace {

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool install;
  const char* outcome;  // the path, "<none>", or the StartupError's diagnostic form
};

std::string outcome_of(const Case& c) {
  auto r = config_path_from_args(c.args, env_of(c.env));
  if (!r) return r.error().diagnostic();
  return r->has_value() ? **r : "<none>";
}

TEST(CommandLine, DecidesModeAndConfigurationPath) {
  // Neither byte can occur in UTF-8. As a variable the value is skipped, yet it still counts as
  // set, so install is false. As an argument it is shown with one replacement character per byte,
  // hence two in the last row.
  const std::string bad = "\xFF\xFE";
  const Case cases[] = {
      {{}, {}, true, "<none>"},
      {{"--install-service"},
       {},
       true,
       R"("unknown argument '--install-service'; usage: vulo-deviceagent [--config PATH]")"},
      {{"--install-service", "x"},
       {},
       false,
       R"("unknown argument '--install-service'; usage: vulo-deviceagent [--config PATH]")"},
      {{}, {{"VULO_PRINTAGENT_CONFIG", "legacy.json"}}, false, "legacy.json"},
      {{}, {{"VULO_PRINTAGENT_CONFIG", "legacy.json"}, {"VULO_DEVICEAGENT_CONFIG", "new.json"}}, false, "new.json"},
      {{}, {{"VULO_DEVICEAGENT_CONFIG", ""}}, false, ""},
      {{}, {{"VULO_DEVICEAGENT_CONFIG", bad}}, false, "<none>"},
      {{}, {{"VULO_DEVICEAGENT_CONFIG", bad}, {"VULO_PRINTAGENT_CONFIG", "b.json"}}, false, "b.json"},
      {{"--config"}, {}, false, R"("missing path after --config")"},
      {{"--config", "a.json", "extra"}, {}, false, "a.json"},
      {{"--config=a.json"},
       {},
       false,
       R"("unknown argument '--config=a.json'; usage: vulo-deviceagent [--config PATH]")"},
      {{"--CONFIG", "a.json"}, {}, false, R"("unknown argument '--CONFIG'; usage: vulo-deviceagent [--config PATH]")"},
      {{"--config", "built-in defaults"}, {}, false, "built-in defaults"},
      {{bad}, {}, false, "\"unknown argument '\xEF\xBF\xBD\xEF\xBF\xBD'; usage: vulo-deviceagent [--config PATH]\""},
  };
  for (const auto& c : cases) {
    // Rows without arguments have no args[0] to read, so they share a fixed label.
    const std::string label = c.args.empty() ? "<no args>" : c.args[0];
    EXPECT_EQ(should_install_service(c.args, env_of(c.env)), c.install) << label;
    // The path is only resolved when running; the install cases check it anyway.
    EXPECT_EQ(outcome_of(c), c.outcome) << label;
  }
}

TEST(CommandLine, DerivesDataFilesFromTheSourceText) {
  const auto defaults = derive_data_files("built-in defaults");
  EXPECT_EQ(defaults.state, "deviceagent.json.state.json");
  EXPECT_EQ(defaults.remote, "deviceagent.json.remote.json");
  EXPECT_EQ(defaults.journal_base, "deviceagent.json.remote-result.json");
  const auto given = derive_data_files("/etc/vulo/deviceagent.json");
  EXPECT_EQ(given.state, "/etc/vulo/deviceagent.json.state.json");
  EXPECT_EQ(given.remote, "/etc/vulo/deviceagent.json.remote.json");
  EXPECT_EQ(given.journal_base, "/etc/vulo/deviceagent.json.remote-result.json");
  // An empty source is not treated as the built-in defaults: the base stays empty and only the
  // suffix remains.
  EXPECT_EQ(derive_data_files("").state, ".state.json");
}

TEST(StartupErrors, DiagnosticForms) {
  // The message form is quoted and escaped: the quotes, the tab and the backslash each come out as
  // a two-character sequence.
  EXPECT_EQ(StartupError::message("a \"b\"\t\\").diagnostic(), R"("a \"b\"\t\\")");
  EXPECT_EQ(StartupError::configuration(config::ConfigError::invalid("listenPort must not be zero")).diagnostic(),
            R"(Invalid("listenPort must not be zero"))");
  // 98 is the Linux number for EADDRINUSE; both the kind and the message are derived from the
  // code.
  EXPECT_EQ(StartupError::os(OsError::from_code(98)).diagnostic(),
            R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
}

}  // namespace
}  // namespace vulo::entry
