// The few file operations behind the agent's files (state, registration,
// relay journal): read a whole file, write a new one and flush it to the
// disk, rename one over another, remove one. Abstract so that tests can see
// every call in order and make any of them fail; the real one
// (os_file_system) is beside it, one file per platform.
//
// The stores call these under their own file locks, never under a lock that
// readers take; the real implementation keeps no state and may be used from
// any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/os_error.h"
#include "base/result.h"

namespace vulo {

// A file open for writing. Destroying it closes it if close() was not called.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `bytes`.
  virtual Result<void, OsError> write(std::string_view bytes) = 0;
  // Flushes what was written to the disk (fsync, FlushFileBuffers).
  virtual Result<void, OsError> sync() = 0;
  virtual Result<void, OsError> close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file.
  virtual Result<std::string, OsError> read_file(const std::filesystem::path& path) = 0;
  // Creates the file, or truncates it when it exists.
  virtual Result<std::unique_ptr<WritableFile>, OsError> create(const std::filesystem::path& path) = 0;
  // Renames `from` to `to`, replacing `to` when it exists.
  virtual Result<void, OsError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes the file; one that is not there is no failure.
  virtual Result<void, OsError> remove(const std::filesystem::path& path) = 0;
};

// The operating system's file system.
FileSystem& os_file_system();

}  // namespace vulo
