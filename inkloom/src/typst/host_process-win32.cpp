// The compile host as a Windows child process: two private named pipes, one
// per direction as the C runtime's own child pipes are made, in overlapped
// mode on the agent's side (so that every read and write can give up at a
// deadline) with their client ends as the host's standard input and output,
// and a job object that kills the host when its handle closes, also when the
// agent itself ends.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <string>

#include "typst/host_process.h"

namespace inkloom::typst {
namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string last_error_text(std::string_view what) {
  return std::string(what) + " (Win32 error " + std::to_string(::GetLastError()) + ")";
}

DWORD millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
}

// One argument quoted the way the C runtime splits a command line.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The inherited environment with the command's changes, as a sorted block.
std::wstring environment_block(const HostCommand& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      const std::wstring_view entry(p);
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      const bool replaced =
          std::any_of(command.env_set.begin(), command.env_set.end(),
                      [&](const auto& kv) { return same_name(wide(kv.first), name); }) ||
          std::any_of(command.env_unset.begin(), command.env_unset.end(),
                      [&](const auto& n) { return same_name(wide(n), name); });
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : command.env_set) entries.push_back(wide(name) + L"=" + wide(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class Win32Host final : public FramedHostProcess {
 public:
  Win32Host(HANDLE process, HANDLE job, HANDLE to_host, HANDLE from_host)
      : process_(process), job_(job), to_host_(to_host), from_host_(from_host) {
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~Win32Host() override {
    ::CloseHandle(to_host_);  // the host ends itself when its input closes
    ::CloseHandle(from_host_);
    if (!killed_ && ::WaitForSingleObject(process_, 2000) == WAIT_TIMEOUT) ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(job_);
    ::CloseHandle(process_);
    ::CloseHandle(event_);
  }

  vulo::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < frame.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(frame.size() - done, 1 << 20));
      auto n = transfer(to_host_, false, const_cast<std::uint8_t*>(frame.data() + done), chunk, deadline);
      if (!n) return n.error();
      done += *n;
    }
    return {};
  }

  bool idle_and_alive() override {
    if (::WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return false;
    DWORD available = 0;
    return ::PeekNamedPipe(from_host_, nullptr, 0, nullptr, &available, nullptr) && available == 0;
  }

  void kill() override {
    ::TerminateProcess(process_, 1);
    killed_ = true;
  }

  std::int64_t process_id() const override { return ::GetProcessId(process_); }

 private:
  // One overlapped read or write, given up (and cancelled) at the deadline.
  vulo::Result<DWORD, HostFailure> transfer(HANDLE pipe, bool reading, std::uint8_t* data, DWORD size,
                                            Clock::time_point deadline) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    const BOOL started = reading ? ::ReadFile(pipe, data, size, nullptr, &ov) : ::WriteFile(pipe, data, size, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return failure(::GetLastError());
    if (::WaitForSingleObject(event_, millis_until(deadline)) == WAIT_TIMEOUT) {
      ::CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
      return HostFailure::TimedOut;
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) return failure(::GetLastError());
    if (n == 0 && size != 0) return HostFailure::Closed;
    return n;
  }

  static HostFailure failure(DWORD error) {
    return (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
               ? HostFailure::Closed
               : HostFailure::Io;
  }

  vulo::Result<void, HostFailure> read_exactly(std::uint8_t* out, std::size_t size,
                                               Clock::time_point deadline) override {
    std::size_t done = 0;
    while (done < size) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
      auto n = transfer(from_host_, true, out + done, chunk, deadline);
      if (!n) return n.error();
      done += *n;
    }
    return {};
  }

  HANDLE process_;
  HANDLE job_;
  HANDLE to_host_;
  HANDLE from_host_;
  HANDLE event_ = nullptr;
  bool killed_ = false;
};

// A private pipe: the agent's overlapped server end and the host's
// inheritable client end.
struct Pipe {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  void close() {
    ::CloseHandle(server);
    ::CloseHandle(client);
  }
};

vulo::Result<Pipe, std::string> make_pipe(DWORD direction, DWORD client_access) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\inkloom-typst-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  Pipe pipe;
  pipe.server = ::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   1 << 16, 1 << 16, 0, nullptr);
  if (pipe.server == INVALID_HANDLE_VALUE) return last_error_text("could not create a pipe for the host");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.client = ::CreateFileW(name.c_str(), client_access, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (pipe.client == INVALID_HANDLE_VALUE) {
    const std::string why = last_error_text("could not open a pipe for the host");
    ::CloseHandle(pipe.server);
    return why;
  }
  return pipe;
}

class Win32Launcher final : public HostLauncher {
 public:
  vulo::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    auto to_host = make_pipe(PIPE_ACCESS_OUTBOUND, GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    if (!to_host) return to_host.error();
    auto from_host = make_pipe(PIPE_ACCESS_INBOUND, GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    if (!from_host) {
      to_host->close();
      return from_host.error();
    }
    HANDLE client_in = to_host->client;
    HANDLE client_out = from_host->client;

    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // Only the pipe's client end (and the agent's standard error) is inherited,
    // so hosts started side by side never hold each other's pipes.
    HANDLE inherited[3] = {client_in, client_out, ::GetStdHandle(STD_ERROR_HANDLE)};
    const bool has_stderr = inherited[2] && inherited[2] != INVALID_HANDLE_VALUE;
    const DWORD inherited_count = has_stderr ? 3 : 2;
    if (has_stderr) ::SetHandleInformation(inherited[2], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint8_t> attr_buffer(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inherited_count * sizeof(HANDLE),
                                nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = client_in;
    si.StartupInfo.hStdOutput = client_out;
    si.StartupInfo.hStdError = has_stderr ? inherited[2] : nullptr;
    si.lpAttributeList = attrs;

    std::wstring line;
    append_argument(line, wide(command.program));
    for (const auto& a : command.arguments) append_argument(line, wide(a));
    std::wstring env = environment_block(command);
    PROCESS_INFORMATION pi{};
    const BOOL created = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                              CREATE_SUSPENDED,
                                          env.data(), nullptr, &si.StartupInfo, &pi);
    const DWORD create_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(client_in);
    ::CloseHandle(client_out);
    if (!created) {
      ::CloseHandle(to_host->server);
      ::CloseHandle(from_host->server);
      if (job) ::CloseHandle(job);
      return "could not start " + command.program + " (Win32 error " + std::to_string(create_error) + ")";
    }
    // In the job before its first instruction, so nothing it starts escapes.
    if (job) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    return std::unique_ptr<HostProcess>(
        std::make_unique<Win32Host>(pi.hProcess, job, to_host->server, from_host->server));
  }
};

}  // namespace

std::shared_ptr<HostLauncher> system_host_launcher() { return std::make_shared<Win32Launcher>(); }

}  // namespace inkloom::typst
