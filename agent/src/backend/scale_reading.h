// ScaleReading and ScaleError: what one reading of a configured scale gives
// back to its caller (the scale route turns both into its answer).
//
// Plain values, built on the reading thread and copied freely to any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vulo::backend {

struct ScaleReading {
  double weight = 0.0;
  std::string unit;  // "kg", "g", "lb", "oz" or "unknown"
  bool stable = false;
  bool net = false;
  std::uint64_t captured_at_unix_ms = 0;
  std::string raw;  // the received line without surrounding white space

  bool operator==(const ScaleReading&) const = default;
};

struct ScaleError {
  enum class Kind : std::uint8_t {
    Unsupported,     // a configuration this reader cannot handle
    Open,            // detail: the port failure
    Read,            // detail: the read failure
    NoReading,       // the line held only white space
    InvalidReading,  // detail: the complete message
  };
  Kind kind = Kind::Unsupported;
  std::string detail;

  static ScaleError unsupported() { return {Kind::Unsupported, {}}; }
  static ScaleError open(std::string text) { return {Kind::Open, std::move(text)}; }
  static ScaleError read(std::string text) { return {Kind::Read, std::move(text)}; }
  static ScaleError no_reading() { return {Kind::NoReading, {}}; }
  static ScaleError invalid_reading(std::string message) { return {Kind::InvalidReading, std::move(message)}; }

  bool operator==(const ScaleError&) const = default;
};

// The display text of a ScaleError.
inline std::string scale_error_message(const ScaleError& error) {
  switch (error.kind) {
    case ScaleError::Kind::Unsupported: return "unsupported scale configuration";
    case ScaleError::Kind::Open: return "could not open scale: " + error.detail;
    case ScaleError::Kind::Read: return "could not read scale: " + error.detail;
    case ScaleError::Kind::NoReading: return "scale did not return a reading";
    case ScaleError::Kind::InvalidReading: return error.detail;
  }
  return "unsupported scale configuration";
}

}  // namespace vulo::backend
