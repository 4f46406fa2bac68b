// What a client can print to and weigh with: the printer listing (configured
// aliases and the queues Windows lists), the printer chosen by default for
// each medium, the configured scales and a reading of one of them.
//
// Handlers run on the request's connection task; the queue listing and the
// scale reading run on the pool for blocking work and are awaited without
// holding any lock.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/jobs_names.h"
#include "backend/scale_reading.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "json/reader.h"

namespace vulo::api {

// The body of POST /v1/admin/printer-defaults; both keys required, other
// keys skipped.
struct PrinterDefaultRequest {
  std::string media;
  std::string printer_alias;

  bool operator==(const PrinterDefaultRequest&) const = default;
};

json::R<void> read_printer_default_request(json::Reader& r, PrinterDefaultRequest& out);

// {"alias":…,"reading":{"weight":…,"unit":…,"stable":…,"net":…,"capturedAtUnixMs":…,"raw":…}}
std::string scale_reading_body(std::string_view alias, const backend::ScaleReading& reading);

// GET /v1/printers: the configured printers, each with whether this
// request's queue listing found its queue, then the listed queues that no
// alias reaches.
boost::asio::awaitable<http::Response> list_printers(AppState state, http::Request& request);
// GET /v1/admin/printers: the same listing for trusted web origins only.
boost::asio::awaitable<http::Response> list_local_printers(AppState state, http::Request& request);
// GET /v1/printer-defaults
boost::asio::awaitable<http::Response> get_printer_defaults(AppState state, http::Request& request);
// POST /v1/admin/printer-defaults
boost::asio::awaitable<http::Response> set_printer_default(AppState state, http::Request& request);
// GET /v1/scales
boost::asio::awaitable<http::Response> list_scales(AppState state, http::Request& request);
// GET /v1/scales/{scale_alias}/reading
boost::asio::awaitable<http::Response> read_scale(AppState state, http::Request& request);

}  // namespace vulo::api
