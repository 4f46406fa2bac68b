// Result<T, E>: the value-or-error type every module returns across its
// boundary. Errors are values; no exception leaves a module.
//
// Use has_value()/operator bool, operator* / operator-> and error(). Do not
// call value(): for module error types it has no exception mapping.
#pragma once

#include <boost/system/result.hpp>

namespace vulo {

template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace vulo
