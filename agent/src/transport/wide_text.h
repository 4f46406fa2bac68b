// UTF-8 and UTF-16 conversion for the texts the transport hands to the
// spooler and the names it gets back. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vulo::transport {

// UTF-16 for a platform call; c_str() gives the one terminating zero unit.
// Invalid UTF-8 sequences become U+FFFD (utf16::from_utf8).
std::u16string to_wide(std::string_view utf8);

// UTF-8 of a zero-terminated UTF-16 text; every unpaired surrogate becomes
// U+FFFD, so a name Windows reports is always valid text.
std::string from_wide(const char16_t* wide);
std::string from_wide(std::u16string_view wide);

}  // namespace vulo::transport
