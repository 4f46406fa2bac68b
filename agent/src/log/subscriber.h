// The pieces behind log.h: the target filter and the subscriber that turns an
// event into one line. log.cpp owns the process-wide instance; tests build
// their own with an injected sink, filter text and clock.
//
// A Filter is immutable after construction and may be read from any thread.
// A Subscriber may be used from any thread; each event is written as one
// line under the sink's lock, so lines never interleave.
#pragma once

#include "log/log.h"

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace vulo::log {

// Which events pass: comma-separated directives "level", "target" or
// "target=level". A target directive applies to every event target that
// starts with it; the longest matching one decides, and a bare level applies
// where no target directive matches.
class Filter {
 public:
  // nullopt when any directive does not parse. Empty pieces between commas
  // are skipped; a text without directives lets nothing through.
  static std::optional<Filter> parse(std::string_view directives);

  // The filter for a filter variable's value: nullptr (absent), text that is
  // not UTF-8 and text with a bad directive all give the default filter.
  static Filter from_env_value(const char* value);

  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int max_level;  // -1 lets nothing through; otherwise the highest Level passed
  };

  Filter() = default;

  std::vector<Directive> targets_;  // longest target first
  int global_ = -1;
  int most_verbose_ = -1;  // the highest max_level of any directive, for a quick refusal
};

// True when NO_COLOR (given as its value, nullptr when absent) asks for no
// colour codes.
bool colour_disabled(const char* no_color_value);

class Subscriber {
 public:
  Subscriber(Filter filter, bool colour, spdlog::sink_ptr sink);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  // Writes the event if the filter lets it through; `at` is the event's time.
  void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
            std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) const;
  void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                   std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) const;

 private:
  Filter filter_;
  bool colour_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Makes `subscriber` the one behind log.h's functions. It stays alive until
// the process ends, since other threads may still hold it. init() installs
// the one for standard output; tests install their own to capture what
// other modules log.
void install(std::unique_ptr<Subscriber> subscriber);

// Everything of a line after the time stamp and its blank: the level padded
// to five, the target, ": ", the message and the fields.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, bool colour);
std::string format_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                          bool colour);

}  // namespace vulo::log
