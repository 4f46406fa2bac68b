/*
 * Runs each compilation on a host process taken from a pool and turns the host's answer, or its
 * loss, into a document or an error. compile() takes a host, sends one frame, receives one, and
 * then either gives the host back or kills it. A background thread starts replacements for
 * recycled hosts and lets go those idle too long. Jobs and that thread share the two host lists
 * and the replacement counters under one mutex, which is released while a host is started or
 * destroyed, so a slow process does not hold up other jobs.
 */
#include "typst/compiler.h"

#include <algorithm>
#include <limits>
#include <system_error>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "inkloom/log.h"
#include "typst/runtime.h"

namespace inkloom::typst {
namespace {

using escpos::RenderError;

constexpr std::size_t kMaxReadyFrame = 64 * 1024;
// Room in an answer for everything besides the PDF, added on top of the request's PDF bound.
constexpr std::size_t kMaxAnswerHeader = 16 * 1024 * 1024;

// Once the last host has gone, the memory that the jobs' requests and answers
// took goes back to the system, so an idle agent is as small as it started.
void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// "1024 MiB" for a whole number of MiB, otherwise the bytes.
std::string memory_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Paths that no file can ever have: the project root, under which the engine
// would look for files that are not in memory, and the user's package
// folders. The documents' files are all in memory, so nothing is written to
// the disk for a host and nothing is left when one is killed.
std::filesystem::path nowhere(const TypstCompilerOptions& options, std::string_view name) {
#ifdef _WIN32
  // Under the host's own folder, where only an administrator can create
  // anything and where the host's AppContainer may only read.
  return options.host_script.parent_path() / std::string(name);
#else
  // Nothing can be created under /proc/self.
  (void)options;
  // For "packages" this gives /proc/self/inkloom-typst-packages.
  return std::filesystem::path("/proc/self") / ("inkloom-typst-" + std::string(name));
#endif
}

}  // namespace

struct TypstCompiler::Host {
  std::unique_ptr<HostProcess> process;
  // Only meaningful while the host is in idle_; it is set just before the host is put there.
  Clock::time_point idle_since{};
};

TypstCompilerOptions default_compiler_options() {
  TypstCompilerOptions options;
  const auto dir = executable_directory();
  options.host_script = dir / "typst-host" / "compile-host.js";
  options.fonts_dir = dir / "fonts";
#ifdef _WIN32
  // The Node.js shipped beside the agent, never one found in PATH.
  options.node_program = (dir / "typst-host" / "node.exe").string();
#endif
  options.faketime_library = faketime_library_path();
  options.allocator_library = allocator_library_path();
  return options;
}

// The thread starts in the body, when every member it uses has been constructed.
TypstCompiler::TypstCompiler(TypstCompilerOptions options, std::shared_ptr<HostLauncher> launcher)
    : options_(std::move(options)), launcher_(std::move(launcher)) {
  keeper_ = std::thread([this] { keep_hosts(); });
}

TypstCompiler::~TypstCompiler() {
  {
    // Set under the mutex so that the keeper cannot miss it between testing stopping_ and starting
    // to wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A replacement being started is finished first; the idle hosts go afterwards, with the members.
  keeper_.join();
}

std::vector<std::int64_t> TypstCompiler::host_process_ids() {
  // A host moves from idle_ to busy_ within one hold of this mutex, so it is listed once. The raw
  // pointers in busy_ are good here because a job removes its entry before it destroys the host.
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> pids;
  for (const auto& host : idle_) pids.push_back(host->process->process_id());
  for (const Host* host : busy_) pids.push_back(host->process->process_id());
  return pids;
}

void TypstCompiler::keep_hosts() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (replacements_wanted_ > 0) {
      // The count moves from wanted to starting in one hold of the lock, so take_host(), which
      // adds the two, does not see the replacement vanish while it is on its way.
      --replacements_wanted_;
      ++replacements_starting_;
      lock.unlock();
      auto host = start_host();
      lock.lock();
      --replacements_starting_;
      if (host) {
        (*host)->idle_since = Clock::now();
        // Appended with a fresh idle_since, which keeps idle_ ordered by age; left at its default
        // time, the host would look expired at once.
        idle_.push_back(std::move(*host));
      } else {
        // A failed start is not tried again here: both counters have dropped, so the next job that
        // finds no idle host starts its own.
        tell(options_.log, LogLevel::Warn, "Typst compile host replacement could not be started",
             {{"error", host.error().message()}});
      }
      // Needed after a failure too, so that jobs waiting for this replacement stop waiting and
      // start a host themselves.
      changed_.notify_all();
      continue;
    }
    if (options_.idle_timeout.count() <= 0) {
      changed_.wait(lock);
      continue;
    }
    // The least recently used hosts come first in idle_.
    const auto now = Clock::now();
    // Expired hosts are moved out under the lock and destroyed after it is released. With a
    // time-out of four minutes, a host given back at 12:00 goes at 12:04.
    std::vector<std::unique_ptr<Host>> expired;
    while (!idle_.empty() && idle_.front()->idle_since + options_.idle_timeout <= now) {
      expired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (!expired.empty()) {
      const bool none_left = idle_.empty() && busy_.empty();
      lock.unlock();
      for (const auto& host : expired) {
        tell(options_.log, LogLevel::Info, "Typst compile host served no job for its idle time; letting it go",
             {{"pid", std::to_string(host->process->process_id())}});
      }
      expired.clear();  // each host ends itself once its input closes
      if (none_left) release_free_memory();
      lock.lock();
      continue;
    }
    if (idle_.empty()) {
      changed_.wait(lock);
    } else {
      // Wakes when the oldest host falls due. If a job has taken that host meanwhile, the loop
      // finds nothing expired and works out a new wait.
      changed_.wait_until(lock, idle_.front()->idle_since + options_.idle_timeout);
    }
  }
}

// Launches a host and waits for its ready frame; the caller puts it in idle_ or busy_. It is
// called without the mutex, from jobs and from the keeper. One start_timeout, counted from the
// top, sets the deadline for the ready frame, so time spent launching is taken from it.
inkloom::Result<std::unique_ptr<TypstCompiler::Host>, RenderError> TypstCompiler::start_host() {
  const auto started = Clock::now();
  auto failed = [](std::string_view why) {
    return RenderError::typst_compile("the Typst compile host could not be started: " + std::string(why));
  };

  HostCommand command;
  command.program = options_.node_program;
  command.arguments = {options_.host_script.string(), options_.fonts_dir.string(),
                       std::to_string(kFixedClockUnixSeconds), nowhere(options_, "root").string()};
  command.readable_paths = {options_.host_script.parent_path(), options_.fonts_dir};
  // The engine looks for packages in the user's cache and data directories;
  // for the host these lead nowhere.
  const std::string no_packages = nowhere(options_, "packages").string();
  // With TZ at UTC, the zone-less text in FAKETIME means the same instant as
  // kFixedClockUnixSeconds in the arguments.
  command.env_set = {
      {"TZ", "UTC"},
#ifdef _WIN32
      {"LOCALAPPDATA", no_packages},
      {"APPDATA", no_packages},
#else
      {"XDG_CACHE_HOME", no_packages},
      {"XDG_DATA_HOME", no_packages},
#endif
  };
  command.memory_limit_bytes = options_.memory_limit_bytes;
  std::string preload;
  const std::pair<const std::filesystem::path*, std::string_view> libraries[] = {
      {&options_.allocator_library, "the memory allocator"}, {&options_.faketime_library, "libfaketime"}};
  for (const auto& [library, what] : libraries) {
    if (library->empty()) continue;
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as missing instead of
    // throwing. The check comes before the launch because the dynamic loader only warns about a
    // preload it cannot find and runs the program without it.
    if (!std::filesystem::is_regular_file(*library, ec)) {
      return failed(std::string(what) + " is missing at " + library->string());
    }
    // Entries are separated by a colon, the allocator first; with one library set there is no
    // colon.
    preload += (preload.empty() ? "" : ":") + library->string();
  }
  if (!preload.empty()) command.env_set.emplace_back("LD_PRELOAD", preload);
  if (!options_.faketime_library.empty()) {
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
  tell(options_.log, LogLevel::Info, "Typst compile host started",
       {{"pid", std::to_string((*process)->process_id())}, {"duration_ms", std::to_string(elapsed_ms(started))}});
  if (!(*process)->network_isolated()) {
    tell(options_.log, LogLevel::Warn, "Typst compile host runs with the network: this system has no AppContainers",
         {{"pid", std::to_string((*process)->process_id())}});
  }
  auto host = std::make_unique<Host>();
  host->process = std::move(*process);
  return host;
}

// Prefers an idle host, then a replacement on its way, then a new host. Whichever it is, a host
// returned to the caller is already in busy_, and the caller has to take it out again through
// give_back() or lost().
inkloom::Result<std::unique_ptr<TypstCompiler::Host>, RenderError> TypstCompiler::take_host() {
  std::vector<std::unique_ptr<Host>> dead;
  std::unique_ptr<Host> found;
  {
    std::unique_lock lock(mutex_);
    const auto give_up = Clock::now() + options_.start_timeout;
    for (;;) {
      while (!found && !idle_.empty()) {
        // Taken from the back, the most recently used, so that under light load the hosts at the
        // front stay unused and reach their idle time-out.
        auto host = std::move(idle_.back());
        idle_.pop_back();
        if (host->process->idle_and_alive()) {
          found = std::move(host);
        } else {
          dead.push_back(std::move(host));
        }
      }
      // A replacement on its way is ready sooner than a host started now.
      if (found || replacements_wanted_ + replacements_starting_ == 0) break;
      // Two jobs may wait for one replacement: the first to wake takes it, the second finds the
      // counters at 0, leaves the loop and starts a host. The wait is bounded by start_timeout,
      // after which a job starts its own as well.
      if (changed_.wait_until(lock, give_up) == std::cv_status::timeout) break;
    }
    if (found) busy_.push_back(found.get());
  }
  for (const auto& host : dead) {
    tell(options_.log, LogLevel::Warn, "Typst compile host ended while idle; starting a new one",
         {{"pid", std::to_string(host->process->process_id())}});
  }
  dead.clear();
  if (found) return found;
  auto started = start_host();
  if (started) {
    std::lock_guard lock(mutex_);
    busy_.push_back(started->get());
  }
  return started;
}

// Ends a job's hold on its host after a complete answer, putting it back in idle_ or asking for a
// replacement.
void TypstCompiler::give_back(std::unique_ptr<Host> host) {
  // Checked only between jobs, so a job never loses its host to it.
  bool recycled = false;
  if (options_.recycle_memory_bytes != 0) {
    const std::uint64_t memory = host->process->memory_bytes();
    // Strictly greater: with the bound at 128 MiB, a host at exactly 134217728 bytes is kept.
    if (memory > options_.recycle_memory_bytes) {
      tell(options_.log, LogLevel::Info, "Typst compile host grew past its recycling bound; letting it go",
           {{"pid", std::to_string(host->process->process_id())}, {"memory_bytes", std::to_string(memory)}});
      recycled = true;
    }
  }
  std::unique_ptr<Host> gone;
  {
    std::lock_guard lock(mutex_);
    std::erase(busy_, host.get());
    if (recycled) {
      gone = std::move(host);
      // Counted in the same hold of the lock that drops the old host, so a job arriving next waits
      // for the replacement instead of starting another host.
      ++replacements_wanted_;
    } else {
      host->idle_since = Clock::now();
      idle_.push_back(std::move(host));
    }
  }
  changed_.notify_all();
  if (gone) gone->process->kill();  // idle: nothing of it is lost
}

inkloom::Result<CompiledDocument, RenderError> TypstCompiler::compile(const CompileRequest& request) {
  auto host = take_host();
  if (!host) return host.error();

  const auto started = Clock::now();
  // One deadline covers sending and receiving; the time spent getting a host is not counted
  // against the document.
  const auto deadline = started + options_.compile_timeout;
  const Bytes frame = encode_request(request);
  // For a PDF bound of 10 MiB this allows 26 MiB. Capping the PDF part first keeps the sum within
  // 32 bits, however large the request's bound is.
  const std::size_t max_answer = static_cast<std::size_t>(
      std::min<std::uint64_t>(request.max_pdf_bytes, std::numeric_limits<std::uint32_t>::max() - kMaxAnswerHeader) +
      kMaxAnswerHeader);

  // Every failure after take_host() goes through here, so the host is killed and never returns to
  // idle_, where a late answer could be taken for the next job's.
  auto lost = [&](HostFailure failure) -> RenderError {
    const auto pid = (*host)->process->process_id();
    (*host)->process->kill();
    {
      std::lock_guard lock(mutex_);
      // Must happen before compile() returns and destroys the host, or busy_ would keep a dangling
      // pointer.
      std::erase(busy_, host->get());
    }
    if (failure == HostFailure::TimedOut) {
      tell(options_.log, LogLevel::Warn, "Typst compilation passed its time-out; compile host killed",
           {{"pid", std::to_string(pid)}, {"duration_ms", std::to_string(elapsed_ms(started))}});
      return RenderError::typst_compile("the document did not finish compiling within " +
                                        std::to_string(options_.compile_timeout.count()) + " ms and was stopped");
    }
    if (failure == HostFailure::MemoryExceeded) {
      tell(options_.log, LogLevel::Warn, "Typst compilation passed its memory bound; compile host killed",
           {{"pid", std::to_string(pid)},
            {"memory_bytes", std::to_string((*host)->process->memory_bytes())},
            {"duration_ms", std::to_string(elapsed_ms(started))}});
      return RenderError::typst_compile("the document used more than " + memory_text(options_.memory_limit_bytes) +
                                        " of memory and was stopped");
    }
    tell(options_.log, LogLevel::Warn, "Typst compile host failed during a compilation",
         {{"pid", std::to_string(pid)}});
    return RenderError::typst_compile("the Typst compile host stopped during the compilation");
  };

  if (auto sent = (*host)->process->send(frame, deadline); !sent) return lost(sent.error());
  auto content = (*host)->process->receive(deadline, max_answer);
  if (!content) return lost(content.error());
  auto answer = decode_answer(*content);
  // An answer that arrives but cannot be decoded costs the host its life, like a broken
  // connection.
  if (!answer) return lost(HostFailure::Io);
  // Given back before the answer is unpacked, so another job can use the host already; *host is
  // empty from here on.
  give_back(std::move(*host));

  CompiledDocument doc;
  switch (answer->status) {
    case HostAnswer::Status::Failed: return RenderError::typst_compile(answer->message);
    case HostAnswer::Status::CompileError: return RenderError::typst_compile(join_diagnostics(answer->diagnostics));
    // An export failure is still a document, with its page count and messages, whereas a compile
    // error is returned as an error.
    case HostAnswer::Status::ExportError:
      doc.pages = answer->pages;
      doc.exported = CompiledDocument::Export::Failed;
      doc.export_errors = std::move(answer->messages);
      return doc;
    case HostAnswer::Status::Compiled:
      doc.pages = answer->pages;
      // Without a PDF length the export stays NotRun. The length is kept apart from the bytes
      // because pdf may be empty for a PDF over the bound.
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
