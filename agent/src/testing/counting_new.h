// Heap accounting for the memory tests of the JSON reader and the document
// processor and for the state file's benchmark: a program that links
// vulo_counting_new has the global operator new and delete replaced, so every
// allocation made through them (std::string, containers, a library's own
// buffers) is counted. Any thread may call these.
#pragma once

#include <cstddef>

namespace vulo::test_helpers {

// Bytes allocated through operator new and not yet deleted.
std::size_t bytes_in_use();

// The most bytes in use at any moment since the last reset_peak().
std::size_t peak_bytes();

// Starts a new peak from the bytes in use now.
void reset_peak();

}  // namespace vulo::test_helpers
