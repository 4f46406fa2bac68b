#include "api/extract.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>

#include <boost/beast/http/field.hpp>

#include "json/record.h"
#include "runtime/runtime.h"

namespace vulo::api {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A request record with one required key, standing in for the API's bodies.
struct Greeting {
  std::string name;
  // Starts at 1 because the key is optional, and is 16 bits wide so that a well-formed number such
  // as 70000 can fail to fit.
  std::uint16_t count = 1;
};

json::R<void> read_greeting(json::Reader& r, Greeting& out) {
  static const std::array fields{
      json::field<&Greeting::name>("name", true),
      json::field<&Greeting::count>("count", false),
  };
  return json::read_record(r, out, fields, {"struct Greeting"});
}

// A body whose connection broke while it was read.
class BrokenBody final : public http::BodySource {
 public:
  // Ignores the limit and fails with Kind::Read, the kind that body_rejection turns into 400
  // rather than 413.
  boost::asio::awaitable<Result<std::string, http::BodyError>> read(std::uint64_t) override {
    co_return Result<std::string, http::BodyError>(boost::system::in_place_error,
                                                   http::BodyError{http::BodyError::Kind::Read, "connection reset"});
  }
};

// A content type of nullopt leaves the header out, whereas "" sends it empty; the tests need both.
// When a source is given it is used and `body` is ignored. The method and target are fillers that
// the extraction functions do not read.
http::Request make_request(std::optional<std::string> content_type, std::string body = {},
                           std::shared_ptr<http::BodySource> source = nullptr) {
  http::Request::Header header;
  header.method(http::Method::post);
  header.target("/v1/admin/remote");
  header.version(11);
  if (content_type) header.set(boost::beast::http::field::content_type, *content_type);
  if (!source) source = std::make_shared<http::StringBody>(std::move(body));
  return http::Request(std::move(header), std::nullopt, std::move(source));
}

// One runtime with a single worker thread is created for the whole suite and shared by its tests,
// so it lives in a static member.
class JsonBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = runtime::Runtime::create({.worker_threads = 1});
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
  }
  // Destroys the runtime when the suite ends instead of leaving it to the destruction of statics
  // at program exit.
  static void TearDownTestSuite() { runtime_.reset(); }

  // Two results are nested here: the outer one says whether block_on ran the coroutine, the inner
  // one is the answer of read_json_body. An outer failure is recorded and returned as a 500
  // rejection, a status no case expects. The coroutine holds the request by reference, which is
  // fine because block_on waits for it to finish.
  static Result<Greeting, Rejection> read(http::Request& request, std::uint64_t limit = http::kNoBodyLimit) {
    auto done = runtime_->block_on(read_json_body<Greeting>(request, limit, read_greeting));
    EXPECT_TRUE(done);
    if (!done) return Rejection{http::Status::internal_server_error, done.error().message};
    return std::move(*done);
  }

  static std::unique_ptr<runtime::Runtime> runtime_;
};

std::unique_ptr<runtime::Runtime> JsonBody::runtime_;

TEST(Rejection, AnswersPlainTextWithTheFrameworkStatus) {
  http::Response response = rejection_response({http::Status::unprocessable_entity, "Failed: x"});
  EXPECT_EQ(response.result_int(), 422u);
  EXPECT_EQ(response[boost::beast::http::field::content_type], kPlainText);
  EXPECT_EQ(response.body(), "Failed: x");
}

TEST(RequestBodyLimit, AddsTheEnvelopeAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t max_input_bytes;
    std::uint64_t limit;
  } cases[] = {
      {5242880, 5308416},   {1, 65537},           {kMax - 65537, kMax - 1},
      {kMax - 65536, kMax}, {kMax - 65535, kMax}, {kMax, kMax},
  };
  for (const Case& c : cases) {
    config::Limits limits;
    limits.max_input_bytes = c.max_input_bytes;
    EXPECT_EQ(request_body_limit(limits), c.limit) << c.max_input_bytes;
  }
}

// Every request carries the same valid body, so the header alone decides the outcome.
TEST_F(JsonBody, AcceptsOnlyJsonContentTypes) {
  // The refused rows each break one step: no header, no slash, an empty subtype, a blank or a byte
  // that no token may hold, the wrong type as in "text/json", or a subtype that merely begins with
  // json.
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {" application/json ", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application/x-www-form-urlencoded", false},
      {"json", false},
      {"application/", false},
      {"application /json", false},
      {"application/json\x01", false},
      {"application/js\xC3\xB6n", false},
  };
  for (const Case& c : cases) {
    http::Request request = make_request(c.content_type, R"({"name":"a"})");
    auto result = read(request);
    const std::string label = c.content_type.value_or("(none)");
    if (c.accepted) {
      // Has to be an ASSERT, as the next line reads the value, which a refused result does not
      // have.
      ASSERT_TRUE(result) << label << ": " << result.error().text;
      EXPECT_EQ(result->name, "a");
      continue;
    }
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error(), (Rejection{http::Status::unsupported_media_type,
                                         "Expected request with `Content-Type: application/json`"}))
        << label;
    // Refused before the body is touched: it is still there to read.
    auto body = runtime_->block_on(request.read_body(http::kNoBodyLimit));
    // Two layers again: `body` tells whether block_on succeeded, `*body` whether the read did.
    // Both must hold before **body is read.
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, R"({"name":"a"})") << label;
  }
}

// A 400 means the text is not JSON, a 422 that it is JSON but no Greeting. Where both faults are
// present the syntax fault wins, because parse_json_body checks the whole text before it calls the
// record reader.
TEST_F(JsonBody, SeparatesSyntaxFaultsFromRecordFaults) {
  constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
  constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
  // The columns count bytes from 1. In {"name":5} the value stands at column 9, a missing field is
  // reported at the closing brace, and a duplicate at the opening quote of the second key, column
  // 13. An empty body gives column 0. The array ["a"] is accepted because a record can also be
  // read by position, with count keeping its default.
  struct Case {
    std::string body;
    unsigned status;  // 200: read
    std::string detail;
  } cases[] = {
      {R"({"name":"a","count":3,"extra":{"deep":[1,null]}})", 200, ""},
      {R"(["a"])", 200, ""},
      {R"({"a":)", 400, "EOF while parsing a value at line 1 column 5"},
      {"[1,2", 400, "EOF while parsing a list at line 1 column 4"},
      {R"({"x":1} x)", 400, "trailing characters at line 1 column 9"},
      {R"({"name":"a"}{})", 400, "trailing characters at line 1 column 13"},
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"  \n", 400, "EOF while parsing a value at line 2 column 0"},
      {"{\"name\":\"\xC3\"}", 400,
       "control character or invalid UTF-8 found while parsing a string at line 1 column 10"},
      {"\xFF", 400, "expected value at line 1 column 1"},
      // The record reader would stop at the wrong type first; the text is no JSON all the same.
      {R"({"name":5,)", 400, "EOF while parsing an object at line 1 column 10"},
      {R"({"name":"a","name":"b",)", 400, "EOF while parsing an object at line 1 column 23"},
      {"{}", 422, "missing field `name` at line 1 column 2"},
      {R"({"count":2})", 422, "missing field `name` at line 1 column 11"},
      {R"({"name":5})", 422, "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":70000})", 422, "invalid value: integer `70000`, expected u16 at line 1 column 21"},
      {R"({"name":"a","name":"b"})", 422, "duplicate field `name` at line 1 column 13"},
      {R"({"Name":"a"})", 422, "missing field `name` at line 1 column 12"},
      {"null", 422, "invalid type: null, expected struct Greeting at line 1 column 1"},
      {"[]", 422, "invalid length 0, expected struct Greeting with 2 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    http::Request request = make_request("application/json", c.body);
    auto result = read(request);
    if (c.status == 200) {
      ASSERT_TRUE(result) << c.body << ": " << result.error().text;
      EXPECT_EQ(result->name, "a") << c.body;
      continue;
    }
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(static_cast<unsigned>(result.error().status), c.status) << c.body;
    // Apart from 200 the table holds just 400 and 422, so the status is enough to pick the prefix.
    EXPECT_EQ(result.error().text, std::string(c.status == 400 ? kSyntax : kData) + c.detail) << c.body;
  }
}

TEST_F(JsonBody, RefusesABodyPastTheLimitOrOneThatCannotBeRead) {
  config::Limits limits;
  limits.max_input_bytes = 1000;
  // 1000 bytes plus the 65536 of the envelope give a limit of 66536.
  const std::uint64_t limit = request_body_limit(limits);
  // {"name":"aaa…"} of exactly `limit` bytes.
  const std::string at_limit = R"({"name":")" + std::string(limit - 11, 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), limit);

  http::Request fits = make_request("application/json", at_limit);
  auto read_fits = read(fits, limit);
  ASSERT_TRUE(read_fits) << read_fits.error().text;
  EXPECT_EQ(read_fits->name.size(), limit - 11);

  // Adds a single blank, which is still valid JSON after the object, so the size is the one thing
  // wrong with this body.
  http::Request over = make_request("application/json", at_limit + " ");
  auto read_over = read(over, limit);
  ASSERT_FALSE(read_over);
  EXPECT_EQ(read_over.error(),
            (Rejection{http::Status::payload_too_large, "Failed to buffer the request body: body limit exceeded"}));

  // The empty body argument is ignored here because a source is passed.
  http::Request broken = make_request("application/json", {}, std::make_shared<BrokenBody>());
  auto read_broken = read(broken);
  ASSERT_FALSE(read_broken);
  EXPECT_EQ(read_broken.error(),
            (Rejection{http::Status::bad_request, "Failed to buffer the request body: connection reset"}));
}

// Compares whole lists, so the order of the pairs and the repeated names count as well as the
// decoded text.
TEST(QueryPairs, DecodesFormUrlEncoding) {
  // In "m%65dia=%41%2b%2B%20" the name decodes to media and the value to "A++ ": both spellings of
  // the encoded plus stay a plus. The broken sequences differ in how many U+FFFD they give. %E2%82
  // is the valid start of a character cut short and gives one; %C0%AF, the surrogate %ED%A0%80 and
  // the too large %F4%90%80%80 give one for each byte. The last row shows that names and raw bytes
  // are repaired too.
  struct Case {
    std::string query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"media=a4", {{"media", "a4"}}},
      {"media=a4&size=a5", {{"media", "a4"}, {"size", "a5"}}},
      // A repeated name stays twice, so a record can refuse it.
      {"media=a4&media=a5", {{"media", "a4"}, {"media", "a5"}}},
      {"&&media=a4&&", {{"media", "a4"}}},
      {"flag&media=", {{"flag", ""}, {"media", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"m%65dia=%41%2b%2B%20", {{"media", "A++ "}}},
      {"x=%26y%3D1", {{"x", "&y=1"}}},
      // A '%' without two hex digits is kept as it is.
      {"x=100%&y=%zz&z=%4g%4", {{"x", "100%"}, {"y", "%zz"}, {"z", "%4g%4"}}},
      {"x=%C3%A9t%C3%A9", {{"x", "\xC3\xA9t\xC3\xA9"}}},
      {"x=%F0%9F%98%80", {{"x", "\xF0\x9F\x98\x80"}}},
      // Bytes that are not UTF-8: each broken sequence becomes one U+FFFD.
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%E2%82(", {{"x", "\xEF\xBF\xBD("}}},
      {"x=%C0%AF", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"x=%F4%90%80%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"%FF=\xC3", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    auto pairs = parse_query_pairs(c.query);
    ASSERT_TRUE(pairs) << c.query;
    EXPECT_EQ(*pairs, c.pairs) << c.query;
  }
}

TEST(QueryPairs, RejectionCarriesTheRecordFault) {
  Rejection rejection = query_rejection("duplicate field `media`");
  EXPECT_EQ(rejection,
            (Rejection{http::Status::bad_request, "Failed to deserialize query string: duplicate field `media`"}));
  // The rejection is moved from here, so the comparison with the expected value has to come before
  // it.
  http::Response response = rejection_response(std::move(rejection));
  EXPECT_EQ(response.result_int(), 400u);
  EXPECT_EQ(response[boost::beast::http::field::content_type], kPlainText);
}

TEST(MultipartBoundary, TakesAValidBoundaryOfFormData) {
  const std::string seventy(70, 'b');
  struct Case {
    std::optional<std::string> content_type;
    std::optional<std::string> boundary;  // absent: refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
      {"multipart/form-data; boundary=abc ; charset=\"a;b\"", "abc"},
      {"multipart/form-data; boundary=\"a b'()+_,-./:=?z\"", "a b'()+_,-./:=?z"},
      {"multipart/form-data; boundary=\"\\a\\bc\"", "abc"},
      {"multipart/form-data; boundary=first; boundary=second", "first"},
      {"multipart/form-data; boundary=" + seventy, seventy},
      {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data;", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc \"", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=\"ab\\\"c\"", std::nullopt},
      {"multipart/form-data; boundary=ab@c", std::nullopt},
      {"multipart/form-data; boundary=ab\"c\"", std::nullopt},
      {"multipart/form-data; boundary=abc junk", std::nullopt},
      {"multipart/form-data; boundaryx=abc", std::nullopt},
      {"multipart/form-data; =abc; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=ab\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string label = c.content_type.value_or("(none)");
    http::Request request = make_request(c.content_type);
    auto boundary = multipart_boundary(request);
    if (c.boundary) {
      ASSERT_TRUE(boundary) << label;
      EXPECT_EQ(*boundary, *c.boundary) << label;
      continue;
    }
    ASSERT_FALSE(boundary) << label << " gave " << *boundary;
    EXPECT_EQ(boundary.error(),
              (Rejection{http::Status::bad_request, "Invalid `boundary` for `multipart/form-data` request"}))
        << label;
  }
}

}  // namespace
}  // namespace vulo::api
