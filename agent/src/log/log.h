// Structured logging: events with a level, a target ("vulo_deviceagent",
// "vulo_deviceagent::processor", ...), a fixed message and named fields,
// written one line each to standard output.
//
// init() is called once by the entry before any other thread logs; every other
// function may be called from any thread at any time (before init() events are
// filtered with the default filter).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vulo::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// One named field; the value is already rendered as text (name=value).
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view n, T v)
      : name(n), value(std::to_string(v)) {}
};

inline constexpr std::string_view kDefaultFilter = "vulo_deviceagent=info";

// Installs the process-wide subscriber: the filter from the standard filter
// variable (RUST_LOG) or the default, colour unless NO_COLOR is non-empty.
void init();

// Whether an event at `level` for `target` would be written. Call it before
// computing an expensive field.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same for fields counted at run time (what a library's log sink hands on).
void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

}  // namespace vulo::log
