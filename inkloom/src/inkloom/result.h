// Result<T, E>: the value-or-error type every inkloom function returns
// across its boundary. Errors are values (each module's own error type); no
// exception leaves the library.
//
// Use has_value()/operator bool, operator* / operator-> and error(). Do not
// call value(): the library's error types have no exception mapping.
#pragma once

#include <boost/system/result.hpp>

namespace inkloom {

template <class T, class E>
using Result = boost::system::result<T, E>;

}  // namespace inkloom
