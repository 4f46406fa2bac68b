// The remote administration routes through the whole router: the Origin
// rules, the status answer, registering and disconnecting with their 409
// cases, what reaches the registration file, and when the relay worker is
// restarted (a new version on the change channel).
#include "api/remote_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "api/origin.h"
#include "api/routes.h"
#include "api/test_support.h"
#include "base/recording_file_system.h"
#include "base/test_dir.h"
#include "remote/remote_config_json.h"

namespace vulo::api {
namespace {

namespace fs = std::filesystem;
using http::Method;
using testing::RequestShape;
using namespace std::chrono_literals;

const std::string kAgent = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The token of 40 characters passes validation; a test below shortens it to 20 to fail. The queue
// list is a parameter so that a test can change its order alone.
remote::RemoteConfig registration(std::vector<std::string> queues = {"kitchen", "labels"}) {
  return {"https://cloud.example/api/", kAgent, std::string(40, 't'), std::move(queues)};
}

using test_files::read_text;

class RemoteRoutes : public ::testing::Test {
 public:
  RemoteRoutes() { open(std::nullopt); }
  // Loads a store from file(), with `configured` standing for a registration from the agent's
  // configuration, and builds a router over it. A test can call it again to start with another
  // registration. The ASSERT needs a function that returns void, so it cannot stand in the
  // constructor itself.
  void open(std::optional<remote::RemoteConfig> configured) {
    auto opened = remote::load_remote_config(file(), std::move(configured), files_);
    ASSERT_TRUE(opened);
    store_.emplace(opened->store);
    // Taken from the same load as the store, so published() sees the saves made through this
    // store.
    subscription_.emplace(std::move(opened->subscription));
    router_ = build_router(fakes_.state().with_remote(*store_));
  }
  fs::path file() const { return dir_ / "deviceagent.json.remote.json"; }

  // Without an origin no Origin header is sent, and the default peer is loopback, so a plain call
  // passes both the authentication layer and the origin check. POST requests carry the JSON
  // content type.
  http::Response call(Method method, std::string target, std::string body = {}, std::optional<std::string> origin = {},
                      std::string peer = "127.0.0.1") {
    RequestShape shape{method, std::move(target), std::move(peer), {}, std::move(body)};
    if (method == Method::post) shape.headers.emplace_back("Content-Type", "application/json");
    if (origin) shape.headers.emplace_back("Origin", *origin);
    return testing::serve(router_, shape);
  }
  // Whether a save published since the last look (the supervisor would
  // restart the worker): a look that finds no new version within 50 ms is
  // aborted.
  bool published() {
    // Shared with the spawned task, which sets it from a runtime thread while this thread waits;
    // hence both the shared pointer and the atomic.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto look = [](remote::RemoteSubscription* s,
                   std::shared_ptr<std::atomic<bool>> out) -> boost::asio::awaitable<void> {
      if (co_await s->changed()) *out = true;
    };
    // The task holds a plain pointer to the subscription, so it must have ended before this
    // function returns. The join after the abort makes sure of that. A version that was seen is
    // used up: a second look without a new save gives false.
    runtime::TaskHandle handle = testing::test_runtime().spawn(look(&*subscription_, seen));
    for (int i = 0; i < 10 && !handle.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    handle.abort();
    (void)testing::test_runtime().block_on(handle.join());
    return *seen;
  }

  // Declared first and therefore destroyed last, after the store and the router that work on files
  // inside it.
  test_files::TestDir dir_;
  testing::Fakes fakes_;
  fakes::RecordingFileSystem files_;
  std::optional<remote::RemoteStore> store_;
  std::optional<remote::RemoteSubscription> subscription_;
  http::Handler router_;
};

TEST_F(RemoteRoutes, OnlyTrustedOriginsOrNoneReachTheHandlers) {
  const std::string origin(web_app_origin());
  struct Case {
    std::optional<std::string> origin;
    unsigned status;
  };
  // Plain http on a loopback host passes with any port or none, while https on localhost does not.
  // The web application's origin must match exactly: one "/" at the end is enough for a 403, and
  // so is the literal "null".
  const std::vector<Case> cases = {
      {std::nullopt, 200}, {"http://localhost:5173", 200},  {"http://[::1]:8080", 200},   {"http://127.0.0.1", 200},
      {origin, 200},       {"https://localhost:5173", 403}, {"http://192.168.1.10", 403}, {"null", 403},
      {origin + "/", 403},
  };
  const std::string refused = R"({"code":"untrustedOrigin","message":"Open Vulo to manage remote printing"})";
  for (const auto& c : cases) {
    const std::string label = c.origin.value_or("(none)");
    auto status = call(Method::get, "/v1/admin/remote", {}, c.origin);
    EXPECT_EQ(status.result_int(), c.status) << label;
    // Each accepted row registers and then disconnects, so the next row starts with nothing held
    // again.
    auto registered = call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration()), c.origin);
    auto disconnected =
        call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":")" + kAgent + R"("})", c.origin);
    if (c.status == 403) {
      EXPECT_EQ(status.body(), refused) << label;
      EXPECT_EQ(registered.result_int(), 403u) << label;
      EXPECT_EQ(registered.body(), refused) << label;
      EXPECT_EQ(disconnected.result_int(), 403u) << label;
    } else {
      EXPECT_EQ(registered.result_int(), 204u) << label;
      EXPECT_EQ(disconnected.result_int(), 204u) << label;
    }
  }
  // A peer on the network is refused by the authentication layer first.
  EXPECT_EQ(call(Method::get, "/v1/admin/remote", {}, std::nullopt, "192.168.1.20").result_int(), 403u);
}

TEST_F(RemoteRoutes, StatusShowsTheIdAndUrlButNeverTheTokenOrQueues) {
  EXPECT_EQ(call(Method::get, "/v1/admin/remote").body(), R"({"configured":false})");
  // No file has been written yet, so the registration passed in is the one the store starts with.
  open(registration());
  auto answer = call(Method::get, "/v1/admin/remote");
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(answer.body(),
            R"({"agentId":")" + kAgent + R"(","baseUrl":"https://cloud.example/api/","configured":true})");

  // A state without with_remote() has no store, which the handlers must answer with a 404. The
  // disconnect still sends a valid body, since a malformed one would be refused before the store
  // is looked for.
  router_ = build_router(fakes_.state());  // no store at all
  for (auto [method, target, body] : {std::tuple{Method::get, "/v1/admin/remote", ""},
                                      std::tuple{Method::post, "/v1/admin/remote/disconnect", R"({"agentId":"x"})"}}) {
    auto missing = call(method, target, body);
    EXPECT_EQ(missing.result_int(), 404u);
    EXPECT_EQ(missing.body(), R"({"code":"remoteUnavailable","message":"Remote printing setup is unavailable"})");
  }
}

// Goes through the outcomes in turn on one store: invalid, first registration, the same again, a
// different one, and a body that is not JSON. The order matters, because the later steps need the
// registration held from the first success.
TEST_F(RemoteRoutes, RegisteringWritesOnceAndRefusesAnotherRegistration) {
  remote::RemoteConfig short_token = registration();
  short_token.token = std::string(20, 't');
  auto invalid = call(Method::post, "/v1/admin/remote", remote::write_remote_config(short_token));
  EXPECT_EQ(invalid.result_int(), 400u);
  EXPECT_EQ(invalid.body(), R"({"code":"invalidRemoteConfig","message":"Invalid remote token"})");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(published());

  auto first = call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration()));
  EXPECT_EQ(first.result_int(), 204u);
  EXPECT_EQ(first.body(), "");
  EXPECT_EQ(read_text(file()), remote::write_remote_config(registration()));
  EXPECT_TRUE(published());

  const auto written_at = fs::last_write_time(file());
  // The number of file calls is compared as well as the write time, because a second write within
  // the clock's resolution could leave the time unchanged.
  const std::size_t calls = files_.calls().size();
  auto again = call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration()));
  EXPECT_EQ(again.result_int(), 204u);
  EXPECT_EQ(files_.calls().size(), calls);
  EXPECT_EQ(fs::last_write_time(file()), written_at);
  EXPECT_FALSE(published());  // the worker keeps running

  // Only the order of the queues differs, and that already makes it another registration: it is
  // refused and the held one stays.
  auto reordered =
      call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration({"labels", "kitchen"})));
  EXPECT_EQ(reordered.result_int(), 409u);
  EXPECT_EQ(
      reordered.body(),
      R"({"code":"remoteSetupFailed","message":"Disconnect the existing registration before sharing this computer again"})");
  EXPECT_EQ(store_->current(), registration());

  auto not_json = call(Method::post, "/v1/admin/remote", "{");
  EXPECT_EQ(not_json.result_int(), 400u);
  EXPECT_EQ(not_json[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
}

// Shows that an id is compared only while a registration is held: at the start "anything" is
// accepted, and "null" is still written and published.
TEST_F(RemoteRoutes, DisconnectingNeedsTheCurrentIdAndAlwaysWritesNull) {
  auto none_held = call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":"anything","extra":1})");
  EXPECT_EQ(none_held.result_int(), 204u);
  EXPECT_EQ(read_text(file()), "null");
  EXPECT_TRUE(published());

  // The look that follows uses up the version this registration published; without it the later
  // check for no new version would see this save and fail.
  ASSERT_EQ(call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration())).result_int(), 204u);
  (void)published();
  // A valid id that differs from the held one in its first character only.
  auto other =
      call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":"1f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(other.result_int(), 409u);
  EXPECT_EQ(other.body(), R"({"code":"remoteSetupFailed","message":"Could not disconnect the current registration"})");
  EXPECT_EQ(store_->current(), registration());
  EXPECT_FALSE(published());

  auto current = call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":")" + kAgent + R"("})");
  EXPECT_EQ(current.result_int(), 204u);
  EXPECT_EQ(read_text(file()), "null");
  EXPECT_EQ(store_->current(), std::nullopt);
  EXPECT_TRUE(published());

  // Without agentId the framework refuses the body before the Origin is looked at.
  auto no_id = call(Method::post, "/v1/admin/remote/disconnect", "{}", "https://evil.example");
  EXPECT_EQ(no_id.result_int(), 422u);
}

TEST_F(RemoteRoutes, AFailedSaveOrABrokenLockIsA409AndChangesNothing) {
  // The save fails at its rename, so the target file never appears, the store keeps its old value
  // and nothing is published. Registering passes the system's text on, while disconnecting answers
  // with its fixed message.
  files_.fail_op("rename", OsError::from_code(13));
  auto registered = call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration()));
  EXPECT_EQ(registered.result_int(), 409u);
  // The text contains a closing parenthesis followed by a quote, which would end a plain raw
  // string; the x delimiter prevents that.
  EXPECT_EQ(registered.body(), R"x({"code":"remoteSetupFailed","message":"Permission denied (os error 13)"})x");
  // Nothing is held, yet this fails too, because a disconnect writes "null" even then.
  auto disconnected = call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":")" + kAgent + R"("})");
  EXPECT_EQ(disconnected.body(),
            R"({"code":"remoteSetupFailed","message":"Could not disconnect the current registration"})");
  EXPECT_EQ(store_->current(), std::nullopt);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(published());
  // File operations work again from here, so the failures below can only come from the lock.
  files_.fail_when = nullptr;

  try {
    // The exception leaves the block while the guard is held, and that breaks the lock: later
    // attempts to take it fail, for registering and disconnecting alike.
    auto guard = store_->lock_changes();
    throw std::runtime_error("a change that failed half way");
  } catch (const std::runtime_error&) {
  }
  auto broken = call(Method::post, "/v1/admin/remote", remote::write_remote_config(registration()));
  EXPECT_EQ(broken.result_int(), 409u);
  EXPECT_EQ(broken.body(), R"({"code":"remoteSetupFailed","message":"Remote configuration is unavailable"})");
  auto broken_disconnect = call(Method::post, "/v1/admin/remote/disconnect", R"({"agentId":")" + kAgent + R"("})");
  EXPECT_EQ(broken_disconnect.result_int(), 409u);
  // The status takes no change lock, so it still answers after the lock is broken.
  EXPECT_EQ(call(Method::get, "/v1/admin/remote").body(), R"({"configured":false})");
}

}  // namespace
}  // namespace vulo::api
