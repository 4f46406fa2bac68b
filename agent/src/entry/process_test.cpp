// Runs the built agent as a child process: the listen line, the fallback
// answer, Ctrl+C and the exit codes, the "Error: " line of a failed start,
// and the service installation's run of PowerShell (a stand-in script here).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_dir.h"
#include "testing/process_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace vulo::test_helpers;

// Both the test and its child process work in one directory: the files a test writes there are
// what the child finds by relative names such as agent.json, because spawn makes it the child's
// working directory.
class AgentProcess : public ::testing::Test {
 protected:
  vulo::test_files::TestDir files_;
  // A reference into files_, so files_ has to stay declared above it: members are initialised in
  // order of declaration.
  const fs::path& dir_ = files_.path();
};

TEST_F(AgentProcess, ServesTheFallbackAndStopsOnCtrlC) {
  // The kernel picks the port: free_port binds to port 0, reads the number back and closes the
  // socket, which leaves the port for the agent to bind.
  const std::uint16_t port = free_port();
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the agent is started.
  std::ofstream(dir_ / "agent.json") << "{\"listenPort\": " << port << "}";
  // The extra argument after the path must not stop the start. The environment holds NO_COLOR and
  // nothing else, as spawn passes on none of the test's own variables.
  Child c = spawn({"--config", "agent.json", "ignored"}, {"NO_COLOR=1"}, dir_);
  const std::string out = read_until(c.out, "\n", std::chrono::seconds(20));
  EXPECT_NE(out.find("INFO vulo_deviceagent: Vulo device agent listening on the local network"), std::string::npos)
      << out;
  EXPECT_NE(out.find("address=0.0.0.0:" + std::to_string(port) + " config=agent.json"), std::string::npos) << out;
  // Byte 0x1b is the escape character that begins a terminal colour sequence.
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR must turn colour off";

  // An HTTP/1.0 request makes the server close the connection after its answer, and that close is
  // what ends the read in http_get.
  const std::string answer = http_get(port, "GET /v1/nothing HTTP/1.0\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos) << answer;

  kill(c.pid, SIGINT);
  EXPECT_NE(read_until(c.out, "Device agent received Ctrl+C").find("Device agent received Ctrl+C"), std::string::npos);
  std::string err;
  // A child ended by a signal yields 128 plus the signal number, which is 130 for SIGINT. Zero
  // therefore shows that the agent caught the signal and left by itself.
  EXPECT_EQ(wait_exit(c, err), 0) << err;
  EXPECT_EQ(err, "");
  close(c.out);
  close(c.err);
}

TEST_F(AgentProcess, FailedStartsPrintOneErrorLineAndExitWithOne) {
  // This socket keeps a port occupied for the busy.json case, so it has to stay open until the
  // table has run.
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy_port = ntohs(addr.sin_port);
  std::ofstream(dir_ / "busy.json") << "{\"listenPort\": " << busy_port << "}";
  std::ofstream(dir_ / "zero.json") << "{\"listenPort\": 0}";
  // A path spelled like the defaults' source text is still a file to read.
  std::ofstream(dir_ / "built-in defaults") << "{\"listenPort\": 0}";
  // An invalid registration in the configuration ends the start even with a
  // valid registration file beside it.
  const auto registration = [](const std::string& token) {
    return R"({"baseUrl":"https://cloud.example.com","agentId":"123e4567-e89b-12d3-a456-426614174000","token":")" +
           token + R"(","sharedQueues":["front"]})";
  };
  // The token "short" has 5 characters and is refused, while the registration file written next
  // carries one of 32.
  std::ofstream(dir_ / "remote.json") << "{\"remote\": " << registration("short") << "}";
  std::ofstream(dir_ / "remote.json.remote.json") << registration(std::string(32, 'a'));
  // A state file that the start must not reach when the port is taken.
  std::ofstream(dir_ / "busy.json.state.json") << "not json";

  // Each row is one failing start. The error line is compared with the whole of standard error,
  // final newline included, so a second line or a stray warning fails the row.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error_line;
  } cases[] = {
      // Installing needs Windows PowerShell under SystemRoot.
      {{}, {}, "Error: \"SystemRoot is missing\"\n"},
      {{"--install-service"}, {}, "Error: \"SystemRoot is missing\"\n"},
      {{"--install-service"},
       {"SystemRoot=" + (dir_ / "no-windows").string()},
       "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
      {{"--config"}, {}, "Error: \"missing path after --config\"\n"},
      {{"--bogus"}, {}, "Error: \"unknown argument '--bogus'; usage: vulo-deviceagent [--config PATH]\"\n"},
      {{"--config", "zero.json"}, {}, "Error: Invalid(\"listenPort must not be zero\")\n"},
      {{"--config", "built-in defaults"}, {}, "Error: Invalid(\"listenPort must not be zero\")\n"},
      {{"--config", "remote.json"}, {}, "Error: Invalid(\"Invalid remote token\")\n"},
      {{"--config", "missing.json"},
       {},
       "Error: Read(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n"},
      {{},
       {"VULO_DEVICEAGENT_CONFIG="},
       "Error: Read(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })\n"},
      {{"--config", "busy.json"}, {}, "Error: Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }\n"},
  };
  for (const auto& c : cases) {
    Child child = spawn(c.args, c.env, dir_);
    std::string err;
    // The code must be exactly 1: spawn's child exits with 127 when it cannot enter the directory
    // or execute the agent, so that failure is not mistaken for a refused start.
    EXPECT_EQ(wait_exit(child, err), 1) << err;
    EXPECT_EQ(err, c.error_line);
    close(child.out);
    close(child.err);
  }
  close(blocker);
  // Neither a temporary state file nor a changed state file may be left behind by the start that
  // failed on the taken port.
  EXPECT_FALSE(fs::exists(dir_ / "busy.json.state.tmp"));
  std::ifstream state(dir_ / "busy.json.state.json");
  std::string content((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not json");
}

// A stand-in for Windows PowerShell at its place under SystemRoot: it writes
// its arguments, each ended by a NUL byte, to a file and exits with the code
// that FAKE_POWERSHELL_EXIT gives.
TEST_F(AgentProcess, InstallingRunsPowerShellUnderSystemRootAndEndsWithItsOutcome) {
  const fs::path windows = dir_ / "Windows";
  const fs::path powershell = windows / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(powershell.parent_path());
  const fs::path record = dir_ / "arguments";
  // The arguments are split by NUL because the last one is a script with line breaks of its own.
  // The file must be closed before the agent runs it, as Linux refuses to execute a file that is
  // open for writing.
  std::ofstream(powershell) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record.string()
                            << "'\nexit \"$FAKE_POWERSHELL_EXIT\"\n";
  fs::permissions(powershell, fs::perms::owner_all);

  // The script's exit code and the agent's are separate columns: a 3 from the script comes out of
  // the agent as 1, with the error line.
  struct Case {
    std::vector<std::string> args;
    std::string exit_code;
    int agent_exit;
    std::string error_line;
  } cases[] = {
      {{}, "0", 0, ""},
      {{"--install-service"}, "0", 0, ""},
      {{"--install-service"},
       "3",
       1,
       "Error: \"Windows service setup failed or administrator approval was cancelled\"\n"},
  };
  for (const auto& c : cases) {
    // Without this, a run that never started the script would be checked against the previous
    // run's arguments.
    fs::remove(record);
    Child child = spawn(c.args, {"SystemRoot=" + windows.string(), "FAKE_POWERSHELL_EXIT=" + c.exit_code}, dir_);
    std::string err;
    EXPECT_EQ(wait_exit(child, err), c.agent_exit) << err;
    EXPECT_EQ(err, c.error_line);
    // Nothing of running: no log line, no socket.
    EXPECT_EQ(read_until(child.out, "\n", std::chrono::seconds(1)), "");
    close(child.out);
    close(child.err);

    std::ifstream in(record, std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Each round takes the bytes up to the next NUL. For "a\0bc\0" the NUL at 1 yields "a", start
    // becomes 2, the NUL at 4 yields "bc", and the search from 5 ends the loop.
    for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
      arguments.push_back(recorded.substr(start, end - start));
    }
    // Fatal on a mismatch, because the lines below index the four entries.
    ASSERT_EQ(arguments.size(), 4u) << recorded;
    EXPECT_EQ(arguments[0], "-NoProfile");
    EXPECT_EQ(arguments[1], "-NonInteractive");
    EXPECT_EQ(arguments[2], "-Command");
    const std::string source = fs::canonical(AGENT_EXECUTABLE).parent_path().string();
    EXPECT_EQ(arguments[3].rfind("$ErrorActionPreference = 'Stop'\n", 0), 0u) << arguments[3];
    // Inside a single-quoted PowerShell string two quotes stand for one, so the payload's own
    // first line reads $SourceDirectory = '<directory>'; once it is assigned.
    EXPECT_NE(arguments[3].find("$payload = '$SourceDirectory = ''" + source +
                                "'';\n$AgentVersion = ''0.1.19'';\n"
                                "$ErrorActionPreference = ''Stop''\r\n"),
              std::string::npos)
        << arguments[3];
  }
}

}  // namespace
