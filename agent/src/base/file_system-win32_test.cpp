// The Windows file operations behind the agent's stores: what is written,
// flushed and closed reads back; a rename replaces its target; handles are
// let go; names are UTF-16; failures carry the system's code and kind.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "base/test_dir.h"
#include "base/utf16.h"
#include "testing/wine_support.h"

namespace vulo {
namespace {

namespace fs = std::filesystem;
using test_files::read_text;
using test_files::TestDir;
using test_files::write_text;

FileSystem& files() { return os_file_system(); }

// Creates `path` with `content` through the binding, flushed and closed.
void store(const fs::path& path, std::string_view content) {
  auto file = files().create(path);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE((*file)->write(content));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());
}

// Bytes of every value, CR LF and ^Z among them, longer than the 16 KiB
// pieces read_file reads in.
std::string binary_content(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 7;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

TEST(Win32FileSystemTest, WhatIsWrittenFlushedAndClosedReadsBack) {
  const TestDir dir;
  const fs::path path = dir / "state.json";
  auto file = files().create(path);
  ASSERT_TRUE(file) << file.error().display();
  const std::string content = binary_content(3 * 16384 + 11);
  ASSERT_TRUE((*file)->write(std::string_view(content).substr(0, 5)));
  ASSERT_TRUE((*file)->write(std::string_view(content).substr(5)));
  ASSERT_TRUE((*file)->write(""));
  const auto synced = (*file)->sync();
  ASSERT_TRUE(synced) << synced.error().display();
  const auto closed = (*file)->close();
  ASSERT_TRUE(closed) << closed.error().display();

  const auto read = files().read_file(path);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->size(), content.size());
  EXPECT_TRUE(*read == content);
  EXPECT_EQ(read_text(path), content);
}

TEST(Win32FileSystemTest, CreateTruncatesAnExistingFile) {
  const TestDir dir;
  const fs::path path = dir / "registration.json";
  write_text(path, "a much longer earlier content");
  store(path, "new");
  const auto read = files().read_file(path);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, "new");
}

TEST(Win32FileSystemTest, EmptyFileReadsBackEmpty) {
  const TestDir dir;
  store(dir / "empty", "");
  const auto read = files().read_file(dir / "empty");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, "");
}

// The stores' replace: the new file takes the old one's name in one step,
// and the temporary name is gone.
TEST(Win32FileSystemTest, RenameReplacesAnExistingTarget) {
  const TestDir dir;
  write_text(dir / "state.json", "old");
  store(dir / "state.json.tmp", "new");
  const auto renamed = files().rename(dir / "state.json.tmp", dir / "state.json");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(read_text(dir / "state.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// A file open for writing is the writer's alone: neither a second create
// nor a removal gets at it. Destroying the writer, close() or not, lets go
// of it.
TEST(Win32FileSystemTest, AnOpenFileIsHeldUntilItsWriterGoes) {
  const TestDir dir;
  const fs::path path = dir / "journal";
  auto file = files().create(path);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE((*file)->write("entry"));

  const auto second = files().create(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ERROR_SHARING_VIOLATION);
  EXPECT_NE(second.error().diagnostic().find("kind: PermissionDenied"), std::string::npos)
      << second.error().diagnostic();
  const auto removed = files().remove(path);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ERROR_SHARING_VIOLATION);

  file->reset();  // without close()
  const auto again = files().remove(path);
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_FALSE(fs::exists(path));
  // Removing what is not there, or whose folder is not there, is no failure.
  const auto absent = files().remove(path);
  EXPECT_TRUE(absent) << absent.error().display();
  const auto nowhere = files().remove(dir.path() / "nowhere" / "journal");
  EXPECT_TRUE(nowhere) << nowhere.error().display();
}

struct NameCase {
  const char* name;
  const char* utf8;  // generalised UTF-8: a lone surrogate as its own sequence
};

class Win32FileNameTest : public ::testing::TestWithParam<NameCase> {};

// Names reach the system as UTF-16, never through an ANSI code page that
// could not hold them: the file is found under exactly the units given.
TEST_P(Win32FileNameTest, NamesGoToTheSystemAsUtf16) {
  const NameCase& c = GetParam();
  const TestDir dir;
  const fs::path path = dir.path() / utf16::path_from_utf8(c.utf8);
  const fs::path renamed = dir.path() / utf16::path_from_utf8(std::string("moved ") + c.utf8);

  auto file = files().create(path);
  if (!file && std::string_view(c.name) == "unpaired_surrogate" && wine_test::running_under_wine()) {
    GTEST_SKIP() << "Wine keeps names as UTF-8 on the host's file system, which cannot hold an unpaired surrogate ("
                 << file.error().display() << ")";
  }
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE((*file)->write(c.utf8));
  ASSERT_TRUE((*file)->close());
  ASSERT_TRUE(files().rename(path, renamed));

  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE find = ::FindFirstFileW((dir.path() / L"*").c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], renamed.filename().native());

  const auto read = files().read_file(renamed);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, c.utf8);
}

INSTANTIATE_TEST_SUITE_P(Names, Win32FileNameTest,
                         ::testing::Values(
                             // Latin, Greek, CJK and a character beyond the BMP (a surrogate pair):
                             // no single ANSI code page holds them all.
                             NameCase{"beyond_any_code_page",
                                      "Z\xC3\xBCrich \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 "
                                      "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\xA7\xBE.json"},
                             NameCase{"unpaired_surrogate", "lone \xED\xA0\x80 high.json"}),
                         [](const auto& param) { return std::string(param.param.name); });

struct FailureCase {
  const char* name;
  std::function<Result<void, OsError>(const TestDir&)> run;
  int code;
  const char* kind;
};

Result<void, OsError> read_only(FileSystem& fs, const fs::path& path) {
  auto r = fs.read_file(path);
  if (!r) return r.error();
  return {};
}

Result<void, OsError> create_only(FileSystem& fs, const fs::path& path) {
  auto r = fs.create(path);
  if (!r) return r.error();
  return {};
}

class Win32FileFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The code is GetLastError of the failed call, the kind and text follow it.
TEST_P(Win32FileFailureTest, CarriesTheSystemsCodeKindAndText) {
  const FailureCase& c = GetParam();
  const TestDir dir;
  fs::create_directories(dir / "folder");
  write_text(dir / "present", "x");

  const auto result = c.run(dir);
  ASSERT_FALSE(result);
  const OsError& error = result.error();
  EXPECT_EQ(error.code, c.code) << error.display();
  EXPECT_NE(error.diagnostic().find(std::string("kind: ") + c.kind + ","), std::string::npos) << error.diagnostic();
  EXPECT_EQ(error.message, OsError::from_code(c.code).message);
  EXPECT_FALSE(error.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Win32FileFailureTest,
    ::testing::Values(
        FailureCase{"read_missing_file", [](const TestDir& d) { return read_only(files(), d / "absent"); },
                    ERROR_FILE_NOT_FOUND, "NotFound"},
        FailureCase{"read_in_missing_folder",
                    [](const TestDir& d) { return read_only(files(), d.path() / "nowhere" / "file"); },
                    ERROR_PATH_NOT_FOUND, "NotFound"},
        FailureCase{"create_in_missing_folder",
                    [](const TestDir& d) { return create_only(files(), d.path() / "nowhere" / "file"); },
                    ERROR_PATH_NOT_FOUND, "NotFound"},
        FailureCase{"create_over_a_folder", [](const TestDir& d) { return create_only(files(), d / "folder"); },
                    ERROR_ACCESS_DENIED, "PermissionDenied"},
        FailureCase{"rename_missing_file", [](const TestDir& d) { return files().rename(d / "absent", d / "present"); },
                    ERROR_FILE_NOT_FOUND, "NotFound"},
        FailureCase{"rename_over_a_folder",
                    [](const TestDir& d) { return files().rename(d / "present", d / "folder"); }, ERROR_ACCESS_DENIED,
                    "PermissionDenied"},
        FailureCase{"remove_a_folder", [](const TestDir& d) { return files().remove(d / "folder"); },
                    ERROR_ACCESS_DENIED, "PermissionDenied"},
        // Neither a device nor a pipe is read: either could wait for ever.
        FailureCase{"read_a_device", [](const TestDir&) { return read_only(files(), L"NUL"); }, ERROR_INVALID_PARAMETER,
                    "InvalidInput"},
        FailureCase{"read_a_pipe",
                    [](const TestDir&) {
                      const std::wstring name = LR"(\\.\pipe\vulo-read-)" + std::to_wstring(::GetCurrentProcessId());
                      const HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1,
                                                               4096, 4096, 0, nullptr);
                      EXPECT_NE(server, INVALID_HANDLE_VALUE);
                      auto r = read_only(files(), name);
                      ::CloseHandle(server);
                      return r;
                    },
                    ERROR_INVALID_PARAMETER, "InvalidInput"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vulo
