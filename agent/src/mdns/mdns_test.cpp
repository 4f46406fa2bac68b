// The record builder's DNS-SD rules and the short id, and advertise_mdns
// against a scripted responder: which warning each failure logs, when the
// responder is shut down and when it is only released.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "mdns/service_record.h"
#include "testing/log_capture.h"

namespace vulo::mdns {
namespace {

using Kind = MdnsError::Kind;

// The limit is twelve UTF-8 characters, and a shorter id, even an empty one, comes back whole.
// Twelve two-byte characters therefore give 24 bytes; a cut at twelve bytes would keep six of
// them, and in the last case would leave the lone byte \xf0 of a four-byte character.
TEST(Id12, CountsCharactersNotBytes) {
  struct Case {
    std::string agent_id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", "0123456789ab"},
      {"0123456789ab", "0123456789ab"},
      {"abc", "abc"},
      {"", ""},
      // Twelve two-byte characters, then more.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
      // A four-byte character as the twelfth stays whole.
      {"0123456789a\xf0\x9f\x96\xa8z", "0123456789a\xf0\x9f\x96\xa8"},
  };
  for (const Case& c : cases) EXPECT_EQ(id12(c.agent_id), c.want) << c.agent_id;
}

TEST(ServiceRecordBuilder, HoldsNamesAndTxtEntriesToTheDnsSdRules) {
  // The defaults form a record that builds, so each case names just the part it changes, and a
  // failure can be put down to that part.
  struct Case {
    const char* name;
    std::string service_type = "_vulo-device._tcp.local.";
    std::string host_name = "vulo-device-agent-0123456789ab.local.";
    std::vector<TxtProperty> txt = {{"id", "x"}};
    std::optional<Kind> kind = std::nullopt;  // none: the record is built
    std::string text = "";
  };
  // ".local." is 7 bytes, so 248 + 7 gives exactly 255, the longest host name accepted. The case
  // with one more "h" in front has 256 and still ends correctly, so the length rule is the one
  // that refuses it.
  const std::string host_255 = std::string(248, 'h') + ".local.";
  // Limits are tested from both sides. A TXT entry counts its key, the "=" and its value: "name"
  // with 250 bytes is 4 + 1 + 250 = 255 and passes, with 251 it is 256 and fails. The case with
  // both a bad type and a bad host name fixes the order of the checks, since the error has to be
  // about the type.
  const std::vector<Case> cases = {
      {.name = "tcp"},
      {.name = "udp", .service_type = "_vulo-device._udp.local."},
      {.name = "type without domain",
       .service_type = "_vulo-device._tcp",
       .kind = Kind::ServiceType,
       .text = R"(service type "_vulo-device._tcp" does not end in "._tcp.local." or "._udp.local.")"},
      {.name = "type without final dot",
       .service_type = "_vulo-device._tcp.local",
       .kind = Kind::ServiceType,
       .text = R"(service type "_vulo-device._tcp.local" does not end in "._tcp.local." or "._udp.local.")"},
      {.name = "other protocol",
       .service_type = "_vulo-device._sctp.local.",
       .kind = Kind::ServiceType,
       .text = R"(service type "_vulo-device._sctp.local." does not end in "._tcp.local." or "._udp.local.")"},
      {.name = "the service type is checked first",
       .service_type = "_x._tcp",
       .host_name = "x",
       .kind = Kind::ServiceType,
       .text = R"(service type "_x._tcp" does not end in "._tcp.local." or "._udp.local.")"},
      {.name = "host without final dot",
       .host_name = "vulo.local",
       .kind = Kind::HostName,
       .text = R"(host name "vulo.local" does not end in ".local.")"},
      {.name = "host 255 bytes", .host_name = host_255},
      {.name = "host 256 bytes",
       .host_name = "h" + host_255,
       .kind = Kind::HostNameLength,
       .text = "host name is 256 bytes long; at most 255 are allowed"},
      {.name = "non-ASCII key",
       .txt = {{"id", "x"}, {"n\xc3\xa4me", "x"}},
       .kind = Kind::TxtKey,
       .text = "TXT key \"n\xc3\xa4me\" is not ASCII"},
      {.name = "key with equals sign",
       .txt = {{"a=b", "x"}},
       .kind = Kind::TxtKey,
       .text = R"(TXT key "a=b" contains "=")"},
      {.name = "equals sign in a value", .txt = {{"a", "b=c"}}},
      {.name = "non-ASCII value", .txt = {{"name", "Caf\xc3\xa9"}}},
      {.name = "entry of 255 bytes", .txt = {{"name", std::string(250, 'n')}}},
      {.name = "entry of 256 bytes",
       .txt = {{"id", "x"}, {"name", std::string(251, 'n')}},
       .kind = Kind::TxtEntryLength,
       .text = R"(TXT entry "name" is 256 bytes long with its key and "="; at most 255 are allowed)"},
  };
  for (const Case& c : cases) {
    auto built = build_service_record(c.service_type, "Vulo Device Agent 0123456789ab", c.host_name, 40804, c.txt);
    if (!c.kind) {
      ASSERT_TRUE(built) << c.name << ": " << built.error().display();
      // Comparing the whole record shows that the builder passes its input on unchanged, with
      // nothing trimmed, escaped or reordered.
      EXPECT_EQ(*built, (ServiceRecord{c.service_type, "Vulo Device Agent 0123456789ab", c.host_name, 40804, c.txt}))
          << c.name;
      // A built record holds no error, so the checks below apply to refused cases alone.
      continue;
    }
    // Must be an ASSERT: the next lines read error(), which is there only when building failed.
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().kind(), *c.kind) << c.name;
    EXPECT_EQ(built.error().display(), c.text) << c.name;
  }
}

// The instance and host names carry just the first twelve characters of the id, while the TXT
// entry "id" carries all 32. The display name appears in the TXT entry "name" and in neither of
// the other names.
TEST(ServiceRecordBuilder, TheAgentsRecord) {
  auto built = agent_service_record("0123456789abcdef0123456789abcdef", "Caf\xc3\xa9 front", 40804);
  ASSERT_TRUE(built) << built.error().display();
  const ServiceRecord want{
      "_vulo-device._tcp.local.",
      "Vulo Device Agent 0123456789ab",
      "vulo-device-agent-0123456789ab.local.",
      40804,
      {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "Caf\xc3\xa9 front"}, {"version", "0.1.19"}}};
  EXPECT_EQ(*built, want);
}

// What the scripted responders were asked to do.
struct Journal {
  int started = 0;
  std::vector<ServiceRecord> registered;
  int shut_down = 0;
  int released = 0;
};

// Writes to a Journal it does not own, even from its destructor, so the Journal has to outlive it.
class ScriptedResponder final : public Responder {
 public:
  ScriptedResponder(Journal& journal, std::optional<MdnsError> register_error)
      : journal_(journal), register_error_(std::move(register_error)) {}
  ~ScriptedResponder() override { ++journal_.released; }
  // A copy would add a release of its own when destroyed and spoil the count.
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  Result<void, MdnsError> register_service(const ServiceRecord& record) override {
    // Noted before the error is returned, so a refused registration counts as an attempt as well.
    journal_.registered.push_back(record);
    if (register_error_) return *register_error_;
    return {};
  }
  void shutdown() override { ++journal_.shut_down; }

 private:
  Journal& journal_;
  std::optional<MdnsError> register_error_;
};

// Hands its own journal to the responder it starts, so it must outlive any handle that holds that
// responder. Both errors are unset by default, which means success; they have to be set before
// advertise_mdns runs, as start() copies register_error into the new responder.
class ScriptedResponders final : public Responders {
 public:
  std::optional<MdnsError> start_error;
  std::optional<MdnsError> register_error;
  Journal journal;

  Result<std::unique_ptr<Responder>, MdnsError> start() override {
    ++journal.started;
    // No responder exists on this path, so nothing can be shut down or released later.
    if (start_error) return *start_error;
    return std::unique_ptr<Responder>(std::make_unique<ScriptedResponder>(journal, register_error));
  }
};

class Advertising : public ::testing::Test {
 protected:
  // The capture is held by reference and not made anew for the fixture, so lines logged earlier
  // are dropped before a test compares the whole list.
  void SetUp() override { logs_.clear(); }
  test_helpers::LogCapture& logs_ = test_helpers::LogCapture::installed();
};

TEST_F(Advertising, EachFailureLogsItsWarningAndLeavesNoHandle) {
  struct Case {
    const char* name;
    std::optional<MdnsError> start_error;
    std::string display_name;
    std::optional<MdnsError> register_error;
    std::string warning;
    // Calls to register_service, whether accepted or refused.
    int registered;
    int shut_down;
  };
  // One case for each way out of advertise_mdns, in the order of its steps. The 251-byte display
  // name makes a TXT entry of 256 bytes, so the record fails after the responder has started:
  // nothing is registered, but one shutdown is due. A refused registration gives one of each.
  const std::vector<Case> cases = {
      {"start fails", MdnsError::responder("no network interface can carry multicast"), "Front till", std::nullopt,
       " WARN vulo_deviceagent::mdns: Unable to start mDNS discovery; QR pairing remains available "
       "error=no network interface can carry multicast",
       0, 0},
      {"record cannot be built", std::nullopt, std::string(251, 'n'), std::nullopt,
       " WARN vulo_deviceagent::mdns: Unable to construct the Device Agent mDNS record error=TXT entry \"name\" is "
       "256 bytes long with its key and \"=\"; at most 255 are allowed",
       0, 1},
      {"register refused", std::nullopt, "Front till", MdnsError::responder("Invalid service name"),
       " WARN vulo_deviceagent::mdns: Unable to advertise the Device Agent over mDNS error=Invalid service name", 1, 1},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, so without this each case would also see the warnings of
    // the cases before it.
    logs_.clear();
    ScriptedResponders responders;
    responders.start_error = c.start_error;
    responders.register_error = c.register_error;
    std::optional<MdnsHandle> handle =
        advertise_mdns("0123456789abcdef0123456789abcdef", c.display_name, 40804, responders);
    EXPECT_FALSE(handle.has_value()) << c.name;
    // Equality with a list of one line also rules out a second warning, such as one from a later
    // step.
    EXPECT_EQ(logs_.lines(), std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(responders.journal.started, 1) << c.name;
    EXPECT_EQ(static_cast<int>(responders.journal.registered.size()), c.registered) << c.name;
    EXPECT_EQ(responders.journal.shut_down, c.shut_down) << c.name;
    // A started responder is shut down before it is dropped, never left running.
    EXPECT_EQ(responders.journal.released, c.start_error ? 0 : 1) << c.name;
  }
}

// The working path from start to release: nothing is logged, and the responder lives exactly as
// long as the handle. The id "abc" is shorter than twelve characters and so appears whole in both
// names.
TEST_F(Advertising, RegistersTheRecordAndStopReleasesWithoutShuttingDown) {
  // Declared before the handle, so it is destroyed after it; the responder's destructor still
  // writes to its journal.
  ScriptedResponders responders;
  // The longest display name whose TXT entry still fits.
  const std::string name(250, 'n');
  std::optional<MdnsHandle> handle = advertise_mdns("abc", name, 8080, responders);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{});
  ASSERT_EQ(responders.journal.registered.size(), 1u);
  EXPECT_EQ(responders.journal.registered[0], (ServiceRecord{"_vulo-device._tcp.local.",
                                                             "Vulo Device Agent abc",
                                                             "vulo-device-agent-abc.local.",
                                                             8080,
                                                             {{"id", "abc"}, {"name", name}, {"version", "0.1.19"}}}));
  // The responder is still owned by the handle at this point, so the release counted below comes
  // from stop_mdns.
  EXPECT_EQ(responders.journal.released, 0);

  // The optional is passed by value, so it has to be moved in; the handle cannot be copied.
  stop_mdns(std::move(handle));
  EXPECT_EQ(responders.journal.released, 1);
  EXPECT_EQ(responders.journal.shut_down, 0);
  // With no handle, as after a failed start, stopping does nothing and logs nothing.
  stop_mdns(std::nullopt);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vulo::mdns
