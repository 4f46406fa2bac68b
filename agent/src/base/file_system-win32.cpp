// Windows file operations: CreateFileW/ReadFile/WriteFile, FlushFileBuffers
// to reach the disk, and MoveFileExW replacing the target. Only files on a
// disk are read.
#include <windows.h>

#include <algorithm>
#include <limits>

#include "base/file_system.h"

namespace vulo {
namespace {

// Owns the handle until close() gives it up. The destructor closes what is left but cannot report
// a failure, so callers who need the result call close() themselves.
class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(HANDLE h) : h_(h) {}
  ~Win32WritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  Result<void, OsError> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a 32-bit length, so longer input goes out in several calls; advancing by
      // `written` also carries on after a partial write.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
      DWORD written = 0;
      if (!::WriteFile(h_, bytes.data(), chunk, &written, nullptr)) return OsError::last();
      bytes.remove_prefix(written);
    }
    return {};
  }

  Result<void, OsError> sync() override {
    if (!::FlushFileBuffers(h_)) return OsError::last();
    return {};
  }

  Result<void, OsError> close() override {
    const HANDLE h = h_;
    // Cleared before the call, so the destructor does not close the handle again, even when
    // CloseHandle fails.
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return OsError::last();
    return {};
  }

 private:
  HANDLE h_;
};

class Win32FileSystem final : public FileSystem {
 public:
  Result<std::string, OsError> read_file(const std::filesystem::path& path) override {
    // Full sharing lets others write, rename or delete the file while it is being read.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return OsError::last();
    // Only a file on a disk is read: a device (CON, COM1, NUL) or a pipe in
    // the place of one of the agent's files would otherwise hold the
    // agent's start for good.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return OsError::from_code(ERROR_INVALID_PARAMETER);
    }
    std::string out;
    char buf[16384];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
        // Saved first, because CloseHandle may overwrite the thread's last error.
        OsError e = OsError::last();
        ::CloseHandle(h);
        return e;
      }
      // A successful read of 0 bytes marks the end of the file.
      if (got == 0) break;
      out.append(buf, got);
    }
    ::CloseHandle(h);
    return out;
  }

  Result<std::unique_ptr<WritableFile>, OsError> create(const std::filesystem::path& path) override {
    // Share mode 0 keeps others from opening the file until it is closed, and a rename needs it
    // closed too. CREATE_ALWAYS empties an existing file.
    const HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return OsError::last();
    return std::unique_ptr<WritableFile>(std::make_unique<Win32WritableFile>(h));
  }

  Result<void, OsError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Without the replace flag an existing target makes the move fail. Copying is not allowed
    // here, so a move to another volume fails.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return OsError::last();
    }
    return {};
  }
  Result<void, OsError> remove(const std::filesystem::path& path) override {
    // A file or directory that is already missing counts as removed.
    if (!::DeleteFileW(path.c_str())) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        return OsError::from_code(static_cast<int>(code));
    }
    return {};
  }
};

}  // namespace

FileSystem& os_file_system() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace vulo
