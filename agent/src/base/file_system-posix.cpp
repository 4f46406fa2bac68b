// POSIX file operations: open/read/write/fsync/close and rename(2), which
// replaces the target atomically. Only regular files are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_system.h"

namespace vulo {
namespace {

// Retries a call that a signal interrupted.
template <class F>
auto retry_eintr(F&& f) {
  // The callable runs again from the start on each interruption, so it must be repeatable with the
  // same arguments. errno is looked at only after a negative result, since a successful call may
  // leave an old value in it. On failure errno is still that of the last attempt, which the
  // callers read through OsError::last().
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Owns the descriptor; -1 in fd_ means that close() has already given it up.
class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void, OsError> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = retry_eintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
      if (n < 0) return OsError::last();
      // write(2) may take fewer bytes than offered: if 4096 of 10000 are accepted, the loop offers
      // the remaining 5904. After an error, the part already accepted stays in the file.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void, OsError> sync() override {
    if (retry_eintr([&] { return ::fsync(fd_); }) != 0) return OsError::last();
    return {};
  }

  Result<void, OsError> close() override {
    const int fd = fd_;
    // Cleared before the outcome is known, so that the destructor cannot close the same number
    // again after another open has reused it.
    fd_ = -1;
    // Not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) != 0) return OsError::last();
    return {};
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string, OsError> read_file(const std::filesystem::path& path) override {
    // Opened without waiting, then refused unless it is a regular file: a
    // FIFO or a device in the place of one of the agent's files would
    // otherwise hold the agent's start for good.
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) return OsError::last();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      OsError e = OsError::last();
      ::close(fd);
      return e;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return OsError::from_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    std::string out;
    char buf[16384];
    for (;;) {
      const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
      if (n < 0) {
        OsError e = OsError::last();
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::unique_ptr<WritableFile>, OsError> create(const std::filesystem::path& path) override {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) return OsError::last();
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(fd));
  }

  Result<void, OsError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Both paths must lie on the same file system; rename(2) does not copy and fails with EXDEV
    // otherwise.
    if (::rename(from.c_str(), to.c_str()) != 0) return OsError::last();
    return {};
  }
  Result<void, OsError> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError::last();
    return {};
  }
};

}  // namespace

FileSystem& os_file_system() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace vulo
