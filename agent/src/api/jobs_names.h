// The API answers with the job execution's names as its own (ApiError,
// AppState, run_print_job, resolve_printer...): they live in the jobs
// module, which the relay shares, and the routes name them unqualified.
#pragma once

#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::api {
using namespace vulo::jobs;
}  // namespace vulo::api
