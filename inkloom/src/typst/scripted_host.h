// Test doubles for the compile host: a ScriptedLauncher hands out
// ScriptedHosts whose answers a test writes in advance, and records every
// command and every frame sent, so tests see each call the compiler makes.
//
// Test-only. A script is shared between the test thread and the compilation
// thread that holds its host; its fields are guarded by its mutex.
#pragma once

#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "escpos/error.h"
#include "typst/host_process.h"
#include "typst/protocol.h"

namespace inkloom::escpos {

// Failed expectations show an error by its display text.
inline void PrintTo(const RenderError& e, std::ostream* os) { *os << '"' << e.message() << '"'; }

}  // namespace inkloom::escpos

namespace inkloom::typst::testing {

// The content of a frame (no length prefix) with the given header and payload.
inline Bytes frame_content(const boost::json::object& header, const Bytes& payload = {}) {
  const std::string head = boost::json::serialize(header);
  const auto n = static_cast<std::uint32_t>(head.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.resize(4 + head.size() + payload.size());
  std::copy(head.begin(), head.end(), out.begin() + 4);
  std::copy(payload.begin(), payload.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

inline Bytes ready_frame() { return frame_content({{"ready", true}}); }

// A compiled answer with a PDF of `pdf_size` bytes ("%PDF" and filler).
inline Bytes compiled_frame(std::uint64_t pages, std::size_t pdf_size = 64) {
  Bytes pdf(pdf_size, '.');
  for (std::size_t i = 0; i < 4 && i < pdf_size; ++i) pdf[i] = static_cast<std::uint8_t>("%PDF"[i]);
  return frame_content({{"status", "compiled"}, {"pages", pages}, {"pdfBytes", pdf_size}}, pdf);
}

struct Script {
  std::mutex mutex;
  std::deque<inkloom::Result<Bytes, HostFailure>> replies;  // the first is read as the ready frame
  std::vector<Bytes> sent;                                  // whole frames, length prefix included
  bool alive = true;
  bool killed = false;
  std::uint64_t memory = 64 << 20;  // what memory_bytes reports
  // Whether the host had been killed when it delivered its last reply.
  bool killed_before_reply = false;
  // When set, the first receive after the ready frame waits here, so that a
  // test can hold several compilations inside their hosts at once.
  std::shared_ptr<std::latch> rendezvous;
};

// A host that is ready and then answers each request with one of `answers`.
inline std::shared_ptr<Script> host_answering(std::vector<inkloom::Result<Bytes, HostFailure>> answers) {
  auto s = std::make_shared<Script>();
  s->replies.emplace_back(ready_frame());
  for (auto& a : answers) s->replies.push_back(std::move(a));
  return s;
}

class ScriptedHost final : public HostProcess {
 public:
  ScriptedHost(std::shared_ptr<Script> script, std::int64_t pid) : script_(std::move(script)), pid_(pid) {}

  inkloom::Result<void, HostFailure> send(std::span<const std::uint8_t> frame, Clock::time_point) override {
    std::lock_guard lock(script_->mutex);
    if (!script_->alive || script_->killed) return HostFailure::Closed;
    script_->sent.emplace_back(frame.begin(), frame.end());
    return {};
  }

  inkloom::Result<Bytes, HostFailure> receive(Clock::time_point, std::size_t) override {
    std::shared_ptr<std::latch> wait;
    {
      std::lock_guard lock(script_->mutex);
      if (!script_->sent.empty()) wait = std::exchange(script_->rendezvous, nullptr);
    }
    if (wait) wait->arrive_and_wait();
    std::lock_guard lock(script_->mutex);
    if (script_->replies.empty()) return HostFailure::Closed;
    auto reply = std::move(script_->replies.front());
    script_->replies.pop_front();
    script_->killed_before_reply = script_->killed;
    return reply;
  }

  bool idle_and_alive() override {
    std::lock_guard lock(script_->mutex);
    return script_->alive && !script_->killed;
  }

  void kill() override {
    std::lock_guard lock(script_->mutex);
    script_->killed = true;
  }

  std::uint64_t memory_bytes() override {
    std::lock_guard lock(script_->mutex);
    return script_->memory;
  }

  std::int64_t process_id() const override { return pid_; }

 private:
  std::shared_ptr<Script> script_;
  std::int64_t pid_;
};

class ScriptedLauncher final : public HostLauncher {
 public:
  void add(std::shared_ptr<Script> script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }

  inkloom::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    if (scripts_.empty()) return std::string("no host scripted");
    auto script = std::move(scripts_.front());
    scripts_.pop_front();
    return std::unique_ptr<HostProcess>(
        std::make_unique<ScriptedHost>(std::move(script), static_cast<std::int64_t>(commands_.size())));
  }

  std::vector<HostCommand> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Script>> scripts_;
  std::vector<HostCommand> commands_;
};

// Whether `done` becomes true within a few seconds, looking every 10 ms.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The JSON header of a request frame that the compiler sent.
inline boost::json::object request_header(const Bytes& frame) {
  const std::uint32_t head = static_cast<std::uint32_t>(frame[4]) << 24 | static_cast<std::uint32_t>(frame[5]) << 16 |
                             static_cast<std::uint32_t>(frame[6]) << 8 | static_cast<std::uint32_t>(frame[7]);
  return boost::json::parse(std::string_view(reinterpret_cast<const char*>(frame.data() + 8), head)).as_object();
}

}  // namespace inkloom::typst::testing
