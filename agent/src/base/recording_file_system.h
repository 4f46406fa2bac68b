// RecordingFileSystem: the real file system with every call written down
// ("create x.tmp", "write x.tmp", "rename x.tmp x.json", ...) and any call
// made to fail on request, for the tests of the stores that write files.
//
// Test code only. Calls may come from several threads; the records are
// guarded by one mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.h"

namespace vulo::fakes {

namespace fs = std::filesystem;

class RecordingFileSystem final : public FileSystem {
 public:
  // Returns an error for the operation ("read", "create", "write", "sync",
  // "close", "rename", "remove") on the file name given, or nothing to let it
  // run.
  std::function<std::optional<OsError>(std::string_view op, const fs::path& p)> fail_when;
  // Called inside create() before the file is made.
  std::function<void()> on_create;

  // Makes every call of operation `op` fail with `error`.
  void fail_op(std::string op, OsError error) {
    fail_when = [op = std::move(op), error](std::string_view called, const fs::path&) -> std::optional<OsError> {
      if (called == op) return error;
      return std::nullopt;
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The bytes of each write, in order.
  std::vector<std::string> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  Result<std::string, OsError> read_file(const fs::path& p) override {
    if (auto e = note("read", p)) return *e;
    return os_file_system().read_file(p);
  }
  Result<std::unique_ptr<WritableFile>, OsError> create(const fs::path& p) override {
    if (on_create) on_create();
    if (auto e = note("create", p)) return *e;
    auto inner = os_file_system().create(p);
    if (!inner) return inner.error();
    return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, p, std::move(*inner)));
  }
  Result<void, OsError> rename(const fs::path& from, const fs::path& to) override {
    if (auto e = note("rename", from, to)) return *e;
    return os_file_system().rename(from, to);
  }
  Result<void, OsError> remove(const fs::path& p) override {
    if (auto e = note("remove", p)) return *e;
    return os_file_system().remove(p);
  }

 private:
  class File final : public WritableFile {
   public:
    File(RecordingFileSystem& owner, fs::path p, std::unique_ptr<WritableFile> inner)
        : owner_(owner), path_(std::move(p)), inner_(std::move(inner)) {}
    Result<void, OsError> write(std::string_view bytes) override {
      if (auto e = owner_.note("write", path_)) return *e;
      {
        std::lock_guard lock(owner_.mu_);
        owner_.written_.emplace_back(bytes);
      }
      return inner_->write(bytes);
    }
    Result<void, OsError> sync() override {
      if (auto e = owner_.note("sync", path_)) return *e;
      return inner_->sync();
    }
    Result<void, OsError> close() override {
      if (auto e = owner_.note("close", path_)) return *e;
      return inner_->close();
    }

   private:
    RecordingFileSystem& owner_;
    fs::path path_;
    std::unique_ptr<WritableFile> inner_;
  };

  std::optional<OsError> note(std::string_view op, const fs::path& p, const fs::path& to = {}) {
    {
      std::lock_guard lock(mu_);
      std::string call = std::string(op) + " " + p.filename().string();
      if (!to.empty()) call += " " + to.filename().string();
      calls_.push_back(std::move(call));
    }
    if (fail_when) return fail_when(op, p);
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> written_;
};

}  // namespace vulo::fakes
