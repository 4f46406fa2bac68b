// How the entry reports a start that failed: the one "Error: " line on
// standard error. Called once, on the main thread, as the process ends.
//
// On Windows the agent is a graphical program without a console window of
// its own; started from Explorer it has no standard error at all. The line
// then goes to the debugger output and, when `may_show_window`, into a
// message box, so that the user learns why nothing runs. The entry passes
// false while installing the service: the user then sees only the
// installation's own message boxes.
#pragma once

#include <string_view>

namespace vulo::entry {

void report_startup_failure(std::string_view line, bool may_show_window);

}  // namespace vulo::entry
