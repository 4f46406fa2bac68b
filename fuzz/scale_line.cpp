// What a serial scale sends, through the reader that frames and parses its
// line: the input's bytes arrive one by one, then the scale pauses. A
// reading's raw line is the received line trimmed, and sending that raw line
// alone gives the same reading again.
#include <chrono>
#include <memory>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "scale/serial_reader.h"

namespace {

using namespace vulo;

// Time never moves by this clock, so no difference taken between two of its values can be anything
// but zero, however many bytes are read.
class StillClock final : public scale::MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return {}; }
};

// Both reads compared in one run see the same wall time, so a time taken from it cannot make two
// equal readings differ.
class FixedWallClock final : public ids::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  }
};

// A port that sends `bytes` and then times out.
class SendingPort final : public scale::SerialPort {
 public:
  explicit SendingPort(std::string_view bytes) : bytes_(bytes) {}
  // Once the bytes run out, this and every later call times out; an empty input times out on the
  // first call. No byte is ever sent twice.
  scale::ByteRead read_byte() override {
    if (next_ == bytes_.size()) return scale::ByteRead::timed_out();
    return scale::ByteRead::of(static_cast<std::uint8_t>(bytes_[next_++]));
  }

 private:
  // Not owned: the sent text must outlive the port, which holds because read() finishes with it
  // before returning.
  std::string_view bytes_;
  std::size_t next_ = 0;
};

// Each open starts a new port at the first byte, whatever name and settings are asked for.
class SendingPorts final : public scale::SerialPorts {
 public:
  explicit SendingPorts(std::string_view bytes) : bytes_(bytes) {}
  Result<std::unique_ptr<scale::SerialPort>, std::string> open(const std::string&,
                                                               const scale::SerialSettings&) override {
    return std::unique_ptr<scale::SerialPort>(std::make_unique<SendingPort>(bytes_));
  }

 private:
  std::string_view bytes_;
};

// Ports are built anew on each call, so nothing of one read carries over into the next.
Result<backend::ScaleReading, backend::ScaleError> read(std::string_view sent) {
  static const StillClock clock;
  static const FixedWallClock wall;
  config::ScaleConfig scale;
  scale.serial.port = "ttyFUZZ";
  SendingPorts ports(sent);
  return scale::read_serial_scale(scale, ports, clock, wall);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sent = fuzz::as_text(data, size);
  const auto reading = read(sent);
  // Refusing the input is a valid outcome, as long as the error can be explained.
  if (!reading) {
    const std::string message = backend::scale_error_message(reading.error());
    fuzz::check(!message.empty(), "a scale error has a message");
    return 0;
  }
  const std::string& raw = reading->raw;
  fuzz::check(!raw.empty() && raw.size() <= scale::kMaxLineBytes, "a raw line of 1 to 256 bytes", raw);
  fuzz::check(text::is_valid_utf8(raw) && text::trim_unicode(raw) == raw, "a raw line is trimmed text", raw);
  fuzz::check(sent.find(raw) != std::string_view::npos, "a raw line is what was sent", raw);
  fuzz::check(raw.find_first_of("\r\n") == std::string::npos, "a raw line holds no line end", raw);
  fuzz::check(reading->unit == "kg" || reading->unit == "g" || reading->unit == "lb" || reading->unit == "oz" ||
                  reading->unit == "unknown",
              "a known unit", reading->unit);
  // The raw line was just shown to hold no line end, so the one added here ends it. The temporary
  // string lives until read() returns.
  const auto again = read(raw + "\r\n");
  fuzz::check(again && *again == *reading, "the raw line alone gives the same reading", raw);
  return 0;
}
