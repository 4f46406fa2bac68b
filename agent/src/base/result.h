// Result<T, E>: the value-or-error type every module returns across its
// boundary. Errors are values; no exception leaves a module. It is the
// printing library's own, used as inkloom/result.h says.
#pragma once

#include "inkloom/result.h"

namespace vulo {

using inkloom::Result;

}  // namespace vulo
