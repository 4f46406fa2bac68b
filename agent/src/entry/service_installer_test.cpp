#include "entry/service_installer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "entry/install_script.h"

namespace vulo::entry {
namespace {

// PowerShell's reading of a single-quoted literal that begins at `pos`: any
// of its five single quote characters opens and closes it, and two of them
// in a row stand for the second. Moves `pos` past the literal.
std::string read_powershell_literal(std::string_view text, std::size_t& pos) {
  // Gives the byte length of the quote at a position, or 0 for none, so one number serves as test
  // and as step. A position equal to the size is allowed, as happens after a closing quote at the
  // very end: substr gives an empty view there and nothing matches.
  const auto quote_length = [&](std::size_t at) -> std::size_t {
    if (at < text.size() && text[at] == '\'') return 1;
    if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size() && text[at + 2] >= '\x98' && text[at + 2] <= '\x9B') {
      return 3;
    }
    return 0;
  };
  // EXPECT is used because the ASSERT macros need a function returning void. Without an opening
  // quote the failure is recorded and reading goes on from the same place.
  const std::size_t open = quote_length(pos);
  EXPECT_NE(open, 0u) << "no literal at " << pos;
  pos += open;
  std::string out;
  while (pos < text.size()) {
    const std::size_t q = quote_length(pos);
    if (q == 0) {
      out += text[pos++];
      continue;
    }
    // The character after a quote decides its meaning. In 'a''b' the quote at index 2 has another
    // at 3, so one quote is kept and pos moves to 4; the quote at 5 has none after it and closes
    // the literal.
    const std::size_t next = quote_length(pos + q);
    if (next == 0) {
      pos += q;
      return out;
    }
    // The second of the pair is the one kept, which matters when they differ: an apostrophe
    // followed by U+2019 reads as U+2019.
    out += text.substr(pos + q, next);
    pos += q + next;
  }
  ADD_FAILURE() << "the literal is not closed";
  return out;
}

// The text after `assignment` in `script`, read as a literal.
std::string literal_after(std::string_view script, std::string_view assignment) {
  // The first occurrence counts, so the assignments at the head of a payload are found ahead of
  // anything in the script behind them.
  std::size_t pos = script.find(assignment);
  if (pos == std::string_view::npos) {
    ADD_FAILURE() << "no " << assignment;
    return "";
  }
  pos += assignment.size();
  return read_powershell_literal(script, pos);
}

// The arguments as the Windows C runtime splits a command line: the program
// name up to its closing quote, then the rules of backslashes and quotes.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  EXPECT_EQ(line[0], '"');
  // Backslashes have no special meaning in the program name, so the next quote ends it whatever
  // stands before it.
  const std::size_t close = line.find('"', 1);
  words.emplace_back(line.substr(1, close - 1));
  i = close + 1;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Tested after the blanks are skipped, so blanks at the end of the line add no word, while a
    // pair of quotes with nothing inside still adds an empty one.
    if (i == line.size()) return words;
    std::string word;
    bool quoted = false;
    // Quotes only switch whether blanks separate; they may open or close in the middle of a word
    // without ending it.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // The run is counted before anything is written, because its meaning depends on whether a
      // quote follows.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, each pair of backslashes stands for one, and an odd one left over makes
        // the quote literal. Three and a quote give one backslash and a quote character; two and a
        // quote give one backslash and switch quoting.
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(backslashes, '\\');
        // A blank outside quotes is left for the loop condition, so an unquoted word ending in
        // backslashes does not swallow its separator. When no backslash was counted, this is the
        // step that moves i forward.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) word += line[i++];
      }
    }
    words.push_back(word);
  }
}

// Each of `pieces` occurs in `text`, each after the one before.
template <std::size_t N>
void expect_in_order(std::string_view text, const char* const (&pieces)[N]) {
  std::size_t pos = 0;
  for (const char* piece : pieces) {
    const std::size_t found = text.find(piece, pos);
    // Stops at the first missing piece, since later positions would mean nothing without it. The
    // return leaves this helper only, not the test that called it.
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << piece;
    // Continuing behind the whole piece keeps matches from overlapping, and a phrase listed twice
    // needs two occurrences.
    pos = found + std::string_view(piece).size();
  }
}

TEST(PowerShellPayload, CarriesTheSourceDirectoryThroughBothLiteralsUnchanged) {
  struct Case {
    std::string directory;
    std::string literal;  // as the payload writes it
  } cases[] = {
      {R"(C:\Users\Owner\Downloads\vulo-deviceagent)", R"('C:\Users\Owner\Downloads\vulo-deviceagent')"},
      {R"(C:\Users\O'Brien\Desktop\Vulo Device Agent)", R"('C:\Users\O''Brien\Desktop\Vulo Device Agent')"},
      {R"(C:\a''b\)", R"('C:\a''''b\')"},
      {"C:\\Users\\J\xC3\xB6rg\\Kasse 2\\\xE5\xBA\x97", "'C:\\Users\\J\xC3\xB6rg\\Kasse 2\\\xE5\xBA\x97'"},
      // The typographic quotes end a literal in PowerShell as well.
      {"D:\\Owner\xE2\x80\x99s \xE2\x80\x98"
       "agent\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9B",
       "'D:\\Owner\xE2\x80\x99\xE2\x80\x99s \xE2\x80\x98\xE2\x80\x98"
       "agent\xE2\x80\x99\xE2\x80\x99 "
       "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      // Nothing is expanded in a single-quoted literal.
      {"C:\\$env:TEMP\\`$x\\\"q\"", "'C:\\$env:TEMP\\`$x\\\"q\"'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(powershell_quote(c.directory), c.literal);
    const std::string payload = installer_payload(c.directory, "0.1.19");
    EXPECT_EQ(payload, "$SourceDirectory = " + c.literal + ";\n$AgentVersion = '0.1.19';\n" +
                           std::string(installation_script()));

    const std::string wrapper = installer_wrapper(payload);
    const std::string carried = literal_after(wrapper, "    $payload = ");
    EXPECT_EQ(carried, payload) << c.directory;
    EXPECT_EQ(literal_after(carried, "$SourceDirectory = "), c.directory);
    EXPECT_EQ(literal_after(carried, "$AgentVersion = "), "0.1.19");
  }
}

TEST(PowerShellPayload, WrapperStartsTheElevatedPowerShellAndPassesItsExitCodeOn) {
  const std::string wrapper = installer_wrapper("payload");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(wrapper.rfind("$ErrorActionPreference = 'Stop'\n", 0), 0u);
  // The order separates the two ways out: the elevated exit code is passed on inside the try
  // block, and exit 1 follows the message box in the catch block.
  const char* const steps[] = {
      "try {",
      "$payload = 'payload'",
      "[System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($payload))",
      "Start-Process -FilePath \"$PSHOME\\powershell.exe\" -Verb RunAs -WindowStyle Hidden "
      "-ArgumentList '-NoProfile', '-NonInteractive', '-EncodedCommand', $encoded -Wait -PassThru",
      "exit $elevated.ExitCode",
      "} catch {",
      "[System.Windows.Forms.MessageBox]::Show($_.Exception.Message, 'Vulo Device Agent setup failed')",
      "exit 1",
  };
  expect_in_order(wrapper, steps);
}

TEST(WindowsCommandLine, QuotesEachArgumentSoTheRuntimeReadsItBack) {
  struct Case {
    std::string argument;
    std::string written;
  } cases[] = {
      {"-NoProfile", "-NoProfile"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"two\nlines", "\"two\nlines\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},                         // no quotes, so no escape
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // before the closing quote
      {R"(\\server\share x\\)", R"("\\server\share x\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},  // backslash before a quote
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(a\b c)", R"("a\b c")"},  // backslashes elsewhere stay single
      {"J\xC3\xB6rg\xE2\x80\x99s", "J\xC3\xB6rg\xE2\x80\x99s"},
  };
  std::vector<std::string> arguments;
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.argument), c.written) << c.argument;
    arguments.push_back(c.argument);
  }
  const std::string program = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  const std::string line = windows_command_line(program, arguments);
  EXPECT_EQ(line.rfind("\"" + program + "\" -NoProfile \"\" \"two words\"", 0), 0u) << line;
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(split_windows_command_line(line), expected);

  // The real fourth argument: the wrapper around a payload from a folder
  // with quotes, blanks and a trailing backslash in its name.
  const std::string wrapper = installer_wrapper(installer_payload("C:\\Users\\O'Brien\\\"Kasse\" 2\\", "0.1.19"));
  const std::vector<std::string> real{"-NoProfile", "-NonInteractive", "-Command", wrapper};
  std::vector<std::string> expected_real{program};
  expected_real.insert(expected_real.end(), real.begin(), real.end());
  EXPECT_EQ(split_windows_command_line(windows_command_line(program, real)), expected_real);
}

// Gives the same outcome for each call and records what it was asked to run, so a launch that
// failed can be told from one that never happened.
class ScriptedLauncher final : public ProcessLauncher {
 public:
  explicit ScriptedLauncher(Result<std::uint32_t, OsError> outcome) : outcome_(std::move(outcome)) {}

  Result<std::uint32_t, OsError> run(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) override {
    calls.push_back({program, arguments});
    return outcome_;
  }

  // Owns copies, because install_windows_service builds the program path and arguments as
  // temporaries that are gone once it returns.
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  std::vector<Call> calls;

 private:
  Result<std::uint32_t, OsError> outcome_;
};

Result<std::uint32_t, OsError> exited(std::uint32_t code) {
  // in_place_value names the value side of the result, so the choice between value and error does
  // not rest on a conversion from a number.
  return Result<std::uint32_t, OsError>(boost::system::in_place_value, code);
}

TEST(InstallWindowsService, RunsPowerShellOnceAndMapsItsOutcome) {
  const std::filesystem::path agent = "/opt/J\xC3\xB6rg's agent/vulo-deviceagent";
  const OsError not_found{2, "The system cannot find the file specified."};
  const OsError denied{5, "Access is denied."};
  constexpr const char* kSuccess = "";
  constexpr const char* kSetupFailed = "\"Windows service setup failed or administrator approval was cancelled\"";
  struct Case {
    Result<std::filesystem::path, OsError> executable;
    std::map<std::string, std::string> env;
    Result<std::uint32_t, OsError> exit_code;
    bool launched;
    std::string outcome;  // the StartupError's diagnostic form, or kSuccess
  } cases[] = {
      {agent, {{"SystemRoot", "C:\\Windows"}}, exited(0u), true, kSuccess},
      {agent, {{"SystemRoot", "C:\\Windows"}}, exited(1u), true, kSetupFailed},
      // A PowerShell ended by Ctrl+C, say, is a failure like any other code.
      {agent, {{"SystemRoot", "C:\\Windows"}}, exited(0xC000013Au), true, kSetupFailed},
      {agent,
       {{"SystemRoot", "C:\\Windows"}},
       not_found,
       true,
       "Os { code: 2, kind: NotFound, message: \"The system cannot find the file specified.\" }"},
      {agent, {{"SYSTEMROOT_OTHER", "C:\\Windows"}}, exited(0u), false, "\"SystemRoot is missing\""},
      {denied,
       {{"SystemRoot", "C:\\Windows"}},
       exited(0u),
       false,
       "Os { code: 5, kind: Uncategorized, message: \"Access is denied.\" }"},
      {std::filesystem::path("vulo-deviceagent"),
       {{"SystemRoot", "C:\\Windows"}},
       exited(0u),
       false,
       "\"agent directory is missing\""},
      {std::filesystem::path("/"),
       {{"SystemRoot", "C:\\Windows"}},
       exited(0u),
       false,
       "\"agent directory is missing\""},
  };
  for (const auto& c : cases) {
    ScriptedLauncher launcher(c.exit_code);
    const EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto result = install_windows_service(c.executable, env, launcher);
    EXPECT_EQ(result ? std::string(kSuccess) : result.error().diagnostic(), c.outcome);
    ASSERT_EQ(launcher.calls.size(), c.launched ? 1u : 0u) << c.outcome;
    if (!c.launched) continue;
    EXPECT_EQ(launcher.calls[0].program, powershell_path("C:\\Windows"));
    const std::vector<std::string> expected{"-NoProfile", "-NonInteractive", "-Command",
                                            installer_wrapper(installer_payload("/opt/J\xC3\xB6rg's agent", "0.1.19"))};
    EXPECT_EQ(launcher.calls[0].arguments, expected);
  }
}

// native gives the path's text as stored, which shows that a root ending in a slash gains no
// second one. The forward slashes expected here hold where they are the preferred separator; on
// Windows make_preferred turns them into backslashes.
TEST(InstallWindowsService, FindsPowerShellUnderSystemRoot) {
  EXPECT_EQ(powershell_path("/srv/windows").native(), "/srv/windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(powershell_path("/srv/windows/").native(), "/srv/windows/System32/WindowsPowerShell/v1.0/powershell.exe");
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps CR LF pairs as they are; text mode on Windows would turn them into single
  // line feeds and spoil the comparison. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InstallationScript, IsTheInstallerFileByteForByteWithCrLfLineEnds) {
  const char* source = std::getenv("VULO_SOURCE_DIR");
  // An unset variable gives a null pointer, from which no path can be built, so the test ends
  // here.
  ASSERT_NE(source, nullptr);
  const std::string script(installation_script());
  EXPECT_EQ(script, read_file(std::filesystem::path(source) / "installer" / "install-service.ps1"));
  EXPECT_EQ(script.rfind("$ErrorActionPreference = 'Stop'\r\n", 0), 0u);
  // Ends the test before back, which needs at least one character. It also catches an empty script
  // that matched an unreadable file.
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(script.back(), '\n');
  // Checks both directions, so neither a lone LF nor a lone CR gets through. The first line has 31
  // characters, which puts its CR at index 31 and its LF at 32, and each is accepted because of
  // the other.
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
    }
    if (script[i] == '\r') {
      ASSERT_TRUE(i + 1 < script.size() && script[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

TEST(InstallationScript, TakesEveryStepInOrderWithItsNamesAndMessages) {
  const std::string_view script = installation_script();
  const char* const steps[] = {
      // Names.
      "$ServiceName = 'VuloDeviceAgent'",
      "$ServiceDisplayName = 'Vulo Device Agent'",
      "$ServiceDescription = 'Local Vulo printing and peripheral service.'",
      "$AgentFileName = 'vulo-deviceagent.exe'",
      "$ServiceHostFileName = 'VuloDeviceAgentService.exe'",
      "$ServiceHostDescriptionFileName = 'VuloDeviceAgentService.xml'",
      "$ConfigFileName = 'deviceagent.json'",
      "$RuntimeFolderNames = @('fonts', 'typst-host')",
      "$DefaultListenPort = 40804",
      "if ($Quiet) { return }",
      "try {",
      // 1. Where migrated files come from.
      "'Variable:\\SourceConfigDirectory'",
      "$migrationSource = $SourceConfigDirectory",
      "$migrationSource = $SourceDirectory",
      // 2. The service host must be there.
      "'Extract the entire Vulo Device Agent ZIP before starting vulo-deviceagent.exe. The service host is missing.'",
      // The runtime folders must be there too, before anything is made.
      "foreach ($folderName in $RuntimeFolderNames)",
      "[System.IO.Directory]::Exists((Join-Path $SourceDirectory $folderName))",
      "\"Extract the entire Vulo Device Agent ZIP before starting vulo-deviceagent.exe. The $folderName folder is "
      "missing.\"",
      // 3. Directories.
      "Join-Path $env:ProgramFiles 'Vulo\\DeviceAgent'",
      "\"runtimes\\$AgentVersion\"",
      "Join-Path $env:ProgramData 'Vulo\\DeviceAgent'",
      "Join-Path $dataDirectory 'logs'",
      "$machineConfig + '.state.json'",
      "CreateDirectory($runtimeDirectory)",
      "CreateDirectory($logDirectory)",
      // 4. An existing service is stopped.
      "Get-Service -Name $ServiceName",
      "Stop-AgentService",
      // 5. The executables and the runtime folders, unless run from the runtime directory.
      "[System.StringComparison]::OrdinalIgnoreCase",
      "Copy($sourceAgent, $runtimeAgent, $true)",
      "Copy($sourceServiceHost, $runtimeServiceHost, $true)",
      // The runtime folders with them, each replacing the older copy whole.
      "foreach ($folderName in $RuntimeFolderNames)",
      "[System.IO.Directory]::Delete($runtimeFolder, $true)",
      "Copy-Item -LiteralPath (Join-Path $SourceDirectory $folderName) -Destination $runtimeFolder -Recurse",
      // 6. to 8. Data files, never replacing the machine's.
      "if (-not [System.IO.File]::Exists($machineConfig))",
      "Copy($sourceConfig, $machineConfig, $false)",
      "WriteAllText($machineConfig, '{}')",
      "'deviceagent.json.state.json'",
      "Copy($sourceState, $machineState, $false)",
      "Get-ChildItem -LiteralPath $migrationSource -File -ErrorAction SilentlyContinue",
      "$_.Name -eq 'deviceagent.json.remote.json' -or $_.Name -like 'deviceagent.json.remote-result.*.result.json'",
      "Copy($remoteFile.FullName, $target, $false)",
      // 9. The service host description.
      "'--config \"' + $machineConfig + '\"'",
      "'<service>'",
      "<id>$ServiceName</id>",
      "<name>$ServiceDisplayName</name>",
      "<description>$ServiceDescription</description>",
      "'  <executable>' + (ConvertTo-XmlText $runtimeAgent) + '</executable>'",
      "'  <arguments>' + (ConvertTo-XmlText $serviceArguments) + '</arguments>'",
      "'  <workingdirectory>' + (ConvertTo-XmlText $dataDirectory) + '</workingdirectory>'",
      "'  <startmode>Automatic</startmode>'",
      "'  <depend>Spooler</depend>'",
      "'  <onfailure action=\"restart\" delay=\"5 sec\" />'",
      "'  <resetfailure>1 hour</resetfailure>'",
      "'  <logpath>' + (ConvertTo-XmlText $logDirectory) + '</logpath>'",
      "'  <log mode=\"roll-by-size\">'",
      "'    <sizeThreshold>1024</sizeThreshold>'",
      "'    <keepFiles>5</keepFiles>'",
      "'  </log>'",
      "'</service>'",
      "WriteAllText($runtimeServiceHostDescription,",
      // 10. Re-point or install the service.
      "if ($serviceExisted) {",
      "-MethodName Change",
      "PathName = '\"' + $runtimeServiceHost + '\"'",
      "StartMode = 'Automatic'",
      "ServiceDependencies = [string[]] @('Spooler')",
      "\"Could not update the Vulo Device Agent service: $($changed.ReturnValue)\"",
      "& $runtimeServiceHost 'install'",
      "'Could not install the Vulo Device Agent service.'",
      // 11. Recovery.
      "Join-Path $env:SystemRoot 'System32\\sc.exe'",
      "'failure' $ServiceName 'reset=' '3600' 'actions=' 'restart/5000'",
      "'Could not configure automatic service recovery.'",
      // 12. Start.
      "Start-Service -Name $ServiceName",
      // 13. The port.
      "ReadAllText($machineConfig) | ConvertFrom-Json).listenPort",
      "$listenPort = $DefaultListenPort",
      // 14. Readiness.
      "[DateTime]::UtcNow.AddSeconds(30)",
      "Invoke-RestMethod -Uri \"http://127.0.0.1:$listenPort/health\" -TimeoutSec 2",
      "Get-AgentService",
      "Win32_Process -Filter \"ProcessId=$([uint32] $health.pid)\"",
      "($health.status -eq 'ok')",
      "($health.version -eq $AgentVersion)",
      "($service.State -eq 'Running')",
      "(\"$($agentProcess.ParentProcessId)\" -eq \"$($service.ProcessId)\")",
      "Start-Sleep -Milliseconds 500",
      "[DateTime]::UtcNow -lt $deadline",
      "try { Stop-AgentService } catch { }",
      "\"The service did not become ready. Check $logDirectory. Close any older standalone agent before trying "
      "again.\"",
      "Show-SetupMessage 'Vulo Device Agent is installed and running. It will start automatically with Windows.' "
      "'Vulo Device Agent'",
      "exit 0",
      // 15. The catch step.
      "} catch {",
      "Show-SetupMessage $_.Exception.Message 'Vulo Device Agent setup failed'",
      "throw",
  };
  expect_in_order(script, steps);
}

}  // namespace
}  // namespace vulo::entry
