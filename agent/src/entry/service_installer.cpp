#include "entry/service_installer.h"

#include "base/utf16.h"
#include "base/version.h"
#include "entry/install_script.h"

namespace vulo::entry {
namespace {

// The typographic single quotes U+2018 to U+201B in UTF-8: E2 80 98 to 9B.
bool starts_typographic_quote(std::string_view s) {
  // The size test comes first to keep the indexing in range. Comparing with char literals gives
  // the same answer whether char is signed or not.
  return s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && s[2] >= '\x98' && s[2] <= '\x9B';
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  while (!text.empty()) {
    // Steps over a whole typographic quote or a single byte; other multi-byte characters are
    // copied byte by byte, unchanged. O'Brien becomes 'O''Brien'.
    const std::size_t length = starts_typographic_quote(text) ? 3 : 1;
    const std::string_view c = text.substr(0, length);
    out += c;
    if (length == 3 || c == "'") out += c;
    text.remove_prefix(length);
  }
  out += '\'';
  return out;
}

std::string installer_payload(std::string_view source_directory, std::string_view version) {
  return "$SourceDirectory = " + powershell_quote(source_directory) + ";\n" +
         "$AgentVersion = " + powershell_quote(version) + ";\n" + std::string(installation_script());
}

// The Stop preference turns errors that PowerShell would print and pass over into exceptions,
// without which the catch block would not see them.
std::string installer_wrapper(std::string_view payload) {
  // -EncodedCommand takes base64 of UTF-16LE, which carries the payload to
  // the elevated PowerShell with no quoting of its own.
  return "$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "    $payload = " +
         powershell_quote(payload) +
         "\n"
         "    $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($payload))\n"
         "    $elevated = Start-Process -FilePath \"$PSHOME\\powershell.exe\" -Verb RunAs -WindowStyle Hidden "
         "-ArgumentList '-NoProfile', '-NonInteractive', '-EncodedCommand', $encoded -Wait -PassThru\n"
         "    exit $elevated.ExitCode\n"
         "} catch {\n"
         "    Add-Type -AssemblyName System.Windows.Forms\n"
         "    [void] [System.Windows.Forms.MessageBox]::Show($_.Exception.Message, 'Vulo Device Agent setup failed')\n"
         "    exit 1\n"
         "}\n";
}

std::filesystem::path powershell_path(std::string_view system_root) {
  return (utf16::path_from_utf8(system_root) / "System32/WindowsPowerShell/v1.0/powershell.exe").make_preferred();
}

Result<void, StartupError> install_windows_service(const Result<std::filesystem::path, OsError>& executable,
                                                   const EnvLookup& env, ProcessLauncher& launcher) {
  if (!executable) return StartupError::os(executable.error());
  const std::filesystem::path directory = executable->parent_path();
  // A root such as / is its own parent but has no relative path, and a bare file name has an empty
  // parent; both are refused.
  if (!executable->has_relative_path() || directory.empty()) {
    return StartupError::message("agent directory is missing");
  }
  const std::string wrapper = installer_wrapper(installer_payload(utf16::path_text(directory), kAgentVersion));

  const auto system_root = env("SystemRoot");
  if (!system_root) return StartupError::message("SystemRoot is missing");
  const auto exit_code =
      launcher.run(powershell_path(*system_root), {"-NoProfile", "-NonInteractive", "-Command", wrapper});
  if (!exit_code) return StartupError::os(exit_code.error());
  // Nonzero is either the elevated PowerShell's own code or the 1 from the wrapper's catch block.
  if (*exit_code != 0) {
    return StartupError::message("Windows service setup failed or administrator approval was cancelled");
  }
  return {};
}

}  // namespace vulo::entry
