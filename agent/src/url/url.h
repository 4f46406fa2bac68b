// URL parsing as the WHATWG URL Standard defines it (the parser browsers and
// Node use), for absolute URLs: there is no base URL to resolve against, so
// text without a scheme does not parse. The remote registration judges the
// cloud service's base URL with it. Pure functions; any thread may call them.
//
// Host names outside ASCII (and ASCII names with an "xn--" label) go through
// libidn2's UTS #46 non-transitional processing. libidn2 holds such names to
// the IDNA2008 rules as well, so it refuses some that the standard accepts:
// names with emoji or other symbols, with ASCII punctuation, with a label
// that starts or ends with "-" or has "--" in its third and fourth place, with
// a label over 63 bytes, or with a malformed "xn--" label. ASCII host names
// never reach libidn2 and follow the standard exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vulo::url {

struct Url {
  std::string scheme;                 // lower-case, without the ":"
  std::string username;               // percent-encoded; empty when none
  std::string password;               // percent-encoded; empty when none
  std::optional<std::string> host;    // as serialised: domain, dotted IPv4, "[v6]", opaque host, or "" (file)
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  std::string path;                   // as serialised: "/a/b", or the opaque path ("mailto:x" has "x")
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"; "" when the URL has a bare "?"
  std::optional<std::string> fragment;  // without the "#"; "" when the URL has a bare "#"

  // ftp, file, http, https, ws or wss.
  bool is_special() const;

  // The URL serialised, as the standard's href.
  std::string href() const;

  bool operator==(const Url&) const = default;
};

// The parsed URL, or nothing when `input` is not a valid absolute URL.
// Leading and trailing C0 controls and spaces are ignored, as are tabs and
// newlines anywhere. Input that is not valid UTF-8 does not parse.
std::optional<Url> parse(std::string_view input);

}  // namespace vulo::url
