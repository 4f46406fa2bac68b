#include "jobs/resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "jobs/test_support.h"
#include "testing/log_capture.h"

namespace vulo::jobs {
namespace {

using backend::DocumentKind;
using backend::PrintJobFailure;
using backend::WindowsPrintJobError;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;

using Queues = Result<std::vector<std::string>, WindowsPrintJobError>;

PrinterProfile label_profile(std::uint16_t width, std::uint16_t height) {
  return PrinterProfile{SystemQueueProfile{PageMedia::label(width, height), 300, false}};
}

// A profile no preset has, so a result equal to it can only be the fallback.
PrinterProfile fallback_profile() {
  ThermalProfile thermal = ThermalProfile::default_80mm();
  thermal.dot_width = 123;
  return PrinterProfile{thermal};
}

TEST(ResolveMedia, ChoosesTheNameAndLooksItUpTrimmedAndLowerCased) {
  const auto config = config::AgentConfig::defaults();
  using Name = std::optional<std::string_view>;
  struct Case {
    Name first;
    Name second;
    std::string_view preset;  // empty: the fallback
  };
  const Case cases[] = {
      {" A4 ", std::nullopt, "a4"},
      {"\u00A0A4\u3000", std::nullopt, "a4"},  // no-break and ideographic spaces
      {"\tThermal80\n", std::nullopt, "thermal80"},
      {std::nullopt, "thermal58", "thermal58"},
      {std::nullopt, " A5 ", "a5"},
      {"a4", "unknown", "a4"},  // the second is not looked at
      {"", "a5", ""},           // a present first name wins even when empty
      {" \xE2\x80\x83 ", "a5", ""},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::string label =
        std::string(c.first.value_or("<absent>")) + " / " + std::string(c.second.value_or("<absent>"));
    auto profile = resolve_media(config, c.first, c.second, fallback_profile());
    ASSERT_TRUE(profile) << label;
    EXPECT_EQ(*profile, c.preset.empty() ? fallback_profile() : config.media_presets.at(std::string(c.preset)))
        << label;
  }
}

TEST(ResolveMedia, UnknownNamesFailWithTheTrimmedLowerCasedName) {
  auto config = config::AgentConfig::defaults();
  config.media_presets.emplace("Upper", PrinterProfile{SystemQueueProfile{}});
  struct Case {
    std::optional<std::string_view> first;
    std::optional<std::string_view> second;
    std::string_view message;
  };
  const Case cases[] = {
      // Neither the thermal aliases nor the label sizes are preset names.
      {"thermal80mm", std::nullopt, "Unknown media preset 'thermal80mm'"},
      {" Labels-50-30 ", std::nullopt, "Unknown media preset 'labels-50-30'"},
      {"nope", "a4", "Unknown media preset 'nope'"},
      {std::nullopt, "NOPE", "Unknown media preset 'nope'"},
      // A preset whose name holds upper-case letters is never found.
      {"Upper", std::nullopt, "Unknown media preset 'upper'"},
  };
  for (const Case& c : cases) {
    auto profile = resolve_media(config, c.first, c.second, fallback_profile());
    ASSERT_FALSE(profile) << c.message;
    EXPECT_EQ(profile.error(), ApiError::of(ErrorCode::UnknownMedia, std::string(c.message)));
    EXPECT_EQ(profile.error().status, 404);
  }
}

TEST(NormalizeMediaName, TrimsLowerCasesAndShortensTheThermalAliases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Thermal80MM ", "thermal80"},
      {"thermal58mm", "thermal58"},
      {"\xE2\x80\x83THERMAL58MM\xE3\x80\x80", "thermal58"},
      {"thermal80mm-x", "thermal80mm-x"},
      {"thermal80", "thermal80"},
      {" A4 ", "a4"},
      {"Labels-50-30", "labels-50-30"},
      {"  ", ""},
  };
  for (const auto& [name, normalized] : cases) EXPECT_EQ(normalize_media_name(name), normalized) << name;
}

TEST(ParseLabelMedia, ReadsWidthAndHeightWithinTheirRanges) {
  struct Case {
    std::string_view name;
    std::uint16_t width;
    std::uint16_t height;
  };
  const Case cases[] = {
      {"labels-50-30", 50, 30}, {"labels-+50-30", 50, 30},    {"labels-050-030", 50, 30},
      {"labels-10-10", 10, 10}, {"labels-500-100", 500, 100}, {"labels-0000000000000000500-+100", 500, 100},
  };
  for (const Case& c : cases) {
    auto profile = parse_label_media(c.name);
    ASSERT_TRUE(profile) << c.name;
    EXPECT_EQ(*profile, label_profile(c.width, c.height)) << c.name;
  }
}

TEST(ParseLabelMedia, RefusesEveryOtherShapeWithOneError) {
  const std::string_view cases[] = {
      "labels-9-30",     "labels-501-30",   "labels-50-9",   "labels-50-101",
      "labels-50-30-",   "labels-50",       "Labels-50-30",  "labels-50-3x",
      "labels--30",      "labels-50-",      "labels-+-30",   "labels--50-30",
      "labels-50-+",     "label-50-30",     "labels-50 -30", "",
      "labels-65536-30", "labels-70000-30",
  };
  for (std::string_view name : cases) {
    auto profile = parse_label_media(name);
    ASSERT_FALSE(profile) << name;
    EXPECT_EQ(profile.error(), invalid_label_media()) << name;
  }
  EXPECT_EQ(invalid_label_media(),
            ApiError::bad_request(ErrorCode::InvalidLabelMedia, "Expected labels-WIDTH-HEIGHT in millimetres"));
}

TEST(ParseU16, DecimalDigitsWithOnePlusUpTo65535) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"65535", 65535},
      {"+0065535", 65535},
      {"000000000000000000001", 1},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},
  };
  for (const auto& [digits, value] : cases) EXPECT_EQ(parse_u16(digits), value) << digits;
}

// A document kind found, or the 415 with `message` where none is expected.
void expect_kind(const Result<DocumentKind, ApiError>& found, std::optional<DocumentKind> kind,
                 std::string_view message, const std::string& label) {
  if (kind) {
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(*found, *kind) << label;
  } else {
    ASSERT_FALSE(found) << label;
    EXPECT_EQ(found.error(), ApiError::unsupported_media_type(ErrorCode::UnsupportedDocumentType, std::string(message)))
        << label;
  }
}

TEST(DocumentKindFromContentType, AcceptsThreeTypesIgnoringCaseBlanksAndParameters) {
  using Kind = std::optional<DocumentKind>;
  const std::pair<std::optional<std::string_view>, Kind> cases[] = {
      {"application/pdf", DocumentKind::Pdf},
      {"APPLICATION/PDF; charset=utf-8", DocumentKind::Pdf},
      {" image/jpeg ", DocumentKind::Jpeg},
      {"Image/Png;name=a.png", DocumentKind::Png},
      {"\xC2\xA0image/png\xE2\x80\x83; x=y", DocumentKind::Png},
      {"image/jpg", std::nullopt},
      {"image/pdf", std::nullopt},
      {"application/pdfx", std::nullopt},
      {"application/ pdf", std::nullopt},
      {"", std::nullopt},
      {";application/pdf", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [type, kind] : cases) {
    const std::string label(type.value_or("<absent>"));
    expect_kind(document_kind_from_content_type(type), kind,
                "File Content-Type must be application/pdf, image/png, or image/jpeg", label);
  }
}

TEST(DocumentKindFromHeaders, ReadsTheFirstContentTypeAsVisibleAscii) {
  using Headers = std::vector<std::string_view>;
  const std::pair<Headers, std::optional<DocumentKind>> cases[] = {
      {{"Image/PNG; charset=binary"}, DocumentKind::Png},
      {{"application/pdf;\tname=x"}, DocumentKind::Pdf},
      {{"image/jpeg", "text/plain"}, DocumentKind::Jpeg},
      {{"text/plain", "image/jpeg"}, std::nullopt},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"image/jpg"}, std::nullopt},
      {{"application/pdf; name=\xC3\xA9t\xC3\xA9"}, std::nullopt},  // bytes above 126
      {{"application/pdf\x7F"}, std::nullopt},
  };
  for (const auto& [values, kind] : cases) {
    boost::beast::http::fields headers;
    headers.insert("Accept", "*/*");
    for (std::string_view value : values) headers.insert(boost::beast::http::field::content_type, value);
    const std::string label = values.empty() ? std::string("<none>") : std::string(values.front());
    expect_kind(document_kind_from_headers(headers), kind,
                "Content-Type must be application/pdf, image/png, or image/jpeg", label);
  }
}

TEST(ContentTypeText, AnUnreadableFirstValueCountsAsAbsent) {
  boost::beast::http::fields headers;
  EXPECT_EQ(content_type_text(headers), std::nullopt);
  headers.insert(boost::beast::http::field::content_type, "text/x-typst;\tcharset=\"utf-8\"");
  EXPECT_EQ(content_type_text(headers), "text/x-typst;\tcharset=\"utf-8\"");

  boost::beast::http::fields unreadable;
  unreadable.insert(boost::beast::http::field::content_type, "text/plain; name=\xFF");
  unreadable.insert(boost::beast::http::field::content_type, "text/plain");
  EXPECT_EQ(content_type_text(unreadable), std::nullopt);
}

TEST(FileExtension, WhatFollowsTheLastFullStop) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"receipt.final.PDF", "PDF"},  {"label.typ", "typ"}, {".typ", "typ"},          {"name.", ""},
      {"noextension", std::nullopt}, {"", std::nullopt},   {"dir.d/file", "d/file"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(file_extension(name), extension) << name;
}

TEST(OkOrBadRequest, TheValueOrA400WithTheGivenCodeAndMessage) {
  auto present =
      ok_or_bad_request(std::optional<std::string>("kitchen"), ErrorCode::MissingPrinter, "Missing printer field");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, "kitchen");

  auto absent = ok_or_bad_request(std::optional<std::string>(), ErrorCode::MissingPrinter, "Missing printer field");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), (ApiError{"Missing printer field", ErrorCode::MissingPrinter, 400}));
}

// Printer resolution over the scripted spooler: "office" is configured with
// a queue that Windows does not list, "Front" with a queue of another name
// while Windows also lists a queue called Front.
class ResolvePrinter : public ::testing::Test {
 protected:
  ResolvePrinter() {
    auto config = config::AgentConfig::defaults();
    config.printers["office"] = {"Office Queue (missing)",
                                 PrinterProfile{SystemQueueProfile{PageMedia::a5(), 600, true}}};
    config.printers["Front"] = {"Front Desk Thermal", PrinterProfile{ThermalProfile::default_80mm()}};
    state_ = fakes_.state(std::move(config));
    fakes_.printers->set_queues(std::vector<std::string>{"Front", "Kitchen Printer", "Zebra ZD421"});
    logs_.clear();
  }

  Result<ResolvedPrinter, ApiError> resolve(std::string name) {
    auto resolved = testing::test_runtime().block_on(resolve_printer(state_, std::move(name)));
    if (!resolved) {
      ADD_FAILURE() << "the task failed: " << resolved.error().message;
      return Result<ResolvedPrinter, ApiError>(boost::system::in_place_error, ApiError{});
    }
    return std::move(*resolved);
  }

  testing::Fakes fakes_;
  AppState state_;
  test_helpers::LogCapture& logs_ = test_helpers::LogCapture::installed();
};

TEST_F(ResolvePrinter, AConfiguredAliasResolvesWithoutListingTheQueues) {
  auto resolved = resolve("office");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ResolvedPrinter{"Office Queue (missing)",
                                        PrinterProfile{SystemQueueProfile{PageMedia::a5(), 600, true}}}));
  // The alias shadows the Windows queue of the same name.
  auto front = resolve("Front");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->queue_name, "Front Desk Thermal");
  EXPECT_EQ(fakes_.printers->list_calls(), 0);
}

TEST_F(ResolvePrinter, AListedQueueResolvesByItsExactNameWithTheDefaultProfile) {
  auto resolved = resolve("Kitchen Printer");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (ResolvedPrinter{"Kitchen Printer", state_.config->default_profile}));
  EXPECT_EQ(fakes_.printers->list_calls(), 1);

  const std::string_view unknown[] = {"kitchen printer", " Kitchen Printer", "Kitchen", "OFFICE", ""};
  for (std::string_view name : unknown) {
    auto missing = resolve(std::string(name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(),
              ApiError::of(ErrorCode::UnknownPrinter, "Unknown configured alias or discovered printer queue"));
    EXPECT_EQ(missing.error().status, 404);
  }
  // Nothing is cached: every lookup lists the queues anew.
  EXPECT_EQ(fakes_.printers->list_calls(), 6);
}

TEST_F(ResolvePrinter, AFailedListingIsAnsweredWithTheSpoolerText) {
  fakes_.printers->set_queues(
      Queues(boost::system::in_place_error, WindowsPrintJobError::win32(PrintJobFailure::EnumerateQueues, 1722)));
  auto resolved = resolve("Kitchen Printer");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), ApiError::of(ErrorCode::PrinterDiscoveryFailed,
                                           "could not enumerate Windows printer queues (Win32 error 1722)"));
  EXPECT_EQ(resolved.error().status, 502);
  EXPECT_TRUE(resolve("office"));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ResolvePrinter, AListingWorkerThatThrowsIsAWorkerFailureAndLogged) {
  fakes_.printers->on_list([] { throw std::runtime_error("spooler service vanished"); });
  auto resolved = resolve("Kitchen Printer");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), ApiError::worker_failure("Printer discovery failed unexpectedly"));
  EXPECT_EQ(resolved.error().status, 500);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{"ERROR vulo_deviceagent::api: printer discovery worker terminated "
                                                    "unexpectedly error=spooler service vanished"});
}

TEST_F(ResolvePrinter, DiscoveryAnswersTheQueuesAsListed) {
  fakes_.printers->set_queues(std::vector<std::string>{"B", "A", "B"});
  auto listed = testing::test_runtime().block_on(discover_printers_blocking(state_));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed);
  EXPECT_EQ(**listed, (std::vector<std::string>{"B", "A", "B"}));
}

}  // namespace
}  // namespace vulo::jobs
