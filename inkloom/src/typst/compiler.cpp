/*
 * Runs a compilation as one exchange with a separate host process: an idle host is taken or a new
 * one started, the request frame goes out, and one answer comes back under a single deadline.
 * While it works, the host belongs to the calling thread and is absent from idle_, so the mutex
 * guards just that list and jobs do not wait for one another's documents. A host that gave a
 * readable answer returns to the list unless it has grown too large; one that failed is killed and
 * destroyed together with its folder.
 */
#include "typst/compiler.h"

#include <atomic>
#include <limits>
#include <random>
#include <system_error>

#include "log/log.h"
#include "typst/runtime.h"

namespace inkloom::typst {
namespace {

using escpos::RenderError;

constexpr std::string_view kLogTarget = "vulo_deviceagent::typst";
constexpr std::size_t kMaxReadyFrame = 64 * 1024;
constexpr std::size_t kMaxAnswerHeader = 16 * 1024 * 1024;

// Nothing reaches a document through the network: package downloads and any
// other request go to a local port where nothing listens.
constexpr const char* kDeadProxy = "http://127.0.0.1:9";

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// "1024 MiB" for a whole number of MiB, otherwise the bytes.
std::string memory_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 314572800 bytes leave no remainder and read "300 MiB"; 1000000 bytes stay "1000000 bytes", so
  // a bound is not shown rounded.
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

// A folder of its own for each host: the empty project root and the package
// directories that the engine finds empty. Removed once the host is gone.
class PrivateDir {
 public:
  static vulo::Result<PrivateDir, std::string> create() {
    // Shared by the whole process, so threads that start hosts at the same moment get different
    // numbers; the random part keeps apart processes that all count from 0.
    static std::atomic<std::uint64_t> counter{0};
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return "no temporary directory: " + ec.message();
    std::random_device rd;
    // Another round runs when create_directory returns false without an error, which means that
    // the name is already a directory. That folder is left alone and a new name is tried, up to 16
    // in all.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto dir = base / ("inkloom-typst-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd()));
      if (std::filesystem::create_directory(dir, ec)) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (!ec) std::filesystem::create_directory(dir / "root", ec);
        if (ec) {
          std::filesystem::remove_all(dir, ec);
          return "could not prepare " + dir.string();
        }
        return PrivateDir(dir);
      }
      if (ec) return "could not create a folder in " + base.string() + ": " + ec.message();
    }
    return std::string("could not create a folder of its own in ") + base.string();
  }

  // The source is cleared explicitly because a moved-from path need not be empty, and its
  // destructor would then delete the folder that now belongs to this object.
  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

struct TypstCompiler::Host {
  PrivateDir dir;  // declared first: removed after the process has been reaped
  std::unique_ptr<HostProcess> process;
};

TypstCompilerOptions default_compiler_options() {
  TypstCompilerOptions options;
  const auto dir = executable_directory();
  options.host_script = dir / "typst-host" / "compile-host.js";
  options.fonts_dir = dir / "fonts";
  options.faketime_library = faketime_library_path();
  return options;
}

TypstCompiler::TypstCompiler(TypstCompilerOptions options, std::shared_ptr<HostLauncher> launcher)
    : options_(std::move(options)), launcher_(std::move(launcher)) {}

// Defined here because destroying idle_ needs the complete Host, which the header only declares.
TypstCompiler::~TypstCompiler() = default;

// Launches a process and waits for its ready frame. On an early return the locals are destroyed in
// reverse order, first the process, then its folder. The start time-out counts from the top, so
// preparing the folder and launching use up part of it.
vulo::Result<std::unique_ptr<TypstCompiler::Host>, RenderError> TypstCompiler::start_host() {
  const auto started = Clock::now();
  auto failed = [](std::string_view why) {
    return RenderError::typst_compile("the Typst compile host could not be started: " + std::string(why));
  };

  auto dir = PrivateDir::create();
  if (!dir) return failed(dir.error());

  HostCommand command;
  command.program = options_.node_program;
  // The third argument is the same instant as FAKETIME below; that text is read as local time, so
  // the two agree because TZ is UTC.
  command.arguments = {options_.host_script.string(), options_.fonts_dir.string(),
                       std::to_string(kFixedClockUnixSeconds), (dir->path() / "root").string()};
  const std::string nowhere = (dir->path() / "none").string();
  // The engine looks for packages in the user's cache and data directories;
  // for the host these are a folder that does not exist.
  command.env_set = {
      {"TZ", "UTC"},
#ifdef _WIN32
      {"LOCALAPPDATA", nowhere},
      {"APPDATA", nowhere},
#else
      {"XDG_CACHE_HOME", nowhere},
      {"XDG_DATA_HOME", nowhere},
#endif
      {"HTTP_PROXY", kDeadProxy},
      {"HTTPS_PROXY", kDeadProxy},
      {"ALL_PROXY", kDeadProxy},
      {"http_proxy", kDeadProxy},
      {"https_proxy", kDeadProxy},
      {"all_proxy", kDeadProxy},
  };
  // An inherited exception list would let matching addresses bypass the dead proxy.
  command.env_unset = {"NO_PROXY", "no_proxy"};
  command.memory_limit_bytes = options_.memory_limit_bytes;
  if (!options_.faketime_library.empty()) {
    std::error_code ec;
    // Checked up front because the Linux loader merely warns about a missing LD_PRELOAD library
    // and runs the program anyway, here with the real clock.
    if (!std::filesystem::is_regular_file(options_.faketime_library, ec)) {
      return failed("libfaketime is missing at " + options_.faketime_library.string());
    }
    command.env_set.emplace_back("LD_PRELOAD", options_.faketime_library.string());
    command.env_set.emplace_back("FAKETIME", std::string(kFixedClock));
    // Node's timers and the time-outs stay on the real monotonic clock.
    command.env_set.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC", "1");
  }

  auto process = launcher_->launch(command);
  if (!process) return failed(process.error());
  auto ready = (*process)->receive(started + options_.start_timeout, kMaxReadyFrame);
  if (!ready) {
    (*process)->kill();
    return failed(ready.error() == HostFailure::TimedOut ? "it did not become ready in time"
                                                          : "it ended before it was ready");
  }
  auto state = decode_ready(*ready);
  if (!state) {
    (*process)->kill();
    return failed(state.error());
  }
  vulo::log::info(kLogTarget, "Typst compile host started",
                  {{"pid", (*process)->process_id()}, {"duration_ms", elapsed_ms(started)}});
  return std::make_unique<Host>(Host{std::move(*dir), std::move(*process)});
}

// Takes the host that was given back last and sorts out those that have died. A new host is
// started after the lock is released, so a slow start does not hold up threads that use the list.
vulo::Result<std::unique_ptr<TypstCompiler::Host>, RenderError> TypstCompiler::take_host() {
  std::vector<std::unique_ptr<Host>> dead;
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      auto host = std::move(idle_.back());
      idle_.pop_back();
      if (host->process->idle_and_alive()) return host;
      // Kept for later, so that logging and destruction, which removes a folder from disk, happen
      // outside the lock.
      dead.push_back(std::move(host));
    }
  }
  for (const auto& host : dead) {
    vulo::log::warn(kLogTarget, "Typst compile host ended while idle; starting a new one",
                    {{"pid", host->process->process_id()}});
  }
  dead.clear();
  return start_host();
}

void TypstCompiler::give_back(std::unique_ptr<Host> host) {
  // Checked only between jobs, so a job never loses its host to it. The next
  // compilation that finds no idle host starts a new one, as on first use, so
  // no job waits for a start that an idle host could spare it.
  if (options_.recycle_memory_bytes != 0) {
    const std::uint64_t memory = host->process->memory_bytes();
    // A host exactly at the bound stays. On the way out below, the host is destroyed with this
    // function's parameter, and its folder goes too.
    if (memory > options_.recycle_memory_bytes) {
      vulo::log::info(kLogTarget, "Typst compile host grew past its recycling bound; letting it go",
                      {{"pid", host->process->process_id()}, {"memory_bytes", memory}});
      host->process->kill();  // idle: nothing of it is lost
      return;
    }
  }
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(host));
}

vulo::Result<CompiledDocument, RenderError> TypstCompiler::compile(const CompileRequest& request) {
  auto host = take_host();
  if (!host) return host.error();

  // Taken once the host is in hand, so that starting one does not eat into the compile time-out;
  // encoding the request does count.
  const auto started = Clock::now();
  const auto deadline = started + options_.compile_timeout;
  const Bytes frame = encode_request(request);
  // Capping before adding keeps the sum within 32 bits: a limit of 1048576 gives 1048576 +
  // 16777216 = 17825792, while a huge max_pdf_bytes ends at 4294967295.
  const std::size_t max_answer = static_cast<std::size_t>(
      std::min<std::uint64_t>(request.max_pdf_bytes, std::numeric_limits<std::uint32_t>::max() - kMaxAnswerHeader) +
      kMaxAnswerHeader);

  // Ends the job of a host that cannot be used again: kills it and words the failure for the
  // caller. The host is not given back, so it is destroyed when compile() returns.
  auto lost = [&](HostFailure failure) -> RenderError {
    const auto pid = (*host)->process->process_id();
    (*host)->process->kill();
    if (failure == HostFailure::TimedOut) {
      vulo::log::warn(kLogTarget, "Typst compilation passed its time-out; compile host killed",
                      {{"pid", pid}, {"duration_ms", elapsed_ms(started)}});
      return RenderError::typst_compile("the document did not finish compiling within " +
                                        std::to_string(options_.compile_timeout.count()) + " ms and was stopped");
    }
    if (failure == HostFailure::MemoryExceeded) {
      vulo::log::warn(kLogTarget, "Typst compilation passed its memory bound; compile host killed",
                      {{"pid", pid},
                       {"memory_bytes", (*host)->process->memory_bytes()},
                       {"duration_ms", elapsed_ms(started)}});
      return RenderError::typst_compile("the document used more than " + memory_text(options_.memory_limit_bytes) +
                                        " of memory and was stopped");
    }
    vulo::log::warn(kLogTarget, "Typst compile host failed during a compilation", {{"pid", pid}});
    return RenderError::typst_compile("the Typst compile host stopped during the compilation");
  };

  if (auto sent = (*host)->process->send(frame, deadline); !sent) return lost(sent.error());
  auto content = (*host)->process->receive(deadline, max_answer);
  if (!content) return lost(content.error());
  auto answer = decode_answer(*content);
  if (!answer) return lost(HostFailure::Io);
  // The answer is complete, so another thread may have the host from here on. It goes back even
  // when the document had errors, since those statuses are proper answers from a working host.
  give_back(std::move(*host));

  CompiledDocument doc;
  switch (answer->status) {
    case HostAnswer::Status::Failed: return RenderError::typst_compile(answer->message);
    case HostAnswer::Status::CompileError: return RenderError::typst_compile(join_diagnostics(answer->diagnostics));
    case HostAnswer::Status::ExportError:
      doc.pages = answer->pages;
      doc.exported = CompiledDocument::Export::Failed;
      doc.export_errors = std::move(answer->messages);
      return doc;
    case HostAnswer::Status::Compiled:
      doc.pages = answer->pages;
      // Without a length the export stays NotRun. The length is stored apart from the PDF, so the
      // caller learns the true size of one that was too long to be included.
      if (answer->pdf_bytes) {
        doc.exported = CompiledDocument::Export::Done;
        doc.pdf_bytes = *answer->pdf_bytes;
        doc.pdf = std::move(answer->pdf);
      }
      return doc;
  }
  return doc;
}

}  // namespace inkloom::typst
