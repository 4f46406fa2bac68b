// The DNS-SD registration API of Windows as the agent's mDNS responder:
// where the system has it, the agent's record is registered once; where it
// lacks it, starting fails with its own text and the agent runs on without
// advertising, after one warning.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "testing/log_capture.h"
#include "testing/wine_support.h"

namespace vulo::mdns {
namespace {

constexpr const char* kNoRegistration = "this Windows has no DNS-SD registration (DnsServiceRegister)";

bool system_has_registration() {
  const HMODULE dnsapi = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return dnsapi != nullptr && ::GetProcAddress(dnsapi, "DnsServiceRegister") != nullptr;
}

class WindowsResponder : public ::testing::Test {
 protected:
  void SetUp() override { logs_.clear(); }
  test_helpers::LogCapture& logs_ = test_helpers::LogCapture::installed();
};

TEST_F(WindowsResponder, RegistersTheAgentsServiceOnce) {
  if (!system_has_registration()) {
    GTEST_SKIP() << (wine_test::running_under_wine() ? "Wine's dnsapi.dll has no DnsServiceRegister"
                                                     : "this Windows has no DnsServiceRegister");
  }
  auto started = system_responders().start();
  ASSERT_TRUE(started) << started.error().display();
  const auto record = agent_service_record("0123456789abcdef0123456789abcdef", "Front till \xE2\x9C\x93", 40804);
  ASSERT_TRUE(record) << record.error().display();
  const auto registered = (*started)->register_service(*record);
  ASSERT_TRUE(registered) << registered.error().display();
  const auto again = (*started)->register_service(*record);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "the service is registered already");
  (*started)->shutdown();

  // The agent's own road: one handle, and nothing to warn about.
  auto handle = advertise_mdns("fedcba9876543210fedcba9876543210", "Back office", 40805);
  EXPECT_TRUE(handle.has_value());
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{});
  stop_mdns(std::move(handle));
}

TEST_F(WindowsResponder, WithoutTheRegistrationApiTheAgentRunsOnUnadvertised) {
  if (system_has_registration()) GTEST_SKIP() << "this system has DnsServiceRegister";
  const auto started = system_responders().start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), MdnsError::Kind::Responder);
  EXPECT_EQ(started.error().display(), kNoRegistration);

  const auto handle = advertise_mdns("0123456789abcdef0123456789abcdef", "Front till", 40804);
  EXPECT_FALSE(handle.has_value());
  const std::string warning =
      " WARN vulo_deviceagent::mdns: Unable to start mDNS discovery; QR pairing remains available error=";
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{warning + kNoRegistration});
}

}  // namespace
}  // namespace vulo::mdns
