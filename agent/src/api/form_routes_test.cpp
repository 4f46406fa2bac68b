/*
 * Sends hand-built multipart forms to the two print handlers and checks the answer together with
 * what reached the fake processor, typesetter and printers. Each test starts with a fresh fixture,
 * whose constructor hands a small configuration to use(), which builds the fakes and the state
 * around them. A form goes from a list of Part values through form_body() into post(), which
 * stands in for the router and runs the handler to its end. The fakes record their calls until
 * use() replaces them, so a test that changes limits must do so before it sends anything it wants
 * to inspect. The last test goes through the real router instead, to cover routing and the layers
 * in front of the handlers.
 */
#include "api/form_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/bundle_assets.h"
#include "api/extract.h"
#include "api/handler.h"
#include "api/routes.h"
#include "api/test_support.h"
#include "jobs/error.h"
#include "processor/image_codec.h"
#include "processor/image_decode.h"
#include "processor/test_support.h"

namespace vulo::api {
namespace {

using backend::DocumentKind;
using config::PageMedia;
using config::PrinterProfile;
using config::SystemQueueProfile;
using config::ThermalProfile;

// Shared by the body writer, the request header and the cut-off forms. No part's content may hold
// this text after a line break and two dashes, or the reader would end the part there.
constexpr std::string_view kBoundary = "fOrMbOuNdArY";

// The member order matters, since the tables below fill parts by position: name, content, type,
// file name. An unset type leaves the Content-Type line out, while an empty string sends the
// header with no value; the routes are tested with both.
struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> file_name = std::nullopt;
};

// Names, types and file names go in without escaping, so a quote or line break in one of them
// would change the form itself. Content is copied byte for byte, zero bytes included, which the
// image and UTF-16 parts rely on.
std::string form_body(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    // The file name has to be added before the line break, because it is a parameter of
    // Content-Disposition and not a header of its own.
    if (part.file_name) body += "; filename=\"" + *part.file_name + "\"";
    body += "\r\n";
    if (part.type) body += "Content-Type: " + *part.type + "\r\n";
    // The first line break is the empty line that ends the part's headers; the second belongs to
    // the next delimiter and not to the content, so a 1000 byte string arrives as exactly 1000
    // bytes.
    body += "\r\n" + part.content + "\r\n";
  }
  // The two trailing dashes mark the end of the form. An empty list of parts gives just this
  // closing line, which is a readable form without fields and not a broken one.
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Keeps order and duplicates, both of which the bundle test compares.
std::vector<std::string> asset_names(const std::vector<backend::JobAsset>& assets) {
  std::vector<std::string> names;
  for (const auto& asset : assets) names.push_back(asset.name);
  return names;
}

// office has a thermal profile of its own, front is a system queue on A5;
// Windows also lists a queue that no alias names. thermal80 has a printer
// default (office), labels-50-30 one that names no printer.
class FormRoutes : public ::testing::Test {
 protected:
  FormRoutes() {
    auto config = config::AgentConfig::defaults();
    // Small limits keep the size tests short: a file of 1001 bytes is already too large. The body
    // limit is derived from this value, so it shrinks along with it.
    config.limits.max_input_bytes = 1000;
    config.limits.max_typst_source_bytes = 100;
    config.printers["office"] = {"Office Queue", office_profile()};
    config.printers["front"] = {"Front Desk", PrinterProfile{SystemQueueProfile{PageMedia::a5(), 300, false}}};
    // A preset that exists under a name starting with "labels-". It lets a test show that such a
    // name is read as a label size and refused, even though a lookup among the presets would find
    // it.
    config.media_presets["labels-custom"] = config.media_presets.at("a4");
    use(std::move(config));
  }

  // Starts over with new fakes and a new state. Everything recorded so far is gone afterwards, and
  // the queue list and printer defaults have to be set again here because they belong to the
  // objects just replaced.
  void use(config::AgentConfig config) {
    fakes_ = testing::Fakes();
    state_ = fakes_.state(std::move(config));
    // Branding images go through the real codec, so the bundle tests need image bytes that truly
    // decode, and junk is refused for the reason it would be in service.
    state_.images = std::make_shared<const processor::StandardImageCodec>();
    fakes_.printers->set_queues(std::vector<std::string>{"Windows Only Queue"});
    state_.state->set_printer_default("thermal80", "office");
    // "ghost" is neither an alias nor a listed queue, so this medium has a default that leads
    // nowhere. That separates an unknown default printer from a medium without any default.
    state_.state->set_printer_default("labels-50-30", "ghost");
  }

  // Works on a copy of the current configuration, so printers and presets survive. It ends in
  // use(), so calls recorded earlier are lost and it belongs at the start of a test.
  void set_max_input_bytes(std::uint64_t bytes) {
    auto config = *state_.config;
    config.limits.max_input_bytes = bytes;
    use(std::move(config));
  }

  static PrinterProfile office_profile() {
    ThermalProfile thermal = ThermalProfile::default_80mm();
    thermal.dot_width = 512;
    return PrinterProfile{thermal};
  }

  // The handler called as the router would: with the body limit of its
  // layer.
  http::Response post(RouteHandler handler, const std::string& body, std::string media = "thermal80",
                      std::optional<std::string> type = std::nullopt) {
    // The handler is called directly, so nothing parses the target: it stays the same for bundles
    // too, and the medium reaches the handler only as the path parameter set below.
    http::Request::Header header;
    header.method(http::Method::post);
    header.target("/v1/print-jobs");
    header.version(11);
    header.insert(boost::beast::http::field::content_type,
                  type.value_or("multipart/form-data; boundary=" + std::string(kBoundary)));
    http::Request request(std::move(header), testing::peer("127.0.0.1"), std::make_shared<http::StringBody>(body));
    request.set_path_params({{"media", std::move(media)}});
    // Taken from the current configuration on each call, so a test that raises max_input_bytes
    // also gets a larger body limit. With 1000 it is 1000 + 65536 = 66536 bytes.
    request.set_body_limit(request_body_limit(state_.config->limits));
    // Runs the coroutine to its end on this thread's behalf, so the request, a local that the
    // handler holds by reference, outlives it.
    auto answered = testing::test_runtime().block_on(handler(state_, request));
    // A refusal is still an answered response; this branch is for a handler that yields an error
    // instead of one. The test is marked as failed and gets a 500, so the caller's own checks can
    // go on without reading an empty result.
    if (!answered) {
      ADD_FAILURE() << "the handler failed: " << answered.error().message;
      return http::empty_response(http::Status::internal_server_error);
    }
    return std::move(*answered);
  }

  http::Response submit(const std::vector<Part>& parts) { return post(submit_print_job, form_body(parts)); }
  // The medium travels in the path here and not as a form field, unlike in submit().
  http::Response bundle(const std::vector<Part>& parts, std::string media = "thermal80") {
    return post(print_typst_bundle, form_body(parts), std::move(media));
  }

  // Compares the whole body and not just the code, so a changed message or an extra field fails
  // too. It uses only EXPECT checks, so a loop over cases carries on after a mismatch.
  static void expect_error(const http::Response& response, ErrorCode code, std::string_view message) {
    EXPECT_EQ(response.result_int(), code_status(code)) << response.body();
    EXPECT_EQ(response.body(), error_body(ApiError::of(code, std::string(message))));
  }

  // Covers everything since the last use(), not just the latest request. Both fakes are asked
  // because a document goes to one and a Typst source to the other.
  bool nothing_printed() const { return fakes_.processor->calls().empty() && fakes_.typst->calls().empty(); }

  testing::Fakes fakes_;
  AppState state_;
};

// The content is 17 bytes long, which is the bytesSubmitted value the first test expects.
const Part kPdf{"file", "%PDF-1.7 document", "application/pdf", "receipt.pdf"};

// A form a route refuses, with the error it answers.
struct Refusal {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  std::vector<Part> parts;
  ErrorCode code;
  std::string message;
};

TEST_F(FormRoutes, AFormPrintsTheFileWithTheMediumsProfile) {
  // The spaces and the capital in the medium are deliberate: it must be trimmed and lowered to
  // find the preset "a4".
  http::Response response = submit({{"printer", "office"}, {"media", " A4 "}, kPdf});
  ASSERT_EQ(response.result_int(), 202u) << response.body();
  EXPECT_EQ(response.body(),
            R"({"status":"spooled","printerAlias":"office","pages":1,"bytesSubmitted":17,"osJobId":"1"})");
  ASSERT_EQ(fakes_.processor->calls().size(), 1u);
  // The configured thermal printer is driven with the a4 preset.
  EXPECT_EQ(fakes_.processor->calls()[0].profile, state_.config->media_presets.at("a4"));
  EXPECT_EQ(fakes_.processor->calls()[0].kind, DocumentKind::Pdf);
  EXPECT_EQ(bytes_text(fakes_.processor->calls()[0].document), kPdf.content);
  EXPECT_EQ(fakes_.printers->submissions().back().queue_name, "Office Queue");
  EXPECT_EQ(fakes_.printers->submissions().back().job_name, "Vulo receipt - office");
  // A configured alias is resolved from the configuration alone, without asking for the list of
  // queues.
  EXPECT_EQ(fakes_.printers->list_calls(), 0);
}

TEST_F(FormRoutes, FieldsHaveTwoNamesAndTheLastPartDecides) {
  struct Case {
    std::vector<Part> parts;
    std::string alias;
    std::string queue;
    std::string preset;
  };
  // In the second case both spellings of each field are sent, and the later part wins whichever
  // name it uses: front over office, thermal58 over a4. The third puts the file first, adds an
  // unknown field that is skipped, and names a queue without an alias, which is then reported
  // under its own name. The UTF-16 text needs its explicit length of 12, since the string would
  // otherwise end at the first zero byte.
  const Case cases[] = {
      {{{"printerName", " office\t"}, {"size", "A5"}, kPdf}, "office", "Office Queue", "a5"},
      {{{"printer", "office"}, {"printerName", "front"}, {"media", "a4"}, {"size", "thermal58"}, kPdf},
       "front",
       "Front Desk",
       "thermal58"},
      {{kPdf, {"media", "a5"}, {"printer", "Windows Only Queue"}, {"other", "ignored"}},
       "Windows Only Queue",
       "Windows Only Queue",
       "a5"},
      // A text field in the charset its part names.
      {{{"printer", std::string("o\0f\0f\0i\0c\0e\0", 12), "text/plain; charset=utf-16le"}, {"media", "a4"}, kPdf},
       "office",
       "Office Queue",
       "a4"},
  };
  for (const Case& c : cases) {
    http::Response response = submit(c.parts);
    ASSERT_EQ(response.result_int(), 202u) << c.alias << ": " << response.body();
    EXPECT_NE(response.body().find("\"printerAlias\":\"" + c.alias + "\""), std::string::npos) << response.body();
    EXPECT_EQ(fakes_.printers->submissions().back().queue_name, c.queue);
    EXPECT_EQ(fakes_.processor->calls().back().profile, state_.config->media_presets.at(c.preset)) << c.alias;
  }
}

TEST_F(FormRoutes, TheDocumentKindComesFromTheTypeOrElseTheFileName) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> file_name;
    std::optional<DocumentKind> kind;  // nothing: 415
  };
  // A specific type beats the file name, so image/jpeg with photo.png is a JPEG and text/plain
  // with scan.pdf is refused. Parameters and letter case of the type don't count. With a generic
  // type the last extension decides: a.b.JPG gives JPEG, while "pdf" has no dot and therefore no
  // extension. The common misspelling image/jpg is not accepted.
  const Case cases[] = {
      {"application/pdf", std::nullopt, DocumentKind::Pdf},
      {"Application/PDF; charset=binary", "x.png", DocumentKind::Pdf},
      {"application/octet-stream", "receipt.PDF", DocumentKind::Pdf},
      {"binary/octet-stream; x=1", "a.b.JPG", DocumentKind::Jpeg},
      {std::nullopt, "logo.png", DocumentKind::Png},
      {"", "photo.jpeg", DocumentKind::Jpeg},
      {"image/jpeg", "photo.png", DocumentKind::Jpeg},
      {"image/png", "scan.pdf", DocumentKind::Png},
      {"application/octet-stream", "receipt.gif", std::nullopt},
      {"application/octet-stream", std::nullopt, std::nullopt},
      {"application/octet-stream", "pdf", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"text/plain", "scan.pdf", std::nullopt},
      {"image/jpg", "scan.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = c.type.value_or("<none>") + " " + c.file_name.value_or("<none>");
    // The content is the same few bytes in every case and is no real document, so the kind can
    // only come from the type and the name. Printer and medium are valid, which leaves the kind as
    // the one reason to refuse.
    http::Response response = submit({{"printer", "office"}, {"media", "a4"}, {"file", "bytes", c.type, c.file_name}});
    if (c.kind) {
      ASSERT_EQ(response.result_int(), 202u) << label << ": " << response.body();
      EXPECT_EQ(fakes_.processor->calls().back().kind, *c.kind) << label;
    } else {
      expect_error(response, ErrorCode::UnsupportedDocumentType,
                   "File Content-Type must be application/pdf, image/png, or image/jpeg");
    }
  }
}

TEST_F(FormRoutes, TheSourceTypeChoosesATypstJob) {
  struct Case {
    std::optional<std::string> source_type;
    Part file;
    std::optional<ErrorCode> error;
  };
  // The value is trimmed and compared without letter case, and either the type or the .typ name is
  // enough for a Typst file. An empty sourceType is refused and not treated as absent. The three
  // unsupported values come with a valid PDF, so the value alone causes the refusal.
  const Case cases[] = {
      {"typst", {"file", "= Label", "application/octet-stream", "label.typ"}, std::nullopt},
      {" Typst-Body ", {"file", "= Label", "Text/Typst; charset=utf-8"}, std::nullopt},
      {"typst", {"file", "= Label", std::nullopt, "LABEL.TYP"}, std::nullopt},
      {"typst", {"file", "= Label", "text/plain", "label.txt"}, ErrorCode::UnsupportedDocumentType},
      {"typst", {"file", "= Label", "application/pdf"}, ErrorCode::UnsupportedDocumentType},
      {"pdf", kPdf, ErrorCode::UnsupportedSourceType},
      {"", kPdf, ErrorCode::UnsupportedSourceType},
      {"typst_body", kPdf, ErrorCode::UnsupportedSourceType},
  };
  for (const Case& c : cases) {
    const std::string label = c.source_type.value_or("<none>");
    std::vector<Part> parts = {{"printer", "office"}, {"media", "a4"}, c.file};
    // Added after the file on purpose: the handler can't judge the file when it reads it, but only
    // once the whole form is known.
    if (c.source_type) parts.push_back({"sourceType", *c.source_type});
    http::Response response = submit(parts);
    if (!c.error) {
      ASSERT_EQ(response.result_int(), 202u) << label << ": " << response.body();
      const auto renders = fakes_.typst->calls();
      // Stops the test before back() is called on an empty list.
      ASSERT_FALSE(renders.empty()) << label;
      EXPECT_EQ(bytes_text(renders.back().body), "= Label");
      EXPECT_TRUE(renders.back().assets.empty());
      EXPECT_EQ(renders.back().profile, state_.config->media_presets.at("a4"));
    } else if (*c.error == ErrorCode::UnsupportedSourceType) {
      expect_error(response, *c.error, "sourceType must be document or typst-body");
    } else {
      expect_error(response, *c.error, "Typst jobs must use a text/typst file or a .typ filename");
    }
  }
  // A document job by its other names.
  for (std::string_view document : {"Document", "file"}) {
    // Earlier cases have left renders in the fake, so the count before the request is compared
    // with the count after it. An unchanged count shows that the file was not treated as Typst.
    const std::size_t renders = fakes_.typst->calls().size();
    http::Response response =
        submit({{"printer", "office"}, {"media", "a4"}, kPdf, {"source_type", std::string(document)}});
    EXPECT_EQ(response.result_int(), 202u) << document << ": " << response.body();
    EXPECT_EQ(fakes_.typst->calls().size(), renders);
  }
}

TEST_F(FormRoutes, AFormIsCheckedInOrder) {
  // One byte over the fixture's limit of 1000.
  const Part large{"file", std::string(1001, 'x'), "application/pdf"};
  // Most cases hold a second fault that would be reported later, so the message tells which check
  // ran first. The order is: all three fields present, then not blank, then source type, document
  // kind, printer and medium. For example, an empty printer without a file reports the file,
  // because presence is checked for every field before any value is looked at. The size of the
  // file comes before all of these, since it is found while the form is still being read: the last
  // case has no printer either.
  const Refusal cases[] = {
      {"nothing", {}, ErrorCode::MissingPrinter, "Missing printer field"},
      {"no printer and no file", {{"media", "a4"}}, ErrorCode::MissingPrinter, "Missing printer field"},
      {"no media", {{"printer", "office"}, kPdf}, ErrorCode::MissingMedia, "Missing media or size field"},
      {"presence before emptiness", {{"printer", ""}, {"media", "a4"}}, ErrorCode::MissingFile, "Missing file field"},
      {"blank printer",
       {{"printer", " \t"}, {"media", "a4"}, kPdf},
       ErrorCode::MissingPrinter,
       "Printer field must not be empty"},
      {"blank media",
       {{"printer", "office"}, {"size", "  "}, kPdf},
       ErrorCode::MissingMedia,
       "Media field must not be empty"},
      {"source type before kind",
       {{"printer", "nowhere"}, {"media", "a4"}, {"file", "x", "text/plain"}, {"sourceType", "pdf"}},
       ErrorCode::UnsupportedSourceType,
       "sourceType must be document or typst-body"},
      {"kind before printer",
       {{"printer", "nowhere"}, {"media", "nope"}, {"file", "x", "image/gif"}},
       ErrorCode::UnsupportedDocumentType,
       "File Content-Type must be application/pdf, image/png, or image/jpeg"},
      {"printer before medium",
       {{"printer", "nowhere"}, {"media", "nope"}, kPdf},
       ErrorCode::UnknownPrinter,
       "Unknown configured alias or discovered printer queue"},
      {"printer in other letter case",
       {{"printer", "Office"}, {"media", "a4"}, kPdf},
       ErrorCode::UnknownPrinter,
       "Unknown configured alias or discovered printer queue"},
      {"no thermal aliases",
       {{"printer", "office"}, {"media", "Thermal80mm"}, kPdf},
       ErrorCode::UnknownMedia,
       "Unknown media preset 'thermal80mm'"},
      {"label size with a unit",
       {{"printer", "office"}, {"media", "labels-62-29mm"}, kPdf},
       ErrorCode::InvalidLabelMedia,
       "Expected labels-WIDTH-HEIGHT in millimetres"},
      {"label too wide",
       {{"printer", "office"}, {"media", "labels-501-29"}, kPdf},
       ErrorCode::InvalidLabelMedia,
       "Expected labels-WIDTH-HEIGHT in millimetres"},
      {"label names never reach the presets",
       {{"printer", "office"}, {"media", "labels-custom"}, kPdf},
       ErrorCode::InvalidLabelMedia,
       "Expected labels-WIDTH-HEIGHT in millimetres"},
      {"a large file stops the reading",
       {large, {"bad", "part"}},
       ErrorCode::InputTooLarge,
       "Input document exceeds configured size limit"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case fakes without recorded calls. The argument is a copy, made before use()
    // replaces the state that owns the configuration.
    use(*state_.config);
    expect_error(submit(c.parts), c.code, c.message);
    EXPECT_TRUE(nothing_printed());
    // Only a printer that is no alias may cause the queues to be listed. The other refusals come
    // before the printer is resolved or, for the medium, after an alias was found without the
    // list.
    if (c.code != ErrorCode::UnknownPrinter) {
      EXPECT_EQ(fakes_.printers->list_calls(), 0);
    }
  }
}

TEST_F(FormRoutes, ALabelSizeGivesALabelProfileOnAnyPrinter) {
  // One printer with a thermal profile, one system queue and one queue without an alias. All three
  // must end up with the same label profile, so the size in the medium replaces whatever the
  // printer is configured with.
  for (std::string_view printer : {"office", "front", "Windows Only Queue"}) {
    http::Response response = submit({{"printer", std::string(printer)}, {"media", " Labels-62-29 "}, kPdf});
    ASSERT_EQ(response.result_int(), 202u) << printer << ": " << response.body();
    EXPECT_EQ(fakes_.processor->calls().back().profile,
              (PrinterProfile{SystemQueueProfile{PageMedia::label(62, 29), 300, false}}));
    // The size must also reach the print submission, not just the rendering step.
    EXPECT_EQ(fakes_.printers->submissions().back().media, PageMedia::label(62, 29));
  }
}

TEST_F(FormRoutes, TheFileIsLimitedToMaxInputBytes) {
  // An empty file counts as present and is passed on, 1000 bytes is exactly the limit and still
  // accepted, and 1001 is the first size refused.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{1001}}) {
    http::Response response =
        submit({{"printer", "office"}, {"media", "a4"}, {"file", std::string(size, 'x'), "image/png"}});
    if (size <= 1000) {
      EXPECT_EQ(response.result_int(), 202u) << size << ": " << response.body();
      EXPECT_EQ(fakes_.processor->calls().back().document.size(), size);
    } else {
      expect_error(response, ErrorCode::InputTooLarge, "Input document exceeds configured size limit");
    }
  }
}

struct BrokenCase {
  // Not owned. For the cut-off fields it points into the strings given to broken_forms(), so those
  // must outlive the cases; the table in the test below does.
  const char* name;
  std::string body;
  std::string message;
};

// A form cut off in each field of the route, and one cut off between parts.
std::vector<BrokenCase> broken_forms(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<BrokenCase> cases;
  for (const auto& [field, what] : fields) {
    // The body stops right after "value", without a closing delimiter, so the reader fails while
    // it is inside this field. The expected message is the field's own prefix followed by the
    // reader's reason.
    cases.push_back(
        {what.c_str(),
         "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\nvalue",
         what + "the body ends before the closing boundary"});
  }
  // Here the part has ended, and the delimiter after it is followed by neither a line break nor
  // the two closing dashes. The reader is then in no field, so the general prefix is expected.
  cases.push_back({"between parts", "--" + std::string(kBoundary) + "\r\n\r\nvalue\r\n--" + std::string(kBoundary),
                   "Invalid multipart body: the body ends before the closing boundary"});
  cases.push_back({"no boundary", "value", "Invalid multipart body: the body holds no boundary"});
  return cases;
}

TEST_F(FormRoutes, ABrokenFormIsAnInvalidMultipartBody) {
  // Each field is paired with the prefix of its message. Two names of one field share a prefix:
  // printerName is reported as the printer field and size as the media field.
  const std::pair<RouteHandler, std::vector<std::pair<std::string, std::string>>> routes[] = {
      {submit_print_job,
       {{"printer", "Could not read printer field: "},
        {"printerName", "Could not read printer field: "},
        {"size", "Could not read media field: "},
        {"source_type", "Could not read sourceType field: "},
        {"file", "Could not read file field: "}}},
      {print_typst_bundle,
       {{"printer", "Could not read printer field: "},
        {"source", "Could not read source: "},
        {"tenantBanner", "Could not read branding asset: "},
        {"publicQrValue", "Could not read QR payload: "}}},
  };
  for (const auto& [handler, fields] : routes) {
    for (const BrokenCase& c : broken_forms(fields)) {
      SCOPED_TRACE(c.name);
      expect_error(post(handler, c.body), ErrorCode::InvalidMultipart, c.message);
    }
  }
  // Nothing resets the fakes in the loops, so this one check covers every broken form on both
  // routes.
  EXPECT_TRUE(nothing_printed());
}

TEST_F(FormRoutes, AFormWithoutAValidBoundaryIsTheFrameworksRejection) {
  for (RouteHandler handler : {submit_print_job, print_typst_bundle}) {
    // One type without a boundary, one that has a boundary but is not multipart, and one whose
    // boundary is empty. The body itself is well formed, so the header alone decides.
    for (std::string type : {"multipart/form-data", "application/json; boundary=x", "multipart/form-data; boundary="}) {
      http::Response response = post(handler, form_body({kPdf}), "thermal80", type);
      // The answer is plain text and not the JSON error body of the other refusals, so
      // expect_error() doesn't fit here.
      EXPECT_EQ(response.result_int(), 400u) << type;
      EXPECT_EQ(response[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(response.body(), "Invalid `boundary` for `multipart/form-data` request");
    }
  }
}

TEST_F(FormRoutes, TheBodyLimitFailsThePartInProgressNotTheSize) {
  // The body limit is maxInputBytes + 65536 = 66536 bytes.
  const Part filler{"filler", std::string(66000, 'f')};
  // The file has 1000 bytes, just within its own limit, so the size check can't be what refuses
  // it. Together with the filler it makes 67000 bytes, more than 66536, and the body limit is hit
  // while the file is being read.
  http::Response in_file = submit({filler, {"file", std::string(1000, 'x'), "application/pdf"}});
  expect_error(in_file, ErrorCode::InvalidMultipart,
               "Could not read file field: the request body is larger than 66536 bytes");
  // The filler alone crosses the limit. It is a field the route doesn't know, so the message has
  // the general prefix and the PDF after it is never reached.
  http::Response in_filler = submit({{"filler", std::string(67000, 'f')}, kPdf});
  expect_error(in_filler, ErrorCode::InvalidMultipart,
               "Invalid multipart body: the request body is larger than 66536 bytes");
  http::Response in_source = bundle({filler, {"source", std::string(1000, 's')}});
  expect_error(in_source, ErrorCode::InvalidMultipart,
               "Could not read source: the request body is larger than 66536 bytes");
}

// Bundles.

std::string jpeg_text(std::uint32_t width, std::uint32_t height) {
  return bytes_text(processor::testing::make_jpeg(processor::testing::solid(width, height, {200, 30, 30, 255})));
}

TEST_F(FormRoutes, ABundlePrintsOnTheFormsPrinterWithItsOwnProfile) {
  // thermal80 has office as its default, so this shows the printer in the form taking precedence,
  // after trimming.
  http::Response response = bundle({{"source", "= Receipt"}, {"printer", " front "}}, "thermal80");
  ASSERT_EQ(response.result_int(), 202u) << response.body();
  EXPECT_NE(response.body().find(R"("printerAlias":"front")"), std::string::npos) << response.body();
  const auto renders = fakes_.typst->calls();
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_EQ(bytes_text(renders[0].body), "= Receipt");
  EXPECT_TRUE(renders[0].assets.empty());
  // The profile is the printer's own A5 one even though the path says thermal80; on this route the
  // medium serves to find a printer and doesn't set the profile.
  EXPECT_EQ(renders[0].profile, state_.config->printers.at("front").profile);
  EXPECT_EQ(fakes_.printers->submissions().back().queue_name, "Front Desk");
}

TEST_F(FormRoutes, ABundleWithoutAPrinterUsesTheMediumsDefault) {
  struct Case {
    std::string media;
    std::vector<Part> parts;
    std::optional<std::string> error;  // the missingPrinterDefault message
  };
  // Thermal80MM finds the default stored under thermal80, although the document route refuses that
  // spelling. A blank printer counts as not given, where the document route reports an error. The
  // messages repeat the medium as it came in the path, with its capitals and spaces.
  const Case cases[] = {
      {"Thermal80MM", {{"source", "= R"}}, std::nullopt},
      {"thermal80", {{"source", "= R"}, {"printer", "  "}}, std::nullopt},
      {"Thermal58MM", {{"source", "= R"}}, "No printer selected or default configured for media 'Thermal58MM'"},
      {" a5 ", {{"printerName", ""}, {"source", "= R"}}, "No printer selected or default configured for media ' a5 '"},
  };
  for (const Case& c : cases) {
    http::Response response = bundle(c.parts, c.media);
    if (c.error) {
      expect_error(response, ErrorCode::MissingPrinterDefault, *c.error);
    } else {
      ASSERT_EQ(response.result_int(), 202u) << c.media << ": " << response.body();
      EXPECT_NE(response.body().find(R"("printerAlias":"office")"), std::string::npos) << response.body();
      EXPECT_EQ(fakes_.typst->calls().back().profile, office_profile());
    }
  }
  // This medium does have a default, "ghost", so the error is about the unknown printer and not
  // about a default that was never configured.
  expect_error(bundle({{"source", "= R"}}, "labels-50-30"), ErrorCode::UnknownPrinter,
               "Unknown configured alias or discovered printer queue");
  expect_error(bundle({{"source", "= R"}, {"printer", "nowhere"}}), ErrorCode::UnknownPrinter,
               "Unknown configured alias or discovered printer queue");
}

TEST_F(FormRoutes, BrandingImagesBecomePngAssetsInPartOrderThenTheQrCode) {
  const std::string jpeg = jpeg_text(30, 20);
  const std::string png = bytes_text(processor::testing::make_png(processor::testing::solid(8, 4, {0, 0, 0, 128})));
  // The images wouldn't fit the fixture's limit of 1000 bytes. This has to come before the
  // request, since it replaces the fakes.
  set_max_input_bytes(1'000'000);
  // The logo is a JPEG declared as image/png and is still accepted, so the bytes decide the format
  // it is decoded as. The QR text is sent second, yet its asset must come last. The banner is sent
  // twice and both copies are kept under the same name.
  http::Response response = bundle({{"tenantLogo", jpeg, "image/png"},
                                    {"publicQrValue", "abcdefghijklmnopqrst"},
                                    {"source", "= R"},
                                    {"tenantFooterBanner", png, "image/png"},
                                    {"tenantBanner", jpeg, "image/jpeg"},
                                    {"tenantBanner", png, "image/png"}});
  ASSERT_EQ(response.result_int(), 202u) << response.body();
  const auto assets = fakes_.typst->calls().back().assets;
  EXPECT_EQ(asset_names(assets), (std::vector<std::string>{"assets/tenant-logo.png", "assets/tenant-footer-banner.png",
                                                           "assets/tenant-banner.png", "assets/tenant-banner.png",
                                                           "assets/public-order-qr.svg"}));
  // Each image as a PNG of the same picture, in the format it was decoded in
  // (bit depth and colour type in the header): the JPEG as 8-bit RGB, the
  // PNG as the 8-bit RGBA it is, although its pixels are grey.
  const std::pair<std::size_t, std::string> sources[] = {{0, jpeg}, {1, png}, {2, jpeg}, {3, png}};
  for (const auto& [index, original] : sources) {
    // Offsets 24 and 25 are read next, so at least 26 bytes are needed. In a PNG the 8 byte
    // signature, the 4 byte length, the 4 byte chunk name and two 4 byte dimensions add up to 24;
    // bit depth and colour type follow. Colour type 2 is RGB and 6 is RGBA.
    ASSERT_GT(assets[index].bytes.size(), 25u);
    EXPECT_EQ(assets[index].bytes[24], 8) << index;
    EXPECT_EQ(assets[index].bytes[25], original.starts_with("\x89PNG") ? 6 : 2) << index;
  }
  for (const auto& [index, original] : sources) {
    const std::vector<std::uint8_t> original_bytes(original.begin(), original.end());
    const auto format = original.starts_with("\x89PNG") ? processor::ImageFormat::Png : processor::ImageFormat::Jpeg;
    // The original is decoded as well and the pixels are compared, not the files. What the JPEG
    // lost when it was made is the same on both sides, so exact equality can be asked for.
    auto expected = processor::decode_image(original_bytes, format);
    auto got = processor::decode_image(assets[index].bytes, processor::ImageFormat::Png);
    ASSERT_TRUE(expected && got) << index;
    EXPECT_EQ(*got, *expected) << index;
  }
  const auto symbol = encode_order_qr("abcdefghijklmnopqrst");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(bytes_text(assets.back().bytes), qr_svg(*symbol));
}

TEST_F(FormRoutes, BrandingImagesAreCheckedInOrder) {
  // Room for the large images: the body limit becomes 3,000,000 + 65,536 bytes, so the size
  // refusals below come from the branding checks and not from reading the form.
  set_max_input_bytes(3'000'000);
  // Zero bytes after the end of the image bring it to 1,510,000 bytes, and it still decodes. One
  // is below the limit of 2,097,152 for a single image; two make 3,020,000, above max_input_bytes
  // but still within the body limit.
  const std::string padded_jpeg = jpeg_text(4, 4) + std::string(1'510'000 - jpeg_text(4, 4).size(), '\0');
  // Exactly kMaxBrandingImageBytes, so it passes the size test and fails only when it is decoded.
  // One more byte turns the same content into a size error.
  const std::string not_an_image(2'097'152, 'x');
  // None of these forms has a source, so each refusal also shows that images are checked before
  // the source is missed. The type must match exactly: a parameter or another letter case is
  // refused, unlike for a document upload. A PNG claiming 20000 by 20000 pixels fails as
  // undecodable, while a JPEG claiming 4001 by 4000, or 16,004,000 pixels, gets the message about
  // dimensions.
  const Refusal cases[] = {
      {"2 MiB passes the size test",
       {{"tenantBanner", not_an_image, "image/jpeg"}},
       ErrorCode::InvalidBrandingAsset,
       "Branding asset could not be decoded"},
      {"one byte more",
       {{"tenantBanner", not_an_image + "x", "image/jpeg"}},
       ErrorCode::BrandingAssetTooLarge,
       "Branding assets exceed the configured size limit"},
      {"size before type",
       {{"tenantLogo", not_an_image + "x", "text/plain"}},
       ErrorCode::BrandingAssetTooLarge,
       "Branding assets exceed the configured size limit"},
      {"the sum of the images",
       {{"tenantBanner", padded_jpeg, "image/jpeg"}, {"tenantBanner", padded_jpeg, "image/jpeg"}},
       ErrorCode::BrandingAssetTooLarge,
       "Branding assets exceed the configured size limit"},
      {"a type parameter",
       {{"tenantLogo", jpeg_text(4, 4), "image/jpeg; q=1"}},
       ErrorCode::UnsupportedBrandingAsset,
       "Branding assets must be PNG or JPEG"},
      {"no type",
       {{"tenantLogo", jpeg_text(4, 4)}},
       ErrorCode::UnsupportedBrandingAsset,
       "Branding assets must be PNG or JPEG"},
      {"another letter case",
       {{"tenantLogo", jpeg_text(4, 4), "image/PNG"}},
       ErrorCode::UnsupportedBrandingAsset,
       "Branding assets must be PNG or JPEG"},
      {"a GIF",
       {{"tenantLogo", "GIF89a\x01\x00\x01\x00", "image/png"}},
       ErrorCode::InvalidBrandingAsset,
       "Branding asset could not be decoded"},
      {"a bomb",
       {{"tenantLogo", bytes_text(processor::testing::png_claiming(20000, 20000)), "image/png"}},
       ErrorCode::InvalidBrandingAsset,
       "Branding asset could not be decoded"},
      {"too many pixels",
       {{"tenantLogo", bytes_text(processor::testing::jpeg_claiming(4001, 4000)), "image/jpeg"}},
       ErrorCode::BrandingAssetTooLarge,
       "Branding image dimensions exceed the configured limit"},
      {"images before the missing source",
       {{"tenantLogo", "junk", "image/png"}},
       ErrorCode::InvalidBrandingAsset,
       "Branding asset could not be decoded"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(bundle(c.parts), c.code, c.message);
    // The fakes are not reset between cases, so a print caused by one case would show up in all
    // the later ones too.
    EXPECT_TRUE(nothing_printed());
  }
  // One padded image alone is accepted.
  EXPECT_EQ(bundle({{"tenantBanner", padded_jpeg, "image/jpeg"}, {"source", "= R"}}).result_int(), 202u);
}

TEST_F(FormRoutes, TheQrTextIsLimitedAndEncodedAsSent) {
  struct Case {
    std::string text;
    bool adds_asset;
  };
  // 2048 bytes is the largest text allowed. Whitespace is looked at only to decide whether there
  // is a text at all: " order 42 " is encoded with its outer spaces, while a text of nothing but
  // whitespace adds no asset and is no error.
  const Case cases[] = {{std::string(2048, 'q'), true}, {" order 42 ", true}, {" \t\r\n", false}, {"", false}};
  for (const Case& c : cases) {
    http::Response response = bundle({{"publicQrValue", c.text}, {"source", "= R"}});
    ASSERT_EQ(response.result_int(), 202u) << c.text.size() << ": " << response.body();
    const auto assets = fakes_.typst->calls().back().assets;
    ASSERT_EQ(assets.size(), c.adds_asset ? 1u : 0u) << c.text.size();
    if (c.adds_asset) {
      EXPECT_EQ(bytes_text(assets[0].bytes), qr_svg(*encode_order_qr(c.text)));
    }
  }
  expect_error(bundle({{"publicQrValue", std::string(2049, 'q')}, {"source", "= R"}}), ErrorCode::QrPayloadTooLarge,
               "QR payload exceeds the configured size limit");
  // Measured as UTF-8: 1000 e-acute are 2000 bytes, 1025 are 2050.
  std::string accents;
  // Each of these characters takes two bytes, so 1025 of them exceed 2048 although the number of
  // characters is well below it.
  for (int i = 0; i < 1025; ++i) accents += "\xC3\xA9";
  expect_error(bundle({{"publicQrValue", accents}, {"source", "= R"}}), ErrorCode::QrPayloadTooLarge,
               "QR payload exceeds the configured size limit");
  // Windows-1252 bytes count as the UTF-8 text they decode to.
  expect_error(bundle({{"publicQrValue", std::string(1025, '\xE9'), "text/plain; charset=latin1"}, {"source", "= R"}}),
               ErrorCode::QrPayloadTooLarge, "QR payload exceeds the configured size limit");
}

TEST_F(FormRoutes, ABundleIsCheckedInOrder) {
  // An oversized QR text is refused although the source is absent too, because its length is
  // checked while the form is being read. The same goes for a source of 1001 bytes, one more than
  // max_input_bytes.
  const Refusal cases[] = {
      {"no source", {{"printer", "office"}}, ErrorCode::MissingSource, "Missing Typst source field"},
      {"the QR code is made before the source is missed",
       {{"publicQrValue", "order 42"}},
       ErrorCode::MissingSource,
       "Missing Typst source field"},
      {"an oversized QR text while it is read",
       {{"publicQrValue", std::string(3000, 'q')}},
       ErrorCode::QrPayloadTooLarge,
       "QR payload exceeds the configured size limit"},
      {"an oversized source",
       {{"source", std::string(1001, 's')}, {"printer", "office"}},
       ErrorCode::TypstLimitExceeded,
       "Typst source exceeds configured size limit"},
      {"source before the printer default", {{"printer", ""}}, ErrorCode::MissingSource, "Missing Typst source field"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // a5 has no default printer, so a form without a printer would also fail there. That the
    // source is reported instead shows which check comes first.
    expect_error(bundle(c.parts, "a5"), c.code, c.message);
    EXPECT_TRUE(nothing_printed());
  }
  // maxTypstSourceBytes (100) is the renderer's business, not the route's.
  EXPECT_EQ(bundle({{"source", std::string(1000, 's')}}).result_int(), 202u);
  EXPECT_EQ(fakes_.typst->calls().back().body.size(), 1000u);
}

TEST_F(FormRoutes, TheRouterServesBothRoutesBehindItsLayers) {
  http::Handler router = build_router(state_);
  const std::string body = form_body({{"printer", "office"}, {"media", "a4"}, kPdf});
  // The boundary is quoted here, while post() sends it bare; both forms must be understood.
  const std::pair<std::string, std::string> headers[] = {
      {"Content-Type", "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\""}};
  // The peer is the local machine, which is served without any credentials.
  testing::RequestShape shape{http::Method::post, "/v1/print-jobs", "127.0.0.1", {headers[0]}, body};
  http::Response local = testing::serve(router, shape);
  EXPECT_EQ(local.result_int(), 202u) << local.body();
  EXPECT_EQ(local["access-control-allow-origin"], "*");

  // The same request from another address on the network, still without credentials, is turned
  // away before the handler runs.
  shape.peer = "192.168.1.20";
  EXPECT_EQ(testing::serve(router, shape).result_int(), 401u);

  // The medium is now taken from the path by the router, where the other tests set it by hand. Its
  // spelling must still lead to the default of thermal80.
  testing::RequestShape bundle_spec{http::Method::post,
                                    "/v1/print-jobs/by-media/Thermal80MM/typst-bundle",
                                    "127.0.0.1",
                                    {headers[0]},
                                    form_body({{"source", "= R"}})};
  http::Response bundled = testing::serve(router, bundle_spec);
  EXPECT_EQ(bundled.result_int(), 202u) << bundled.body();
  EXPECT_NE(bundled.body().find(R"("printerAlias":"office")"), std::string::npos);

  // A browser sends its preflight without credentials, so OPTIONS has to be answered even for the
  // peer that was just refused with 401.
  for (std::string target : {"/v1/print-jobs", "/v1/print-jobs/by-media/a4/typst-bundle"}) {
    EXPECT_EQ(testing::serve(router, {http::Method::options, target, "192.168.1.20", {}, {}}).result_int(), 204u);
  }
}

}  // namespace
}  // namespace vulo::api
