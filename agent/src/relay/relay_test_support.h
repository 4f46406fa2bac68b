// Helpers for the relay's in-process tests: a registration for a fake cloud
// service, job answers, base64 of test payloads and an AppState over the
// scripted back-ends with a thermal and a label printer. Test code only.
#pragma once

#include <string>
#include <string_view>

#include "jobs/app_state.h"
#include "jobs/test_support.h"
#include "relay/base64_testing.h"
#include "relay/fake_cloud.h"
#include "remote/remote_config.h"

namespace vulo::relay::testing {

inline constexpr std::string_view kAgentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kJobId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

inline remote::RemoteConfig registration(const FakeCloud& cloud, std::string agent_id = std::string(kAgentId)) {
  return {cloud.base_url() + "/api/", std::move(agent_id), std::string(40, 't'), {"kitchen", "labels", "Front Desk"}};
}

struct JobSpec {
  std::string id = std::string(kJobId);
  std::string queue = "kitchen";
  std::string media = "thermal80";
  std::string content_type = "application/pdf";
  std::string payload = base64("%PDF-1.7 remote");
};

inline std::string job_json(const JobSpec& job) {
  return R"({"id":")" + job.id + R"(","queue":")" + job.queue + R"(","media":")" + job.media + R"(","contentType":")" +
         job.content_type + R"(","payload":")" + job.payload + R"("})";
}

// "kitchen" is a thermal printer, "labels" a label queue; Windows lists
// "Front Desk".
inline jobs::AppState relay_state(const jobs::testing::Fakes& fakes,
                                  config::AgentConfig config = config::AgentConfig::defaults()) {
  config.printers["kitchen"] =
      config::PrinterConfig{"Kitchen Queue", config::PrinterProfile{config::ThermalProfile::default_80mm()}};
  config.printers["labels"] = config::PrinterConfig{
      "Label Queue", config::PrinterProfile{config::SystemQueueProfile{config::PageMedia::label(60, 40), 300, false}}};
  fakes.printers->set_queues(std::vector<std::string>{"Front Desk"});
  return fakes.state(std::move(config));
}

}  // namespace vulo::relay::testing
