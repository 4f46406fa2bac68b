// The system's error texts as OsError takes them from FormatMessageW, and
// the kinds it files the Windows and Winsock codes under.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/os_error.h"
#include "base/text.h"
#include "testing/wine_support.h"

namespace vulo {
namespace {

struct CodeCase {
  const char* name;
  int code;
  const char* kind;
  const char* windows_text;  // the English text of Windows
};

constexpr CodeCase kCodes[] = {
    {"file_not_found", 2, "NotFound", "The system cannot find the file specified."},
    {"path_not_found", 3, "NotFound", "The system cannot find the path specified."},
    {"access_denied", 5, "PermissionDenied", "Access is denied."},
    {"sharing_violation", 32, "PermissionDenied",
     "The process cannot access the file because it is being used by another process."},
    {"file_exists", 80, "AlreadyExists", "The file exists."},
    {"invalid_parameter", 87, "InvalidInput", "The parameter is incorrect."},
    {"disk_full", 112, "StorageFull", "There is not enough space on the disk."},
    {"already_exists", 183, "AlreadyExists", "Cannot create a file when that file already exists."},
    {"invalid_printer_name", 1801, "Uncategorized", "The printer name is invalid."},
    {"socket_access", 10013, "PermissionDenied",
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {"address_in_use", 10048, "AddrInUse",
     "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {"connection_refused", 10061, "ConnectionRefused",
     "No connection could be made because the target machine actively refused it."},
};

bool has_text_shape(const std::string& message) {
  return !message.empty() && message.find_first_of("\r\n") == std::string::npos && message.back() == '.';
}

class OsErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

// The system's texts end with a full stop and CR LF; the line end goes, the
// full stop stays.
TEST_P(OsErrorCodeTest, TakesTheSystemTextWithoutItsLineEnd) {
  const CodeCase& c = GetParam();
  const OsError error = OsError::from_code(c.code);
  EXPECT_EQ(error.code, c.code);
  EXPECT_EQ(error.display(), error.message + " (os error " + std::to_string(c.code) + ")");
  EXPECT_EQ(error.diagnostic(), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind +
                                    ", message: " + text::quoted(error.message) + " }");
  // The Winsock texts are checked below.
  if (c.code < WSABASEERR) {
    EXPECT_TRUE(has_text_shape(error.message)) << text::quoted(error.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, OsErrorCodeTest, ::testing::ValuesIn(kCodes),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(OsErrorTest, WinsockCodesHaveTheirSystemText) {
  if (wine_test::running_under_wine()) {
    GTEST_SKIP() << "Wine's system message table lacks texts of some Winsock codes (10048 gives none)";
  }
  for (const CodeCase& c : kCodes) {
    if (c.code < WSABASEERR) continue;
    const OsError error = OsError::from_code(c.code);
    EXPECT_TRUE(has_text_shape(error.message)) << c.code << ": " << text::quoted(error.message);
  }
}

TEST(OsErrorTest, TextsAreTheSystemsOwn) {
  if (wine_test::running_under_wine()) {
    GTEST_SKIP() << "Wine's message table words its texts its own way (\"" << OsError::from_code(2).message
                 << "\" for 2)";
  }
  if (PRIMARYLANGID(::GetUserDefaultUILanguage()) != LANG_ENGLISH) {
    GTEST_SKIP() << "the system's texts are not in English here";
  }
  for (const CodeCase& c : kCodes) EXPECT_EQ(OsError::from_code(c.code).message, c.windows_text) << c.code;
}

// The texts are taken as they are: "%1" and the like are not filled in,
// and a text with inserts does not make the lookup fail.
TEST(OsErrorTest, LeavesTheInsertsOfATextAsTheyAre) {
  const OsError error = OsError::from_code(ERROR_BAD_EXE_FORMAT);
  EXPECT_NE(error.message.find("%1"), std::string::npos) << text::quoted(error.message);
}

TEST(OsErrorTest, LastTakesTheCallingThreadsCode) {
  ::SetLastError(ERROR_SHARING_VIOLATION);
  const OsError error = OsError::last();
  EXPECT_EQ(error.code, 32);
  EXPECT_EQ(error.message, OsError::from_code(32).message);
}

// A code without a text says so, rather than reading as nothing or as what
// the buffer held.
TEST(OsErrorTest, ACodeWithoutATextSaysSo) {
  const OsError error = OsError::from_code(0x2AAAAAAA);
  EXPECT_EQ(error.message.rfind("OS Error 715827882 (FormatMessageW() returned error ", 0), 0u) << error.message;
  EXPECT_EQ(error.message.back(), ')');
  EXPECT_EQ(error.display(), error.message + " (os error 715827882)");
}

}  // namespace
}  // namespace vulo
