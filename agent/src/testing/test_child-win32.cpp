// vulo_test_child.exe: the child process the launcher tests start in place
// of Node.js and Windows PowerShell. What it does is its first argument:
//   report [args...]  one frame: "pid=<id>", then "arg=<a>" for every
//                     argument after the mode, then "env=<entry>" for every
//                     entry of its environment, separated by NUL bytes;
//                     then as echo
//   echo              sends every frame it reads back, ends at end of input
//   spawn             starts "vulo_test_child sleep", sends one frame
//                     "pid=<its id>", then as echo: ends at end of input and
//                     leaves the sleeper behind
//   sleep, deaf       sleeps for good without reading anything
//   hog               commits memory in 16 MiB steps, up to 1 GiB, then
//                     sleeps; exits with 3 once it gets no more; reads
//                     nothing
//   exit <code>       exits with <code>
//   where             writes its executable's path and directory, as the
//                     entry and the Typst runtime find them, to standard
//                     output, NUL-separated
//   print [args...]   writes the arguments after the mode to standard
//                     output, NUL-separated, and exits with the value of
//                     VULO_TEST_CHILD_EXIT (0 when unset)
// Any other first argument (as PowerShell gets "-NoProfile") is print with
// every argument. Frames are the compile host's: a 4-byte big-endian length,
// then the content. Texts go out as UTF-8.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "executable/executable_path.h"
#include "typst/runtime.h"

namespace {

std::string utf8(std::wstring_view wide) { return vulo::utf16::to_utf8(wide); }

bool read_exactly(HANDLE in, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(in, p, static_cast<DWORD>(size), &got, nullptr) || got == 0) return false;
    p += got;
    size -= got;
  }
  return true;
}

bool write_all(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

std::string prefix(std::size_t length) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  return p;
}

bool send_frame(std::string_view content) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return write_all(out, prefix(content.size())) && write_all(out, content);
}

int echo() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    unsigned char p[4];
    if (!read_exactly(in, p, 4)) return 0;
    const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    std::string content(length, '\0');
    if (!read_exactly(in, content.data(), length)) return 0;
    if (!send_frame(content)) return 1;
  }
}

// With its length: "\0" alone would make an empty view.
constexpr std::string_view kNul("\0", 1);

int report(int argc, wchar_t** argv) {
  std::vector<std::string> parts{"pid=" + std::to_string(::GetCurrentProcessId())};
  for (int i = 2; i < argc; ++i) parts.push_back("arg=" + utf8(argv[i]));
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) parts.push_back("env=" + utf8(e));
    ::FreeEnvironmentStringsW(env);
  }
  if (!send_frame(vulo::text::join(parts, kNul))) return 1;
  return echo();
}

int spawn() {
  std::wstring line = L"\"" + inkloom::running_executable().path.native() + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return 2;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (!send_frame("pid=" + std::to_string(pi.dwProcessId))) return 1;
  return echo();
}

int hog() {
  constexpr SIZE_T kStep = 16u << 20;
  for (int i = 0; i < 64; ++i) {
    void* block = ::VirtualAlloc(nullptr, kStep, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (block == nullptr) return 3;
    std::memset(block, 1, kStep);
    ::Sleep(5);
  }
  ::Sleep(INFINITE);
  return 0;
}

int print(int argc, wchar_t** argv, int first) {
  std::vector<std::string> parts;
  for (int i = first; i < argc; ++i) parts.push_back(utf8(argv[i]));
  if (!write_all(::GetStdHandle(STD_OUTPUT_HANDLE), vulo::text::join(parts, kNul))) return 1;
  const wchar_t* code = _wgetenv(L"VULO_TEST_CHILD_EXIT");
  return code == nullptr ? 0 : static_cast<int>(std::wcstoul(code, nullptr, 10));
}

int where() {
  const auto exe = inkloom::running_executable();
  if (exe.path.empty()) return 1;
  const std::string text = vulo::utf16::to_utf8(exe.path.native()) + '\0' +
                           vulo::utf16::to_utf8(inkloom::typst::executable_directory().native());
  return write_all(::GetStdHandle(STD_OUTPUT_HANDLE), text) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"report") return report(argc, argv);
  if (mode == L"echo") return echo();
  if (mode == L"spawn") return spawn();
  if (mode == L"sleep" || mode == L"deaf") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"hog") return hog();
  if (mode == L"exit" && argc > 2) ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (mode == L"where") return where();
  if (mode == L"print") return print(argc, argv, 2);
  return print(argc, argv, 1);
}
