// POSIX: the program through
// posix_spawn, which reports a program that cannot be started (a missing
// PowerShell, say) as its own error; the child inherits the agent's standard
// descriptors and environment.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "entry/installer_process.h"

extern char** environ;

namespace vulo::entry {
namespace {

class PosixLauncher final : public ProcessLauncher {
 public:
  Result<std::uint32_t, OsError> run(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) override {
    std::vector<std::string> words{program.native()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (started != 0) return OsError::from_code(started);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return OsError::last();
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return Result<std::uint32_t, OsError>(boost::system::in_place_value, static_cast<std::uint32_t>(code));
  }
};

}  // namespace

ProcessLauncher& system_process_launcher() {
  static PosixLauncher launcher;
  return launcher;
}

}  // namespace vulo::entry
