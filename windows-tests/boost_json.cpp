// Boost.JSON compiled into the programs that need it, as the library's
// header-only use asks: in exactly one translation unit.
#include <boost/json/src.hpp>
