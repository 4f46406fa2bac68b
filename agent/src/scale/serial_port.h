// The serial port as the scale reader sees it: open a port exclusively with
// fixed line settings, then read it one byte at a time. Abstract so that tests
// can put a scripted port behind it; the system's ports (termios on POSIX,
// the Win32 communications functions on Windows) stand beside it.
//
// Openers may be used from several threads at once; one opened port belongs
// to the thread that opened it until it is destroyed, which closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vulo::scale {

// The outcome of reading one byte.
struct ByteRead {
  enum class Status : std::uint8_t {
    Byte,        // `byte` holds the byte
    TimedOut,    // nothing arrived within the read time-out
    EndOfInput,  // the port reported end of input
    Failed,      // `error` holds the system's text
  };
  Status status = Status::TimedOut;
  std::uint8_t byte = 0;
  std::string error;

  static ByteRead of(std::uint8_t b) { return {Status::Byte, b, {}}; }
  static ByteRead timed_out() { return {Status::TimedOut, 0, {}}; }
  static ByteRead end_of_input() { return {Status::EndOfInput, 0, {}}; }
  static ByteRead failed(std::string text) { return {Status::Failed, 0, std::move(text)}; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;  // closes the port
  // Returns a byte already received at once; otherwise waits up to the read
  // time-out for the next one.
  virtual ByteRead read_byte() = 0;
};

struct SerialSettings {
  std::uint32_t baud_rate = 9600;
  std::uint64_t read_timeout_ms = 1200;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // Opens `device` for this caller alone (a second open fails while the port
  // is held) and sets 8 data bits, no parity, one stop bit, no flow control,
  // raw bytes, the baud rate and the read time-out. The error is the
  // system's text for the failing step.
  virtual Result<std::unique_ptr<SerialPort>, std::string> open(const std::string& device,
                                                                const SerialSettings& settings) = 0;
};

// The ports of this computer.
SerialPorts& system_serial_ports();

// Device names of a configured port. Windows: a name that begins with a
// backslash is used unchanged, any other gets "\\.\" in front (COM12 becomes
// \\.\COM12, which also reaches ports above COM9). POSIX: a name that begins
// with "/" is used unchanged, any other gets "/dev/" in front.
std::string windows_device_name(std::string_view port);
std::string posix_device_name(std::string_view port);

// The form for the platform this agent runs on.
inline std::string serial_device_name(std::string_view port) {
#ifdef _WIN32
  return windows_device_name(port);
#else
  return posix_device_name(port);
#endif
}

}  // namespace vulo::scale
