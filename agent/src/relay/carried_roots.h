// The root certificate authorities the relay's HTTP client trusts, built
// into the program as one PEM bundle (Debian's copy of Mozilla's set unless
// the build was given another, see the README), so that what the agent
// trusts does not depend on the machine it runs on.
//
// Constant data; any thread.
#pragma once

#include <string_view>

namespace vulo::relay {

// The bundle's bytes as the build read them: PEM certificates one after another.
std::string_view carried_root_certificates();

}  // namespace vulo::relay
