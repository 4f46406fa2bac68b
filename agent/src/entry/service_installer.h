// Installing the agent as the Windows service: the agent builds a PowerShell
// payload from the embedded installation script, hands it to Windows
// PowerShell, which asks the user for administrator approval and runs it
// elevated and hidden, waits for it and makes its outcome the process's.
// run_agent calls install_windows_service on the start-up thread, which it
// blocks while PowerShell runs; the text builders are pure functions for any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"
#include "entry/command_line.h"
#include "entry/installer_process.h"
#include "entry/startup_error.h"

namespace vulo::entry {

// `text` as a PowerShell single-quoted literal. PowerShell ends such a
// literal at any of its single quote characters (the typographic ones
// U+2018 to U+201B as well as the apostrophe), so each of them is doubled.
std::string powershell_quote(std::string_view text);

// What the elevated PowerShell runs: $SourceDirectory and $AgentVersion
// assigned as literals, each on a line of its own, then the script.
std::string installer_payload(std::string_view source_directory, std::string_view version);

// What the first PowerShell runs, without administrator rights and without
// a window: it starts the elevated PowerShell with the payload, waits for it
// and exits with its exit code; any failure, a refused approval included,
// shows a message box and exits with 1.
std::string installer_wrapper(std::string_view payload);

// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe.
std::filesystem::path powershell_path(std::string_view system_root);

// Installs the service from `executable`'s directory: PowerShell started by
// `launcher` with the wrapper, its exit code 0 the one success. The
// environment gives SystemRoot.
Result<void, StartupError> install_windows_service(const Result<std::filesystem::path, OsError>& executable,
                                                   const EnvLookup& env, ProcessLauncher& launcher);

}  // namespace vulo::entry
