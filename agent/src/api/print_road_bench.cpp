// The whole local road of an 80 mm receipt: POST /v1/print-jobs/receipt over
// a kept-alive loopback connection, through the router and its layers,
// printer resolution, the render permit and the blocking worker, the real
// document processor and the spool folder, until the answer is read and the
// job's file is there. Beside it, the steps it is made of: the processor
// alone on the same document (as in the processor's own benchmark), the
// processor and the spooler, and the request handed to the router without a
// socket. BM_ReceiptRoadOverhead measures the road against the processor in
// pairs, which is what to read on a machine that is busy with other work.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/jobs_names.h"
#include "api/routes.h"
#include "backend/fakes.h"
#include "http/server.h"
#include "jobs/app_state.h"
#include "log/log.h"
#include "processor/image_codec.h"
#include "processor/processor.h"
#include "processor/test_support.h"
#include "runtime/runtime.h"
#include "transport/windows_spooler.h"
#include "typst/typst_renderer.h"

namespace vulo::api {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using processor::testing::Bytes;

constexpr const char* kQueue = "Receipt Printer";

const std::string& receipt_text() {
  static const std::string text(processor::testing::receipt_pdf().begin(), processor::testing::receipt_pdf().end());
  return text;
}

// The spool root with its one queue, in a folder of this process, named
// before the spooler first reads it and removed at exit. Log lines below
// warnings stay out of the figures' output.
const fs::path& spool_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("vulo-road-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / kQueue);
    setenv("VULO_DEVICEAGENT_SPOOL_DIR", dir.c_str(), 1);
    setenv("RUST_LOG", "vulo_deviceagent=warn", 1);
    log::init();
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("vulo-road-bench-" + std::to_string(getpid()))); });
    return dir;
  }();
  return root;
}

config::PrinterProfile receipt_profile() { return config::PrinterProfile{config::ThermalProfile::default_80mm()}; }

// The agent's state over the real processor and spooler, with the receipt
// printer configured. The scale reader takes no part in a PDF job, nor the
// Typst renderer, which defaults to the scripted fake (the Typst benchmarks
// pass a real one).
AppState road_state(std::shared_ptr<const backend::TypstRenderer> typst =
                        std::make_shared<const backend::fakes::ScriptedTypstRenderer>()) {
  spool_root();
  config::AgentConfig config = config::AgentConfig::defaults();
  config.printers["receipt"] = config::PrinterConfig{kQueue, receipt_profile()};
  // Enough render permits for the benchmarks with several clients (the
  // default of two would refuse most of their jobs with 429).
  config.limits.max_concurrent_renders = 64;
  AppState state = AppState::create(std::move(config), std::make_shared<const processor::StandardDocumentProcessor>(),
                                    std::make_shared<const transport::WindowsSpooler>(),
                                    std::make_shared<const backend::fakes::ScriptedScaleReader>(), std::move(typst),
                                    std::make_shared<const processor::StandardImageCodec>());
  state.state->set_printer_default("thermal80", "receipt");
  return state;
}

// The job id of a print answer that says the job was spooled.
std::optional<std::string> spooled_job_id(const std::string& answer) {
  static const std::string key = "\"osJobId\":\"";
  const auto at = answer.find(key);
  if (answer.find("\"status\":\"spooled\"") == std::string::npos || at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

// Removes the job's file, so the folder stays small however long the
// benchmark runs; false when it is not there.
bool remove_job_file(std::string id) {
  if (id.size() < 6) id.insert(0, 6 - id.size(), '0');
  return fs::remove(spool_root() / kQueue / (id + ".raw"));
}

// The same for the job a print answer names, outside the measured time.
bool take_job_file(benchmark::State& state, const std::string& answer) {
  const auto id = spooled_job_id(answer);
  if (!id) return false;
  state.PauseTiming();
  const bool removed = remove_job_file(*id);
  state.ResumeTiming();
  return removed;
}

// With several threads: the processor's own throughput at that many
// threads, the reference for the road with as many clients.
void BM_ReceiptProcessorOnly(benchmark::State& state) {
  const processor::StandardDocumentProcessor processor;
  const config::PrinterProfile profile = receipt_profile();
  for (auto _ : state) {
    auto result =
        processor.process(processor::testing::receipt_pdf(), backend::DocumentKind::Pdf, profile, config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptProcessorOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

// The processor and then the spooler on the same thread: the print job's
// blocking work without the API around it.
void BM_ReceiptProcessAndSpool(benchmark::State& state) {
  spool_root();
  const processor::StandardDocumentProcessor processor;
  const transport::WindowsSpooler spooler;
  const config::PrinterProfile profile = receipt_profile();
  for (auto _ : state) {
    auto processed =
        processor.process(processor::testing::receipt_pdf(), backend::DocumentKind::Pdf, profile, config::Limits{});
    if (!processed) {
      state.SkipWithError("processing failed");
      break;
    }
    auto id = spooler.submit(kQueue, "Vulo receipt - receipt", processed->kind, processed->bytes, std::nullopt);
    state.PauseTiming();
    const bool spooled = id && remove_job_file(*id);
    state.ResumeTiming();
    if (!spooled) {
      state.SkipWithError("the job was not spooled");
      break;
    }
  }
}
BENCHMARK(BM_ReceiptProcessAndSpool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request handed to the router as a value: layers, resolution, permit,
// worker, processor and spooler, without socket or HTTP parsing.
void BM_ReceiptRoadInProcess(benchmark::State& state) {
  auto created = runtime::Runtime::create();
  if (!created) {
    state.SkipWithError("no runtime");
    return;
  }
  std::unique_ptr<runtime::Runtime> rt = std::move(*created);
  {
    const http::Handler router = build_router(road_state());
    for (auto _ : state) {
      http::Request::Header header;
      header.method(http::Method::post);
      header.target("/v1/print-jobs/receipt");
      header.version(11);
      header.set("Content-Type", "application/pdf");
      http::Request request(std::move(header), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 50123),
                            std::make_shared<http::StringBody>(receipt_text()));
      auto answered = rt->block_on(router(request));
      if (!answered || answered->result() != http::Status::accepted || !take_job_file(state, answered->body())) {
        state.SkipWithError("the job was not spooled");
        break;
      }
    }
  }
  rt->shutdown();
}
BENCHMARK(BM_ReceiptRoadInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> serve_until(http::Listener listener, http::Handler handler,
                                  std::shared_ptr<asio::steady_timer> stop, std::promise<bool>& served) {
  auto result = co_await http::serve(std::move(listener), std::move(handler), until_cancelled(std::move(stop)));
  served.set_value(result.has_value());
}

// One kept-alive client connection to a loopback agent, used by one thread.
class LoopbackClient {
 public:
  // Null when the connection cannot be made.
  static std::unique_ptr<LoopbackClient> connect(std::uint16_t port) {
    auto client = std::make_unique<LoopbackClient>();
    boost::system::error_code ec;
    client->socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return nullptr;
    client->socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return client;
  }

  // POSTs the receipt and reads the answer; its body when it is 202.
  std::optional<std::string> print_receipt() {
    static const std::string request =
        "POST /v1/print-jobs/receipt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/pdf\r\nContent-Length: " +
        std::to_string(receipt_text().size()) + "\r\n\r\n" + receipt_text();
    return post(request);
  }

  // POSTs a Typst body to the 80 mm receipt medium's printer.
  std::optional<std::string> print_typst(const std::string& body) {
    return post(
        "POST /v1/print-jobs/by-media/thermal80/typst HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  std::optional<std::string> post(const std::string& request) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return std::nullopt;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket_, buffer_, answer, ec);
    if (ec || answer.result() != http::Status::accepted) return std::nullopt;
    return std::move(answer.body());
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// The agent's router served on a loopback socket, as start-up serves it,
// and one kept-alive client connection to it.
class LoopbackAgent {
 public:
  // Null when the runtime, the listener or the connection cannot be made.
  static std::unique_ptr<LoopbackAgent> start(AppState state = road_state()) {
    auto created = runtime::Runtime::create();
    if (!created) return nullptr;
    std::unique_ptr<LoopbackAgent> agent(new LoopbackAgent(std::move(*created)));
    auto listener = http::Listener::bind(agent->rt_->executor(), 0);
    if (!listener) return nullptr;
    agent->port_ = listener->local_endpoint().port();
    agent->stop_ = std::make_shared<asio::steady_timer>(agent->rt_->executor(), asio::steady_timer::time_point::max());
    agent->served_ = agent->served_promise_.get_future();
    agent->rt_->spawn(
        serve_until(std::move(*listener), build_router(std::move(state)), agent->stop_, agent->served_promise_));
    agent->client_ = LoopbackClient::connect(agent->port_);
    if (!agent->client_) return nullptr;
    return agent;
  }

  ~LoopbackAgent() {
    client_.reset();
    if (stop_) {
      asio::post(rt_->executor(), [stop = stop_] { stop->cancel(); });
      served_.wait();
      stop_.reset();  // bound to the runtime's event loop: must go before it
    }
    rt_->shutdown();
  }

  std::optional<std::string> print_receipt() { return client_->print_receipt(); }
  std::optional<std::string> print_typst(const std::string& body) { return client_->print_typst(body); }
  std::uint16_t port() const { return port_; }

 private:
  explicit LoopbackAgent(std::unique_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}

  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<asio::steady_timer> stop_;
  std::promise<bool> served_promise_;
  std::future<bool> served_;
  std::uint16_t port_ = 0;
  std::unique_ptr<LoopbackClient> client_;
};

void BM_ReceiptRoadOverLoopback(benchmark::State& state) {
  auto agent = LoopbackAgent::start();
  if (!agent) {
    state.SkipWithError("could not serve on loopback");
    return;
  }
  for (auto _ : state) {
    auto answer = agent->print_receipt();
    if (!answer || !take_job_file(state, *answer)) {
      state.SkipWithError("the job was not spooled");
      break;
    }
  }
}
BENCHMARK(BM_ReceiptRoadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The agent that the benchmarks with several clients share, made before
// their threads start and dropped after they end.
std::unique_ptr<LoopbackAgent> shared_agent;
void start_shared_agent(const benchmark::State&) { shared_agent = LoopbackAgent::start(); }
void stop_shared_agent(const benchmark::State&) { shared_agent.reset(); }

// Several clients at once, each on a kept-alive connection of its own: the
// prints per second against the processor's own throughput at the same
// thread count (BM_ReceiptProcessorOnly/threads:N), and the slowest answers.
void BM_ReceiptRoadClients(benchmark::State& state) {
  auto client = shared_agent ? LoopbackClient::connect(shared_agent->port()) : nullptr;
  if (!client) {
    state.SkipWithError("could not serve on loopback");
    return;
  }
  std::vector<double> latencies;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto answer = client->print_receipt();
    latencies.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    if (!answer || !take_job_file(state, *answer)) {
      state.SkipWithError("the job was not spooled");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] =
      benchmark::Counter(latencies[latencies.size() / 2] * 1000.0, benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] =
      benchmark::Counter(latencies[latencies.size() * 99 / 100] * 1000.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ReceiptRoadClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Setup(start_shared_agent)
    ->Teardown(stop_shared_agent)
    ->Threads(4)
    ->Threads(16);

// Processor time of the whole process (every thread), in seconds.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2] * 1000.0;
}

// The road's own cost, measured in pairs: each iteration runs the processor
// alone and then the whole road on the same document, and counts the
// difference, so a machine that gets busier or quieter during the run shifts
// both halves alike. The time shown is the mean difference in elapsed time;
// the counters give medians: elapsed time of each half and of the
// difference, and the processor time of the whole process for each half and
// of the difference (which leaves out the waits for threads to wake up).
void BM_ReceiptRoadOverhead(benchmark::State& state) {
  auto agent = LoopbackAgent::start();
  if (!agent) {
    state.SkipWithError("could not serve on loopback");
    return;
  }
  const processor::StandardDocumentProcessor processor;
  const config::PrinterProfile profile = receipt_profile();
  std::vector<double> alone, road, overhead, alone_cpu, road_cpu, overhead_cpu;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = process_cpu_seconds();
    auto processed =
        processor.process(processor::testing::receipt_pdf(), backend::DocumentKind::Pdf, profile, config::Limits{});
    const auto t1 = Clock::now();
    const double c1 = process_cpu_seconds();
    auto answer = agent->print_receipt();
    const auto t2 = Clock::now();
    const double c2 = process_cpu_seconds();
    const auto id = answer ? spooled_job_id(*answer) : std::nullopt;
    if (!processed || !id || !remove_job_file(*id)) {
      state.SkipWithError("the job was not spooled");
      break;
    }
    alone.push_back(seconds(t1 - t0));
    road.push_back(seconds(t2 - t1));
    overhead.push_back(road.back() - alone.back());
    alone_cpu.push_back(c1 - c0);
    road_cpu.push_back(c2 - c1);
    overhead_cpu.push_back(road_cpu.back() - alone_cpu.back());
    // Google Benchmark takes no negative times; the medians keep the sign.
    state.SetIterationTime(std::max(overhead.back(), 0.0));
  }
  state.counters["processor_ms"] = median_ms(alone);
  state.counters["road_ms"] = median_ms(road);
  state.counters["overhead_ms"] = median_ms(overhead);
  state.counters["processor_cpu_ms"] = median_ms(alone_cpu);
  state.counters["road_cpu_ms"] = median_ms(road_cpu);
  state.counters["overhead_cpu_ms"] = median_ms(overhead_cpu);
}
BENCHMARK(BM_ReceiptRoadOverhead)->Unit(benchmark::kMillisecond)->UseManualTime();

// A Typst receipt for the 80 mm roll, its order number changed each time so
// that no job repeats the one before.
std::string typst_receipt(int order) {
  return R"(#set text(font: "IBM Plex Sans Arabic", size: 9pt)
#align(center)[#text(weight: "bold", size: 12pt)[Vulo Bakery] \ 3 Station Road]
#line(length: 100%)
Ticket #)" +
         std::to_string(order) +
         R"( #h(1fr) Counter 2
#table(columns: (1fr, auto, auto), stroke: none, align: (left, right, right),
  [*Item*], [*Qty*], [*Price*],
  [Sourdough loaf], [1], [4.80],
  [Cinnamon bun], [2], [5.60],
  [Espresso], [2], [5.00],
  [Lemon tart], [1], [3.90],
)
#line(length: 100%)
#text(weight: "bold")[Total #h(1fr) 19.30]
#align(center)[Thank you! شكرا]
)";
}

// The real Typst renderer on the compile host beside the benchmark, warmed
// by one compilation; null when the host does not work.
std::shared_ptr<const typst::HostedTypstRenderer> warm_typst_renderer() {
  std::shared_ptr<const typst::HostedTypstRenderer> renderer = typst::HostedTypstRenderer::create();
  const std::string body = typst_receipt(1);
  if (!renderer->render(Bytes(body.begin(), body.end()), receipt_profile(), config::Limits{})) return nullptr;
  return renderer;
}

// The Typst engine alone, warm: the receipt compiled to a PDF.
void BM_TypstReceiptEngineOnly(benchmark::State& state) {
  auto renderer = warm_typst_renderer();
  if (!renderer) {
    state.SkipWithError("the compile host does not work");
    return;
  }
  int order = 100;
  for (auto _ : state) {
    const std::string body = typst_receipt(order++);
    auto pdf = renderer->render(Bytes(body.begin(), body.end()), receipt_profile(), config::Limits{});
    if (!pdf) state.SkipWithError("compilation failed");
    benchmark::DoNotOptimize(pdf);
  }
}
BENCHMARK(BM_TypstReceiptEngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor alone on the PDF that the engine makes of the receipt. Each
// job brings its own copy of the same embedded fonts.
void BM_TypstReceiptProcessorOnly(benchmark::State& state) {
  auto renderer = warm_typst_renderer();
  if (!renderer) {
    state.SkipWithError("the compile host does not work");
    return;
  }
  const std::string body = typst_receipt(100);
  auto pdf = renderer->render(Bytes(body.begin(), body.end()), receipt_profile(), config::Limits{});
  if (!pdf) {
    state.SkipWithError("compilation failed");
    return;
  }
  const processor::StandardDocumentProcessor processor;
  for (auto _ : state) {
    auto result = processor.process(*pdf, backend::DocumentKind::Pdf, receipt_profile(), config::Limits{});
    if (!result) state.SkipWithError("processing failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TypstReceiptProcessorOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole road of the Typst receipt over a kept-alive loopback connection,
// with a warm compile host: engine, processor and spooler behind the API.
void BM_TypstReceiptOverLoopback(benchmark::State& state) {
  auto renderer = warm_typst_renderer();
  auto agent = renderer ? LoopbackAgent::start(road_state(renderer)) : nullptr;
  if (!agent) {
    state.SkipWithError("the compile host does not work, or could not serve on loopback");
    return;
  }
  int order = 100;
  for (auto _ : state) {
    auto answer = agent->print_typst(typst_receipt(order++));
    if (!answer || !take_job_file(state, *answer)) {
      state.SkipWithError("the job was not spooled");
      break;
    }
  }
}
BENCHMARK(BM_TypstReceiptOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vulo::api
