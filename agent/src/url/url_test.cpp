#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace vulo::url {
namespace {

// The fields the agent judges a base URL by, on inputs that show each
// normalisation; url_node_test holds the broad comparison with Node.
struct Case {
  const char* input;
  const char* href;
  const char* host;
  bool has_query;
  bool has_fragment;
};

TEST(UrlParse, NormalisesSchemeHostAndAddresses) {
  const Case cases[] = {
      {"HTTP://LOCALHOST/", "http://localhost/", "localhost", false, false},
      {"https://Example.COM:443/A/./b/../C", "https://example.com/A/C", "example.com", false, false},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1", false, false},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", false, false},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", false, false},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", false, false},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", false, false},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/", "[::1]", false, false},
      {"http://[1:0:0:1:0:0:0:1]/", "http://[1:0:0:1::1]/", "[1:0:0:1::1]", false, false},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", false, false},
      {"https://h/?", "https://h/?", "h", true, false},
      {"https://h/#", "https://h/#", "h", false, true},
      {"https://h/?#", "https://h/?#", "h", true, true},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https://xn--bcher-kva.de/", "xn--bcher-kva.de", false, false},
      {" \t https:\\\\ex\nample.com\\x \x01", "https://example.com/x", "example.com", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host, std::optional<std::string>(c.host));
    EXPECT_EQ(url->query.has_value(), c.has_query);
    EXPECT_EQ(url->fragment.has_value(), c.has_fragment);
  }
}

TEST(UrlParse, KeepsCredentialsPortAndPathApart) {
  const auto url = parse("wss://us%65r:p@ss@Host:8443/a%20b/c?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "host");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a%20b/c");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->href(), "wss://us%65r:p%40ss@host:8443/a%20b/c?q=1#f");
}

TEST(UrlParse, RejectsWhatIsNoAbsoluteUrl) {
  for (const char* input : {"",
                            "   ",
                            "example.com",
                            "just some words",
                            "/path",
                            "//host/",
                            "1http://x/",
                            "http://",
                            "http://exa mple.com/",
                            "http://[::1/",
                            "http://[1::2::3]/",
                            "http://256.0.0.1/",
                            "http://1.2.3.4.5/",
                            "http://foo.09/",
                            "http://h:65536/",
                            "http://h:8a/",
                            "https://user@/",
                            "http://%zz/",
                            "http://ex%2fample/",
                            "http://%C2%AD/"}) {
    EXPECT_FALSE(parse(input).has_value()) << input;
  }
}

TEST(UrlParse, RejectsInputThatIsNotUtf8) {
  EXPECT_FALSE(parse("https://example.com/\xFF").has_value());
  EXPECT_FALSE(parse("https://ex\xC3"
                     "ample.com/")
                   .has_value());
}

// Node 20 lets "^" and a space before "?" stay, and drops the empty segment
// that ".." leaves at the end of a non-special path; the standard does
// neither, and neither do we.
TEST(UrlParse, FollowsTheStandardWhereNodeDiffers) {
  EXPECT_EQ(parse("http://h/a^b")->path, "/a%5Eb");
  EXPECT_EQ(parse("sc:a b ?q")->href(), "sc:a b%20?q");
  EXPECT_EQ(parse("sc:a b #f")->href(), "sc:a b%20#f");
  EXPECT_EQ(parse("sc:/..")->href(), "sc:/");
  EXPECT_EQ(parse("sc:///..")->href(), "sc:///");
}

// libidn2 holds non-ASCII host names to IDNA2008 as well; ASCII host names do
// not go through it.
TEST(UrlParse, InternationalHostsFollowIdna2008) {
  EXPECT_FALSE(parse("http://\xF0\x9F\x92\xA9.la/").has_value());  // emoji label
  EXPECT_FALSE(parse("http://-a.b\xC3\xBC"
                     "cher.de/")
                   .has_value());
  EXPECT_EQ(parse("http://-a.example.com/")->host, "-a.example.com");
  EXPECT_EQ(parse("http://a_b.example/")->host, "a_b.example");
}

TEST(UrlParse, SurvivesHugeNumbers) {
  const std::string digits(5000, '9');
  EXPECT_FALSE(parse("http://" + digits + "/").has_value());
  EXPECT_FALSE(parse("http://h:" + digits + "/").has_value());
  EXPECT_FALSE(parse("http://0x" + std::string(5000, 'f') + "/").has_value());
  EXPECT_EQ(parse("http://h:" + std::string(5000, '0') + "80/")->port, std::nullopt);
}

}  // namespace
}  // namespace vulo::url
