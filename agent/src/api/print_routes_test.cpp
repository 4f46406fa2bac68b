/*
 * Calls the three print handlers directly, without a router, and compares their answers with what
 * the fakes and the request body recorded. serve() turns a Post into a request over a
 * RecordingBody, runs the handler to its end on the test runtime and hands back the response. The
 * fakes keep their records across the requests of one test, so checks after several requests look
 * at the last entry. body_ is replaced by each serve(), so body_read() and the recorded limits
 * speak of the latest request alone. A changed configuration has to go through use(), which
 * rebuilds state_.
 */
#include "api/print_routes.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "api/handler.h"
#include "api/test_support.h"
#include "jobs/error.h"

namespace vulo::api {
namespace {

using backend::DocumentKind;
using backend::OutputKind;
using backend::PrintJobFailure;
using backend::WindowsPrintJobError;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;

using Params = std::vector<std::pair<std::string, std::string>>;

// A body that records the limits it is read with, and can break like a
// connection that goes away.
class RecordingBody final : public http::BodySource {
 public:
  RecordingBody(std::string bytes, bool broken) : bytes_(std::move(bytes)), broken_(broken) {}

  // The limit is recorded before anything can fail, so a refused or broken read still counts as a
  // read in limits(). A broken body fails whatever its size; otherwise the limit is inclusive:
  // with a limit of 1000, 1000 bytes pass and 1001 give TooLarge.
  boost::asio::awaitable<Result<std::string, http::BodyError>> read(std::uint64_t limit) override {
    using Out = Result<std::string, http::BodyError>;
    {
      std::lock_guard lock(mu_);
      limits_.push_back(limit);
    }
    if (broken_) co_return Out(boost::system::in_place_error, http::BodyError{http::BodyError::Kind::Read, "reset"});
    if (bytes_.size() > limit) {
      co_return Out(boost::system::in_place_error, http::BodyError{http::BodyError::Kind::TooLarge, "too large"});
    }
    // Moving the bytes out makes the body good for one successful read, which is enough because
    // serve() builds a new one for each request.
    co_return std::move(bytes_);
  }

  std::vector<std::uint64_t> limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  std::string bytes_;
  bool broken_;
  // Mutable so that the const limits() can lock it; it guards limits_ only, since the test and the
  // handler may run on different threads.
  mutable std::mutex mu_;
  std::vector<std::uint64_t> limits_;
};

// One request to a handler. The path parameters are listed by hand because no router takes them
// out of the target; the two need not agree, as the size limit test shows with a target ending in
// "x" and the alias "office".
struct Post {
  std::string target;
  Params params;
  std::optional<std::string> content_type;
  std::string body;
  // The default lets the helpers below leave this field out of their braces.
  bool broken_body = false;
};

// The office printer has a thermal profile of its own (not the thermal80
// preset); front is a system queue on A5. Windows also lists a queue that no
// alias names. thermal80 and labels-50-30 have printer defaults, a5 has none.
class PrintRoutes : public ::testing::Test {
 protected:
  // The two limits differ, 1000 bytes for a document and 2000 for a Typst source, so a recorded
  // limit tells which setting a handler used.
  PrintRoutes() {
    auto config = config::AgentConfig::defaults();
    config.limits.max_input_bytes = 1000;
    config.limits.max_typst_source_bytes = 2000;
    config.printers["office"] = {"Office Queue", office_profile()};
    config.printers["front"] = {"Front Desk", PrinterProfile{SystemQueueProfile{PageMedia::a5(), 300, false}}};
    use(std::move(config));
  }

  // Builds the state over the current fakes_ and then puts back the queue list and the printer
  // defaults, so a test that calls it again keeps the same surroundings. The default of
  // labels-50-30 names "ghost", which is neither an alias nor a listed queue: the lookup of the
  // default succeeds and resolving the printer then fails.
  void use(config::AgentConfig config) {
    state_ = fakes_.state(std::move(config));
    fakes_.printers->set_queues(std::vector<std::string>{"Windows Only Queue"});
    state_.state->set_printer_default("thermal80", "office");
    state_.state->set_printer_default("labels-50-30", "ghost");
  }

  static PrinterProfile office_profile() {
    ThermalProfile thermal = ThermalProfile::default_80mm();
    thermal.dot_width = 512;
    return PrinterProfile{thermal};
  }

  // The request is handed to the handler by reference and lives in this function, so the handler
  // has to be finished before it returns; block_on waits for that.
  http::Response serve(RouteHandler handler, const Post& post) {
    http::Request::Header header;
    header.method(http::Method::post);
    header.target(post.target);
    header.version(11);
    // An empty optional sends no Content-Type at all, while an empty string sends the header with
    // an empty value. The Typst test covers both.
    if (post.content_type) header.insert(boost::beast::http::field::content_type, *post.content_type);
    // Kept in the fixture as well as in the request, so the recorded limits can still be read
    // after the request is gone.
    body_ = std::make_shared<RecordingBody>(post.body, post.broken_body);
    http::Request request(std::move(header), testing::peer("127.0.0.1"), body_);
    request.set_path_params(post.params);
    auto answered = testing::test_runtime().block_on(handler(state_, request));
    // A handler that ends without a response fails the test here. The 500 only gives the caller
    // something to compare, so that its own checks can go on and add their messages.
    if (!answered) {
      ADD_FAILURE() << "the handler failed: " << answered.error().message;
      return http::empty_response(http::Status::internal_server_error);
    }
    return std::move(*answered);
  }

  // The alias goes into the target unescaped, so "Windows Only Queue" leaves blanks there; the
  // path parameter carries the name. The query is appended as written and must bring its own "?"
  // and escapes. The default body is 17 bytes long, the number the success answers show as
  // bytesSubmitted.
  http::Response to_printer(std::string alias, std::string query = "",
                            std::optional<std::string> type = "application/pdf",
                            std::string body = "%PDF-1.7 document") {
    return serve(print_to_printer,
                 {"/v1/print-jobs/" + alias + query, {{"printer_alias", alias}}, std::move(type), std::move(body)});
  }

  http::Response by_media(std::string media, std::optional<std::string> type = "application/pdf",
                          std::string body = "%PDF-1.7 document") {
    return serve(print_by_media,
                 {"/v1/print-jobs/by-media/" + media, {{"media", media}}, std::move(type), std::move(body)});
  }

  http::Response typst(std::string media, std::optional<std::string> type = "text/plain",
                       std::string body = "= Receipt") {
    return serve(print_typst_by_media,
                 {"/v1/print-jobs/by-media/" + media + "/typst", {{"media", media}}, std::move(type), std::move(body)});
  }

  // The expected body is built with the same ApiError and error_body the server code offers, so
  // this pins the code, the status that belongs to it and the exact message, but not the JSON
  // layout by itself.
  static void expect_error(const http::Response& response, ErrorCode code, std::string_view message) {
    EXPECT_EQ(response.result_int(), code_status(code)) << response.body();
    EXPECT_EQ(response.body(), error_body(ApiError::of(code, std::string(message))));
  }

  // Whether the handler went as far as reading the body.
  bool body_read() const { return body_ && !body_->limits().empty(); }

  // Declared before state_, which is built from it, so it is destroyed after it.
  testing::Fakes fakes_;
  AppState state_;
  std::shared_ptr<RecordingBody> body_;
};

// Follows one document through all the stages: the body arrives at the spooler byte for byte,
// under the queue name of the alias and not the alias itself, while the job name and the answer
// use the alias.
TEST_F(PrintRoutes, APrintToANamedPrinterIsSpooledAndAnswered202) {
  http::Response response = to_printer("office");
  EXPECT_EQ(response.result_int(), 202u) << response.body();
  EXPECT_EQ(response.body(),
            R"({"status":"spooled","printerAlias":"office","pages":1,"bytesSubmitted":17,"osJobId":"1"})");

  const auto submissions = fakes_.printers->submissions();
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(submissions[0].queue_name, "Office Queue");
  EXPECT_EQ(submissions[0].job_name, "Vulo receipt - office");
  EXPECT_EQ(submissions[0].bytes, (std::vector<std::uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '7', ' ', 'd', 'o', 'c',
                                                             'u', 'm', 'e', 'n', 't'}));
  ASSERT_EQ(fakes_.processor->calls().size(), 1u);
  EXPECT_EQ(fakes_.processor->calls()[0].kind, DocumentKind::Pdf);
  // A single entry also proves that the body was read just once.
  EXPECT_EQ(body_->limits(), std::vector<std::uint64_t>{1000});

  // A Windows queue reached by its own name prints with the default profile
  // and answers the name as sent.
  http::Response listed = to_printer("Windows Only Queue");
  EXPECT_EQ(listed.result_int(), 202u) << listed.body();
  EXPECT_NE(listed.body().find(R"("printerAlias":"Windows Only Queue")"), std::string::npos) << listed.body();
  EXPECT_EQ(fakes_.printers->submissions().back().queue_name, "Windows Only Queue");
  EXPECT_EQ(fakes_.processor->calls().back().profile, state_.config->default_profile);
}

// The medium is trimmed and lowercased before the preset is looked up: "%20A4+" decodes to " A4 "
// and finds "a4". A repeated key is harmless when it is not one of the two known ones, as with
// other=1&other=2. The presence of media, even without a value, is enough to keep size from being
// read.
TEST_F(PrintRoutes, TheQueryNamesAPresetThatReplacesThePrintersProfile) {
  const auto& presets = state_.config->media_presets;
  struct Case {
    std::string query;
    PrinterProfile profile;
  };
  const Case cases[] = {
      {"", office_profile()},
      {"?media=a4", presets.at("a4")},
      {"?media=%20A4+", presets.at("a4")},
      {"?size=thermal58", presets.at("thermal58")},
      {"?size=a5&other=1&other=2", presets.at("a5")},
      {"?media=a4&size=a5", presets.at("a4")},
      // A present but empty or blank medium keeps the printer's own profile.
      {"?media=&size=a5", office_profile()},
      {"?media=++&size=a5", office_profile()},
      {"?media&size=a5", office_profile()},
  };
  for (const Case& c : cases) {
    http::Response response = to_printer("office", c.query);
    ASSERT_EQ(response.result_int(), 202u) << c.query << ": " << response.body();
    EXPECT_EQ(fakes_.processor->calls().back().profile, c.profile) << c.query;
    // Only a system queue profile has a page medium to pass to the spooler. With a thermal profile
    // such as thermal58 the submission must carry none.
    std::optional<PageMedia> media;
    if (const auto* queue = c.profile.system_queue()) media = queue->media;
    EXPECT_EQ(fakes_.printers->submissions().back().media, media) << c.query;
  }
}

// Several rows have two faults at once, and the expected code is that of the check that comes
// first. An unknown printer with the type image/jpg is answered for its type; an unknown printer
// with an unknown medium is answered for the printer.
TEST_F(PrintRoutes, ANamedPrinterRequestIsCheckedInOrder) {
  struct Case {
    std::string_view name;
    std::string alias;
    std::string query;
    std::optional<std::string> type;
    ErrorCode code;
    std::string_view message;
  };
  // In the query, "Thermal80mm" is lowercased and then looked up among the presets as it is, so it
  // fails, although the by-media routes take the same spelling for thermal80. The message shows
  // the name after trimming and lowercasing: "%20Labels-50-30" becomes 'labels-50-30'.
  const Case cases[] = {
      {"unknown type before an unknown printer", "nowhere", "", "image/jpg", ErrorCode::UnsupportedDocumentType,
       "Content-Type must be application/pdf, image/png, or image/jpeg"},
      {"no type", "office", "", std::nullopt, ErrorCode::UnsupportedDocumentType,
       "Content-Type must be application/pdf, image/png, or image/jpeg"},
      {"printer before medium", "nowhere", "?media=nope", "application/pdf", ErrorCode::UnknownPrinter,
       "Unknown configured alias or discovered printer queue"},
      {"alias in other letter case", "Office", "", "application/pdf", ErrorCode::UnknownPrinter,
       "Unknown configured alias or discovered printer queue"},
      {"thermal alias is no preset", "office", "?media=Thermal80mm", "application/pdf", ErrorCode::UnknownMedia,
       "Unknown media preset 'thermal80mm'"},
      {"size read without media", "office", "?size=%20Labels-50-30", "application/pdf", ErrorCode::UnknownMedia,
       "Unknown media preset 'labels-50-30'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes start each row with empty records, without which the zero counts below would
    // depend on the rows before. use() must follow, because state_ was still built over the old
    // ones; it receives a copy of the configuration, so replacing state_ does not pull it away.
    fakes_ = testing::Fakes();
    use(*state_.config);
    expect_error(to_printer(c.alias, c.query, c.type), c.code, c.message);
    EXPECT_FALSE(body_read());
    EXPECT_TRUE(fakes_.processor->calls().empty());
    // The type is tested before the printer is resolved, so a refused type must not cost a queue
    // listing.
    if (c.code == ErrorCode::UnsupportedDocumentType) {
      EXPECT_EQ(fakes_.printers->list_calls(), 0);
    }
  }
}

// Each request also names an unknown printer and has no content type, so the 400 shows that the
// query is read before both checks. The answer is plain text and not the JSON error body of the
// later checks.
TEST_F(PrintRoutes, AQueryThatDoesNotFitIsTheFrameworksRejectionBeforeAnyCheck) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"?media=a4&media=a5", "Failed to deserialize query string: duplicate field `media`"},
      {"?size=a4&x=1&size=a5", "Failed to deserialize query string: duplicate field `size`"},
  };
  for (const auto& [query, text] : cases) {
    http::Response response = to_printer("nowhere", std::string(query), std::nullopt);
    EXPECT_EQ(response.result_int(), 400u) << query;
    EXPECT_EQ(response[boost::beast::http::field::content_type], "text/plain; charset=utf-8") << query;
    EXPECT_EQ(response.body(), text);
  }
  EXPECT_FALSE(body_read());
}

// The type is compared without regard to letter case and without its parameters. The body is the
// word "bytes", which is none of the three formats, so the kind can only come from the header.
TEST_F(PrintRoutes, TheDocumentKindComesFromTheContentType) {
  const std::pair<std::string_view, DocumentKind> cases[] = {
      {"IMAGE/PNG; charset=binary", DocumentKind::Png},
      {"image/jpeg", DocumentKind::Jpeg},
      {"Application/Pdf", DocumentKind::Pdf},
  };
  for (const auto& [type, kind] : cases) {
    http::Response response = to_printer("office", "", std::string(type), "bytes");
    ASSERT_EQ(response.result_int(), 202u) << type << ": " << response.body();
    EXPECT_EQ(fakes_.processor->calls().back().kind, kind) << type;
  }
}

// The queues have to be listed only for a name that is no configured alias. With the listing
// broken, "Windows Only Queue" is answered with the Win32 code in the message, while "office"
// resolves from the configuration and still prints.
TEST_F(PrintRoutes, ADiscoveryFailureIsAnsweredForAnUnconfiguredName) {
  fakes_.printers->set_queues(Result<std::vector<std::string>, WindowsPrintJobError>(
      boost::system::in_place_error, WindowsPrintJobError::win32(PrintJobFailure::EnumerateQueues, 1722)));
  expect_error(to_printer("Windows Only Queue"), ErrorCode::PrinterDiscoveryFailed,
               "could not enumerate Windows printer queues (Win32 error 1722)");
  EXPECT_EQ(to_printer("office").result_int(), 202u);
}

// The limit is inclusive, and an empty document is accepted too. A connection that breaks after
// the handler starts to read gets the same answer as a document that is too large, even though its
// 10 bytes are far below the limit.
TEST_F(PrintRoutes, TheDocumentBodyIsLimitedToMaxInputBytes) {
  struct Case {
    std::size_t size;
    bool broken;
    bool accepted;
  };
  const Case cases[] = {
      {0, false, true}, {1000, false, true}, {1001, false, false}, {5000, false, false}, {10, true, false},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.size) + (c.broken ? " broken" : "");
    for (RouteHandler handler : {print_to_printer, print_by_media}) {
      // Both parameters are given so that one list serves both handlers: one takes the alias, the
      // other the medium, and both end at the office printer.
      Params params = {{"printer_alias", "office"}, {"media", "thermal80"}};
      http::Response response =
          serve(handler, {"/v1/print-jobs/x", params, "application/pdf", std::string(c.size, 'x'), c.broken});
      if (c.accepted) {
        EXPECT_EQ(response.result_int(), 202u) << label << ": " << response.body();
        EXPECT_EQ(fakes_.processor->calls().back().document.size(), c.size) << label;
      } else {
        expect_error(response, ErrorCode::InputTooLarge, "Input document exceeds configured size limit");
      }
      // The limit is the same in failing rows, and one entry shows that a failed read is not tried
      // again.
      EXPECT_EQ(body_->limits(), std::vector<std::uint64_t>{1000}) << label;
    }
  }
}

// The largest 64-bit value in the configuration has to reach the body as http::kNoBodyLimit, for
// documents and for Typst sources alike.
TEST_F(PrintRoutes, TheLargestLimitReadsWithoutLimit) {
  auto config = *state_.config;
  config.limits.max_input_bytes = std::numeric_limits<std::uint64_t>::max();
  config.limits.max_typst_source_bytes = std::numeric_limits<std::uint64_t>::max();
  use(std::move(config));
  EXPECT_EQ(to_printer("office").result_int(), 202u);
  EXPECT_EQ(body_->limits(), std::vector<std::uint64_t>{http::kNoBodyLimit});
  EXPECT_EQ(typst("thermal80").result_int(), 202u);
  EXPECT_EQ(body_->limits(), std::vector<std::uint64_t>{http::kNoBodyLimit});
}

// "Thermal80MM" finds the default stored under "thermal80", so letter case and the "mm" ending do
// not matter on this route.
TEST_F(PrintRoutes, ByMediaPrintsToTheDefaultPrinterWithItsOwnProfile) {
  http::Response response = by_media("Thermal80MM", "image/png");
  ASSERT_EQ(response.result_int(), 202u) << response.body();
  EXPECT_EQ(response.body(),
            R"({"status":"spooled","printerAlias":"office","pages":1,"bytesSubmitted":17,"osJobId":"1"})");
  // The medium only chose the printer: the thermal80 preset is not used.
  EXPECT_EQ(fakes_.processor->calls().back().profile, office_profile());
  EXPECT_EQ(fakes_.processor->calls().back().kind, DocumentKind::Png);
  EXPECT_EQ(fakes_.printers->submissions().back().job_name, "Vulo receipt - office");
  EXPECT_EQ(fakes_.printers->submissions().back().queue_name, "Office Queue");
}

// Here the default comes first: a medium without one gives the 404 even when the type is wrong or
// absent too. The message repeats the medium as it was sent, blanks and capitals included, unlike
// the query's message, which shows the cleaned name.
TEST_F(PrintRoutes, ByMediaLooksTheDefaultUpBeforeTheContentType) {
  struct Case {
    std::string media;
    std::optional<std::string> type;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"Thermal58MM", "image/jpg", ErrorCode::MissingPrinterDefault,
       "No printer default configured for media 'Thermal58MM'"},
      {" a5 ", std::nullopt, ErrorCode::MissingPrinterDefault, "No printer default configured for media ' a5 '"},
      {"thermal80mm", "image/jpg", ErrorCode::UnsupportedDocumentType,
       "Content-Type must be application/pdf, image/png, or image/jpeg"},
      // The default names an alias that is neither configured nor listed.
      {"labels-50-30", "application/pdf", ErrorCode::UnknownPrinter,
       "Unknown configured alias or discovered printer queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    expect_error(by_media(c.media, c.type), c.code, c.message);
    EXPECT_FALSE(body_read());
  }
  // The count covers all four rows: two stop at the missing default and one at the type, before
  // any queue is listed.
  EXPECT_EQ(fakes_.printers->list_calls(), 1);  // only for the ghost alias
  EXPECT_TRUE(fakes_.processor->calls().empty());
}

// A present type only has to start with "text/" in lower case, so "text/" alone passes while
// "text" and "Text/plain" do not. An empty value counts like an absent one. This is stricter on
// letter case than the document routes.
TEST_F(PrintRoutes, TypstByMediaTestsTheContentTypeBeforeTheDefault) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  const Case cases[] = {
      {"text/plain", true},
      {"text/x-typst; charset=utf-8", true},
      {"text/", true},
      {"", true},
      {std::nullopt, true},
      {"application/json; name=\xC3\xA9", true},  // unreadable: as if absent
      {"application/json", false},
      {"Text/plain", false},
      {"TEXT/PLAIN", false},
      {"text", false},
  };
  for (const Case& c : cases) {
    const std::string label = c.type.value_or("<none>");
    if (c.accepted) {
      // a5 has no printer default, so an accepted type goes on to that 404.
      expect_error(typst("a5", c.type), ErrorCode::MissingPrinterDefault,
                   "No printer default configured for media 'a5'");
    } else {
      expect_error(typst("a5", c.type), ErrorCode::UnsupportedDocumentType, "Typst jobs require a text content type");
    }
    EXPECT_FALSE(body_read()) << label;
  }
}

// The source goes to the renderer unchanged and without assets, with the office printer's own
// profile; what the renderer returns then goes through the document processor as a PDF, like an
// uploaded one.
TEST_F(PrintRoutes, TypstByMediaCompilesTheBodyForTheDefaultPrinter) {
  const std::string body = "= Receipt \xFF\xFE";  // not UTF-8: the renderer decides
  http::Response response = typst(" THERMAL80mm ", "text/x-typst", body);
  ASSERT_EQ(response.result_int(), 202u) << response.body();
  EXPECT_NE(response.body().find(R"("printerAlias":"office")"), std::string::npos) << response.body();
  const auto renders = fakes_.typst->calls();
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_EQ(renders[0].body, std::vector<std::uint8_t>(body.begin(), body.end()));
  EXPECT_TRUE(renders[0].assets.empty());
  EXPECT_EQ(renders[0].profile, office_profile());
  EXPECT_EQ(fakes_.processor->calls().back().kind, DocumentKind::Pdf);
  EXPECT_EQ(fakes_.printers->submissions().back().job_name, "Vulo receipt - office");

  // From here the fake renderer reports a source that is not UTF-8, and the route must turn that
  // into its own error code and text.
  fakes_.typst->set_result(backend::TypstError::invalid_utf8());
  expect_error(typst("thermal80"), ErrorCode::InvalidTypstDocument, "Typst source must be valid UTF-8");

  expect_error(typst("labels-50-30"), ErrorCode::UnknownPrinter,
               "Unknown configured alias or discovered printer queue");
}

// Again the limit is inclusive: 2000 bytes pass and 2001 do not. A broken read is answered like a
// source that is too large, but with the Typst code instead of the document one.
TEST_F(PrintRoutes, TheTypstBodyIsLimitedToMaxTypstSourceBytesOnly) {
  struct Case {
    std::size_t size;
    bool broken;
    bool accepted;
  };
  // maxInputBytes (1000) does not apply to a Typst source.
  const Case cases[] = {{1500, false, true}, {2000, false, true}, {2001, false, false}, {0, true, false}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.size) + (c.broken ? " broken" : "");
    http::Response response = serve(print_typst_by_media, {"/v1/print-jobs/by-media/thermal80/typst",
                                                           {{"media", "thermal80"}},
                                                           "text/plain",
                                                           std::string(c.size, 'x'),
                                                           c.broken});
    if (c.accepted) {
      EXPECT_EQ(response.result_int(), 202u) << label << ": " << response.body();
    } else {
      expect_error(response, ErrorCode::TypstLimitExceeded, "Typst source exceeds configured size limit");
    }
    EXPECT_EQ(body_->limits(), std::vector<std::uint64_t>{2000}) << label;
  }
}

TEST_F(PrintRoutes, AFullGateIsAnsweredBusyAfterTheBodyWasRead) {
  // The permits are kept in the vector because one that is dropped would free its place again. The
  // loop ends when try_acquire has none left to give, so it works for whatever number the gate
  // allows.
  auto permits = std::vector<std::shared_ptr<jobs::RenderGate::Permit>>{};
  while (auto permit = jobs::RenderGate::try_acquire(state_.render_permits)) permits.push_back(std::move(permit));
  expect_error(to_printer("office"), ErrorCode::AgentBusy, "Maximum concurrent print work is already running");
  // The permit is asked for only after the upload is complete, so a slow upload does not hold a
  // place in the gate.
  EXPECT_TRUE(body_read());
  EXPECT_TRUE(fakes_.processor->calls().empty());
}

}  // namespace
}  // namespace vulo::api
