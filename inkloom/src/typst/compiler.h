// TypstCompiler: compiles Typst documents in compile hosts (Node.js processes
// running compile-host.js over the Typst engine), one compilation per host at
// a time. A host has no network and sees no file of the computer's besides
// the engine, the fonts and the runtime (the launcher and the host see to
// that); the documents it compiles are held in memory only.
//
// Hosts are started on first use and kept. A host that dies is replaced by
// the next compilation; one whose compilation passes the time-out or the hard
// memory bound is killed; one whose memory has grown past the recycling bound
// is let go after the job it was serving, and a replacement is started at once
// in the background so that the next job finds a host ready. A host that has
// served no job for the idle time ends, so an agent that stops printing gives
// its hosts' memory back; the next job starts one as the first job did. Each
// host loads the agent's two fonts once when it starts.
//
// One object serves the whole process; compile() may be called from several
// threads at once. It owns one thread of its own, which starts replacements
// and ends idle hosts. As many hosts exist as compilations have ever run at
// the same time, which the agent's render gate bounds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "escpos/error.h"
#include "inkloom/log.h"
#include "inkloom/result.h"
#include "typst/asset.h"
#include "typst/host_process.h"
#include "typst/protocol.h"

namespace inkloom::typst {

struct TypstCompilerOptions {
  std::filesystem::path host_script;  // compile-host.js
  std::filesystem::path fonts_dir;    // holds the agent's two font files
  // A path, or on Linux a name looked up in PATH.
  std::string node_program = "node";
  // The fixed clock of the hosts (libfaketime); empty leaves the clock alone,
  // which only tests that fake the host may do.
  std::filesystem::path faketime_library;
  // The memory allocator the hosts run on (mimalloc on Linux); empty keeps
  // the C library's. The engine's allocations of many sizes leave glibc's
  // heap fragmented, so that a host holds two to three times what it uses.
  std::filesystem::path allocator_library;
  std::chrono::milliseconds compile_timeout{10'000};
  std::chrono::milliseconds start_timeout{15'000};
  // A host's memory as HostProcess::memory_bytes counts it. A compilation
  // whose host passes the hard bound is stopped; a host past the recycling
  // bound after a job is replaced. The engine keeps a little of every
  // document it has compiled, so a busy host grows steadily; the recycling
  // bound keeps four busy hosts together within a few hundred MiB, at the
  // price of a host start (some 70 ms, off the jobs' path) every few hundred
  // documents. 0 switches either off.
  std::uint64_t memory_limit_bytes = std::uint64_t{1} << 30;
  std::uint64_t recycle_memory_bytes = std::uint64_t{128} << 20;
  // A host that has served no job for this long ends. Below five minutes, so
  // that five minutes after the last job every host is gone. 0: never.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(4);
  // Where the compiler tells of its hosts (started, recycled, killed); the
  // program names the log target. Empty: nothing is told.
  LogSink log;
};

// The runtime files where the build and the installation put them: beside
// the running executable, in "typst-host/compile-host.js" and "fonts/".
TypstCompilerOptions default_compiler_options();

// What the compiler produced for a request. The PDF export runs only for a
// document of 1 to max_pages pages.
struct CompiledDocument {
  std::uint64_t pages = 0;
  enum class Export : std::uint8_t { NotRun, Failed, Done } exported = Export::NotRun;
  std::vector<std::string> export_errors;  // Failed
  std::uint64_t pdf_bytes = 0;             // Done: the PDF's length
  Bytes pdf;                               // Done: empty when longer than max_pdf_bytes
};

class TypstCompiler {
 public:
  TypstCompiler(TypstCompilerOptions options, std::shared_ptr<HostLauncher> launcher);
  ~TypstCompiler();
  TypstCompiler(const TypstCompiler&) = delete;
  TypstCompiler& operator=(const TypstCompiler&) = delete;

  // Compiles the main text, which includes "body.typ", against the body and
  // the assets. Compiler errors, a dead or runaway host (time or memory) and a
  // host that cannot be started are TypstCompile errors.
  inkloom::Result<CompiledDocument, escpos::RenderError> compile(const CompileRequest& request);

  const TypstCompilerOptions& options() const { return options_; }

  // The process ids of the hosts that are running, busy or idle, for
  // reports and benchmarks.
  std::vector<std::int64_t> host_process_ids();

 private:
  struct Host;
  inkloom::Result<std::unique_ptr<Host>, escpos::RenderError> take_host();
  inkloom::Result<std::unique_ptr<Host>, escpos::RenderError> start_host();
  void give_back(std::unique_ptr<Host> host);
  void keep_hosts();  // the compiler's own thread

  TypstCompilerOptions options_;
  std::shared_ptr<HostLauncher> launcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Host>> idle_;  // the most recently used last
  std::vector<Host*> busy_;                  // serving a job; owned by it
  std::size_t replacements_wanted_ = 0;
  std::size_t replacements_starting_ = 0;
  bool stopping_ = false;
  std::thread keeper_;
};

// The instant the hosts' clock stands at: 1 January 2026, 12:00 UTC, so that
// the date reads 1 January 2026 for every offset from -12 to +11 hours.
inline constexpr std::string_view kFixedClock = "2026-01-01 12:00:00";
inline constexpr std::int64_t kFixedClockUnixSeconds = 1767268800;

}  // namespace inkloom::typst
