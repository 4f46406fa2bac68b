// What the service installation asks of the operating system: the running
// executable's path, and one program run to its end (Windows PowerShell).
// The launcher is a narrow interface so that tests can script the program's
// outcome and see the exact command; the system's own is in
// installer_process-posix.cpp and installer_process-win32.cpp.
//
// Called on the start-up thread, which blocks while the program runs; the
// runtime has no other work then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"

namespace vulo::entry {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` itself (no search path) with `arguments` after its
  // name, without a console window of its own and with the agent's standard
  // handles, waits for its end without a time limit and gives its exit code
  // (on POSIX a child ended by a signal gives 128 plus the signal number).
  // The error: it could not be started, or waiting for it failed.
  virtual Result<std::uint32_t, OsError> run(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) = 0;
};

ProcessLauncher& system_process_launcher();

// The full path of the running executable.
Result<std::filesystem::path, OsError> current_executable_path();

// One argument written so that the Windows C runtime (and
// CommandLineToArgvW) reads it back unchanged: as it is when it is not empty
// and holds no blank, tab, line end or double quote; otherwise in double
// quotes, where each double quote gets a backslash and the backslashes in
// front of a double quote or of the closing quote are doubled.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program in double quotes (a file name holds
// none), then each argument quoted as above, separated by blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace vulo::entry
