// Conformance of the URL parser with Node's WHATWG URL class, which follows
// the standard: every URL of testdata/urls.jsonl goes through both, and every
// field must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace vulo::url {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// CTest runs the test in its source folder; __FILE__ serves a run from
// elsewhere, unless a compiler cache made it relative to the build folder.
const fs::path kTestData =
    fs::exists(fs::path(__FILE__)) ? fs::path(__FILE__).parent_path() / "testdata" : fs::path("testdata");

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The corpus inputs, decoded from their JSON string form.
std::vector<std::string> read_corpus(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> inputs;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos || line.starts_with("//")) continue;
    const json::value v = json::parse(line);
    inputs.emplace_back(v.as_string());
  }
  return inputs;
}

struct RunResult {
  int status = -1;
  std::string output;
};

RunResult run(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 65536> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  result.status = ::pclose(pipe);
  return result;
}

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::optional<std::string> optional_string(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return std::string(v.as_string());
}

TEST(UrlConformance, AgreesWithNodeOnEveryCorpusUrl) {
  const auto node = find_on_path("node");
  ASSERT_TRUE(node.has_value()) << "node was not found on PATH: this test compares the URL parser with Node's URL "
                                   "class and needs Node.js (tools/install-deps.sh installs it)";

  const fs::path corpus = kTestData / "urls.jsonl";
  const std::vector<std::string> inputs = read_corpus(corpus);
  ASSERT_GE(inputs.size(), 300u);

  const RunResult node_run =
      run(shell_quoted(node->string()) + " " + shell_quoted((kTestData / "url_fields.js").string()) + " " +
          shell_quoted(corpus.string()));
  ASSERT_EQ(node_run.status, 0) << "node failed:\n" << node_run.output;

  std::istringstream lines(node_run.output);
  std::string line;
  std::size_t index = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(index, inputs.size()) << "node printed more lines than the corpus holds";
    const std::string& input = inputs[index++];
    const json::object expected = json::parse(line).as_object();
    ASSERT_EQ(std::string(expected.at("input").as_string()), input) << "node's output is out of step with the corpus";
    SCOPED_TRACE("input " + json::serialize(json::value(json::string_view(input.data(), input.size()))));

    const std::optional<Url> url = parse(input);
    ASSERT_EQ(url.has_value(), expected.at("ok").as_bool()) << (url ? "parsed as " + url->href() : "did not parse");
    if (!url) continue;

    EXPECT_EQ(url->href(), expected.at("href").as_string());
    EXPECT_EQ(url->scheme, expected.at("scheme").as_string());
    EXPECT_EQ(url->username, expected.at("username").as_string());
    EXPECT_EQ(url->password, expected.at("password").as_string());
    EXPECT_EQ(url->host, optional_string(expected.at("host")));
    const json::value& port = expected.at("port");
    EXPECT_EQ(url->port, port.is_null() ? std::optional<std::uint16_t>()
                                        : std::optional<std::uint16_t>(port.to_number<std::uint16_t>()));
    EXPECT_EQ(url->path, expected.at("path").as_string());
    EXPECT_EQ(url->opaque_path, expected.at("opaquePath").as_bool());
    EXPECT_EQ(url->query, optional_string(expected.at("query")));
    EXPECT_EQ(url->fragment, optional_string(expected.at("fragment")));
  }
  EXPECT_EQ(index, inputs.size()) << "node printed fewer lines than the corpus holds";
}

}  // namespace
}  // namespace vulo::url
