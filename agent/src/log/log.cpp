/*
 * Decides whether a log event is wanted, renders it as one line and hands that line to spdlog. The
 * free functions go to the installed Subscriber, or to a fallback one until install() has run. A
 * Subscriber asks its Filter first and formats the event once it has passed. The installed pointer
 * is swapped atomically, so a logging thread finds it without taking install_mu.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/text.h"
#include "log/subscriber.h"

namespace vulo::log {
namespace {

// "off" is -1, one below Level::Error (0), so no event's level can be within it. An unknown or
// empty word gives nullopt, which the filter parser must keep apart from "off".
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", -1},
      {"error", static_cast<int>(Level::Error)},
      {"warn", static_cast<int>(Level::Warn)},
      {"info", static_cast<int>(Level::Info)},
      {"debug", static_cast<int>(Level::Debug)},
      {"trace", static_cast<int>(Level::Trace)},
  };
  for (const auto& [name, level] : kLevels) {
    if (text::eq_ignore_ascii_case(word, name)) return level;
  }
  return std::nullopt;
}

// Target names are word characters, colons and hyphens (module paths such
// as vulo_deviceagent::remote); bytes beyond ASCII count as word characters.
bool is_target_text(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c >= 0x80;
  });
}

// The limit for a target named without a level: the highest Level value, so it admits them all.
constexpr int kTrace = static_cast<int>(Level::Trace);

// The four-letter names carry a leading blank, so each label is five wide and the targets line up.
// The return after the switch serves a value outside the enum.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Values come from outside (paths, peer texts, error messages): control
// characters are escaped so an event always stays one line and cannot move
// the terminal's cursor.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // The comparison needs the unsigned value: where char is signed, bytes from 0x80 up would be
    // negative and count as control characters. As it is they pass unchanged, which keeps
    // multi-byte UTF-8 intact.
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
}

}  // namespace

// Reads a comma-separated list of "level", "target" and "target=level" pieces; one bad piece
// rejects the whole list. For example "trace,vulo_deviceagent=error" gives global_ 4, one target
// with limit 0, and most_verbose_ 4.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool have_global = false;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view piece = directives.substr(0, comma);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // A level name is tried first, so a target that is itself called "info" has to be written
        // with an explicit level, as "info=debug".
        if (auto level = parse_level(piece)) {
          filter.global_ = *level;
          have_global = true;
        } else if (is_target_text(piece)) {
          filter.targets_.push_back({std::string(piece), kTrace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = piece.substr(0, eq);
        // The split is at the first '=', so in "a=b=c" the level word is "b=c", which is no level.
        auto level = parse_level(piece.substr(eq + 1));
        if (!is_target_text(target) || !level) return std::nullopt;
        filter.targets_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Longest first, so the first match is the most specific; among equal
  // targets the later directive wins, hence the stable sort over a reversed list.
  std::reverse(filter.targets_.begin(), filter.targets_.end());
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The loosest limit of all directives, for the quick refusal in enabled(). Without a bare level
  // it starts at -1, so an empty list refuses every event there.
  filter.most_verbose_ = have_global ? filter.global_ : -1;
  for (const auto& d : filter.targets_) filter.most_verbose_ = std::max(filter.most_verbose_, d.max_level);
  return filter;
}

// The dereference relies on kDefaultFilter being a list that parse() accepts; keep it so when
// changing the constant.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

// An absent variable and an empty one differ: null gives the default filter, while "" parses to a
// filter without directives, which lets nothing through.
Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  std::string_view text(value);
  if (!text::is_valid_utf8(text)) return default_filter();
  if (auto parsed = parse(text)) return *std::move(parsed);
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  int wanted = static_cast<int>(level);
  if (wanted > most_verbose_) return false;
  for (const auto& d : targets_) {
    // The first matching prefix decides, even when it refuses. With "trace,vulo_deviceagent=error"
    // a Warn event (1) of that target passes the test against 4 above, then fails 1 <= 0 here and
    // never reaches global_. The match is on characters, not on whole path segments.
    if (target.starts_with(d.target)) return wanted <= d.max_level;
  }
  return wanted <= global_;
}

bool colour_disabled(const char* no_color_value) { return no_color_value != nullptr && no_color_value[0] != '\0'; }

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, bool colour) {
  return format_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), colour);
}

std::string format_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                          bool colour) {
  std::string line;
  line.reserve(64 + message.size());
  if (colour) {
    line += level_colour(level);
    line += level_text(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += "\x1b[0m: ";
  } else {
    line += level_text(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  // Escaping covers the message and the field values; the target and the field names are copied as
  // they are.
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_escaped(line, f.value);
  }
  return line;
}

Subscriber::Subscriber(Filter filter, bool colour, spdlog::sink_ptr sink)
    : filter_(std::move(filter)), colour_(colour), logger_(std::make_shared<spdlog::logger>("vulo", std::move(sink))) {
  // The filter above decides; spdlog only stamps the time and writes.
  logger_->set_level(spdlog::level::trace);
  // The trailing Z is literal text, so the time has to be formatted as UTC. The level is missing
  // from the pattern because format_fields has already put it into %v.
  logger_->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  // Trace is spdlog's lowest level, so each event is flushed as soon as it is written.
  logger_->flush_on(spdlog::level::trace);
}

void Subscriber::emit(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, std::chrono::system_clock::time_point at) const {
  emit_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), at);
}

void Subscriber::emit_fields(Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, std::chrono::system_clock::time_point at) const {
  if (!enabled(level, target)) return;
  std::string line = format_fields(level, target, message, fields, colour_);
  // Passed as a string view, the line is payload and not a format string, so braces in a message
  // or value stay as they are.
  logger_->log(at, spdlog::source_loc{}, spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
}

namespace {

spdlog::sink_ptr stdout_sink() { return std::make_shared<spdlog::sinks::stdout_sink_mt>(); }

// Events logged before init() (or in programs that never call it) go through
// the default filter.
const Subscriber& fallback() {
  // Built on the first use, which the language makes thread-safe for a local static. RUST_LOG
  // plays no part here, and NO_COLOR is read just that once.
  static const Subscriber subscriber(Filter::default_filter(), !colour_disabled(std::getenv("NO_COLOR")),
                                     stdout_sink());
  return subscriber;
}

// The release store in install() pairs with the acquire load in current(): a thread that sees the
// pointer also sees the finished Subscriber behind it.
std::atomic<const Subscriber*> installed{nullptr};
std::mutex install_mu;

const Subscriber& current() {
  const Subscriber* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : fallback();
}

}  // namespace

void install(std::unique_ptr<Subscriber> subscriber) {
  // Never freed: a thread may be writing through the previous one.
  static auto* kept = new std::vector<std::unique_ptr<Subscriber>>();
  std::lock_guard lock(install_mu);
  // The published address is that of the Subscriber, not of the vector's element, so it stays
  // valid when the vector grows.
  kept->push_back(std::move(subscriber));
  installed.store(kept->back().get(), std::memory_order_release);
}

void init() {
  install(std::make_unique<Subscriber>(Filter::from_env_value(std::getenv("RUST_LOG")),
                                       !colour_disabled(std::getenv("NO_COLOR")), stdout_sink()));
}

// This and a following emit each look up the subscriber anew, so an install() in between can
// change the answer; emit_fields therefore checks the filter itself.
bool enabled(Level level, std::string_view target) { return current().enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  current().emit(level, target, message, fields);
}

void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  current().emit_fields(level, target, message, fields);
}

}  // namespace vulo::log
