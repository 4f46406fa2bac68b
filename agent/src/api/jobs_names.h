// The API answers with the job execution's names as its own (ApiError,
// AppState, ErrorCode...): they live in the jobs module, which the relay
// shares, and the routes name them unqualified. The names of the other jobs
// headers are declared by the files that include them.
#pragma once

#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::api {

using jobs::api_error_from_scale;
using jobs::ApiError;
using jobs::AppState;
using jobs::code_status;
using jobs::error_body;
using jobs::error_response;
using jobs::ErrorCode;
using jobs::status_result_into_response;

}  // namespace vulo::api
