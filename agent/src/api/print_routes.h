// The print routes whose request body is the whole document: a PDF, PNG or
// JPEG document to a named printer or to the printer chosen by default for a
// medium, and a Typst source to the printer chosen by default for a medium.
// Each handler checks the request in a fixed order, resolves the printer and
// its profile, only then reads the body under its own limit, and answers
// what the print-job execution gives.
//
// Handlers run on the request's connection task; the queue listing and the
// print work run on the pool for blocking work.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/jobs_names.h"
#include "base/result.h"
#include "http/request.h"
#include "jobs/app_state.h"

namespace vulo::api {

// The query of POST /v1/print-jobs/{printer_alias}; other keys are ignored.
struct PrintJobQuery {
  std::optional<std::string> media;
  std::optional<std::string> size;  // another name for media, read only without it

  bool operator==(const PrintJobQuery&) const = default;
};

// The request's query read into the record, or the framework's 400 answer
// for a query that does not fit it (a malformed query, a repeated key).
Result<PrintJobQuery, http::Response> parse_print_job_query(const http::Request& request);

// POST /v1/print-jobs/{printer_alias}
boost::asio::awaitable<http::Response> print_to_printer(AppState state, http::Request& request);
// POST /v1/print-jobs/by-media/{media}
boost::asio::awaitable<http::Response> print_by_media(AppState state, http::Request& request);
// POST /v1/print-jobs/by-media/{media}/typst
boost::asio::awaitable<http::Response> print_typst_by_media(AppState state, http::Request& request);

}  // namespace vulo::api
