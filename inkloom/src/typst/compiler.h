// TypstCompiler: compiles Typst documents in compile hosts (Node.js processes
// running compile-host.js over the Typst engine), one compilation per host at
// a time. Hosts are started on first use and kept; a host that dies is
// replaced by the next compilation, one whose compilation passes the time-out
// or the hard memory bound is killed, and one whose memory has grown past the
// recycling bound is let go after the job it was serving. Each host loads the
// agent's two fonts once when it starts.
//
// One object serves the whole process; compile() may be called from several
// threads at once. As many hosts exist as compilations have ever run at the
// same time, which the agent's render gate bounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "escpos/error.h"
#include "typst/asset.h"
#include "typst/host_process.h"
#include "typst/protocol.h"

namespace inkloom::typst {

struct TypstCompilerOptions {
  std::filesystem::path host_script;  // compile-host.js
  std::filesystem::path fonts_dir;    // holds the agent's two font files
  std::string node_program = "node";
  // The fixed clock of the hosts (libfaketime); empty leaves the clock alone,
  // which only tests that fake the host may do.
  std::filesystem::path faketime_library;
  std::chrono::milliseconds compile_timeout{10'000};
  std::chrono::milliseconds start_timeout{15'000};
  // A host's memory as HostProcess::memory_bytes counts it. A compilation
  // whose host passes the hard bound is stopped; a host past the recycling
  // bound after a job is replaced, so that the slow growth of a host that
  // serves for weeks stays bounded. 0 switches either off.
  std::uint64_t memory_limit_bytes = std::uint64_t{1} << 30;
  std::uint64_t recycle_memory_bytes = std::uint64_t{512} << 20;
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
  vulo::Result<CompiledDocument, escpos::RenderError> compile(const CompileRequest& request);

  const TypstCompilerOptions& options() const { return options_; }

 private:
  struct Host;
  vulo::Result<std::unique_ptr<Host>, escpos::RenderError> take_host();
  vulo::Result<std::unique_ptr<Host>, escpos::RenderError> start_host();
  void give_back(std::unique_ptr<Host> host);

  TypstCompilerOptions options_;
  std::shared_ptr<HostLauncher> launcher_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Host>> idle_;
};

// The instant the hosts' clock stands at: 1 January 2026, 12:00 UTC, so that
// the date reads 1 January 2026 for every offset from -12 to +11 hours.
inline constexpr std::string_view kFixedClock = "2026-01-01 12:00:00";
inline constexpr std::int64_t kFixedClockUnixSeconds = 1767268800;

}  // namespace inkloom::typst
