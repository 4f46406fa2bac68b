// The names the operating system gives this computer, by which a browser on
// it may reach the agent (http://counter-pc:40804/). Any thread.
#pragma once

#include <string>
#include <vector>

namespace vulo {

// The computer's own host names as UTF-8: gethostname on POSIX systems; the
// DNS host name and, when it differs, the fully qualified DNS name on
// Windows. A name the system does not give, or gives empty, is left out, so
// the list may be empty.
std::vector<std::string> computer_names();

}  // namespace vulo
