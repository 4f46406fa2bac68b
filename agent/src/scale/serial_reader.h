// The serial scale reader: opens a configured scale's port, reads the one
// line the scale sends by itself, parses weight, unit and status marks from
// it, and closes the port again.
//
// Stateless: any thread may call read_serial_scale at any time. Each call
// blocks until the line is complete or the read fails, so callers run it on
// the pool for blocking work. Two calls for the same port exclude each other
// through the port's exclusive open (the second fails with Open).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "config/model.h"
#include "ids/ids.h"
#include "backend/scale_reading.h"
#include "scale/serial_port.h"

namespace vulo::scale {

// Longest line accepted, in bytes, without its line end.
inline constexpr std::size_t kMaxLineBytes = 256;

// While the port sends nothing but line ends the reader waits at most this
// many read time-outs, counted from the start of reading, then fails as if
// the scale had stayed silent. Without the bound a broken scale that only
// sends CR or LF would hold a worker for good.
inline constexpr std::uint64_t kLineEndOnlyTimeouts = 4;

// A monotonic clock, abstract so tests can script the passing of time.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
const MonotonicClock& monotonic_clock();

Result<backend::ScaleReading, backend::ScaleError> read_serial_scale(const config::ScaleConfig& scale,
                                                                     SerialPorts& ports = system_serial_ports(),
                                                                     const MonotonicClock& clock = monotonic_clock(),
                                                                     const ids::WallClock& wall = ids::system_clock());

// True when one of the segments of `text`, split at every byte that is not an
// ASCII letter or digit, equals one of `tokens` exactly.
bool has_any_token(std::string_view text, std::span<const std::string_view> tokens);

}  // namespace vulo::scale
