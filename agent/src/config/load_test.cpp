/*
 * Drives load_config with real files: the fixture stores a JSON text on disk, the path goes to
 * load_config, and the test compares either the resulting AgentConfig or the error's text.
 * Accepted input comes first, then read and parse failures, then validation failures, and lastly
 * paths that do not lead to a regular file. The final test uses no files and pins the output of
 * write_profile, diagnostic and default_media_presets. Messages are compared literally, so
 * rewording one or reordering the checks in the loader means changing the tables here.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/test_dir.h"
#include "config/json_form.h"

namespace vulo::config {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  // Returns the path of a new file per call (c0.json, c1.json, ...), so one test can load several
  // texts without overwriting an earlier one.
  std::string write(std::string_view content) {
    const auto path = dir_ / ("c" + std::to_string(n_++) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Binary mode keeps the bytes exact, which the invalid
    // UTF-8 case and the expected line and column numbers rely on.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // "ok" or the display text of the error.
  std::string outcome(std::string_view content) {
    auto r = load_config(write(content));
    return r ? "ok" : r.error().display();
  }

  test_files::TestDir dir_;
  int n_ = 0;
};

TEST_F(ConfigFile, EmptyObjectOrArrayIsTheBuiltInConfiguration) {
  // The third text shows that unknown keys are ignored whatever their value holds. Key matching is
  // case-sensitive: listenport is not listenPort, so its 1 is dropped and the port stays 40804.
  for (const char* text : {"{}", " [ ] \n", R"({"listenport": 1, "unknown": [{"x": null}]})"}) {
    auto r = load_config(write(text));
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(*r, AgentConfig::defaults()) << text;
    // Spelled out as a number because comparing with defaults() alone would still pass if the
    // default port were changed in the model.
    EXPECT_EQ(r->listen_port, 40804);
  }
}

TEST_F(ConfigFile, AbsentKeysTakeTheirDefaults) {
  // Records may be objects or arrays in field order: printer A is [queueName, profile], and its
  // profile is [type, media] with the later fields left out. A medium without data may also be
  // written as a key with a null value, as in {"a5": null}.
  auto r = load_config(write(R"({
    "limits": {"maxPages": 3},
    "mediaPresets": {"A4": {"type": "systemQueue"}},
    "printers": {
      "b": {"queueName": "B", "profile": {"type": "thermalEscPos", "dotWidth": 384, "threshold": 1,
                                           "rasterBandHeight": 24, "feedLines": 0, "cutMode": "none"}},
      "A": {"queueName": "A1", "profile": ["systemQueue", {"labels": [50, 30]}]},
      "a": {"queueName": "first", "profile": {"type": "systemQueue"}},
      "a": ["second", {"type": "systemQueue", "media": {"a5": null}, "preferNativePdf": true}]
    },
    "scales": {"s": {"port": "COM3", "type": "serial"}}
  })"));
  ASSERT_TRUE(r) << r.error().display();
  // Starts from the member defaults and changes one field, so the whole-struct comparison also
  // proves that the other seven limits were left alone by a partial limits object.
  Limits limits;
  limits.max_pages = 3;
  EXPECT_EQ(r->limits, limits);
  ASSERT_EQ(r->media_presets.size(), 1u);  // replaces the built-in presets
  // An empty object differs from an absent key: it removes the presets altogether, while leaving
  // the key out keeps the four built-in ones.
  auto none = load_config(write(R"({"mediaPresets": {}})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->media_presets.empty());
  // Only the type was given, so this equality covers the defaulted medium, resolution and native
  // PDF flag together.
  EXPECT_EQ(r->media_presets.at("A4"), PrinterProfile{SystemQueueProfile{}});
  std::vector<std::string> order;
  for (const auto& [alias, p] : r->printers) order.push_back(alias);
  // The file lists b, A, a, a. The map orders by byte, so A (0x41) precedes a (0x61), and the
  // repeated alias leaves a single entry.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "a", "b"}));
  // Key b omits cutFeedLines and gets 16 from the struct. thermal() returns null for the other
  // kind of profile, so the dereference also relies on b having loaded as thermalEscPos.
  EXPECT_EQ(r->printers.at("b").profile.thermal()->cut_feed_lines, 16);
  EXPECT_EQ(r->printers.at("A").profile.system_queue()->media, PageMedia::label(50, 30));
  // For a repeated map key the later entry wins, whereas a repeated record field such as
  // listenPort is an error in the table of the next test.
  EXPECT_EQ(r->printers.at("a").queue_name, "second");
  EXPECT_EQ(r->printers.at("a").profile.system_queue()->media, PageMedia::a5());
  EXPECT_EQ(r->scales.at("s").serial, (SerialScaleConfig{"COM3", 9600, 1200, ScaleProtocol::GenericAscii}));
}

// Positions count from 1 and point at the first character of the offending value: in
// {"listenPort": 65536} fifteen characters precede the number, hence column 16. A missing field or
// element is reported at the closing bracket, as with the ] in column 24 of the ["Q"] case. Text
// that ends too soon is placed at the last character read, so empty text gives column 0. In tagged
// arrays the tag is not counted: thermalEscPos followed by five values has length 5, and
// ["serial"] has length 0.
TEST_F(ConfigFile, ReadAndParseFailures) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "could not parse configuration: EOF while parsing a value at line 1 column 0"},
      {"  \n\t", "could not parse configuration: EOF while parsing a value at line 2 column 1"},
      {"null", "could not parse configuration: invalid type: null, expected struct AgentConfig at line 1 column 1"},
      {"{} {}", "could not parse configuration: trailing characters at line 1 column 4"},
      {"{} x", "could not parse configuration: trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "could not parse configuration: expected value at line 1 column 1"},
      {"{\"displayName\": \"caf\xE9\"}", "could not read configuration: stream did not contain valid UTF-8"},
      {R"({"listenPort": 65536})",
       "could not parse configuration: invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {R"({"listenPort": -1})",
       "could not parse configuration: invalid value: integer `-1`, expected u16 at line 1 column 16"},
      {R"({"listenPort": 8080.5})",
       "could not parse configuration: invalid type: floating point `8080.5`, expected u16 at line 1 column 16"},
      {R"({"listenPort": "8080"})",
       "could not parse configuration: invalid type: string \"8080\", expected u16 at line 1 column 16"},
      {R"({"listenPort": 1, "listenPort": 2})",
       "could not parse configuration: duplicate field `listenPort` at line 1 column 19"},
      {R"({"defaultProfile": {"dotWidth": 576}})", "could not parse configuration: missing field `type`"},
      {R"({"defaultProfile": {"type": "thermal"}})",
       "could not parse configuration: unknown variant `thermal`, expected `thermalEscPos` or `systemQueue`"},
      {R"({"defaultProfile": {"type": "systemQueue", "type": "systemQueue"}})",
       "could not parse configuration: duplicate field `type`"},
      {R"({"defaultProfile": 5})",
       "could not parse configuration: invalid type: integer `5`, expected internally tagged enum PrinterProfile"},
      {R"({"defaultProfile": {"type": "systemQueue", "media": "labels"}})",
       "could not parse configuration: invalid type: unit variant, expected struct variant"},
      {R"({"defaultProfile": {"type": "systemQueue", "media": "letter"}})",
       "could not parse configuration: unknown variant `letter`, expected one of `printerDefault`, `a4`, `a5`, "
       "`labels`"},
      {R"({"defaultProfile": {"type": "systemQueue", "media": {}}})",
       "could not parse configuration: invalid value: map, expected map with a single key"},
      {R"({"defaultProfile": {"type": "systemQueue", "media": 4}})",
       "could not parse configuration: invalid type: integer `4`, expected string or map"},
      {R"({"defaultProfile": {"type": "systemQueue", "media": {"labels": [50]}}})",
       "could not parse configuration: invalid length 1, expected struct variant PageMedia::Labels with 2 elements"},
      {R"({"defaultProfile": ["thermalEscPos", 576, 180, 128, 4, 16]})",
       "could not parse configuration: invalid length 5, expected struct ThermalProfile with 6 elements"},
      {R"({"defaultProfile": {"type": "thermalEscPos", "dotWidth": 576, "threshold": 180,
           "rasterBandHeight": 128, "feedLines": 4, "cutMode": "diagonal"}})",
       "could not parse configuration: unknown variant `diagonal`, expected one of `none`, `full`, `partial`"},
      {R"({"printers": []})",
       "could not parse configuration: invalid type: sequence, expected a map at line 1 column 14"},
      {R"({"printers": {"p": ["Q"]}})",
       "could not parse configuration: invalid length 1, expected struct PrinterConfig with 2 elements at line 1 "
       "column 24"},
      {R"({"scales": {"s": ["serial"]}})",
       "could not parse configuration: invalid length 0, expected struct SerialScaleConfig with 4 elements"},
      {R"({"scales": {"s": {"type": "usb"}}})",
       "could not parse configuration: unknown variant `usb`, expected `serial`"},
      {R"({"remote": {"baseUrl": "https://x", "agentId": "a", "sharedQueues": []}})",
       "could not parse configuration: missing field `token` at line 1 column 71"},
      {R"({"remote": ["https://x", "a", "t"]})",
       "could not parse configuration: invalid length 3, expected struct RemoteConfig with 4 elements at line 1 "
       "column 34"},
      {R"({"limits": {"maxPages": null}})",
       "could not parse configuration: invalid type: null, expected u64 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    // An accepted text yields "ok" here and so fails the comparison. substr stops at the end of a
    // shorter message, which then mismatches instead of throwing.
    const std::string got = outcome(c.text);
    // Errors found inside a tagged choice are positioned at that choice; the
    // table checks their text up to the position.
    EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.text;
  }
}

// Rows with more than one fault fix the order of the checks. A bad remote is reported before a
// zero listenPort, and defaultProfile before the presets: with a page height limit of 100 its band
// of 128 fails first, and once it is a system queue, thermal58 is the next to fail. Presets are
// visited in map order, so 'a' is named although 'b' stands first in the text.
TEST_F(ConfigFile, ValidationReportsTheFirstFailedCheck) {
  // 580 is 72 * 8 + 4, so it breaks the multiple-of-8 rule, while the other values equal those of
  // the built-in profile and leave dotWidth as the only fault.
  const std::string thermal_580 = R"({"type": "thermalEscPos", "dotWidth": 580, "threshold": 180,
      "rasterBandHeight": 128, "feedLines": 4, "cutMode": "full"})";
  struct Case {
    // Owned text rather than a pointer, because the kitchen row is concatenated at run time.
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"listenPort": 0})", "listenPort must not be zero"},
      {R"({"listenPort": 0, "remote": {"baseUrl": "http://example.com", "agentId": "x", "token": "t",
                                       "sharedQueues": ["q"]}})",
       "remote.baseUrl requires HTTPS (HTTP is allowed only on loopback) and no credentials, query or fragment"},
      {R"({"limits": {"maxOutputBytes": 0}})", "all configured limits must be greater than zero"},
      {R"({"limits": {"maxPageHeightDots": 100}})", "defaultProfile rasterBandHeight exceeds maxPageHeightDots"},
      {R"({"limits": {"maxPageHeightDots": 100}, "defaultProfile": {"type": "systemQueue"}})",
       "media preset 'thermal58' rasterBandHeight exceeds maxPageHeightDots"},
      {R"({"printers": {"kitchen": {"queueName": "K", "profile": )" + thermal_580 + "}}}",
       "printer 'kitchen' dotWidth must be a non-zero multiple of 8"},
      {R"({"mediaPresets": {"b": {"type": "systemQueue", "rasterDpi": 0},
                            "a": {"type": "systemQueue", "rasterDpi": 0}}})",
       "media preset 'a' rasterDpi must be greater than zero"},
      {R"({"mediaPresets": {" ": {"type": "systemQueue"}}})", "media preset names must not be empty"},
      {R"({"printers": {"p": {"queueName": "\u3000", "profile": {"type": "systemQueue"}}}})",
       "printer aliases and queue names must not be empty"},
      {R"({"defaultProfile": ["thermalEscPos", 576, 1, 0, 1, 1, "none"]})",
       "defaultProfile rasterBandHeight must be greater than zero"},
      {R"({"scales": {"  ": {"type": "serial", "port": "COM1"}}})", "scale aliases must not be empty"},
      {R"({"scales": {"s": {"type": "serial", "port": " "}}})", "scale 's' port must not be empty"},
      {R"({"scales": {"s": {"type": "serial", "port": "p", "baudRate": 0}}})",
       "scale 's' baudRate must be greater than zero"},
      {R"({"scales": {"s": {"type": "serial", "port": "p", "readTimeoutMs": 0}}})",
       "scale 's' readTimeoutMs must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto r = load_config(write(c.text));
    ASSERT_FALSE(r) << c.text;
    // The kind shows that the text was parsed and then refused by validation, which the message
    // alone would not tell apart from a parse failure.
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid) << c.text;
    EXPECT_EQ(r.error().display(), std::string("invalid configuration: ") + c.message) << c.text;
    EXPECT_EQ(r.error().diagnostic(), std::string("Invalid(\"") + c.message + "\")");
  }
  // A band height equal to the page height limit is allowed; a 0 by 0 label loads.
  EXPECT_EQ(outcome(R"({"limits": {"maxPageHeightDots": 128},
                       "defaultProfile": {"type": "systemQueue", "media": {"labels": {"width_mm": 0, "height_mm": 0}}}})"),
            "ok");
}

// Nothing is written first, so the path cannot exist; code 2 is ENOENT. An empty path must fail as
// a read error too and not fall back to the defaults.
TEST_F(ConfigFile, MissingFileIsAReadError) {
  auto r = load_config((dir_ / "absent.json").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "could not read configuration: No such file or directory (os error 2)");
  EXPECT_EQ(r.error().diagnostic(), "Read(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  auto empty = load_config("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ConfigError::Kind::Read);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so a
// loader that simply opened the path would hang this test. The expected results are EINVAL (22)
// for the FIFO and EISDIR (21) for the folder.
TEST_F(ConfigFile, AFifoOrAFolderIsAReadErrorAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder.json");
  struct Case {
    const char* name;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"fifo.json", R"(Read(Os { code: 22, kind: InvalidInput, message: "Invalid argument" }))"},
      {"folder.json", R"(Read(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
  };
  for (const Case& c : cases) {
    auto r = load_config((dir_ / c.name).string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().diagnostic(), c.diagnostic) << c.name;
  }
}

TEST(ConfigModel, WrittenFormAndDiagnosticForm) {
  json::Writer w;
  write_profile(w, AgentConfig::defaults().default_profile);
  // Key order is part of the expected text, with the type tag first. Fields equal to their
  // defaults, such as cutFeedLines, are written as well.
  EXPECT_EQ(w.str(), R"({"type":"thermalEscPos","dotWidth":576,"threshold":180,"rasterBandHeight":128,"feedLines":4,)"
                     R"("cutFeedLines":16,"cutMode":"partial"})");
  json::Writer l;
  write_profile(l, PrinterProfile{SystemQueueProfile{PageMedia::label(50, 30), 300, false}});
  // Inside labels the keys are width_mm and height_mm, unlike the camelCase used elsewhere; the
  // loader accepts this same object form.
  EXPECT_EQ(l.str(), R"({"type":"systemQueue","media":{"labels":{"width_mm":50,"height_mm":30}},"rasterDpi":300,)"
                     R"("preferNativePdf":false})");
  EXPECT_EQ(diagnostic(AgentConfig::defaults().default_profile),
            "ThermalEscPos(ThermalProfile { dot_width: 576, threshold: 180, raster_band_height: 128, feed_lines: 4, "
            "cut_feed_lines: 16, cut_mode: Partial })");
  // 203 and true differ from the member defaults of 300 and false, so a form that printed defaults
  // instead of the given values would fail.
  EXPECT_EQ(diagnostic(PrinterProfile{SystemQueueProfile{PageMedia::label(50, 30), 203, true}}),
            "SystemQueue(SystemQueueProfile { media: Labels { width_mm: 50, height_mm: 30 }, raster_dpi: 203, "
            "prefer_native_pdf: true })");
  const auto presets = default_media_presets();
  std::vector<std::string> names;
  for (const auto& [n, p] : presets) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a4", "a5", "thermal58", "thermal80"}));
  EXPECT_EQ(presets.at("thermal58").thermal()->dot_width, 384);
  // validate gives a false value when it finds no fault, the opposite sense of load_config's
  // result.
  EXPECT_FALSE(validate(AgentConfig::defaults()));
}

}  // namespace
}  // namespace vulo::config
