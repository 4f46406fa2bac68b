#include "typst/runtime.h"

namespace inkloom::typst {

// Windows has no libfaketime; the hosts there read the real clock.
std::filesystem::path faketime_library_path() { return {}; }

// The hosts keep the system's heap there.
std::filesystem::path allocator_library_path() { return {}; }

}  // namespace inkloom::typst
