// The compile host as a Windows child process: two private named pipes, one
// per direction as the C runtime's own child pipes are made, in overlapped
// mode on the agent's side (so that every read and write can give up at a
// deadline) with their client ends as the host's standard input and output,
// and a job object that kills the host when its handle closes, also when the
// agent itself ends.
//
// The host runs in an AppContainer without capabilities: such a process has
// no network at all (no socket reaches past the machine or to its loopback)
// and reads only what is granted to the container, which the launcher grants
// for the host's own folders (its program and its data); the system's fonts
// are readable to every AppContainer. A system without AppContainers (Wine,
// or Windows before 8) runs the host without one, and the host says so.
//
// The job object also carries the host's memory bound, as a limit on the
// memory the job may commit: the host's allocations past it fail, and the
// job reports that on a completion port, which the waits look at every few
// milliseconds (and once more when the host has ended) to stop the host and
// tell the compiler why.
#include <windows.h>
// After windows.h; version 2 takes the memory counters from kernel32.
#define PSAPI_VERSION 2
#include <psapi.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <set>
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

// How often a wait looks for the job's report of its memory limit.
constexpr DWORD kMemoryWatchMillis = 10;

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
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The inherited environment with the command's changes, as a sorted block.
std::wstring environment_block(const HostCommand& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
      const std::wstring_view entry(p);
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      const bool replaced = std::any_of(command.env_set.begin(), command.env_set.end(),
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
  Win32Host(HANDLE process, HANDLE job, HANDLE port, HANDLE to_host, HANDLE from_host, bool isolated)
      : process_(process), job_(job), port_(port), to_host_(to_host), from_host_(from_host), isolated_(isolated) {
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~Win32Host() override {
    ::CloseHandle(to_host_);  // the host ends itself when its input closes
    ::CloseHandle(from_host_);
    if (!killed_ && ::WaitForSingleObject(process_, 2000) == WAIT_TIMEOUT) ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(job_);
    if (port_) ::CloseHandle(port_);
    ::CloseHandle(process_);
    ::CloseHandle(event_);
  }

  inkloom::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point deadline) override {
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

  std::uint64_t memory_bytes() override {
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      PROCESS_MEMORY_COUNTERS_EX counters{};
      counters.cb = sizeof counters;
      if (::GetProcessMemoryInfo(process_, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters)) {
        last_memory_ = counters.PrivateUsage;
      }
    }
    return last_memory_;
  }

  std::int64_t process_id() const override { return ::GetProcessId(process_); }

  bool network_isolated() const override { return isolated_; }

 private:
  // Whether the job has reported that the host reached its memory limit.
  bool passed_memory_limit() {
    if (!port_) return false;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    while (!memory_passed_ && ::GetQueuedCompletionStatus(port_, &message, &key, &detail, 0)) {
      memory_passed_ = message == JOB_OBJECT_MSG_JOB_MEMORY_LIMIT || message == JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT;
    }
    return memory_passed_;
  }

  HostFailure stopped_for_memory() {
    memory_bytes();
    kill();
    return HostFailure::MemoryExceeded;
  }

  // One overlapped read or write, given up (and cancelled) at the deadline or
  // when the job reports its memory limit.
  inkloom::Result<DWORD, HostFailure> transfer(HANDLE pipe, bool reading, std::uint8_t* data, DWORD size,
                                               Clock::time_point deadline) {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    const BOOL started =
        reading ? ::ReadFile(pipe, data, size, nullptr, &ov) : ::WriteFile(pipe, data, size, nullptr, &ov);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return failure(::GetLastError());
    for (;;) {
      const DWORD wait = port_ ? std::min(millis_until(deadline), kMemoryWatchMillis) : millis_until(deadline);
      if (::WaitForSingleObject(event_, wait) != WAIT_TIMEOUT) break;
      const bool memory = passed_memory_limit();
      if (!memory && Clock::now() < deadline) continue;
      ::CancelIoEx(pipe, &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
      return memory ? stopped_for_memory() : HostFailure::TimedOut;
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      // A host whose allocation the limit refused usually ends at once.
      const DWORD error = ::GetLastError();
      return passed_memory_limit() ? stopped_for_memory() : failure(error);
    }
    if (n == 0 && size != 0) return passed_memory_limit() ? stopped_for_memory() : HostFailure::Closed;
    return n;
  }

  static HostFailure failure(DWORD error) {
    return (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED)
               ? HostFailure::Closed
               : HostFailure::Io;
  }

  inkloom::Result<void, HostFailure> read_exactly(std::uint8_t* out, std::size_t size,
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
  HANDLE port_;  // the job's reports; none without a memory bound
  HANDLE to_host_;
  HANDLE from_host_;
  HANDLE event_ = nullptr;
  std::uint64_t last_memory_ = 0;
  bool memory_passed_ = false;
  bool killed_ = false;
  bool isolated_;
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

inkloom::Result<Pipe, std::string> make_pipe(DWORD direction, DWORD client_access) {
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

// The AppContainer of the compile hosts, made once per process (the profile
// itself stays registered with the system from one run to the next).
using CreateProfileFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
using DeriveSidFn = HRESULT(WINAPI*)(PCWSTR, PSID*);
constexpr wchar_t kContainerName[] = L"VuloDeviceAgent.TypstHost";

template <class Fn>
Fn look_up(HMODULE module, const char* name) {
  // Through void (*)() so the compiler takes the change of signature as meant.
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name))) : nullptr;
}

class HostContainer {
 public:
  // The container's SID; null where the system has no AppContainers. The
  // error is why a container that the system offers could not be had.
  inkloom::Result<PSID, std::string> sid() {
    std::lock_guard lock(mutex_);
    if (!looked_up_) {
      looked_up_ = true;
      create();
    }
    if (!error_.empty()) return error_;
    return sid_;
  }

  // Grants the container reading (and running) what lies under `folder`, once
  // per folder; the error is a readable reason.
  inkloom::Result<void, std::string> grant_reading(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    if (!sid_ || granted_.contains(folder.native())) return {};
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid_);
    std::wstring path = folder.native();
    PACL old_acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &old_acl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return "could not read the access list of " + folder.string() + code_text(rc);
    PACL new_acl = nullptr;
    rc = ::SetEntriesInAclW(1, &access, old_acl, &new_acl);
    if (rc == ERROR_SUCCESS) {
      rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl,
                                   nullptr);
    }
    if (new_acl) ::LocalFree(new_acl);
    ::LocalFree(descriptor);
    if (rc != ERROR_SUCCESS) return "could not let the host read " + folder.string() + code_text(rc);
    granted_.insert(folder.native());
    return {};
  }

 private:
  static std::string code_text(DWORD code) { return " (Win32 error " + std::to_string(code) + ")"; }

  void create() {
    HMODULE userenv = ::LoadLibraryW(L"userenv.dll");
    const auto create_profile = look_up<CreateProfileFn>(userenv, "CreateAppContainerProfile");
    const auto derive_sid = look_up<DeriveSidFn>(userenv, "DeriveAppContainerSidFromAppContainerName");
    if (!create_profile || !derive_sid) return;  // the hosts tell the compiler, which logs it
    PSID sid = nullptr;
    HRESULT hr = create_profile(kContainerName, L"Vulo device agent Typst host",
                                L"Compiles Typst documents without network or file access", nullptr, 0, &sid);
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) hr = derive_sid(kContainerName, &sid);
    if (FAILED(hr) || !sid) {
      error_ = "could not make its AppContainer (HRESULT " + std::to_string(static_cast<unsigned long>(hr)) + ")";
      return;
    }
    sid_ = sid;  // kept for the life of the process
  }

  std::mutex mutex_;
  bool looked_up_ = false;
  PSID sid_ = nullptr;
  std::string error_;
  std::set<std::wstring> granted_;
};

HostContainer& host_container() {
  static HostContainer container;
  return container;
}

class Win32Launcher final : public HostLauncher {
 public:
  inkloom::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    auto sid = host_container().sid();
    if (!sid) return sid.error();
    for (const auto& folder : command.readable_paths) {
      if (auto granted = host_container().grant_reading(folder); !granted) return granted.error();
    }
    SECURITY_CAPABILITIES capabilities{};  // no capability: no network
    capabilities.AppContainerSid = *sid;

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
    HANDLE port = nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (command.memory_limit_bytes != 0) {
      // A host without its bound is not started.
      auto refuse = [&](std::string_view what) {
        const std::string why = last_error_text(what);
        if (port) ::CloseHandle(port);
        if (job) ::CloseHandle(job);
        to_host->close();
        from_host->close();
        return why;
      };
      if (!job) return refuse("could not create a job object for the host");
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
      limits.JobMemoryLimit = static_cast<SIZE_T>(command.memory_limit_bytes);
      port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
      if (!port) return refuse("could not create a completion port for the host's job");
      JOBOBJECT_ASSOCIATE_COMPLETION_PORT reports{};
      reports.CompletionKey = job;
      reports.CompletionPort = port;
      if (!::SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &reports, sizeof reports) ||
          !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return refuse("could not bound the host's memory");
      }
    } else if (job) {
      ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    // Only the pipe's client end (and the agent's standard error) is inherited,
    // so hosts started side by side never hold each other's pipes.
    HANDLE inherited[3] = {client_in, client_out, ::GetStdHandle(STD_ERROR_HANDLE)};
    const bool has_stderr = inherited[2] && inherited[2] != INVALID_HANDLE_VALUE;
    const DWORD inherited_count = has_stderr ? 3 : 2;
    if (has_stderr) ::SetHandleInformation(inherited[2], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const DWORD attr_count = *sid ? 2 : 1;
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
    std::vector<std::uint8_t> attr_buffer(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    ::InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                inherited_count * sizeof(HANDLE), nullptr, nullptr);
    if (*sid) {
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &capabilities,
                                  sizeof capabilities, nullptr, nullptr);
    }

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
    // A program given as a path is started from exactly there, never searched for.
    const std::wstring program = wide(command.program);
    const bool is_path = program.find_first_of(L"\\/") != std::wstring::npos;
    const BOOL created = ::CreateProcessW(
        is_path ? program.c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, env.data(),
        nullptr, &si.StartupInfo, &pi);
    const DWORD create_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(client_in);
    ::CloseHandle(client_out);
    if (!created) {
      ::CloseHandle(to_host->server);
      ::CloseHandle(from_host->server);
      if (job) ::CloseHandle(job);
      if (port) ::CloseHandle(port);
      return "could not start " + command.program + " (Win32 error " + std::to_string(create_error) + ")";
    }
    // In the job before its first instruction, so nothing it starts escapes.
    const BOOL in_job = job && ::AssignProcessToJobObject(job, pi.hProcess);
    if (!in_job && port) {
      const std::string why = last_error_text("could not put the host into its job object");
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(to_host->server);
      ::CloseHandle(from_host->server);
      ::CloseHandle(job);
      ::CloseHandle(port);
      return why;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    return std::unique_ptr<HostProcess>(
        std::make_unique<Win32Host>(pi.hProcess, job, port, to_host->server, from_host->server, *sid != nullptr));
  }
};

}  // namespace

std::shared_ptr<HostLauncher> system_host_launcher() { return std::make_shared<Win32Launcher>(); }

}  // namespace inkloom::typst
