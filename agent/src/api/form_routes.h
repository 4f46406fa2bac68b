// The print routes that take a multipart form. POST /v1/print-jobs prints
// one uploaded document or Typst file on the printer the form names, with the
// profile of the medium it names. POST
// /v1/print-jobs/by-media/{media}/typst-bundle prints a Typst source with
// the shop's branding images and an order QR code as assets, on the printer
// the form names or else the medium's default printer, with that printer's
// own profile. Both read the form part by part under the router's body
// limit, check what they got in a fixed order and answer what the print-job
// execution gives.
//
// Handlers run on the request's connection task; the queue listing and the
// print work run on the pool for blocking work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/jobs_names.h"
#include "backend/backend.h"
#include "base/result.h"
#include "http/request.h"
#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::api {

// The file part of a print form.
struct UploadedFile {
  std::optional<std::string> content_type;  // the part's media type as sent
  std::optional<std::string> file_name;
  std::vector<std::uint8_t> bytes;
};

// The kind of a document upload: a declared PDF, PNG or JPEG type; a generic
// type (none, empty, application/octet-stream or binary/octet-stream) lets
// the file name's extension decide. Anything else is 415.
Result<backend::DocumentKind, ApiError> uploaded_document_kind(const UploadedFile& file);

// A Typst upload is declared text/typst or named *.typ.
bool is_typst_upload(const UploadedFile& file);

// The largest branding image, as uploaded.
inline constexpr std::uint64_t kMaxBrandingImageBytes = 2 * 1024 * 1024;
// The longest order QR text, in UTF-8 bytes.
inline constexpr std::uint64_t kMaxQrTextBytes = 2048;

// POST /v1/print-jobs
boost::asio::awaitable<http::Response> submit_print_job(AppState state, http::Request& request);
// POST /v1/print-jobs/by-media/{media}/typst-bundle
boost::asio::awaitable<http::Response> print_typst_bundle(AppState state, http::Request& request);

}  // namespace vulo::api
