// The spool folder: a stand-in for the Windows spooler where it does not
// exist, so the agent prints end to end on POSIX machines.
//
// Every folder directly under the spool root is a queue, named like the
// folder (folders whose name begins with "." are not queues). A RAW or PDF
// job becomes the file "<job id>.raw" or "<job id>.pdf" in its queue's
// folder, a GDI job one PNG image per page, "<job id>-page-<n>.png", drawn
// at 150 dpi on the job's paper (A4 when the job names none). Files appear
// under their name only once complete, and a job's file never replaces one
// already there. Job ids increase across all queues and restarts, crashes
// included; the root keeps the last one in ".job-id", and when that cannot
// be read, counting goes on above the largest id in the queues. Temporary
// files that killed jobs left behind are removed at first use of the root.
// A queue that does not exist fails to open with ERROR_INVALID_PRINTER_NAME
// (1801).
//
// Thread-safe: jobs on different threads may run at once, also from
// several processes sharing one root.
#pragma once

#include <filesystem>
#include <memory>

#include "transport/spooler_api.h"

namespace vulo::transport {

// Names the spool root; unset or empty, kDefaultSpoolRoot is used.
inline constexpr const char* kSpoolRootVariable = "VULO_DEVICEAGENT_SPOOL_DIR";
inline constexpr const char* kDefaultSpoolRoot = "/tmp/vulo-spool";

// The resolution of the pages the spool folder draws.
inline constexpr int kSpoolFolderDpi = 150;

std::filesystem::path spool_root_from_environment();

std::unique_ptr<SpoolerApi> make_spool_folder(std::filesystem::path root);

}  // namespace vulo::transport
