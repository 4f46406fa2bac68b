// The relay's HTTP client against a local fake of the cloud service: what
// goes on the wire, which answer bodies it keeps and up to which size, that
// it waits for no other body and reuses no connection left half-read, that
// it follows no redirect, that an abort ends a held long poll at once, and
// TLS against the roots it carries or a certificate of the test's own
// authority.
#include "relay/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "relay/carried_roots.h"
#include "relay/fake_cloud.h"
#include "relay/relay_protocol.h"
#include "base/test_dir.h"
#include "runtime/runtime.h"

namespace vulo::relay {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeCloud;
using testing::Reply;

// A CA made by the test at run time and a certificate for 127.0.0.1 signed
// by it (the openssl program makes them).
struct TestAuthority {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  test_files::TestDir dir;
  std::filesystem::path ca = dir / "ca.pem";
  std::filesystem::path chain = dir / "server.pem";
  std::filesystem::path key = dir / "server.key";

  bool make() {
    const std::string d = dir.path().string();
    test_files::write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=relay-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    return std::system(script.c_str()) == 0;
  }
};

// One runtime serves all tests here, created on first use.
runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = std::move(*runtime::Runtime::create());
  return *r;
}

// Runs one request to its end on the calling thread and folds a failure of the task itself into
// the client's error type. Taking the client by value is enough to reuse its connection, since
// copies share the handle.
Result<Answer, ClientError> post(RelayHttpClient client, std::string url, std::optional<std::size_t> limit,
                                 std::string body = "{}") {
  auto out = rt().block_on(client.post(std::move(url), "X-Vulo-Agent-Token", "tok_en-1", std::move(body), limit));
  if (!out) return ClientError{ClientError::Kind::Transport, out.error().message};
  return std::move(*out);
}

TEST(RelayHttpClient, SendsAPostWithTheFixedHeadersAndNoUserAgent) {
  FakeCloud cloud;
  auto client = RelayHttpClient::create();
  ASSERT_TRUE(client);
  // The fake sorts requests by the end of the path, so "/a/poll" is a poll. With nothing scripted
  // it answers with its default, 204 after 20 ms.
  auto answer = post(*client, cloud.base_url() + "/a/poll", kMaxPollAnswerBytes, std::string(kPollBody));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204u);
  // A second request on the same client reuses its handle.
  cloud.push(Call::Report, testing::answer(409, "settled already"));
  // No limit is given, so the answer's text must be dropped; the 409 alone would have the same
  // effect.
  auto second = post(*client, cloud.base_url() + "/a/jobs/j/result", std::nullopt, std::string(2000, ' '));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->status, 409u);
  EXPECT_EQ(second->body, "");

  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a/poll");
  // Spelled out rather than compared with kPollBody, so a change to that constant fails here.
  EXPECT_EQ(seen[0].body, R"({"waitSeconds":25})");
  EXPECT_EQ(seen[0].headers.at("accept"), "*/*");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.at("x-vulo-agent-token"), "tok_en-1");
  EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  // Shows that the empty "Expect:" entry in the client's header list removes the header instead of
  // sending it blank.
  EXPECT_EQ(seen[1].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].body.size(), 2000u);
}

TEST(RelayHttpClient, KeepsBodiesOfNonErrorAnswersUpToTheLimitAndFollowsNoRedirect) {
  FakeCloud cloud;
  auto client = *RelayHttpClient::create();
  const std::string url = cloud.base_url() + "/poll";

  cloud.push(Call::Poll, [&] {
    Reply r = testing::answer(302, "moved body");
    r.headers = {{"Location", cloud.base_url() + "/elsewhere/poll"}};
    return r;
  }());
  auto redirected = post(client, url, kMaxPollAnswerBytes);
  ASSERT_TRUE(redirected) << redirected.error().text;
  EXPECT_EQ(redirected->status, 302u);
  EXPECT_EQ(redirected->body, "moved body");
  EXPECT_EQ(cloud.count(Call::Poll), 1u);

  cloud.push(Call::Poll, testing::answer(500, "server trouble"));
  auto failed = post(client, url, kMaxPollAnswerBytes);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  EXPECT_EQ(failed->body, "");

  cloud.push(Call::Poll, testing::answer(200, std::string(kMaxPollAnswerBytes, 'j')));
  auto exact = post(client, url, kMaxPollAnswerBytes);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), kMaxPollAnswerBytes);

  cloud.push(Call::Poll, testing::answer(200, std::string(kMaxPollAnswerBytes + 1, 'j')));
  auto over = post(client, url, kMaxPollAnswerBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ClientError::Kind::TooLarge);
  EXPECT_EQ(over.error().text, "Remote response exceeds size limit");

  // The client still works after a transfer it cut short.
  auto after = post(client, url, kMaxPollAnswerBytes);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->status, 204u);
}

// Only a poll's job is read from a body; every other answer is complete with
// its header block. A body left unread closes its connection, so the next
// request never reads the rest of it as its own answer; an answer with
// nothing after its headers leaves the connection open for the next one.
TEST(RelayHttpClient, AnswersWhoseBodyIsNotKeptEndWithTheirHeadersAndCloseTheirConnection) {
  FakeCloud cloud;
  auto client = *RelayHttpClient::create();
  struct Case {
    std::string path;
    Reply reply;
    std::optional<std::size_t> limit;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"/poll", testing::answer(204), kMaxPollAnswerBytes, false},
      {"/jobs/j/start", testing::stalled(200), std::nullopt, true},
      {"/poll", testing::stalled(500), kMaxPollAnswerBytes, true},
      {"/jobs/j/result", testing::stalled(409), std::nullopt, true},
      {"/jobs/j/result", testing::answer(404), std::nullopt, false},
      {"/jobs/j/start", testing::answer(302, "see elsewhere"), std::nullopt, true},
      {"/poll", testing::answer(204), kMaxPollAnswerBytes, false},
  };
  for (const Case& c : cases) {
    cloud.push(c.path == "/poll" ? Call::Poll : c.path.ends_with("/start") ? Call::Grant : Call::Report, c.reply);
    const auto start = std::chrono::steady_clock::now();
    auto answer = post(client, cloud.base_url() + c.path, c.limit);
    ASSERT_TRUE(answer) << c.path << " " << c.reply.status << ": " << answer.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.path << " " << c.reply.status;
    EXPECT_EQ(answer->status, c.reply.status);
    EXPECT_EQ(answer->body, "");
  }
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 1; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].connection, seen[i - 1].connection + (cases[i - 1].closes ? 1 : 0)) << i;
  }
  EXPECT_TRUE(cloud.wait_until([](const auto& s) { return s[1].abandoned && s[2].abandoned && s[3].abandoned; }, 2s));

  // A poll's job is read to its end, however slowly it comes.
  cloud.push(Call::Poll, testing::stalled(200, "{\"job\":1}"));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    cloud.release_holds();
  });
  auto job = post(client, cloud.base_url() + "/poll", kMaxPollAnswerBytes);
  release.join();
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->status, 200u);
  EXPECT_EQ(job->body, "{\"job\":1}");
}

TEST(RelayHttpClient, TransportFailuresCarryTheClientsText) {
  auto client = *RelayHttpClient::create();
  FakeCloud cloud;
  // Relies on nothing listening on port 1 of the local machine, so the connection is refused.
  const std::string closed = "http://127.0.0.1:1/poll";
  auto refused = post(client, closed, kMaxPollAnswerBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Transport);
  EXPECT_NE(refused.error().text.find("error sending request for url (http://127.0.0.1:1/poll)"), std::string::npos)
      << refused.error().text;
  // The space makes the URL invalid, so the request fails without a server being involved.
  auto bad_url = post(client, "http://exa mple/poll", kMaxPollAnswerBytes);
  EXPECT_FALSE(bad_url);
  EXPECT_EQ(status_error_text(404, "http://h/x"), "HTTP status client error (404 Not Found) for url (http://h/x)");
  EXPECT_EQ(status_error_text(503, "http://h/x"),
            "HTTP status server error (503 Service Unavailable) for url (http://h/x)");
}

TEST(RelayHttpClient, AnAbortEndsAHeldPollAtOnceAndClosesTheConnection) {
  FakeCloud cloud;
  // The fake records such a poll but does not answer it until its holds are released, which its
  // destructor does at the latest.
  cloud.set_default(Call::Poll, testing::held());
  auto client = *RelayHttpClient::create();
  // The client and URL are parameters, not captures: a coroutine copies its parameters into its
  // frame, while the lambda object is gone by the time the task runs.
  auto task = [](RelayHttpClient c, std::string url) -> boost::asio::awaitable<void> {
    (void)co_await c.post(std::move(url), "X-Vulo-Agent-Token", "t", "{}", kMaxPollAnswerBytes);
    // Reached only if the await returns; an aborted task is unwound there and never gets this far.
    ADD_FAILURE() << "the held poll completed";
  }(client, cloud.base_url() + "/poll");
  runtime::TaskHandle handle = rt().spawn(std::move(task));
  // Waits until the request has arrived, so the abort meets a transfer in flight and not one still
  // starting.
  ASSERT_TRUE(cloud.wait_for(Call::Poll, 1));
  const auto start = std::chrono::steady_clock::now();
  handle.abort();
  ASSERT_TRUE(rt().block_on(handle.join()));
  // Well below the one second that the client's loop may sleep in curl_multi_poll, so passing
  // depends on the wakeup and not on that sleep running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // The fake checks a held socket for a hang-up about every 10 ms, hence a wait instead of an
  // immediate check.
  EXPECT_TRUE(cloud.wait_until([](const auto& seen) { return seen[0].abandoned; }, 2s));
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST(RelayHttpClient, VerifiesTheServiceCertificate) {
  TestAuthority authority;
  ASSERT_TRUE(authority.make()) << "openssl could not make the test certificates";
  FakeCloud cloud(FakeCloud::Tls{authority.chain, authority.key});
  ASSERT_EQ(cloud.base_url().substr(0, 8), "https://");

  auto trusting = *RelayHttpClient::create(ClientOptions{authority.ca});
  auto answer = post(trusting, cloud.base_url() + "/poll", kMaxPollAnswerBytes);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204u);

  // The carried roots do not know the test's authority.
  auto carried = *RelayHttpClient::create();
  auto refused = post(carried, cloud.base_url() + "/poll", kMaxPollAnswerBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Transport);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  EXPECT_EQ(cloud.count(Call::Poll), 1u);
}

// This build of the client carries the real roots and after them a root
// made for the tests when they were built, which so takes the road of every
// carried root. OpenSSL's own store, emptied or pointed at a stranger's
// authority through its environment, changes nothing the client trusts.
TEST(RelayHttpClient, TrustsTheCarriedRootsAndNoOthers) {
  const std::filesystem::path built = VULO_TEST_ROOT_DIR;
  const auto real_roots = test_files::read_text(VULO_CARRIED_ROOTS_FILE);
  const auto test_root = test_files::read_text(built / "root.pem");
  ASSERT_TRUE(real_roots && test_root);
  EXPECT_GT(real_roots->size(), 100'000u);
  EXPECT_EQ(carried_root_certificates(), *real_roots + *test_root);

  TestAuthority stranger;
  ASSERT_TRUE(stranger.make()) << "openssl could not make the test certificates";
  test_files::write_text(stranger.dir / "empty.pem", "");
  std::filesystem::create_directories(stranger.dir / "empty");
  ::setenv("SSL_CERT_FILE", (stranger.dir / "empty.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", (stranger.dir / "empty").c_str(), 1);
  auto client = *RelayHttpClient::create();
  {
    FakeCloud cloud(FakeCloud::Tls{built / "server.pem", built / "server.key"});
    auto answer = post(client, cloud.base_url() + "/poll", kMaxPollAnswerBytes);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 204u);
  }

  ::setenv("SSL_CERT_FILE", stranger.ca.c_str(), 1);
  FakeCloud cloud(FakeCloud::Tls{stranger.chain, stranger.key});
  const std::string url = cloud.base_url() + "/poll";
  auto refused = post(client, url, kMaxPollAnswerBytes);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "error sending request for url (" + url +
                                      "): SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(cloud.count(Call::Poll), 0u);
}

}  // namespace
}  // namespace vulo::relay
