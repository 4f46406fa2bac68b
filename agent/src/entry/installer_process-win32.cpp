// Windows: the program through
// CreateProcessW with CREATE_NO_WINDOW (PowerShell is a console program and
// would otherwise open a console window of its own) and with inheritable
// copies of the agent's standard handles as its own. The command line is
// UTF-16, built by the C runtime's quoting rules.
#include <windows.h>

#include "base/utf16.h"
#include "entry/installer_process.h"

namespace vulo::entry {
namespace {

// An inheritable duplicate of one of the agent's standard handles, or null
// when it has none (a graphical program started from Explorer has none).
HANDLE inheritable_copy(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

Result<std::uint32_t, OsError> wait_for_exit(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) == WAIT_FAILED) return OsError::last();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return OsError::last();
  return Result<std::uint32_t, OsError>(boost::system::in_place_value, static_cast<std::uint32_t>(code));
}

class Win32Launcher final : public ProcessLauncher {
 public:
  Result<std::uint32_t, OsError> run(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) override {
    std::wstring line = utf16::to_wide(windows_command_line(utf16::to_utf8(program.native()), arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_copy(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_copy(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable_copy(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Nothing else is open yet that the child could inherit: installation
    // is the first and only thing this process does.
    const BOOL created = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                          nullptr, nullptr, &startup, &info);
    const DWORD create_error = created ? ERROR_SUCCESS : ::GetLastError();
    for (const HANDLE copy : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
      if (copy != nullptr) ::CloseHandle(copy);
    }
    if (!created) return OsError::from_code(static_cast<int>(create_error));
    ::CloseHandle(info.hThread);
    auto outcome = wait_for_exit(info.hProcess);
    ::CloseHandle(info.hProcess);
    return outcome;
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static Win32Launcher launcher;
  return launcher;
}

}  // namespace vulo::entry
