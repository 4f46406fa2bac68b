#include "remote/remote_store.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "json/reader.h"
#include "json/record.h"
#include "remote/remote_config_json.h"

namespace vulo::remote {
namespace detail {

// One suspended changed(). The channel sends it a single message when it
// publishes or closes; the message is buffered, so a wake that arrives before
// the wait has begun is not lost, and it may come from any thread.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

struct Channel {
  std::shared_mutex mu;  // guards everything below
  std::optional<RemoteConfig> value;
  std::uint64_t version = 0;
  bool closed = false;
  // Weak, so that a task destroyed in its wait (aborted, or dropped with the
  // runtime) takes its waiter with it.
  std::vector<std::weak_ptr<Waiter>> waiters;

  explicit Channel(std::optional<RemoteConfig> initial) : value(std::move(initial)) {}

  std::optional<RemoteConfig> read(std::uint64_t* version_out = nullptr) {
    std::shared_lock lock(mu);
    if (version_out != nullptr) *version_out = version;
    return value;
  }

  // `next` comes back holding the old value, so the caller drops it after the
  // lock is released.
  void publish(std::optional<RemoteConfig>& next) {
    std::vector<std::weak_ptr<Waiter>> woken;
    {
      std::unique_lock lock(mu);
      value.swap(next);
      ++version;
      woken.swap(waiters);
    }
    wake(woken);
  }

  void close() {
    std::vector<std::weak_ptr<Waiter>> woken;
    {
      std::unique_lock lock(mu);
      closed = true;
      woken.swap(waiters);
    }
    wake(woken);
  }

  // True when a version other than `seen` exists (marking it seen), false
  // when the channel is closed, else `waiter` is queued for the next change.
  std::optional<bool> ready_or_queue(std::uint64_t& seen, const std::shared_ptr<Waiter>& waiter) {
    std::unique_lock lock(mu);
    if (version != seen) {
      seen = version;
      return true;
    }
    if (closed) return false;
    std::erase_if(waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    waiters.push_back(waiter);
    return std::nullopt;
  }

  static void wake(const std::vector<std::weak_ptr<Waiter>>& woken) {
    for (const auto& weak : woken) {
      if (auto w = weak.lock()) w->wake.try_send(boost::system::error_code{});
    }
  }
};

// Every store copy holds this one object; the last copy to go closes the
// channel, which is how the subscriber learns that no save can come.
struct Publisher {
  explicit Publisher(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher() { channel->close(); }

  std::shared_ptr<Channel> channel;
};

// A flag and a condition rather than a std::mutex: a guard may be released
// on another thread than the one that took it (a coroutine resumed
// elsewhere).
struct ChangeLock {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;
  bool broken = false;
};

struct StoreAccess {
  static OpenedRemoteStore open(const std::filesystem::path& path, FileSystem& files,
                                std::optional<RemoteConfig> initial) {
    auto channel = std::make_shared<Channel>(std::move(initial));
    RemoteSubscription subscription(channel, channel->version);
    RemoteStore store(path, files, std::make_shared<Publisher>(std::move(channel)), std::make_shared<ChangeLock>());
    return OpenedRemoteStore{std::move(store), std::move(subscription)};
  }

  static Channel& channel(const RemoteStore& store) { return *store.publisher_->channel; }
  static FileSystem& files(const RemoteStore& store) { return *store.files_; }
  static ChangeGuard guard(std::shared_ptr<ChangeLock> lock) { return ChangeGuard(std::move(lock)); }
};

}  // namespace detail

namespace {

RemoteError io_error(const OsError& e) { return RemoteError(RemoteError::Kind::Io, e.display()); }

std::filesystem::path temporary_sibling(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp.replace_extension("tmp");
  return tmp;
}

// Follows symbolic links, like opening the file would; a dangling link, a
// missing directory or one without search permission all count as no file.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

json::R<std::optional<RemoteConfig>> parse_registration_file(std::string_view text) {
  return json::parse<std::optional<RemoteConfig>>(text, [](json::Reader& r, std::optional<RemoteConfig>& out) {
    return json::read_optional(r, out, read_remote_config);
  });
}

}  // namespace

RemoteError remote_error(std::string text) { return RemoteError(RemoteError::Kind::Message, std::move(text)); }

ChangeGuard::ChangeGuard(std::shared_ptr<detail::ChangeLock> lock)
    : lock_(std::move(lock)), unwinding_at_entry_(std::uncaught_exceptions()) {}

ChangeGuard::ChangeGuard(ChangeGuard&& other) noexcept
    : lock_(std::move(other.lock_)), unwinding_at_entry_(other.unwinding_at_entry_) {}

ChangeGuard::~ChangeGuard() {
  if (!lock_) return;
  const bool failed = std::uncaught_exceptions() > unwinding_at_entry_;
  {
    std::lock_guard lock(lock_->mu);
    lock_->held = false;
    if (failed) lock_->broken = true;
  }
  // Everyone, so that those waiting learn at once when the lock broke.
  lock_->freed.notify_all();
}

std::optional<RemoteConfig> RemoteSubscription::current_and_mark_seen() { return channel_->read(&seen_); }

boost::asio::awaitable<bool> RemoteSubscription::changed() {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto waiter = std::make_shared<detail::Waiter>(executor);
  for (;;) {
    if (const auto ready = channel_->ready_or_queue(seen_, waiter)) co_return *ready;
    boost::system::error_code ec;
    co_await waiter->wake.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Nobody closes or cancels the waiter's own channel: an error means the
    // waiting task was cancelled, and it unwinds like any aborted wait.
    if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

std::optional<RemoteConfig> RemoteStore::current() const { return detail::StoreAccess::channel(*this).read(); }

std::optional<ChangeGuard> RemoteStore::lock_changes() const {
  detail::ChangeLock& l = *change_lock_;
  std::unique_lock lock(l.mu);
  l.freed.wait(lock, [&] { return !l.held || l.broken; });
  if (l.broken) return std::nullopt;
  l.held = true;
  return detail::StoreAccess::guard(change_lock_);
}

Result<OpenedRemoteStore, RemoteError> load_remote_config(const std::filesystem::path& path,
                                                          std::optional<RemoteConfig> configured, FileSystem& files) {
  std::optional<RemoteConfig> initial;
  if (metadata_readable(path)) {
    // The file wins even when it says "null": a disconnect must survive a
    // restart whatever the configuration file still holds.
    auto text = files.read_file(path);
    if (!text) return io_error(text.error());
    auto parsed = parse_registration_file(*text);
    if (!parsed) return RemoteError(RemoteError::Kind::Json, parsed.error().display());
    initial = std::move(*parsed);
  } else {
    initial = std::move(configured);
  }
  if (initial) {
    if (auto message = initial->validate()) return RemoteError(RemoteError::Kind::Invalid, std::move(*message));
  }
  return detail::StoreAccess::open(path, files, std::move(initial));
}

Result<void, RemoteError> save_remote_config(const RemoteStore& store, std::optional<RemoteConfig> config) {
  FileSystem& files = detail::StoreAccess::files(store);
  const std::filesystem::path tmp = temporary_sibling(store.path());
  const std::string text = config ? write_remote_config(*config) : std::string("null");

  // Flushed before the rename, so that after a crash the file holds either
  // the old registration or the new one, never a part of either.
  auto file = files.create(tmp);
  if (!file) return io_error(file.error());
  if (auto w = (*file)->write(text); !w) return io_error(w.error());
  if (auto s = (*file)->sync(); !s) return io_error(s.error());
  if (auto c = (*file)->close(); !c) return io_error(c.error());
  if (auto r = files.rename(tmp, store.path()); !r) return io_error(r.error());

  detail::StoreAccess::channel(store).publish(config);
  return {};
}

}  // namespace vulo::remote
