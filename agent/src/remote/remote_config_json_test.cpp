#include "remote/remote_config_json.h"

#include <gtest/gtest.h>

namespace vulo::remote {
namespace {

// Folding success and failure into one string lets a single comparison serve both kinds of row.
std::string read_outcome(std::string_view text) {
  auto r = json::parse<RemoteConfig>(text, read_remote_config);
  // Uses the bare message, so the expectations carry no line or column.
  return r ? write_remote_config(*r) : r.error().message;
}

TEST(RemoteConfigJson, ReadsBothFormsAndWritesCompactly) {
  const char* written =
      R"({"baseUrl":"https://x.example/api","agentId":"a","token":"t\"q","sharedQueues":["Q 1","é"]})";
  struct Case {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"sharedQueues": ["Q 1", "\u00e9"], "token": "t\"q", "extra": {"n": [1]},
          "agentId": "a", "baseUrl": "https://x.example/api"})",
       written},
      {R"(["https://x.example/api", "a", "t\"q", ["Q 1", "é"]])", written},
      {R"({"baseUrl": "u", "agentId": "a", "token": "t", "sharedQueues": []})",
       R"({"baseUrl":"u","agentId":"a","token":"t","sharedQueues":[]})"},
      {R"({"baseUrl": "u", "agentId": "a", "sharedQueues": []})", "missing field `token`"},
      {R"({"baseUrl": "u", "baseUrl": "u"})", "duplicate field `baseUrl`"},
      {R"({"BaseUrl": "u", "agentId": "a", "token": "t", "sharedQueues": []})", "missing field `baseUrl`"},
      {R"(["u", "a", "t"])", "invalid length 3, expected struct RemoteConfig with 4 elements"},
      {R"(["u", "a", "t", [], 5])", "trailing characters"},
      {R"("u")", "invalid type: string \"u\", expected struct RemoteConfig"},
      {R"({"baseUrl": "u", "agentId": "a", "token": "t", "sharedQueues": [1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"baseUrl": "u", "agentId": "a", "token": "t", "sharedQueues": "q"})",
       "invalid type: string \"q\", expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

}  // namespace
}  // namespace vulo::remote
