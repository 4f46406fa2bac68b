// The runtime's shutdown after real work on its event loops: a served socket
// connection left open and timer waits on the workers. Runs on Linux and, as
// a Windows program, under Wine, where each loop that has waited on a timer
// owns a timer thread beside its completion port, and a loop's shutdown
// waits until no work is counted on it any more.
//
// Asio's header comes first on purpose: which thread class Asio uses on
// Windows depends on whether a C++ standard header came before it, and this
// unit (linked first) must see the same one as the runtime's units, which
// start the timer threads that its io_context's shutdown joins.
#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/detail/thread.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vulo::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::ip::tcp;

constexpr auto kShutdownBound = 20s;

#ifdef _WIN32
// The build fixes the choice for every unit; without it this one would take
// Win32 threads and the runtime's units POSIX ones.
static_assert(std::is_same_v<boost::asio::detail::thread, boost::asio::detail::posix_thread>,
              "Asio's thread class must be the same in every unit");
#endif

// Accepts one connection, echoes one byte and then keeps the connection
// open, as a keep-alive connection waits for its next request. The socket is
// on `loop` when given, else on the loop after the task's own, so that its
// pending read belongs to one loop and the task's handler to another.
awaitable<void> serve_one(tcp::acceptor& acceptor, std::optional<boost::asio::io_context::executor_type> loop) {
  tcp::socket socket(loop ? *loop : Runtime::current()->next_executor());
  co_await acceptor.async_accept(socket, boost::asio::use_awaitable);
  char byte = 0;
  co_await boost::asio::async_read(socket, boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
  co_await boost::asio::async_write(socket, boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
  co_await boost::asio::async_read(socket, boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
}

struct Case {
  const char* name;
  bool connection;  // a served connection, still open
  bool timers;      // a finished and a pending timer wait on the workers
};

class RuntimeShutdown : public ::testing::TestWithParam<Case> {};

TEST_P(RuntimeShutdown, AfterWorkReturnsWithinItsBound) {
  const Case& c = GetParam();
  auto created = Runtime::create({.worker_threads = 3});
  ASSERT_TRUE(created) << created.error().message;
  std::unique_ptr<Runtime> rt = std::move(*created);

  boost::asio::io_context client_context;
  tcp::socket first_client(client_context);
  tcp::socket second_client(client_context);
  std::optional<tcp::acceptor> acceptor;
  if (c.timers) {
    for (int i = 0; i < 3; ++i) {
      TaskHandle slept = rt->spawn(sleep_for(1ms));
      rt->spawn(sleep_for(1h));
      rt->block_on(slept.join());
    }
  }
  if (c.connection) {
    acceptor.emplace(rt->executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The loops are taken in turn: the first socket's loop comes after its
    // task's, the second's before, as whichever loop shuts down first must
    // not wait for the other.
    auto echo = [&](tcp::socket& client) {
      client.connect(acceptor->local_endpoint());
      char byte = 'x';
      boost::asio::write(client, boost::asio::buffer(&byte, 1));
      boost::asio::read(client, boost::asio::buffer(&byte, 1));
      EXPECT_EQ(byte, 'x');
    };
    rt->spawn(serve_one(*acceptor, std::nullopt));
    echo(first_client);
    rt->spawn(serve_one(*acceptor, rt->next_executor()));
    echo(second_client);
  }
  // Held outside the tasks and bound to executor(): destroyed first.
  acceptor.reset();

  auto done = std::async(std::launch::async, [&] { rt->shutdown(); });
  if (done.wait_for(kShutdownBound) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown did not return within " << kShutdownBound.count() << " s";
    // The runtime hangs in its shutdown; the program ends without it.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

INSTANTIATE_TEST_SUITE_P(Work, RuntimeShutdown,
                         ::testing::Values(Case{"Nothing", false, false}, Case{"Timers", false, true},
                                           Case{"OpenConnection", true, false},
                                           Case{"OpenConnectionAndTimers", true, true}),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vulo::runtime
