// RemoteStore: the agent's current remote registration (an optional
// RemoteConfig), the registration file that keeps it across restarts, the
// change channel that announces every save to the relay supervisor, and the
// change lock under which the administration routes read, compare and save.
//
// Threads: start-up calls load_remote_config once. RemoteStore copies may be
// used from any thread, at once: current() holds the channel's read lock only
// for a clone; save_remote_config() does its blocking file calls on the
// calling thread (small and rare) and then publishes under the write lock;
// lock_changes() blocks the calling thread while another holder has the lock.
// A RemoteSubscription is used by one task at a time (the supervisor); its
// changed() may await on any executor, and wakes when a save on any other
// thread publishes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/file_system.h"
#include "base/result.h"
#include "remote/remote_config.h"

namespace vulo::remote {

class RemoteError {
 public:
  enum class Kind {
    Io,       // reading or writing a file; the system's message
    Json,     // the registration file does not read as a registration
    Invalid,  // the registration that decided fails validation
    Message,  // a text of the caller's, from remote_error()
  };

  RemoteError() = default;  // result<T, E> needs it; never returned as such
  RemoteError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "No such file or directory (os error 2)", "trailing characters at line 1
  // column 6", "Invalid remote token", ...
  const std::string& display() const { return text_; }

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
};

// An error carrying `text` as it stands.
RemoteError remote_error(std::string text);

namespace detail {
struct Channel;
struct Publisher;
struct ChangeLock;
struct StoreAccess;
}  // namespace detail

// Holds the change lock until destroyed. A guard destroyed while an exception
// unwinds breaks the lock for good: the change it guarded may be half done.
// That includes an abort of the holding task at a suspension point, so hold
// it across plain calls only.
class ChangeGuard {
 public:
  ChangeGuard(ChangeGuard&& other) noexcept;
  ChangeGuard& operator=(ChangeGuard&&) = delete;
  ChangeGuard(const ChangeGuard&) = delete;
  ChangeGuard& operator=(const ChangeGuard&) = delete;
  ~ChangeGuard();

 private:
  friend struct detail::StoreAccess;
  explicit ChangeGuard(std::shared_ptr<detail::ChangeLock> lock);

  std::shared_ptr<detail::ChangeLock> lock_;
  int unwinding_at_entry_;
};

// The receiving side of the change channel. It remembers the last version it
// has seen; the version advances once per successful save.
class RemoteSubscription {
 public:
  // The current registration, marking its version seen.
  std::optional<RemoteConfig> current_and_mark_seen();

  // True once a version newer than the last seen exists (at once when there
  // already is one), marking it seen; false when there is none and every
  // RemoteStore copy is gone, so none can come. Aborting the awaiting task
  // ends the wait with operation_aborted. The subscription must outlive the
  // wait.
  boost::asio::awaitable<bool> changed();

 private:
  friend struct detail::StoreAccess;
  RemoteSubscription(std::shared_ptr<detail::Channel> channel, std::uint64_t seen)
      : channel_(std::move(channel)), seen_(seen) {}

  std::shared_ptr<detail::Channel> channel_;
  std::uint64_t seen_;
};

// Copies are cheap and share the registration, the channel and the change
// lock. The channel closes when the last copy is gone.
class RemoteStore {
 public:
  const std::filesystem::path& path() const { return path_; }

  // A clone of the current registration.
  std::optional<RemoteConfig> current() const;

  // Takes the change lock, waiting while another holder has it; nothing when
  // the lock is broken. The store itself never takes it.
  std::optional<ChangeGuard> lock_changes() const;

 private:
  friend struct detail::StoreAccess;
  RemoteStore(std::filesystem::path path, FileSystem& files, std::shared_ptr<detail::Publisher> publisher,
              std::shared_ptr<detail::ChangeLock> change_lock)
      : path_(std::move(path)),
        files_(&files),
        publisher_(std::move(publisher)),
        change_lock_(std::move(change_lock)) {}

  std::filesystem::path path_;
  FileSystem* files_;
  std::shared_ptr<detail::Publisher> publisher_;
  std::shared_ptr<detail::ChangeLock> change_lock_;
};

struct OpenedRemoteStore {
  RemoteStore store;
  RemoteSubscription subscription;
};

// Opens the store for the registration file at `path`. When the file exists
// (its metadata can be read) it decides, even when it holds "null"; otherwise
// `configured` does and no file is made. The registration that decided must
// pass RemoteConfig::validate. Nothing is written. `files` must outlive every
// copy of the store.
Result<OpenedRemoteStore, RemoteError> load_remote_config(const std::filesystem::path& path,
                                                          std::optional<RemoteConfig> configured,
                                                          FileSystem& files = os_file_system());

// Writes `config` ("null" for none) to the registration file durably (a
// temporary sibling, flushed, closed and renamed over it), then publishes it
// as a new version, also when it equals the current one. On an error nothing
// is published and the file keeps its previous content. Does not take the
// change lock.
Result<void, RemoteError> save_remote_config(const RemoteStore& store, std::optional<RemoteConfig> config);

}  // namespace vulo::remote
