// Host parsing of the URL parser: domains (percent-decoded, mapped to ASCII),
// IPv4 in all the forms the standard accepts, IPv6, and the opaque hosts of
// non-special schemes. Internal to the url module; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vulo::url::detail {

// The serialised host ("example.com", "127.0.0.1", "[::1]"), or nothing when
// `input` is not a valid host. `is_opaque` is set for non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Appends "%XX" (upper-case hexadecimal) for one byte.
void append_percent_encoded(std::string& out, unsigned char b);

}  // namespace vulo::url::detail
