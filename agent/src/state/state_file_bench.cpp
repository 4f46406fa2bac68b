#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "json/reader.h"
#include "state/state.h"
#include "testing/counting_new.h"

namespace vulo::state {
namespace {

constexpr std::size_t k5MiB = 5u * 1024 * 1024;

// A shop agent after some months: a handful of paired phones, two of them
// revoked, and a printer default for each medium.
const std::string& typical_state_file() {
  static const std::string text = [] {
    state::PersistedState s;
    s.schema_version = 1;
    s.agent_id = "3f0c2a9be41d4c6f8a7b5e2d1c0f9a8b";
    s.display_name = "Counter 2, Bakery Rosenweg";
    for (int i = 0; i < 6; ++i) {
      state::PairedClient c;
      c.id = "c" + std::to_string(i) + "7d4e1f0a9b8c7d6e5f4a3b2c1d0e9f";
      c.name = i % 2 ? "Vulo mobile" : "Anna's phone \u2013 till " + std::to_string(i);
      c.token_hash = "0a1b2c3d4e5f6a7b";
      c.created_at_unix_ms = 1714000000000ull + static_cast<unsigned>(i) * 86400000ull;
      if (i < 2) c.revoked_at_unix_ms = 1716000000000ull;
      s.paired_clients.emplace(c.id, c);
    }
    s.printer_defaults = {{"a4", "office"}, {"labels", "zebra"}, {"thermal80", "kitchen"}};
    return state::format_state_file(s);
  }();
  return text;
}

// A state file or request body of 5 MiB whose bulk sits under a key the
// record does not know: `element` repeated inside an array.
std::string padded_text(std::string_view element) {
  std::string text = R"({"schemaVersion": 1, "agentId": "a", "padding": [)";
  text.reserve(k5MiB + element.size() + 2);
  while (text.size() + element.size() + 3 < k5MiB) {
    text += element;
    text += ',';
  }
  text += element;
  text += "]}";
  return text;
}

const std::string& zeros_text() {
  static const std::string text = padded_text("0");
  return text;
}

const std::string& strings_text() {
  static const std::string text = padded_text(R"("order 1042: 2 x rye bread, 1 x croissant \u00e9")");
  return text;
}

// Runs `read` on `text` per iteration and reports the peak of the heap bytes
// it held beyond what was allocated before it started.
template <class Read>
void measure(benchmark::State& state, const std::string& text, Read&& read) {
  std::size_t peak = 0;
  for (auto _ : state) {
    test_helpers::reset_peak();
    const std::size_t before = test_helpers::bytes_in_use();
    const bool ok = read(text);
    peak = std::max(peak, test_helpers::peak_bytes() - before);
    if (!ok) state.SkipWithError("reading failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_text_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

bool read_state(const std::string& text) { return static_cast<bool>(state::parse_state_file(text)); }

bool check_syntax(const std::string& text) { return !json::Reader(text).syntax_error().has_value(); }

void BM_TypicalStateFile(benchmark::State& state) { measure(state, typical_state_file(), read_state); }
void BM_ZerosUnderUnknownKey5MiB(benchmark::State& state) { measure(state, zeros_text(), read_state); }
void BM_StringsUnderUnknownKey5MiB(benchmark::State& state) { measure(state, strings_text(), read_state); }
void BM_SyntaxCheckZeros5MiB(benchmark::State& state) { measure(state, zeros_text(), check_syntax); }

BENCHMARK(BM_TypicalStateFile);
BENCHMARK(BM_ZerosUnderUnknownKey5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringsUnderUnknownKey5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntaxCheckZeros5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vulo::state
