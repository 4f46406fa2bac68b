// A log subscriber for in-process tests: every event that the
// default filter lets through is kept as its line without the time stamp
// (" WARN vulo_deviceagent::api: message name=value"). Test code only.
//
// Installed once per test binary on first use; events may come from any
// thread, the lines are read under the sink's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log/subscriber.h"

namespace vulo::test_helpers {

class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The process-wide capture; the first call installs it.
  static LogCapture& installed() {
    static const std::shared_ptr<LogCapture> capture = [] {
      auto sink = std::make_shared<LogCapture>();
      log::install(std::make_unique<log::Subscriber>(log::Filter::default_filter(), false, sink));
      return sink;
    }();
    return *capture;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> found;
    for (std::string& line : lines()) {
      if (line.find(part) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace vulo::test_helpers
