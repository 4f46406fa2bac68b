/*
 * Checks RemoteConfig::validate and is_uuid_text by example. Each row of the large table takes a
 * fresh configuration that passes, applies its change, and gives the exact message expected, or
 * nothing when the result is still valid. With the other fields left good, a wrong answer points
 * at the rule for the changed one. The last rows break two fields at once, to pin which rule
 * reports first. Messages are compared whole, so a new wording in the validator has to be made
 * here too.
 */
#include "remote/remote_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vulo::remote {
namespace {

const std::string kBadUrl = "Invalid remote baseUrl";
const std::string kUrlPolicy =
    "remote.baseUrl requires HTTPS (HTTP is allowed only on loopback) and no credentials, query or fragment";
const std::string kBadAgentId = "Invalid remote agentId";
const std::string kBadToken = "Invalid remote token";
// The dash is U+2013, spelled out in bytes so an editor cannot turn it into a hyphen.
const std::string kBadQueues =
    "remote.sharedQueues must list 1\xE2\x80\x93"
    "32 allowed queues or aliases";

// Must pass validate() unchanged, or the rows that expect no message fail for a reason of their
// own. The token sits on the lower limit: 32 bytes pass, 31 do not.
RemoteConfig valid_config() {
  return RemoteConfig{
      .base_url = "https://cloud.example.com/api",
      .agent_id = "123e4567-e89b-12d3-a456-426614174000",
      .token = std::string(32, 'a'),
      .shared_queues = {"front"},
  };
}

struct Case {
  const char* name;
  // Edits the baseline in place, so one row can break several fields.
  std::function<void(RemoteConfig&)> change;
  std::optional<std::string> message;  // nothing: valid
};

TEST(RemoteConfigValidate, AppliesEachRuleWithItsMessage) {
  // Keeps only the pointer, which is enough for string literals.
  const auto url = [](const char* u) { return [u](RemoteConfig& c) { c.base_url = u; }; };
  // Takes and captures an owned string, because rows pass temporaries such as std::string(31, 'a')
  // that are gone before the loop below runs the change.
  const auto token = [](std::string t) { return [t](RemoteConfig& c) { c.token = t; }; };
  const auto queues = [](std::vector<std::string> q) { return [q](RemoteConfig& c) { c.shared_queues = q; }; };
  const auto agent = [](const char* id) { return [id](RemoteConfig& c) { c.agent_id = id; }; };
  const Case cases[] = {
      {"valid as it stands", [](RemoteConfig&) {}, std::nullopt},
      // base URL: parsing
      {"plain words", url("cloud example"), kBadUrl},
      {"empty text", url(""), kBadUrl},
      {"host without scheme", url("cloud.example.com/api"), kBadUrl},
      {"bad IPv6 host", url("https://[::1/"), kBadUrl},
      // base URL: scheme, host, credentials, query, fragment
      {"https with port and path", url("https://cloud.example.com:8443/v1/"), std::nullopt},
      {"http on localhost with port and path", url("http://localhost:8080/api"), std::nullopt},
      {"http on [::1] with port", url("http://[::1]:8080"), std::nullopt},
      {"http on 127.0.0.1", url("http://127.0.0.1/"), std::nullopt},
      {"upper-case scheme and host", url("HTTP://LOCALHOST/"), std::nullopt},
      {"loopback written another way", url("http://[0:0::1]/"), std::nullopt},
      {"IPv4 short form of 127.0.0.1", url("http://0x7f.1/"), std::nullopt},
      {"http on 127.0.0.2", url("http://127.0.0.2/"), kUrlPolicy},
      {"http on another host", url("http://cloud.example.com/"), kUrlPolicy},
      {"http on localhost.", url("http://localhost./"), kUrlPolicy},
      {"ws on localhost", url("ws://localhost/"), kUrlPolicy},
      {"non-special scheme", url("vulo://localhost/"), kUrlPolicy},
      {"https ending in ?", url("https://cloud.example.com/api?"), kUrlPolicy},
      {"https with a query", url("https://cloud.example.com/api?x=1"), kUrlPolicy},
      {"https ending in #", url("https://cloud.example.com/api#"), kUrlPolicy},
      {"https with a fragment", url("https://cloud.example.com/#top"), kUrlPolicy},
      {"https with a user name", url("https://agent@cloud.example.com/"), kUrlPolicy},
      {"https with a password and no user name", url("https://:secret@cloud.example.com/"), kUrlPolicy},
      {"http on localhost with credentials", url("http://u:p@localhost/"), kUrlPolicy},
      // agent id
      {"agent id in upper case", agent("123E4567-E89B-12D3-A456-426614174ABC"), std::nullopt},
      {"agent id in braces", agent("{123e4567-e89b-12d3-a456-426614174000}"), kBadAgentId},
      {"agent id without hyphens", agent("123e4567e89b12d3a456426614174000"), kBadAgentId},
      {"agent id with a non-hex digit", agent("123e4567-e89b-12d3-a456-42661417400g"), kBadAgentId},
      {"agent id with a hyphen out of place", agent("123e456-7e89b-12d3-a456-426614174000"), kBadAgentId},
      {"empty agent id", agent(""), kBadAgentId},
      // token
      {"token of 31 bytes", token(std::string(31, 'a')), kBadToken},
      {"token of 32 bytes", token(std::string(32, 'Z')), std::nullopt},
      {"token of 128 bytes", token(std::string(128, '9')), std::nullopt},
      {"token of 129 bytes", token(std::string(129, 'a')), kBadToken},
      {"token of letters, digits, _ and -", token("abcXYZ019_-abcXYZ019_-abcXYZ019_-"), std::nullopt},
      {"token with a full stop", token(std::string(31, 'a') + "."), kBadToken},
      {"token with =", token(std::string(40, 'a') + "="), kBadToken},
      {"token with a non-ASCII letter", token(std::string(30, 'a') + "\xC3\xA9"), kBadToken},
      // shared queues
      {"no shared queue", queues({}), kBadQueues},
      {"32 shared queues", queues(std::vector<std::string>(32, "q")), std::nullopt},
      {"33 shared queues", queues(std::vector<std::string>(33, "q")), kBadQueues},
      {"duplicate entries", queues({"q", "q"}), std::nullopt},
      {"entry of only spaces", queues({"front", "   "}), kBadQueues},
      {"empty entry", queues({""}), kBadQueues},
      {"entry of Unicode white space", queues({"\xE3\x80\x80\t\xC2\xA0"}), kBadQueues},
      {"entry with two spaces each side", queues({"  front  "}), std::nullopt},
      {"entry of 256 bytes", queues({std::string(256, 'q')}), std::nullopt},
      {"entry of 257 bytes with spaces around", queues({" " + std::string(255, 'q') + " "}), kBadQueues},
      // rule order
      {"bad base URL hides a bad token",
       [](RemoteConfig& c) {
         // Either value alone would fail; the expected message shows that the URL is judged before
         // the token.
         c.base_url = "nope";
         c.token = "x";
       },
       kBadUrl},
      {"bad agent id hides bad queues",
       [](RemoteConfig& c) {
         c.agent_id = "x";
         c.shared_queues.clear();
       },
       kBadAgentId},
      {"bad token hides bad queues",
       [](RemoteConfig& c) {
         c.token = "x";
         c.shared_queues.clear();
       },
       kBadToken},
      {"URL policy hides a bad agent id",
       [](RemoteConfig& c) {
         // This URL parses, so it is the policy check, not the parser, that has to come before the
         // agent id.
         c.base_url = "http://cloud.example.com/";
         c.agent_id = "x";
       },
       kUrlPolicy},
  };
  for (const Case& c : cases) {
    // All rows share the same two expectations; the trace tells which row failed.
    SCOPED_TRACE(c.name);
    RemoteConfig config = valid_config();
    c.change(config);
    // Copied after the change, so that the comparison below sees only what validate() itself did.
    const RemoteConfig before = config;
    // Compares optionals: a missing message fails as well as a wrong or an unexpected one.
    EXPECT_EQ(config.validate(), c.message);
    EXPECT_EQ(config, before);  // validation never changes the value
  }
}

TEST(IsUuidText, AcceptsAnyHexDigitInEveryPlace) {
  EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(is_uuid_text("ffffffff-FFFF-ffff-FFFF-ffffffffffff"));
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-f2d3-7456-426614174000"));  // any version and variant
  // 37 characters, and the next one 35: one too many and one too few in the last group.
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400"));
  // The length is right at 36, but a plus sign stands where the first hyphen belongs.
  EXPECT_FALSE(is_uuid_text("123e4567+e89b-12d3-a456-426614174000"));
  // The space brings 35 characters up to 36, so a check of the length alone would let it through.
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400 "));
  // The explicit 36 takes the NUL into the view. Built from the literal alone, the view would end
  // before it, at 35 characters, and test only the length again.
  EXPECT_FALSE(is_uuid_text(std::string_view("123e4567-e89b-12d3-a456-42661417400\0", 36)));
}

}  // namespace
}  // namespace vulo::remote
