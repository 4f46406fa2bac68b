// Printer and media resolution: turns the words a print request names its
// target with (a printer alias or Windows queue name, a medium, a media type)
// into what the print-job execution needs: the queue that receives the job,
// the printer profile that drives it and the kind of the document. Shared by
// the print routes, the printer listing and the relay's job execution; every
// failure is an ApiError that the caller returns unchanged.
//
// resolve_printer and discover_printers_blocking are coroutines for a
// request's (or the relay's) task: the queue listing runs on the pool for
// blocking work. Everything else is a pure function that any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "backend/backend.h"
#include "base/result.h"
#include "config/model.h"
#include "jobs/app_state.h"
#include "jobs/error.h"

namespace vulo::jobs {

struct ResolvedPrinter {
  std::string queue_name;
  config::PrinterProfile profile;

  bool operator==(const ResolvedPrinter&) const = default;
};

// A configured alias gives its own queue and profile, without any queue
// listing (a queue that does not exist fails later, in the spooler).
// Otherwise a queue that Windows lists under exactly this name gives that
// queue with the default profile. The name is used as given.
boost::asio::awaitable<Result<ResolvedPrinter, ApiError>> resolve_printer(AppState state, std::string printer_name);

// The computer's queue names, listed anew on every call. The name is for
// the listing it waits on, which blocks and so runs on the pool for blocking
// work; the coroutine itself never blocks its task.
boost::asio::awaitable<Result<std::vector<std::string>, ApiError>> discover_printers_blocking(AppState state);

// The preset named by `first` when it is present (even empty or blank),
// else by `second`; the fallback when neither names one. Names are trimmed
// and ASCII lower-cased, then looked up exactly: no thermal alias, no label
// size.
Result<config::PrinterProfile, ApiError> resolve_media(const config::AgentConfig& config,
                                                       std::optional<std::string_view> first,
                                                       std::optional<std::string_view> second,
                                                       config::PrinterProfile fallback);

// The key under which a printer default is stored: trimmed, ASCII
// lower-cased, with "thermal80mm" and "thermal58mm" shortened to the preset
// names "thermal80" and "thermal58".
std::string normalize_media_name(std::string_view name);

// "labels-W-H" (millimetres, W 10 to 500, H 10 to 100): a system-queue
// profile for that label size at 300 dpi, never native PDF.
Result<config::PrinterProfile, ApiError> parse_label_media(std::string_view name);

// The same profile from the size itself, with the same limits.
Result<config::PrinterProfile, ApiError> label_profile(std::uint16_t width_mm, std::uint16_t height_mm);

// Decimal digits with one optional leading '+', at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view digits);

// 400 invalidLabelMedia.
ApiError invalid_label_media();

// PDF, PNG or JPEG from a media type such as "Application/PDF; charset=x";
// never PdfRaster.
Result<backend::DocumentKind, ApiError> document_kind_from_content_type(std::optional<std::string_view> media_type);

// The same from the request's first Content-Type header.
Result<backend::DocumentKind, ApiError> document_kind_from_headers(const boost::beast::http::fields& headers);

// The first Content-Type header's value, or nothing when there is none or it
// holds a byte other than visible ASCII and tab.
std::optional<std::string_view> content_type_text(const boost::beast::http::fields& headers);

// What follows the last '.' of the name, possibly empty (a view into
// `file_name`); nothing without a '.'.
std::optional<std::string_view> file_extension(std::string_view file_name);

// The value, or 400 with the code and message.
template <class T>
Result<T, ApiError> ok_or_bad_request(std::optional<T> value, ErrorCode code, std::string message) {
  if (value) return Result<T, ApiError>(boost::system::in_place_value, std::move(*value));
  return Result<T, ApiError>(boost::system::in_place_error, ApiError::bad_request(code, std::move(message)));
}

}  // namespace vulo::jobs
