// Where the Typst runtime files are found: beside the running executable
// (the build copies them there, an installation puts them there), never in
// the current directory. Any thread may call these.
#pragma once

#include <filesystem>

namespace inkloom::typst {

// The directory of the running executable; empty when it cannot be told.
std::filesystem::path executable_directory();

// The libfaketime library that gives the compile hosts their fixed clock,
// as found when the library was built; empty where there is none.
std::filesystem::path faketime_library_path();

// The memory allocator that the compile hosts run on (mimalloc), as found when
// the library was built; empty where the C library's own is kept.
std::filesystem::path allocator_library_path();

}  // namespace inkloom::typst
