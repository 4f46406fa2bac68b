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

#include "base/os_error.h"
#include "base/utf16.h"
#include "scale/serial_line-win32.h"
#include "scale/serial_port.h"

namespace vulo::scale {
namespace {

// The system's message for a last-error code, as every other Windows binding
// of the agent words it.
std::string last_error_text(DWORD code) { return OsError::from_code(static_cast<int>(code)).message; }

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
    const std::wstring name = utf16::to_wide(device);
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return last_error_text(GetLastError());
    auto port = std::make_unique<Win32SerialPort>(handle);

    if (!set_raw_line(handle, settings.baud_rate)) return last_error_text(GetLastError());

    constexpr std::uint64_t kMaxConstant = 4'294'967'294;  // MAXDWORD would mean "never time out"
    const DWORD timeout =
        static_cast<DWORD>(settings.read_timeout_ms > kMaxConstant ? kMaxConstant : settings.read_timeout_ms);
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

bool set_raw_line(HANDLE handle, DWORD baud_rate) {
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(handle, &dcb)) return false;
  dcb.BaudRate = baud_rate;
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
  return SetCommState(handle, &dcb) != 0;
}

SerialPorts& system_serial_ports() {
  static Win32SerialPorts ports;
  return ports;
}

}  // namespace vulo::scale

#endif  // _WIN32
