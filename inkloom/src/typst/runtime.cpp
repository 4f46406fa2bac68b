#include "typst/runtime.h"

#include "executable/executable_path.h"

namespace inkloom::typst {

std::filesystem::path executable_directory() { return running_executable().path.parent_path(); }

}  // namespace inkloom::typst
