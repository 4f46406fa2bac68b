#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>

namespace vulo::http {
namespace {

using boost::asio::awaitable;

Response text(Status status, std::string body) {
  Response response = empty_response(status);
  response.body() = std::move(body);
  return response;
}

// Answers its tag and the path parameters it received.
awaitable<Response> echo(std::string tag, Request& request) {
  // Parameters that the route does not have are skipped, and the rest follow in this fixed order,
  // as in "printer printer_alias=Front Desk". A new parameter name in api_router must be added
  // here to show up in the answers.
  for (const char* name : {"printer_alias", "media", "session_id"}) {
    if (auto value = request.path_param(name)) tag += std::string(" ") + name + "=" + std::string(*value);
  }
  co_return text(Status::ok, tag);
}

Handler tagged(std::string tag) {
  // echo takes the tag by value, so its coroutine owns a copy and does not depend on this lambda.
  // The request is passed by reference and must live until the coroutine ends.
  return [tag](Request& request) { return echo(tag, request); };
}

// Each call has its own io_context, and io.run() returns once the handler's coroutine has
// finished, so the references to `out` and `request` stay valid throughout. A handler that throws
// leaves `out` empty: the expectation fails, and the default Response lets the caller's own checks
// go on.
Response run(const Handler& handler, Request& request) {
  boost::asio::io_context io;
  std::optional<Response> out;
  boost::asio::co_spawn(io, handler(request), [&out](std::exception_ptr error, Response response) {
    if (!error) out = std::move(response);
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? *out : Response{};
}

Request make_request(std::string_view method, std::string_view target, std::string body = {}) {
  Request::Header header;
  // Setting the method as text lets the cases spell it as it would be sent; beast derives the verb
  // that the router compares.
  header.method_string(method);
  header.target(target);
  header.version(11);
  return Request(std::move(header), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000),
                 std::make_shared<StringBody>(std::move(body)));
}

// "/v1/print-jobs/by-media" has three segments, so it matches the {printer_alias} pattern with
// "by-media" as the value; the by-media patterns need four or five. The two "/v1/admin/remote"
// entries share one route, and their order here is the order in the Allow header: "GET, POST".
Router api_router() {
  Router router;
  router.add(Method::get, "/", tagged("root"))
      .add(Method::get, "/health", tagged("health"))
      .add(Method::get, "/v1/printers/{printer_alias}", tagged("printer"))
      .add(Method::post, "/v1/print-jobs/{printer_alias}", tagged("print_to"))
      .add(Method::post, "/v1/print-jobs/by-media/{media}", tagged("by_media"))
      .add(Method::post, "/v1/print-jobs/by-media/{media}/typst", tagged("typst"))
      .add(Method::get, "/v1/admin/remote", tagged("remote_get"))
      .add(Method::post, "/v1/admin/remote", tagged("remote_post"))
      .add(Method::post, "/v1/admin/pairing/sessions/{session_id}/redeem", tagged("redeem"));
  return router;
}

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  // Empty means that no Allow header is expected; the test turns a missing header into an empty
  // string before it compares.
  const char* allow = "";
};

// The fixture adds nothing of its own, and it is a different type from the router's
// detail::RouteTable.
class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, ChoosesTheHandler) {
  const RouteCase& c = GetParam();
  Handler handler = api_router().handler();
  Request request = make_request(c.method, c.target);
  Response response = run(handler, request);
  EXPECT_EQ(response.result_int(), c.status) << c.target;
  EXPECT_EQ(response.body(), c.body) << c.target;
  if (c.status == 400) {
    EXPECT_EQ(response[boost::beast::http::field::content_type], "text/plain; charset=utf-8") << c.target;
  }
  auto allow = response.find(boost::beast::http::field::allow);
  EXPECT_EQ(allow == response.end() ? std::string() : std::string(allow->value()), c.allow) << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RouteTable,
    ::testing::Values(RouteCase{"GET", "/", 200, "root"}, RouteCase{"GET", "/health", 200, "health"},
                      RouteCase{"GET", "/health?verbose=1", 200, "health"},
                      // The absolute form carries the path after the authority.
                      RouteCase{"GET", "http://127.0.0.1:40804/health", 200, "health"},
                      // Trailing slashes, missing and extra segments do not match.
                      RouteCase{"GET", "/health/", 404, ""}, RouteCase{"GET", "/v1/printers/", 404, ""},
                      RouteCase{"GET", "/v1/printers/a/b", 404, ""}, RouteCase{"GET", "*", 404, ""},
                      RouteCase{"GET", "/v1/unknown", 404, ""},
                      // Parameters are percent-decoded; broken escapes stay as sent.
                      RouteCase{"GET", "/v1/printers/Front%20Desk", 200, "printer printer_alias=Front Desk"},
                      RouteCase{"GET", "/v1/printers/caf%C3%a9?x=1", 200, "printer printer_alias=caf\xC3\xA9"},
                      RouteCase{"GET", "/v1/printers/%zz%4", 200, "printer printer_alias=%zz%4"},
                      RouteCase{"GET", "/v1/printers/a+b", 200, "printer printer_alias=a+b"},
                      // Parameters whose bytes are not text reach no handler.
                      RouteCase{"POST", "/v1/print-jobs/by-media/%FF", 400, "Invalid URL: Invalid UTF-8 in `media`"},
                      RouteCase{"POST", "/v1/print-jobs/by-media/a%C3/typst", 400,
                                "Invalid URL: Invalid UTF-8 in `media`"},
                      RouteCase{"GET", "/v1/printers/%ED%A0%80", 400, "Invalid URL: Invalid UTF-8 in `printer_alias`"},
                      RouteCase{"GET", "/v1/printers/%C0%AF", 400, "Invalid URL: Invalid UTF-8 in `printer_alias`"},
                      // A literal segment wins over a parameter where both match.
                      RouteCase{"POST", "/v1/print-jobs/by-media", 200, "print_to printer_alias=by-media"},
                      RouteCase{"POST", "/v1/print-jobs/by-media/a4", 200, "by_media media=a4"},
                      RouteCase{"POST", "/v1/print-jobs/by-media/a4/typst", 200, "typst media=a4"},
                      RouteCase{"POST", "/v1/admin/pairing/sessions/abc/redeem", 200, "redeem session_id=abc"},
                      // Same path, other method.
                      RouteCase{"POST", "/v1/admin/remote", 200, "remote_post"},
                      RouteCase{"DELETE", "/v1/admin/remote", 405, "", "GET, POST"},
                      RouteCase{"POST", "/v1/printers/office", 405, "", "GET"},
                      RouteCase{"PURGE", "/health", 405, "", "GET"}));

TEST(Router, FallbackAndSnapshot) {
  Router router;
  router.add(Method::get, "/health", tagged("health"));
  router.fallback(tagged("fallback"));
  // `first` is taken before the next two add() calls, so it must still send "/later" to the
  // fallback. The handlers taken afterwards see the new route and the replaced "/health".
  Handler first = router.handler();
  router.add(Method::get, "/later", tagged("later"));
  router.add(Method::get, "/health", tagged("replaced"));

  Request unknown = make_request("GET", "/later");
  EXPECT_EQ(run(first, unknown).body(), "fallback");
  Request later = make_request("GET", "/later");
  EXPECT_EQ(run(router.handler(), later).body(), "later");
  Request health = make_request("GET", "/health");
  EXPECT_EQ(run(router.handler(), health).body(), "replaced");
}

// The second read happens whether or not the first succeeded, which shows that a read refused for
// its size uses up the body too.
awaitable<std::string> read_twice(Request& request, std::uint64_t limit) {
  auto first = co_await request.read_body(limit);
  auto second = co_await request.read_body(limit);
  std::string out = first ? "body=" + *first : "error=" + first.error().message;
  out += second ? " second=ok" : " second=refused";
  co_return out;
}

TEST(Request, BodyIsReadOnceUnderTheLimit) {
  // "hello" has 5 bytes, so a limit of 5 just admits it and a limit of 4 refuses it: the limit
  // itself is still allowed.
  for (auto [limit, expected] : {std::pair<std::uint64_t, const char*>{5, "body=hello second=refused"},
                                 {4, "error=body limit exceeded second=refused"},
                                 {kNoBodyLimit, "body=hello second=refused"}}) {
    // Each limit needs a new request, since the reads before it have used up the body.
    Request request = make_request("POST", "/x?a=b", "hello");
    boost::asio::io_context io;
    std::string out;
    // If the coroutine throws, the string passed here is empty, and the comparison below fails.
    boost::asio::co_spawn(io, read_twice(request, limit), [&out](std::exception_ptr, std::string s) { out = s; });
    io.run();
    EXPECT_EQ(out, expected);
    EXPECT_EQ(request.path(), "/x");
    EXPECT_EQ(request.query(), "a=b");
  }
}

}  // namespace
}  // namespace vulo::http
