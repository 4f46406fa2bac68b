// The entry's Windows bindings: environment variables read as UTF-16, the
// installer's launch of one program to its end (vulo_test_child.exe, built
// beside this program, stands in for Windows PowerShell), and the running
// executable's path.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "entry/command_line.h"
#include "entry/install_script.h"
#include "entry/installer_process.h"
#include "testing/wine_support.h"

namespace vulo::entry {
namespace {

namespace fs = std::filesystem;
using wine_test::system_text;

fs::path child_program() {
  const auto self = current_executable_path();
  return self ? self->parent_path() / L"vulo_test_child.exe" : fs::path();
}

// Makes a pipe this program's standard output while it lives and collects
// what is written to it; the launched program inherits it from there.
class CapturedOutput {
 public:
  CapturedOutput() {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 0));
    saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, write_);
    // Drained all along, so a child that writes more than the pipe holds
    // never blocks while the launcher waits for its end.
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (::ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) text_.append(buffer, got);
    });
  }
  ~CapturedOutput() { finish(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // What was written, once every writer has closed its end.
  const std::string& finish() {
    if (reader_.joinable()) {
      ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
      ::CloseHandle(write_);
      reader_.join();
      ::CloseHandle(read_);
    }
    return text_;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  HANDLE saved_ = nullptr;
  std::thread reader_;
  std::string text_;
};

// A fresh folder under the user's temporary folder, removed afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& name) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    path_ = fs::path(std::wstring(temp, n)) / (name + L"-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    // The temporary folder may be given in its short form; programs started
    // from here see the long one.
    wchar_t full[32768];
    const DWORD m = ::GetLongPathNameW(path_.c_str(), full, 32768);
    if (m > 0 && m < 32768) path_ = std::wstring(full, m);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessEnvironment, ReadsVariablesAsUtf16) {
  struct Case {
    std::wstring name;
    std::wstring value;
    std::string expected;
  };
  const std::wstring accents(300, L'\u00E9');
  std::string accents_utf8;
  for (int i = 0; i < 300; ++i) accents_utf8 += "\xC3\xA9";
  const std::vector<Case> cases = {
      {L"VULO_TEST_TEXT", L"Z\u00FCrich \u2713 \U0001D11E", "Z\xC3\xBCrich \xE2\x9C\x93 \xF0\x9D\x84\x9E"},
      {L"VULO_TEST_EMPTY", L"", ""},
      // Either side of the first buffer's size, and far beyond it.
      {L"VULO_TEST_127", accents.substr(0, 127), accents_utf8.substr(0, 254)},
      {L"VULO_TEST_128", accents.substr(0, 128), accents_utf8.substr(0, 256)},
      {L"VULO_TEST_129", accents.substr(0, 129), accents_utf8.substr(0, 258)},
      {L"VULO_TEST_LONG", std::wstring(20000, L'x'), std::string(20000, 'x')},
      {L"VULO_T\u00CBST_NAME", L"named", "named"},
      // Not text: kept as its own sequence, so it goes back unchanged.
      {L"VULO_TEST_SURROGATE", std::wstring(1, wchar_t{0xD800}) + L"x", "\xED\xA0\x80x"},
  };
  const EnvLookup env = process_environment();
  for (const Case& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(c.name.c_str(), c.value.c_str()));
    const auto got = env(utf16::to_utf8(c.name));
    ::SetEnvironmentVariableW(c.name.c_str(), nullptr);
    ASSERT_TRUE(got) << utf16::to_utf8(c.name);
    EXPECT_EQ(*got, c.expected) << utf16::to_utf8(c.name);
  }

  ASSERT_TRUE(::SetEnvironmentVariableW(L"VULO_TEST_CASE", L"found"));
  EXPECT_EQ(env("vulo_test_case").value_or("absent"), "found");
  ::SetEnvironmentVariableW(L"VULO_TEST_CASE", nullptr);
  EXPECT_FALSE(env("VULO_TEST_CASE"));
}

TEST(InstallerLaunch, GivesTheProgramsExitCode) {
  for (const std::uint32_t code : {0u, 1u, 42u, 0xC0000409u}) {
    const auto r = system_process_launcher().run(child_program(), {"exit", std::to_string(code)});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, code);
  }
}

TEST(InstallerLaunch, StartsTheProgramWithItsArgumentsAndTheAgentsHandles) {
  // Where PowerShell sits under a SystemRoot beyond the ANSI code page.
  TempFolder root(L"vulo root \u00EF \u2713");
  const fs::path program = (root.path() / L"System32/WindowsPowerShell/v1.0/powershell.exe").make_preferred();
  fs::create_directories(program.parent_path());
  fs::copy_file(child_program(), program);

  // The installation script as the agent hands it over: thousands of
  // characters over many CR LF lines, with quotes and backslashes.
  const std::vector<std::string> arguments = {
      "-NoProfile", "-NonInteractive",          "-Command", std::string(installation_script()), "",
      "tail\\",     "a \"quoted\" \\\"word\\\""};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VULO_TEST_CHILD_EXIT", L"5"));
  CapturedOutput output;
  const auto r = system_process_launcher().run(program, arguments);
  const std::string printed = output.finish();
  ::SetEnvironmentVariableW(L"VULO_TEST_CHILD_EXIT", nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 5u);
  EXPECT_GT(installation_script().size(), 4000u);
  EXPECT_TRUE(printed == text::join(arguments, std::string_view("\0", 1))) << "printed " << printed.size() << " bytes";
}

TEST(InstallerLaunch, AProgramThatCannotBeStartedFailsWithTheSystemsError) {
  TempFolder elsewhere(L"vulo cwd");
  wchar_t saved[MAX_PATH + 1];
  ::GetCurrentDirectoryW(MAX_PATH + 1, saved);
  ASSERT_TRUE(::SetCurrentDirectoryW(elsewhere.path().c_str()));
  // A missing file, and a bare name that only a search path would find (in
  // this program's folder): the program itself is started, never searched.
  const std::vector<fs::path> programs = {child_program().parent_path() / L"vulo-no-such-program.exe",
                                          fs::path(L"vulo_test_child.exe")};
  for (const fs::path& program : programs) {
    const auto r = system_process_launcher().run(program, {"exit", "0"});
    ASSERT_FALSE(r) << utf16::to_utf8(program.native());
    EXPECT_EQ(r.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.error().message, system_text(ERROR_FILE_NOT_FOUND));
  }
  ::SetCurrentDirectoryW(saved);
}

TEST(CurrentExecutable, IsTheRunningProgramAlsoInAFolderBeyondTheAnsiCodePage) {
  const auto self = current_executable_path();
  ASSERT_TRUE(self) << self.error().display();
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), L"entry_win32_test.exe");
  EXPECT_TRUE(fs::is_regular_file(*self));

  // The child reports the path as the entry and the Typst runtime see it.
  TempFolder folder(L"vulo exe Gr\u00FC\u00DFe \u2713");
  const fs::path copy = folder.path() / L"vulo_test_child.exe";
  fs::copy_file(child_program(), copy);
  CapturedOutput output;
  const auto r = system_process_launcher().run(copy, {"where"});
  const std::string printed = output.finish();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0u);
  const std::size_t split = printed.find('\0');
  ASSERT_NE(split, std::string::npos) << printed;
  EXPECT_EQ(printed.substr(0, split), utf16::to_utf8(copy.native()));
  EXPECT_EQ(printed.substr(split + 1), utf16::to_utf8(folder.path().native()));
}

}  // namespace
}  // namespace vulo::entry
