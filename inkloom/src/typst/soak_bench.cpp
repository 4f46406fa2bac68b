// Many varied Typst documents through render_typst with four compilations at
// a time, as a busy shop sends them: the compile hosts' resident memory
// together over time, the time of a warm compile, and what the agent and its
// hosts hold once printing has stopped for the idle time.
//
//   inkloom_typst_soak_bench [--documents=N] [--idle_timeout_ms=T] [--idle_wait_ms=W]
//                            [--recycle_mib=M] [--system_allocator=1] [benchmark flags]
//
// The defaults are brief, for CI (200 documents, hosts idle out after
// 500 ms); the full run is --documents=10000 --idle_timeout_ms=240000
// --idle_wait_ms=300000 (the agent's own idle time, looked at five minutes
// after the last job). Every second it prints the hosts' count and memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "typst/renderer.h"

namespace inkloom::typst {
namespace {

// take_own_flags writes these settings before the benchmark starts its threads. After that they
// are only read, so the workers use them without a lock.
int g_documents = 200;
int g_idle_timeout_ms = 500;
// The wait begins once the last job has ended, and it has to outlast g_idle_timeout_ms if the
// final reading is to show idle hosts gone: 1000 ms against 500 ms by default.
int g_idle_wait_ms = 1000;
int g_recycle_mib = -1;      // -1: the library's default
int g_system_allocator = 0;  // 1: the C library's allocator, for comparison
constexpr int kConcurrent = 4;

// A small deterministic generator, so every run compiles the same documents.
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : x_(seed * 2654435761u) {}
  double next() {
    // Unsigned arithmetic wraps modulo 2^32, so the state stays within 32 bits and the division
    // gives a value from 0 up to, but not including, 1.
    x_ = x_ * 1664525u + 1013904223u;
    return x_ / 4294967296.0;
  }
  // Since next() stays below 1, the result runs from 0 to n - 1: with n = 16, 0.99 gives 15, still
  // a valid index into words.
  int below(int n) { return static_cast<int>(next() * n); }

 private:
  std::uint32_t x_;
};

std::string base36(std::uint64_t v) {
  std::string s;
  // The lowest digit is found first, hence the insertion at the front: 71 gives "z", then "1", so
  // "1z". Testing at the end lets 0 come out as "0".
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

struct Document {
  std::string body;
  TypstMedium medium;
};

// Receipts, invoices, labels, long text in columns, and scripted lists, each
// with words, numbers and labels of its own.
Document varied_document(int i) {
  static const char* const words[] = {"coffee", "tea",    "croissant", "bagel", "juice", "water", "cake",     "soup",
                                      "salad",  "panini", "muffin",    "scone", "latte", "mocha", "espresso", "cookie"};
  // Each document seeds its own generator from its number, so its content does not depend on which
  // worker takes it or when.
  Lcg r(static_cast<std::uint32_t>(i) + 1);
  const int n = 3 + r.below(25);
  const std::string font = r.next() < 0.5 ? "\"IBM Plex Sans Arabic\"" : "\"Libertinus Serif\"";
  const std::string size = std::to_string(7 + r.below(8)) + "pt";
  const std::string id = std::to_string(i);
  std::string body;
  switch (i % 5) {
    case 0: {
      body = "#set text(font: " + font + ", size: " + size + ")\n= Order " + id +
             "\n#table(columns: (1fr, auto, auto), stroke: none,\n";
      // Each pass adds three cells, one for each column. The price is cut from to_string's six
      // decimals to five characters: 1234 becomes 12.340000 and then "12.34", 507 becomes "5.070".
      for (int k = 0; k < n; ++k) {
        body += "  [" + std::string(words[r.below(16)]) + " " + id + "-" + std::to_string(k) + " " +
                base36(static_cast<std::uint64_t>(r.next() * 1e6)) + "], [" + std::to_string(1 + r.below(9)) + "], [" +
                std::to_string(r.below(10000) / 100.0).substr(0, 5) + "],\n";
      }
      body += ")\nTotal #h(1fr) " + std::to_string(r.below(50000)) + " مجموع";
      return {body, TypstMedium::thermal80(576)};
    }
    case 1:
      // Document 6 defines v6 and labels its heading <inv6>, so the names change from one document
      // to the next along with the text.
      body = "#set text(size: " + size + ")\n#let v" + id + " = " + id + "\n= Invoice #v" + id + " <inv" + id + ">\n";
      for (int k = 0; k < n; ++k) {
        body += "+ Line " + std::to_string(k) + " of " + id + ": " + words[k % 16] + " " +
                base36(static_cast<std::uint64_t>(r.next() * 1e9)) + "\n";
      }
      body += "#lorem(" + std::to_string(20 + r.below(200)) + ")";
      return {body, TypstMedium::a4()};
    case 2:
      body = "#align(center)[#text(size: " + size + ", weight: \"bold\")[Label " + id + "] \\ #text(font: " + font +
             ")[" + base36(static_cast<std::uint64_t>(r.next() * 1e12)) +
             "]]\n#rect(width: " + std::to_string(20 + r.below(40)) + "mm, height: " + std::to_string(5 + r.below(10)) +
             "mm)[" + words[i % 16] + "]";
      return {body, TypstMedium::labels(80, 50)};
    case 3:
      body = "#set par(justify: true)\n#columns(2)[#lorem(" + std::to_string(50 + r.below(300)) +
             ")]\n#for k in range(" + std::to_string(n) + ") [#box(width: 2em)[#k] ]\n$ sum_(k=0)^" +
             std::to_string(n) + " k^" + std::to_string(1 + i % 4) + " = " + id + " $";
      return {body, TypstMedium::a5()};
    default:
      body = "#let items = (";
      for (int k = 0; k < n; ++k) {
        body += "(\"" + std::string(words[(k + i) % 16]) + id + "\", " + std::to_string(r.below(2000) / 100.0) + "), ";
      }
      body += ")\n#for (name, price) in items [#name #h(1fr) #price \\ ]\n#text(font: " + font + ")[Thank you " + id +
              " شكرا]";
      return {body, TypstMedium::thermal58(384)};
  }
}

std::uint64_t resident_bytes(const std::string& pid) {
  std::ifstream statm("/proc/" + pid + "/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields are the total and the resident size, both in pages: 2560 resident pages
  // of 4096 bytes make 10 MiB. A process that has ended leaves nothing to read and counts as 0.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t hosts_bytes(TypstCompiler& compiler) {
  std::uint64_t total = 0;
  // A host that exits between the listing and the reading adds 0. Memory pages shared by several
  // hosts are counted once for each of them.
  for (const auto pid : compiler.host_process_ids()) total += resident_bytes(std::to_string(pid));
  return total;
}

constexpr double kMiB = 1024.0 * 1024.0;

void BM_VariedDocumentsFourHosts(benchmark::State& state) {
  constexpr TypstLimits limits{10, 5242880};
  for (auto _ : state) {
    auto options = default_compiler_options();
    options.idle_timeout = std::chrono::milliseconds(g_idle_timeout_ms);
    // Zero is passed on as a value of its own; only a negative number keeps the default. 64
    // becomes 67108864 bytes, and widening before the shift keeps 2048 MiB and more from
    // overflowing an int.
    if (g_recycle_mib >= 0) options.recycle_memory_bytes = static_cast<std::uint64_t>(g_recycle_mib) << 20;
    if (g_system_allocator != 0) options.allocator_library.clear();
    TypstCompiler compiler(options, system_host_launcher());
    // The baseline for idle_extra_MiB, read after the compiler is built and before the workers
    // start.
    const std::uint64_t agent_idle = resident_bytes("self");

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::mutex times_mutex;
    std::vector<double> times_ms;
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int w = 0; w < kConcurrent; ++w) {
      workers.emplace_back([&] {
        std::vector<double> mine;
        bool first = true;  // the worker's first job may start a host
        // fetch_add gives each number to one worker. Every worker also draws one number past the
        // end before it stops, so 200 documents leave next at 204.
        for (int i; (i = next.fetch_add(1)) < g_documents;) {
          const Document doc = varied_document(i);
          const auto t0 = std::chrono::steady_clock::now();
          auto pdf = render_typst(compiler, doc.body, {}, doc.medium, limits);
          const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
          if (!pdf) {
            if (failed.fetch_add(1) < 3) std::fprintf(stderr, "document %d: %s\n", i, pdf.error().message().c_str());
          }
          // If all four workers get a job, 200 documents leave 196 times, as each worker's first
          // is dropped.
          if (!first) mine.push_back(took.count());
          first = false;
        }
        // Each worker merges its times once, after its last job, so waiting for this lock is not
        // part of a measured time.
        std::lock_guard lock(times_mutex);
        times_ms.insert(times_ms.end(), mine.begin(), mine.end());
      });
    }

    // The hosts' memory together, every 50 ms while the jobs run.
    std::uint64_t peak = 0;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      auto next_report = started;
      while (!done) {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t total = hosts_bytes(compiler);
        // Only this thread writes peak, and it is read after sampler.join(), so it needs no
        // atomic.
        peak = std::max(peak, total);
        if (now >= next_report) {
          const std::chrono::duration<double> t = now - started;
          std::fprintf(stderr, "t=%5.1fs documents=%5d hosts=%zu hosts_rss=%6.1f MiB\n", t.count(),
                       std::min(next.load(), g_documents), compiler.host_process_ids().size(), total / kMiB);
          // Stepping from the planned time instead of from now keeps the 50 ms sleeps from adding
          // up to a drift.
          next_report += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    for (auto& w : workers) w.join();
    // Taken before the sampler is joined, so its last sleep does not lower docs_per_s.
    const std::chrono::duration<double> busy = std::chrono::steady_clock::now() - started;
    // This has to come before sampler.join(), which would otherwise wait forever.
    done = true;
    sampler.join();

    // Then nothing for the idle wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_idle_wait_ms));
    const std::uint64_t hosts_after = hosts_bytes(compiler);
    const std::uint64_t agent_after = resident_bytes("self");
    std::fprintf(stderr, "after %d ms idle: hosts=%zu hosts_rss=%.1f MiB, agent %.1f -> %.1f MiB\n", g_idle_wait_ms,
                 compiler.host_process_ids().size(), hosts_after / kMiB, agent_idle / kMiB, agent_after / kMiB);

    std::sort(times_ms.begin(), times_ms.end());
    const double mean = times_ms.empty() ? 0 : std::accumulate(times_ms.begin(), times_ms.end(), 0.0) / times_ms.size();
    state.counters["documents"] = g_documents;
    state.counters["failed"] = failed.load();
    state.counters["docs_per_s"] = g_documents / busy.count();
    state.counters["warm_ms_mean"] = mean;
    // The times are sorted, so a position serves as a percentile: of 196 times the median is entry
    // 98 and the 99th percentile entry 194. With no times left, 0 avoids reading an empty vector.
    state.counters["warm_ms_median"] = times_ms.empty() ? 0 : times_ms[times_ms.size() / 2];
    state.counters["warm_ms_p99"] = times_ms.empty() ? 0 : times_ms[times_ms.size() * 99 / 100];
    state.counters["hosts_peak_MiB"] = peak / kMiB;
    // The sum is converted to double before the subtraction, so an agent that ends smaller than it
    // began gives a negative number instead of wrapping around.
    state.counters["idle_extra_MiB"] = (static_cast<double>(agent_after + hosts_after) - agent_idle) / kMiB;
    if (failed.load() != 0) state.SkipWithError("some documents failed");
  }
}
// One iteration is the whole soak, idle wait included. The work happens in other threads and
// processes, so wall time is reported rather than this thread's CPU time.
BENCHMARK(BM_VariedDocumentsFourHosts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Takes this program's own flags out of argv.
void take_own_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    const auto value = [&](std::string_view flag, int& out) {
      // The flag text includes the "=", so "--documents" alone does not match and stays in argv
      // for the library.
      if (!arg.starts_with(flag)) return false;
      out = std::atoi(argv[i] + flag.size());
      return true;
    };
    if (value("--documents=", g_documents) || value("--idle_timeout_ms=", g_idle_timeout_ms) ||
        value("--idle_wait_ms=", g_idle_wait_ms) || value("--recycle_mib=", g_recycle_mib) ||
        value("--system_allocator=", g_system_allocator)) {
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
}

}  // namespace
}  // namespace inkloom::typst

int main(int argc, char** argv) {
  // Our flags go first: the globals must be set before the benchmark runs, and the library then
  // sees an argv holding only the rest.
  inkloom::typst::take_own_flags(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
