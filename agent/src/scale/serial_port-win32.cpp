// Win32 serial ports: CreateFileW without sharing, the DCB line settings and
// the communications time-outs under which ReadFile returns a byte already
// received at once and otherwise waits up to the time-out for one.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>
#include <string>

#include "scale/serial_port.h"

namespace vulo::scale {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The system's message for a last-error code, in UTF-8, without the line end
// FormatMessageW puts after it.
std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return text;
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
  ~Win32SerialPort() override { CloseHandle(handle_); }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  ByteRead read_byte() override {
    unsigned char byte = 0;
    DWORD got = 0;
    if (!ReadFile(handle_, &byte, 1, &got, nullptr)) return ByteRead::failed(last_error_text(GetLastError()));
    // Under the time-outs set at open, a read of nothing is a time-out.
    if (got == 0) return ByteRead::timed_out();
    return ByteRead::of(byte);
  }

 private:
  HANDLE handle_;
};

class Win32SerialPorts final : public SerialPorts {
 public:
  Result<std::unique_ptr<SerialPort>, std::string> open(const std::string& device,
                                                        const SerialSettings& settings) override {
    const std::wstring name = widen(device);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error_text(GetLastError());
    auto port = std::make_unique<Win32SerialPort>(handle);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if (!GetCommState(handle, &dcb)) return last_error_text(GetLastError());
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(handle, &dcb)) return last_error_text(GetLastError());

    constexpr std::uint64_t kMaxConstant = 4'294'967'294;  // MAXDWORD would mean "never time out"
    const DWORD timeout = static_cast<DWORD>(settings.read_timeout_ms > kMaxConstant ? kMaxConstant
                                                                                      : settings.read_timeout_ms);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = timeout;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = timeout;
    if (!SetCommTimeouts(handle, &timeouts)) return last_error_text(GetLastError());
    return std::unique_ptr<SerialPort>(std::move(port));
  }
};

}  // namespace

SerialPorts& system_serial_ports() {
  static Win32SerialPorts ports;
  return ports;
}

}  // namespace vulo::scale

#endif  // _WIN32
