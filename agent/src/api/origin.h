// The Origin check of the administration routes that a browser on the
// counter computer can reach: the web application's own origin, pages served
// from the counter computer itself over http, and clients that send no
// Origin at all (curl, scripts, the agent's own tools) pass; any other web
// page the cashier happens to have open is refused, although the CORS layer
// would let it read the answer.
//
// Pure functions; any thread may call them.
#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "api/jobs_names.h"
#include "base/result.h"
#include "jobs/error.h"

namespace vulo::api {

// The web application's HTTPS origin ("https://" and a host name, no port,
// path or trailing slash), fixed when the agent is built.
std::string_view web_app_origin();

// Whether an Origin header's text is admitted: exactly web_app_origin(), or
// an http URL whose host is localhost, 127.0.0.1 or [::1] (any port, the
// path ignored), as the WHATWG URL parser writes the host.
bool is_trusted_origin(std::string_view origin);

// 403 untrustedOrigin "Open Vulo to manage remote printing": the refusal of
// a page that is not the web application's or this computer's.
ApiError untrusted_origin();

// Passes without an Origin header; otherwise the first one must be trusted.
// A value holding a byte outside visible ASCII and tab counts as empty.
// Refuses with 403 untrustedOrigin.
Result<void, ApiError> check_web_origin(const boost::beast::http::fields& headers);

}  // namespace vulo::api
