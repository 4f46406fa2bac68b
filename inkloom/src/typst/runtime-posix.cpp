#include "typst/runtime.h"

namespace inkloom::typst {

std::filesystem::path faketime_library_path() {
#ifdef INKLOOM_FAKETIME_LIBRARY
  return INKLOOM_FAKETIME_LIBRARY;
#else
  return {};
#endif
}

std::filesystem::path allocator_library_path() {
#ifdef INKLOOM_ALLOCATOR_LIBRARY
  return INKLOOM_ALLOCATOR_LIBRARY;
#else
  return {};
#endif
}

}  // namespace inkloom::typst
