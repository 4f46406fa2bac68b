/*
 * Sends requests through the complete router, with fake printers and scales behind it, and checks
 * status, headers and body. Routing, access rules and body extraction are therefore tested
 * together with the handlers. A fixture builds the state and the router from a configuration, and
 * a test that needs another configuration rebuilds both before its first request that depends on
 * it. Many bodies are compared as whole text, so key order and number format are part of what is
 * pinned down.
 */
#include "api/device_routes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "api/routes.h"
#include "api/test_support.h"
#include "jobs/error.h"
#include "testing/log_capture.h"

namespace vulo::api {
namespace {

using backend::ScaleError;
using backend::ScaleReading;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;
using http::Method;
using testing::RequestShape;

// A peer outside loopback, for the request that must be refused because of where it comes from.
constexpr std::string_view kNetworkPeer = "192.168.1.20";

// Compares the entire error body, so a change of wording fails a test just as a change of code
// does. The expected status is derived from the code, not repeated in each test.
void expect_error(const http::Response& response, ErrorCode code, std::string_view message) {
  EXPECT_EQ(response.result_int(), code_status(code)) << response.body();
  EXPECT_EQ(response.body(), error_body(ApiError::of(code, std::string(message))));
}

// The fakes are declared first and so destroyed last, after the state and the handler built on
// them. They also survive a call to use(), which replaces only the other two members.
class DeviceRoutes : public ::testing::Test {
 protected:
  DeviceRoutes() { use(config::AgentConfig::defaults()); }

  // State and router are replaced as a pair: the handler is built from the state, so assigning
  // state_ alone would leave requests running against the previous configuration.
  void use(config::AgentConfig config) {
    state_ = fakes_.state(std::move(config));
    handler_ = build_router(state_);
  }

  // The peer is loopback, which lets the same helper reach the admin listing as well as the public
  // routes.
  http::Response get(std::string target) {
    return testing::serve(handler_, {Method::get, std::move(target), "127.0.0.1", {}, {}});
  }

  http::Response set_default(std::string body, std::string content_type = "application/json") {
    RequestShape shape{Method::post, "/v1/admin/printer-defaults", "127.0.0.1", {}, std::move(body)};
    // An empty content_type means that no header is sent at all, which is a different case from
    // sending a wrong one.
    if (!content_type.empty()) shape.headers.emplace_back("Content-Type", std::move(content_type));
    return testing::serve(handler_, shape);
  }

  testing::Fakes fakes_;
  AppState state_;
  http::Handler handler_;
};

// alias, queueName, source, available
using Row = std::tuple<std::string, std::string, std::string, bool>;

// Leaves the profile out, which has a test of its own. A missing key or a value of another type
// makes Boost.JSON throw, and that fails the calling test.
std::vector<Row> rows_of(const http::Response& response) {
  std::vector<Row> rows;
  const auto object = boost::json::parse(response.body()).as_object();
  for (const auto& row : object.at("printers").as_array()) {
    const auto& r = row.as_object();
    rows.emplace_back(std::string(r.at("alias").as_string()), std::string(r.at("queueName").as_string()),
                      std::string(r.at("source").as_string()), r.at("available").as_bool());
  }
  return rows;
}

// Each case states the configured aliases, the queues the fake lists and the rows expected in
// order. Both listing routes must give the same rows.
TEST_F(DeviceRoutes, ListsConfiguredPrintersThenTheQueuesNoAliasReaches) {
  const PrinterProfile thermal{ThermalProfile::default_80mm()};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> configured;  // alias, queue name
    std::vector<std::string> listed;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"nothing configured", {}, {"A", "B"}, {{"A", "A", "discovered", true}, {"B", "B", "discovered", true}}},
      {"an alias and its queue are one row",
       {{"Front", "EPSON TM-T20"}},
       {"EPSON TM-T20"},
       {{"Front", "EPSON TM-T20", "configured", true}}},
      {"a queue that is not there", {{"Front", "EPSON TM-T20"}}, {}, {{"Front", "EPSON TM-T20", "configured", false}}},
      {"letter case tells queues apart",
       {{"Front", "epson tm-t20"}},
       {"EPSON TM-T20"},
       {{"Front", "epson tm-t20", "configured", false}, {"EPSON TM-T20", "EPSON TM-T20", "discovered", true}}},
      {"aliases are not compared with queue names",
       {{"Kitchen", "Kitchen Printer"}},
       {"Kitchen"},
       {{"Kitchen", "Kitchen Printer", "configured", false}, {"Kitchen", "Kitchen", "discovered", true}}},
      {"aliases in byte order, queues in listing order",
       {{"alpha", "Q2"}, {"Zed", "Q9"}, {"Beta", "Q1"}},
       {"Q1", "Office", "Q2", "Annex"},
       {{"Beta", "Q1", "configured", true},
        {"Zed", "Q9", "configured", false},
        {"alpha", "Q2", "configured", true},
        {"Office", "Office", "discovered", true},
        {"Annex", "Annex", "discovered", true}}},
      {"two aliases on one queue",
       {{"a", "Shared"}, {"b", "Shared"}},
       {"Shared"},
       {{"a", "Shared", "configured", true}, {"b", "Shared", "configured", true}}},
  };
  for (const Case& c : cases) {
    auto config = config::AgentConfig::defaults();
    // One profile serves every alias, because the compared rows do not include it. Assigning by
    // key also means that the order in a case is not the order in the answer: alpha, Zed, Beta
    // come back as Beta, Zed, alpha.
    for (const auto& [alias, queue] : c.configured) config.printers[alias] = {queue, thermal};
    use(std::move(config));
    fakes_.printers->set_queues(c.listed);
    for (const char* target : {"/v1/printers", "/v1/admin/printers"}) {
      const http::Response response = get(target);
      // Stops the test on a wrong status, since rows_of would throw on an error body that has no
      // printers key.
      ASSERT_EQ(response.result_int(), 200u) << c.name << ": " << response.body();
      EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
      EXPECT_EQ(rows_of(response), c.rows) << c.name << " on " << target;
    }
  }
}

// Covers one row of each source and two profile types: a system queue profile that was configured,
// and the thermal default that a discovered queue is given.
TEST_F(DeviceRoutes, APrinterRowCarriesItsProfileInTheWrittenForm) {
  auto config = config::AgentConfig::defaults();
  // The arguments surface in the body below as width_mm 50, height_mm 30, rasterDpi 203 and
  // preferNativePdf true.
  config.printers["office"] = {"Office", PrinterProfile{SystemQueueProfile{PageMedia::label(50, 30), 203, true}}};
  use(std::move(config));
  // Office is reached by the alias "office", so only Spare is left to appear as discovered.
  fakes_.printers->set_queues(std::vector<std::string>{"Office", "Spare"});
  EXPECT_EQ(get("/v1/printers").body(),
            R"({"printers":[)"
            R"({"alias":"office","queueName":"Office","profile":{"type":"systemQueue",)"
            R"("media":{"labels":{"width_mm":50,"height_mm":30}},"rasterDpi":203,"preferNativePdf":true},)"
            R"("source":"configured","available":true},)"
            R"({"alias":"Spare","queueName":"Spare","profile":{"type":"thermalEscPos","dotWidth":576,"threshold":180,)"
            R"("rasterBandHeight":128,"feedLines":4,"cutFeedLines":16,"cutMode":"partial"},)"
            R"("source":"discovered","available":true}]})");
}

// Has a configured printer on purpose: the answer must be the error alone, with no row for that
// printer.
TEST_F(DeviceRoutes, AFailedQueueListingListsNothing) {
  auto config = config::AgentConfig::defaults();
  config.printers["front"] = {"Front", PrinterProfile{ThermalProfile::default_80mm()}};
  use(std::move(config));
  const auto listing_error = backend::WindowsPrintJobError::win32(backend::PrintJobFailure::EnumerateQueues, 5);
  // First kind of failure: the listing returns an error, and its own message reaches the client.
  fakes_.printers->set_queues(listing_error);
  for (const char* target : {"/v1/printers", "/v1/admin/printers"}) {
    expect_error(get(target), ErrorCode::PrinterDiscoveryFailed, listing_error.message());
  }
  // Second kind: the listing throws. The client then sees a fixed sentence, and the exception text
  // "spooler gone" is not part of the answer.
  fakes_.printers->on_list([] { throw std::runtime_error("spooler gone"); });
  expect_error(get("/v1/printers"), ErrorCode::WorkerFailure, "Printer discovery failed unexpectedly");
}

// The steps build on one another, so each expected body also holds what the earlier steps stored.
// Reordering or removing a step changes all the later expectations that include its entry.
TEST_F(DeviceRoutes, PrinterDefaultsAreStoredTrimmedAndLowerCased) {
  EXPECT_EQ(get("/v1/printer-defaults").body(), R"({"defaults":{}})");

  struct Step {
    std::string body;
    std::string expected;  // GET /v1/printer-defaults afterwards
  };
  // The media come back sorted, not in the order they were set: labels-50-30 is stored after
  // thermal80mm yet appears before it. The last step sends an array, whose elements are taken as
  // media and alias by position.
  const Step steps[] = {
      {R"({"media":" A4 ","printerAlias":" Front "})", R"({"defaults":{"a4":"Front"}})"},
      // Only A to Z change, and no thermal alias is applied.
      {R"({"media":"Thermal80MM","printerAlias":"Kitchen Printer"})",
       R"({"defaults":{"a4":"Front","thermal80mm":"Kitchen Printer"}})"},
      {R"({"media":"\u00a0LABELS-50-30\u2003","printerAlias":"\tlabel\n","other":true})",
       R"({"defaults":{"a4":"Front","labels-50-30":"label","thermal80mm":"Kitchen Printer"}})"},
      // A second one for the same medium replaces the first; the alias is
      // not checked against the printers.
      {R"({"media":"a4","printerAlias":"Nowhere"})",
       R"({"defaults":{"a4":"Nowhere","labels-50-30":"label","thermal80mm":"Kitchen Printer"}})"},
      {R"(["A5","Back"])",
       R"({"defaults":{"a4":"Nowhere","a5":"Back","labels-50-30":"label","thermal80mm":"Kitchen Printer"}})"},
  };
  for (const Step& step : steps) {
    const http::Response set = set_default(step.body);
    EXPECT_EQ(set.result_int(), 204u) << step.body << ": " << set.body();
    // Status 204 carries no content, so the stored form can only be seen by the GET that follows.
    EXPECT_EQ(set.body(), "");
    const http::Response got = get("/v1/printer-defaults");
    EXPECT_EQ(got.body(), step.expected) << step.body;
    EXPECT_EQ(got[boost::beast::http::field::content_type], "application/json");
  }
  // The network reads them with a token, but cannot set them.
  const http::Response from_network = testing::serve(handler_, {Method::post,
                                                                "/v1/admin/printer-defaults",
                                                                std::string(kNetworkPeer),
                                                                {{"Content-Type", "application/json"}},
                                                                R"({"media":"a4","printerAlias":"x"})"});
  // The same content type and a body of this form are accepted from loopback, so the refusal rests
  // on the peer.
  EXPECT_EQ(from_network.result_int(), 403u);
}

// Every refusal is followed by a look at the stored defaults, which must still be empty. The
// accepted request therefore has to come after the loop.
TEST_F(DeviceRoutes, SettingADefaultChecksInOrderAndChangesNothingWhenRefused) {
  auto config = config::AgentConfig::defaults();
  // The limit is this value plus an allowance of 65,536 bytes, so 100 gives 65,636.
  config.limits.max_input_bytes = 100;  // bodies up to 65,636 bytes
  use(std::move(config));
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string answer;  // the start of the body
  };
  // Shared by the 422 cases, where the JSON is well formed but does not fit the record. Text that
  // is not JSON at all answers 400 with another prefix.
  const std::string json_refusal = "Failed to deserialize the JSON body into the target type: ";
  // The oversized body is 33 bytes of JSON and 65,604 spaces, 65,637 in all and so one byte over
  // the limit. The last three cases have both keys with strings in them, and fail only because a
  // value is empty once trimmed.
  const Case cases[] = {
      {"text/plain", R"({"media":"a4","printerAlias":"x"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"", R"({"media":"a4","printerAlias":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"media":"a4","printerAlias":"x"})" + std::string(65'604, ' '), 413,
       "Failed to buffer the request body: "},
      {"application/json", R"({"media":"a4",)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"media":"a4"})", 422, json_refusal + "missing field `printerAlias`"},
      {"application/json", R"({"printerAlias":"x"})", 422, json_refusal + "missing field `media`"},
      {"application/json", R"({"media":4,"printerAlias":"x"})", 422, json_refusal + "invalid type: integer `4`"},
      {"application/json", R"({"media":null,"printerAlias":"x"})", 422, json_refusal + "invalid type: null"},
      {"application/json", R"({"media":"  ","printerAlias":"x"})", 400,
       R"({"code":"invalidPrinterDefault","message":"Media and printerAlias are required"})"},
      {"application/json", R"({"media":"a4","printerAlias":""})", 400,
       R"({"code":"invalidPrinterDefault","message":"Media and printerAlias are required"})"},
      {"application/json", R"({"media":"a4","printerAlias":"\u2003\t"})", 400,
       R"({"code":"invalidPrinterDefault","message":"Media and printerAlias are required"})"},
  };
  for (const Case& c : cases) {
    const http::Response response = set_default(c.body, c.content_type);
    EXPECT_EQ(response.result_int(), c.status) << c.body.substr(0, 60) << ": " << response.body();
    // Only the start is compared, because the JSON and buffering messages go on with details that
    // this test does not fix.
    EXPECT_TRUE(response.body().starts_with(c.answer)) << c.body.substr(0, 60) << ": " << response.body();
    EXPECT_TRUE(state_.state->printer_defaults().empty()) << c.body.substr(0, 60);
  }
  // A body just at the limit is read.
  std::string at_limit = R"({"media":"a4","printerAlias":"x"})";
  // Pads the 33 bytes with 65,603 spaces to reach the limit exactly. Trailing blanks are valid
  // JSON, so length is the only thing under test; together with the 413 case this shows that the
  // limit is inclusive.
  at_limit += std::string(65'636 - at_limit.size(), ' ');
  EXPECT_EQ(set_default(at_limit).result_int(), 204u);
}

// Begins with the default configuration, which has no scales, to show that the list is then an
// empty array and not a missing key.
TEST_F(DeviceRoutes, ListsTheConfiguredScalesInAliasOrder) {
  EXPECT_EQ(get("/v1/scales").body(), R"({"scales":[]})");
  auto config = config::AgentConfig::defaults();
  // The values are port, baud rate, read timeout in milliseconds and protocol, as the expected
  // body shows. "deli" is added first but listed second, since an uppercase C sorts before a
  // lowercase d.
  config.scales["deli"].serial = {"COM3", 9600, 1200, config::ScaleProtocol::GenericAscii};
  config.scales["Counter"].serial = {"/dev/ttyUSB0", 115200, 250, config::ScaleProtocol::GenericAscii};
  use(std::move(config));
  const http::Response response = get("/v1/scales");
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(response.body(),
            R"({"scales":[)"
            R"({"alias":"Counter","config":{"type":"serial","port":"/dev/ttyUSB0","baudRate":115200,)"
            R"("readTimeoutMs":250,"protocol":"genericAscii"}},)"
            R"({"alias":"deli","config":{"type":"serial","port":"COM3","baudRate":9600,"readTimeoutMs":1200,)"
            R"("protocol":"genericAscii"}}]})");
}

// Adds one scale named "counter". The base constructor has already built a state with the
// defaults, and use() replaces it before any test body runs.
class ScaleRoute : public DeviceRoutes {
 protected:
  ScaleRoute() {
    auto config = config::AgentConfig::defaults();
    config.scales["counter"].serial = {"COM4", 9600, 700, config::ScaleProtocol::GenericAscii};
    use(std::move(config));
  }
};

// The weight keeps a fractional part even when it is whole: 5 is written as 5.0 and 100000 as
// 100000.0, without an exponent.
TEST_F(ScaleRoute, AnswersTheReadingWithTheWeightAsAFractionalNumber) {
  struct Case {
    double weight;
    std::string_view written;
  };
  const Case cases[] = {{1.23, "1.23"}, {5, "5.0"}, {-3.1, "-3.1"}, {0, "0.0"}, {100000, "100000.0"}, {0.5, "0.5"}};
  for (const Case& c : cases) {
    // The raw text stays the same while the weight changes, which shows that the answer copies
    // both fields and does not work one out from the other.
    fakes_.scales->set_result(ScaleReading{c.weight, "kg", true, false, 1767225600123, "ST,GS,+0001.23kg"});
    const http::Response response = get("/v1/scales/counter/reading");
    EXPECT_EQ(response.result_int(), 200u) << response.body();
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(response.body(), R"({"alias":"counter","reading":{"weight":)" + std::string(c.written) +
                                   R"(,"unit":"kg","stable":true,"net":false,"capturedAtUnixMs":1767225600123,)"
                                   R"("raw":"ST,GS,+0001.23kg"}})");
  }
  const auto calls = fakes_.scales->calls();
  // An assertion that stops the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  // The reader must be handed the configuration stored under the alias, unchanged.
  EXPECT_EQ(calls.back(), state_.config->scales.at("counter"));
}

// Five errors map onto three codes. Failing to open, failing to read and getting no reading share
// ScaleReadFailed, so only the message tells them apart.
TEST_F(ScaleRoute, MapsEachScaleErrorOntoItsAnswer) {
  struct Case {
    ScaleError error;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {ScaleError::unsupported(), ErrorCode::UnsupportedScale, "unsupported scale configuration"},
      {ScaleError::open("Access is denied."), ErrorCode::ScaleReadFailed, "could not open scale: Access is denied."},
      {ScaleError::read("Operation timed out"), ErrorCode::ScaleReadFailed,
       "could not read scale: Operation timed out"},
      {ScaleError::no_reading(), ErrorCode::ScaleReadFailed, "scale did not return a reading"},
      {ScaleError::invalid_reading("could not find weight in 'OVERLOAD'"), ErrorCode::InvalidScaleReading,
       "could not find weight in 'OVERLOAD'"},
  };
  for (const Case& c : cases) {
    fakes_.scales->set_result(c.error);
    expect_error(get("/v1/scales/counter/reading"), c.code, c.message);
  }
}

TEST_F(ScaleRoute, KnowsOnlyTheConfiguredAliasesExactly) {
  // A good reading is in place beforehand, so the refusals below come from the alias and not from
  // the scale.
  fakes_.scales->set_result(ScaleReading{1, "kg", true, false, 1, "1kg"});
  // Covers a different letter case, a trailing blank sent as %20 and an unknown name. The blank is
  // kept after decoding: scale aliases are not trimmed, unlike the alias of a printer default.
  for (const char* target : {"/v1/scales/Counter/reading", "/v1/scales/counter%20/reading", "/v1/scales/x/reading"}) {
    expect_error(get(target), ErrorCode::UnknownScale, "Unknown configured scale alias");
  }
  // The lookup has to fail before the reader is called, so that an unknown alias touches no port.
  EXPECT_TRUE(fakes_.scales->calls().empty());
  // The alias arrives percent-decoded.
  EXPECT_EQ(get("/v1/scales/c%6Funter/reading").result_int(), 200u);
}

// A reader that fails the way a bug in it would.
class ThrowingScaleReader final : public backend::ScaleReader {
 public:
  // Throws where a working reader would return a ScaleError, which takes the outer failure branch
  // of the handler instead of the mapped one.
  Result<ScaleReading, ScaleError> read(const config::ScaleConfig&) const override {
    throw std::runtime_error("port driver crashed");
  }
};

TEST_F(ScaleRoute, AWorkerThatFailsIsLoggedAndAnswered500) {
  auto& logs = test_helpers::LogCapture::installed();
  // The ERROR lines are compared as a complete list below, so lines captured earlier have to go
  // first.
  logs.clear();
  // A copy with only the reader swapped. It needs its own router, since handler_ was built from
  // state_ and would still call the fake.
  AppState state = state_;
  state.scales = std::make_shared<ThrowingScaleReader>();
  const http::Response response =
      testing::serve(build_router(state), {Method::get, "/v1/scales/counter/reading", "127.0.0.1", {}, {}});
  expect_error(response, ErrorCode::WorkerFailure, "Scale reading failed unexpectedly");
  // Exactly one line is expected. It names the alias and carries the exception text, which the
  // client's answer leaves out.
  EXPECT_EQ(logs.matching("ERROR"),
            std::vector<std::string>{"ERROR vulo_deviceagent::api: scale worker terminated unexpectedly "
                                     "scale_alias=counter error=port driver crashed"});
}

}  // namespace
}  // namespace vulo::api
