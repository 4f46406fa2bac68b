// The computer's names as GetComputerNameExW gives them, held against the
// host name that Winsock reports.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/computer_names.h"
#include "base/text.h"

namespace vulo {
namespace {

TEST(ComputerNames, AreTheHostNameAndItsFullyQualifiedForm) {
  const std::vector<std::string> names = computer_names();
  ASSERT_FALSE(names.empty());
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  char host[256] = {};
  const int got = ::gethostname(host, sizeof host - 1);
  ::WSACleanup();
  ASSERT_EQ(got, 0);
  // The whole name, not a part of it cut at a buffer's end.
  EXPECT_TRUE(text::eq_ignore_ascii_case(names[0], host)) << names[0] << " / " << host;
  EXPECT_EQ(names[0].find('.'), std::string::npos) << names[0];
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(text::is_valid_utf8(names[i])) << i;
    EXPECT_EQ(names[i].find('\0'), std::string::npos) << i;
    EXPECT_EQ(std::count(names.begin(), names.end(), names[i]), 1) << names[i];
    if (i > 0) {
      EXPECT_TRUE(text::ascii_lowercase(names[i]).starts_with(text::ascii_lowercase(names[0]) + ".")) << names[i];
    }
  }
}

}  // namespace
}  // namespace vulo
