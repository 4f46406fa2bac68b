// The service installation script (installer/install-service.ps1), which the
// build embeds in the executable byte for byte, CR LF line ends included.
// Any thread.
#pragma once

#include <string_view>

namespace vulo::entry {

std::string_view installation_script();

}  // namespace vulo::entry
