// Windows binding of the entry: the failure line written to standard error,
// or shown where there is none.
#include <windows.h>

#include "base/utf16.h"
#include "entry/startup_report.h"

namespace vulo::entry {
namespace {

void write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace

void report_startup_failure(std::string_view line, bool may_show_window) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD mode = 0;
    if (::GetConsoleMode(err, &mode)) {
      // A console shows UTF-16 right whatever its code page.
      const std::wstring wide = utf16::to_wide(line);
      DWORD written = 0;
      ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      write_all(err, line);  // a pipe or file, as the service host gives: UTF-8, LF
    }
    return;
  }
  const std::wstring wide = utf16::to_wide(line);
  ::OutputDebugStringW(wide.c_str());
  if (!may_show_window) return;
  std::wstring text = wide;
  while (!text.empty() && text.back() == L'\n') text.pop_back();
  ::MessageBoxW(nullptr, text.c_str(), L"Vulo Device Agent", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vulo::entry
