// Runs the built agent on a configuration of its own and prints through real
// HTTP into a spool folder: what a posted document becomes in the queue's
// folder and in the answer, the render gate seen from a second client, the
// token check for a peer on another network, and the time limit on a peer
// that never finishes its request header.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ids/ids.h"
#include "processor/test_support.h"
#include "testing/process_testing.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = vulo::processor::testing;
using namespace vulo::test_helpers;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kAgentId = "0123456789abcdef0123456789abcdef";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool contains(const Bytes& haystack, std::initializer_list<std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The regular files of a queue's folder, by name.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The job id of a spooled file as the spooler reports it: the file's name
// up to the first '.' or '-' is that id zero-padded to six digits.
std::string job_id_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string digits = name.substr(0, name.find_first_of(".-"));
  EXPECT_EQ(digits.size(), 6u) << name;
  EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
  return std::to_string(std::strtoul(digits.c_str(), nullptr, 10));
}

// A receipt as a till makes one: an 80 mm wide page with a heading and a
// black rule, `pages` times.
Bytes receipt_pdf(int pages = 1) {
  fixtures::PdfPage page{0,
                         0,
                         226.77f,
                         283.46f,
                         0,
                         "BT /F1 14 Tf 20 240 Td (Vulo receipt) Tj ET 0 g 14 200 198 6 re f "
                         "BT /F1 10 Tf 20 170 Td (Total 12.50) Tj ET"};
  return fixtures::make_pdf(std::vector<fixtures::PdfPage>(static_cast<std::size_t>(pages), page));
}

std::string post(std::string_view target, std::string_view content_type, const Bytes& body) {
  return request("POST", target, "Content-Type: " + std::string(content_type) + "\r\n", text_of(body));
}

std::string print_response(std::string_view alias, std::size_t pages, std::size_t bytes, const std::string& job_id) {
  return R"({"status":"spooled","printerAlias":")" + std::string(alias) + R"(","pages":)" + std::to_string(pages) +
         R"(,"bytesSubmitted":)" + std::to_string(bytes) + R"(,"osJobId":")" + job_id + "\"}";
}

class PrintRoad : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    fs::create_directories(spool() / "Receipt");
    fs::create_directories(spool() / "Office");
  }

  // Starts the agent on a receipt printer (thermal, queue Receipt) and an
  // office printer (A4 system queue taking PDF natively, queue Office), with
  // `limits` as the configuration's limits and `state`, when given, as the
  // state file it finds; `env` comes beside the spool folder.
  void start(std::string_view limits = "{}", std::string_view state = "", std::vector<std::string> env = {}) {
    start_agent(R"(, "limits": )" + std::string(limits) + R"(,
      "printers": {
        "receipt": {"queueName": "Receipt", "profile": {"type": "thermalEscPos", "dotWidth": 576, "threshold": 180,
                                                        "rasterBandHeight": 128, "feedLines": 4, "cutMode": "partial"}},
        "office": {"queueName": "Office", "profile": {"type": "systemQueue", "media": "a4", "rasterDpi": 300,
                                                      "preferNativePdf": true}}
      })",
                state, std::move(env));
  }
};

TEST_F(PrintRoad, AReceiptPdfToAThermalAliasIsSpooledAsEscPosRaster) {
  start();
  const Answer answer = answer_to(post("/v1/print-jobs/receipt", "application/pdf", receipt_pdf()));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.header("access-control-allow-origin"), "*");

  const auto files = files_in(spool() / "Receipt");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".raw");
  const Bytes spooled = read_file(files[0]);
  ASSERT_GE(spooled.size(), 2u);
  EXPECT_EQ(spooled[0], 0x1B);  // ESC @ initialises the printer
  EXPECT_EQ(spooled[1], 0x40);
  // ESC * 33 with the 576-dot width: the bit image of a 24-dot band; the
  // stream ends with the profile's partial cut, GS V 1.
  EXPECT_TRUE(contains(spooled, {0x1B, 0x2A, 0x21, 0x40, 0x02}));
  EXPECT_TRUE(std::equal(spooled.end() - 3, spooled.end(), std::array<std::uint8_t, 3>{0x1D, 0x56, 0x01}.begin()));
  const auto pages = fixtures::read_escpos(spooled);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(pages->front().width, 576);
  EXPECT_GT(pages->front().printed_height(), 0u);
  EXPECT_EQ(answer.body, print_response("receipt", 1, spooled.size(), job_id_of(files[0])));
  EXPECT_TRUE(files_in(spool() / "Office").empty());
}

TEST_F(PrintRoad, APdfToANativePdfQueueIsSpooledUnchanged) {
  start();
  const Bytes pdf = fixtures::make_pdf({fixtures::a4_black(), fixtures::letter_black()});
  const Answer answer = answer_to(post("/v1/print-jobs/office", "application/pdf", pdf));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;

  const auto files = files_in(spool() / "Office");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".pdf");
  EXPECT_EQ(read_file(files[0]), pdf);
  EXPECT_EQ(answer.body, print_response("office", 2, pdf.size(), job_id_of(files[0])));
}

TEST_F(PrintRoad, APngToASystemQueueIsSpooledAsOnePageOnItsPaper) {
  start();
  const Answer answer = answer_to(
      post("/v1/print-jobs/office", "image/png", fixtures::make_png(fixtures::solid(400, 300, {0, 0, 0, 255}))));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;

  const auto files = files_in(spool() / "Office");
  ASSERT_EQ(files.size(), 1u);
  const std::string id = job_id_of(files[0]);
  EXPECT_EQ(files[0].filename().string().substr(6), "-page-1.png");
  // A4 at the spool folder's 150 dpi, read from the PNG header.
  const Bytes png = read_file(files[0]);
  ASSERT_GE(png.size(), 24u);
  constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png.begin()));
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           std::uint32_t{png[at + 3]};
  };
  EXPECT_EQ(be32(16), 1240u);
  EXPECT_EQ(be32(20), 1754u);

  // The raster payload that reached the queue is not in the folder; its
  // length only has to be there.
  const std::string head = R"({"status":"spooled","printerAlias":"office","pages":1,"bytesSubmitted":)";
  const std::string tail = R"(,"osJobId":")" + id + "\"}";
  ASSERT_TRUE(answer.body.starts_with(head) && answer.body.ends_with(tail)) << answer.body;
  const std::string bytes = answer.body.substr(head.size(), answer.body.size() - head.size() - tail.size());
  EXPECT_FALSE(bytes.empty());
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= '0' && c <= '9'; })) << bytes;
  EXPECT_NE(bytes.front(), '0') << bytes;
}

TEST_F(PrintRoad, ATypstBodyByMediumPrintsOnThePrinterDefault) {
  // The medium in the path only picks the printer: thermal80mm is thermal80
  // in the printer defaults.
  start("{}", R"({"schemaVersion": 1, "agentId": ")" + std::string(kAgentId) +
                  R"(", "printerDefaults": {"thermal80": "receipt"}})");
  const std::string source = "= Order 42\n\nTwo coffees #h(1fr) *7.00*\n\nTotal #h(1fr) *7.00*\n";
  const Answer answer =
      answer_to(request("POST", "/v1/print-jobs/by-media/thermal80mm/typst", "Content-Type: text/plain\r\n", source));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;

  const auto files = files_in(spool() / "Receipt");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".raw");
  const Bytes spooled = read_file(files[0]);
  ASSERT_GE(spooled.size(), 2u);
  EXPECT_EQ(spooled[0], 0x1B);
  EXPECT_EQ(spooled[1], 0x40);
  const auto pages = fixtures::read_escpos(spooled);
  ASSERT_TRUE(pages);
  ASSERT_FALSE(pages->empty());
  EXPECT_EQ(pages->front().width, 576);
  EXPECT_GT(pages->front().printed_height(), 0u);
  EXPECT_EQ(answer.body, print_response("receipt", pages->size(), spooled.size(), job_id_of(files[0])));
}

// A multipart/form-data body of named parts, each with its headers.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [head, content] : parts) body += "--vuloform\r\n" + head + "\r\n\r\n" + content + "\r\n";
  return body + "--vuloform--\r\n";
}

std::string form_post(std::string_view target, const std::string& body) {
  return request("POST", target, "Content-Type: multipart/form-data; boundary=vuloform\r\n", body);
}

TEST_F(PrintRoad, AFormUploadIsSpooledWithTheProfileOfItsMedium) {
  start();
  const Bytes pdf = fixtures::make_pdf({fixtures::a4_black()});
  // A part nobody asked for, large enough to arrive in many pieces.
  const std::string body = form({{"Content-Disposition: form-data; name=\"note\"", std::string(1024 * 1024, 'n')},
                                 {"Content-Disposition: form-data; name=\"printer\"", "office"},
                                 {"Content-Disposition: form-data; name=\"media\"", "A4"},
                                 {"Content-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
                                  "Content-Type: application/octet-stream",
                                  text_of(pdf)}});
  const Answer answer = answer_to(form_post("/v1/print-jobs", body));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;
  // The a4 preset rasterises, where the office printer's own profile would
  // have sent the PDF as it is.
  const auto files = files_in(spool() / "Office");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().substr(6), "-page-1.png");
  EXPECT_TRUE(answer.body.starts_with(R"({"status":"spooled","printerAlias":"office","pages":1,)")) << answer.body;
}

TEST_F(PrintRoad, ATypstBundleCompilesWithItsLogoAndOrderQrCode) {
  start("{}", R"({"schemaVersion": 1, "agentId": ")" + std::string(kAgentId) +
                  R"(", "printerDefaults": {"thermal80": "receipt"}})");
  // The compilation fails unless both assets are images Typst can read.
  const std::string source =
      "#image(\"assets/tenant-logo.png\", width: 30mm)\n= Order 42\n"
      "#image(\"assets/public-order-qr.svg\", width: 25mm)\n";
  const Bytes logo = fixtures::make_jpeg(fixtures::solid(120, 40, {0, 0, 0, 255}));
  // A JPEG declared as PNG is read by what it is.
  const std::string body =
      form({{"Content-Disposition: form-data; name=\"tenantLogo\"\r\nContent-Type: image/png", text_of(logo)},
            {"Content-Disposition: form-data; name=\"source\"", source},
            {"Content-Disposition: form-data; name=\"publicQrValue\"", "https://vulo.app/o/42"}});
  const Answer answer = answer_to(form_post("/v1/print-jobs/by-media/Thermal80mm/typst-bundle", body));
  ASSERT_EQ(answer.status, 202) << answer.head << answer.body << log_;
  const auto files = files_in(spool() / "Receipt");
  ASSERT_EQ(files.size(), 1u);
  const auto pages = fixtures::read_escpos(read_file(files[0]));
  ASSERT_TRUE(pages);
  ASSERT_FALSE(pages->empty());
  // The logo, the heading and the code leave a tall printout.
  EXPECT_GT(pages->front().printed_height(), 300u);
  EXPECT_EQ(answer.body, print_response("receipt", pages->size(), read_file(files[0]).size(), job_id_of(files[0])));
}

TEST_F(PrintRoad, ASecondJobWhileTheOnlyRenderPermitIsHeldIsRefusedAtOnce) {
  start(R"({"maxConcurrentRenders": 1})");
  // Holding the spool folder's lock, as another process printing into the
  // same folder would while it takes a job id, keeps the first job inside the
  // spooler: it holds the one permit until the lock is let go.
  HeldSpoolLock lock(spool());
  ASSERT_TRUE(lock.take());

  const int first = connect_to(port_);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_all(first, post("/v1/print-jobs/receipt", "application/pdf", receipt_pdf())));
  // Logged once the permit is taken.
  ASSERT_TRUE(wait_for_log("resolved print job profile")) << log_;

  // Refused at once; a job let through would wait on the lock too, so
  // its answer is not waited for long.
  const Answer second =
      parse_answer(exchange(connect_socket(socket(AF_INET, SOCK_STREAM, 0), port_, htonl(INADDR_LOOPBACK), 10s),
                            post("/v1/print-jobs/office", "application/pdf", receipt_pdf())));
  EXPECT_EQ(second.status, 429) << second.head << second.body;
  EXPECT_EQ(second.body, R"({"code":"agentBusy","message":"Maximum concurrent print work is already running"})");
  EXPECT_EQ(second.header("access-control-allow-origin"), "*");
  pollfd waiting{first, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the first job must still be held";

  lock.release();
  const Answer answer = parse_answer(exchange(first, ""));
  EXPECT_EQ(answer.status, 202) << answer.head << answer.body << log_;
  ASSERT_TRUE(wait_for_log("print job submitted to operating system queue")) << log_;
  std::size_t resolved = 0;
  for (std::size_t at = log_.find("resolved print job profile"); at != std::string::npos;
       at = log_.find("resolved print job profile", at + 1)) {
    ++resolved;
  }
  EXPECT_EQ(resolved, 1u) << "the refused job must not get as far as the log\n" << log_;
  EXPECT_EQ(files_in(spool() / "Receipt").size(), 1u);
  EXPECT_TRUE(files_in(spool() / "Office").empty());
}

TEST_F(PrintRoad, APeerOnTheNetworkNeedsAPairedTokenAndNeverReachesAdministration) {
  std::string why;
  const auto net = PeerNetwork::create(why);
  if (!net) GTEST_SKIP() << why;

  const std::string token = "c1.5f0e3a9b7c2d4e6f8a1b3c5d7e9f0a2b";
  const std::string revoked = "c2.0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  const std::string state = R"({"schemaVersion": 1, "agentId": ")" + std::string(kAgentId) +
                            R"(", "displayName": "Counter", "pairedClients": {
    "c1": {"id": "c1", "name": "Till", "tokenHash": ")" +
                            vulo::ids::token_hash(token) +
                            R"(", "createdAtUnixMs": 1767225600000, "revokedAtUnixMs": null},
    "c2": {"id": "c2", "name": "Old till", "tokenHash": ")" +
                            vulo::ids::token_hash(revoked) +
                            R"(", "createdAtUnixMs": 1767225600000, "revokedAtUnixMs": 1767225700000}}})";
  start("{}", state);
  const auto from_network = [&](const std::string& raw) {
    return parse_answer(exchange(connect_socket(net->socket_inside(), port_, net->host_address()), raw));
  };
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  const std::string unauthorized = R"({"code":"unauthorized","message":"A paired device-agent token is required"})";
  const std::string agent_info = R"({"agentId":")" + std::string(kAgentId) +
                                 R"(","displayName":"Counter","version":"0.1.19","capabilities":["typstBundle"]})";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"agent without a token", request("GET", "/v1/agent"), 401, unauthorized},
      {"agent with the paired token", request("GET", "/v1/agent", bearer), 200, agent_info},
      {"agent with a revoked token", request("GET", "/v1/agent", "Authorization: Bearer " + revoked + "\r\n"), 401,
       unauthorized},
      {"agent with the scheme in lower case", request("GET", "/v1/agent", "Authorization: bearer " + token + "\r\n"),
       401, unauthorized},
      {"paired clients, even with the token", request("GET", "/v1/admin/paired-clients", bearer), 403,
       R"({"code":"localOnly","message":"This Device Agent administration endpoint is local-only"})"},
      {"health", request("GET", "/health"), 200,
       R"({"status":"ok","version":"0.1.19","pid":)" + std::to_string(agent_.pid) + "}"},
      {"a print job without a token", post("/v1/print-jobs/receipt", "application/pdf", receipt_pdf()), 401,
       unauthorized},
  };
  for (const Case& c : cases) {
    const Answer answer = from_network(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.head << answer.body;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*") << c.name;
  }
  EXPECT_TRUE(files_in(spool() / "Receipt").empty());

  // The same agent trusts its own computer without a token.
  const Answer local = answer_to(request("GET", "/v1/agent"));
  EXPECT_EQ(local.status, 200) << local.head << local.body;
  EXPECT_EQ(local.body, agent_info);
}

constexpr std::string_view kHalfHeader = "GET /health HTTP/1.1\r\nHost: x";

// Waits up to `limit` for the server to close `s`; what it sent before that,
// or nothing when it is still open.
std::optional<std::string> wait_closed(int s, std::chrono::seconds limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) return received;  // closed, or reset
    received.append(buf, static_cast<std::size_t>(n));
  }
}

// On the agent built with its test hooks, whose header time is cut from 30 s
// to 2 s, so that the whole process is seen to keep the limit without the
// test waiting out the real one (the server's own tests cover the limits).
TEST_F(PrintRoad, AHalfSentHeaderIsClosedAfterTheHeaderTimeWithoutHoldingOthers) {
  constexpr auto kHeaderTime = 2s;
  executable_ = AGENT_TEST_HOOKS_EXECUTABLE;
  start("{}", "", {"VULO_TEST_HEADER_TIMEOUT_MS=" + std::to_string(std::chrono::milliseconds(kHeaderTime).count())});
  const int slow = connect_to(port_);
  ASSERT_GE(slow, 0);
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_all(slow, kHalfHeader));

  // Meanwhile the agent answers everyone else.
  const Answer health = answer_to(request("GET", "/health"));
  EXPECT_EQ(health.status, 200) << health.head << health.body;

  const auto received = wait_closed(slow, 15s);
  const auto waited = std::chrono::steady_clock::now() - opened;
  close(slow);
  ASSERT_TRUE(received) << "still open after 15 s";
  EXPECT_EQ(*received, "") << "a timed-out header gets no answer";
  EXPECT_GE(waited, kHeaderTime * 3 / 4);
  EXPECT_LE(waited, kHeaderTime + 8s);
}

TEST_F(PrintRoad, CtrlCEndsTheAgentPromptlyWhileAHeaderIsHalfSent) {
  start();
  const int slow = connect_to(port_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(send_all(slow, kHalfHeader));
  // A whole exchange after it shows that the half-sent one has been
  // accepted and is being read.
  EXPECT_EQ(answer_to(request("GET", "/health")).status, 200);

  const auto interrupted = std::chrono::steady_clock::now();
  stop(10s);
  EXPECT_LE(std::chrono::steady_clock::now() - interrupted, 5s);
  EXPECT_TRUE(wait_for_log("Device agent received Ctrl+C")) << log_;
  EXPECT_EQ(wait_closed(slow, 5s), std::optional<std::string>("")) << "closed without an answer";
  close(slow);
}

}  // namespace
