// How inkloom tells what it does: each event goes to the sink that the
// program using the library hands in, which names the log target and writes
// it; without a sink nothing is told.
//
// A sink may be called from any of the library's threads, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace inkloom {

enum class LogLevel : std::uint8_t { Warn, Info };

// One named field, its value already rendered as text.
struct LogField {
  std::string_view name;
  std::string value;
};

using LogSink = std::function<void(LogLevel level, std::string_view message, std::span<const LogField> fields)>;

// Hands the event to `sink` when there is one.
inline void tell(const LogSink& sink, LogLevel level, std::string_view message,
                 std::initializer_list<LogField> fields = {}) {
  if (sink) sink(level, message, std::span<const LogField>(fields.begin(), fields.size()));
}

}  // namespace inkloom
