// Ctrl+C on Windows: a console control handler, which the system calls on a
// thread of its own, hands CTRL_C_EVENT to every task waiting in ctrl_c
// through a channel that may be filled from any thread. The console's other
// events (Ctrl+Break, closing the console, log-off, shut-down) keep the
// system's default handling, and so does Ctrl+C while no task waits.
#include <list>
#include <mutex>

// Asio brings winsock2.h, which must come before windows.h.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.h"

#include <windows.h>

namespace vulo::runtime {
namespace {

using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiters {
  std::mutex mu;
  std::list<Channel*> channels;
};

// Never destroyed: the system may call the handler until the process ends,
// after static objects are gone.
Waiters& waiters() {
  static Waiters* const w = new Waiters;
  return *w;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  Waiters& w = waiters();
  std::lock_guard lock(w.mu);
  for (Channel* channel : w.channels) channel->try_send(boost::system::error_code());
  return w.channels.empty() ? FALSE : TRUE;
}

// Registered once, by the first wait, and kept for the life of the process.
bool handler_registered() {
  static const bool registered = ::SetConsoleCtrlHandler(on_console_event, TRUE) != FALSE;
  return registered;
}

// Keeps one waiting task's channel on the list while it waits, also when
// the task is destroyed without resuming (at shut-down); the handler uses
// the channel only under the list's lock.
class Registration {
 public:
  explicit Registration(Channel& channel) {
    std::lock_guard lock(waiters().mu);
    entry_ = waiters().channels.insert(waiters().channels.end(), &channel);
  }
  ~Registration() {
    std::lock_guard lock(waiters().mu);
    waiters().channels.erase(entry_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::list<Channel*>::iterator entry_;
};

}  // namespace

boost::asio::awaitable<void> ctrl_c() {
  if (!handler_registered()) co_return;
  // Room for one event, so that Ctrl+C between registering and waiting is kept.
  Channel channel(co_await boost::asio::this_coro::executor, 1);
  Registration registration(channel);
  boost::system::error_code ec;
  co_await channel.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace vulo::runtime
