// Heap accounting for the JSON reader's memory test and the state file's
// benchmark: the binary that links counting_new.cpp has the global operator
// new and delete
// replaced, so every allocation made through them (std::string, containers,
// the tokenizer's own buffers) is counted. Any thread may call these.
#pragma once

#include <cstddef>

namespace vulo::json::testing {

// Bytes allocated through operator new and not yet deleted.
std::size_t bytes_in_use();

// The most bytes in use at any moment since the last reset_peak().
std::size_t peak_bytes();

// Starts a new peak from the bytes in use now.
void reset_peak();

}  // namespace vulo::json::testing
