#include "api/print_routes.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "api/extract.h"
#include "jobs/error.h"
#include "jobs/print_job.h"
#include "jobs/resolution.h"

namespace vulo::api {
namespace {

using jobs::content_type_text;
using jobs::document_kind_from_headers;
using jobs::DocumentSource;
using jobs::normalize_media_name;
using jobs::print_job_into_response;
using jobs::PrintJobSource;
using jobs::resolve_media;
using jobs::resolve_printer;
using jobs::run_print_job;
using jobs::TypstSource;

// A configured limit of the largest 64-bit value leaves no room for the one
// byte past it that tells an overlong body apart, so it means no limit at
// all, which is what the body reader takes that value for.
static_assert(http::kNoBodyLimit == std::numeric_limits<std::uint64_t>::max());

// The whole body, or nothing when it holds more than `limit` bytes or cannot
// be read; the routes answer both with their size error.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_raw_body(http::Request& request,
                                                                               std::uint64_t limit) {
  auto body = co_await request.read_body(limit);
  if (!body) co_return std::nullopt;
  co_return std::vector<std::uint8_t>(body->begin(), body->end());
}

// The alias stored as the printer default for the medium in the path. A copy
// of the defaults is taken, so the store's lock is released at once.
Result<std::string, ApiError> printer_default_alias(const AppState& state, std::string_view media) {
  const auto defaults = state.state->printer_defaults();
  if (auto entry = defaults.find(normalize_media_name(media)); entry != defaults.end()) {
    return Result<std::string, ApiError>(boost::system::in_place_value, entry->second);
  }
  return Result<std::string, ApiError>(
      boost::system::in_place_error,
      ApiError::of(ErrorCode::MissingPrinterDefault,
                   "No printer default configured for media '" + std::string(media) + "'"));
}

ApiError input_too_large() {
  return ApiError::of(ErrorCode::InputTooLarge, "Input document exceeds configured size limit");
}

}  // namespace

Result<PrintJobQuery, http::Response> parse_print_job_query(const http::Request& request) {
  using Out = Result<PrintJobQuery, http::Response>;
  auto pairs = parse_query_pairs(request.query().value_or(std::string_view()));
  if (!pairs) return Out(boost::system::in_place_error, rejection_response(pairs.error()));
  PrintJobQuery query;
  for (auto& [key, value] : *pairs) {
    std::optional<std::string>* slot = nullptr;
    if (key == "media") {
      slot = &query.media;
    } else if (key == "size") {
      slot = &query.size;
    } else {
      continue;
    }
    if (*slot) {
      return Out(boost::system::in_place_error, rejection_response(query_rejection("duplicate field `" + key + "`")));
    }
    *slot = std::move(value);
  }
  return query;
}

boost::asio::awaitable<http::Response> print_to_printer(AppState state, http::Request& request) {
  const std::string alias(request.path_param("printer_alias").value_or(std::string_view()));
  auto query = parse_print_job_query(request);
  if (!query) co_return query.error();

  auto kind = document_kind_from_headers(request.headers());
  if (!kind) co_return error_response(kind.error());
  auto printer = co_await resolve_printer(state, alias);
  if (!printer) co_return error_response(printer.error());
  // A preset named in the query replaces the printer's own profile for this
  // job only.
  auto profile = resolve_media(*state.config, query->media, query->size, printer->profile);
  if (!profile) co_return error_response(profile.error());
  auto body = co_await read_raw_body(request, state.config->limits.max_input_bytes);
  if (!body) co_return error_response(input_too_large());

  PrintJobSource source = DocumentSource{std::move(*body), *kind};
  auto result = co_await run_print_job(state, alias, std::move(printer->queue_name), std::move(source),
                                       std::move(*profile), true);
  co_return print_job_into_response(alias, std::move(result));
}

boost::asio::awaitable<http::Response> print_by_media(AppState state, http::Request& request) {
  const std::string media(request.path_param("media").value_or(std::string_view()));
  // The medium only chooses the printer; the job keeps that printer's own
  // profile.
  auto alias = printer_default_alias(state, media);
  if (!alias) co_return error_response(alias.error());
  auto kind = document_kind_from_headers(request.headers());
  if (!kind) co_return error_response(kind.error());
  auto printer = co_await resolve_printer(state, *alias);
  if (!printer) co_return error_response(printer.error());
  auto body = co_await read_raw_body(request, state.config->limits.max_input_bytes);
  if (!body) co_return error_response(input_too_large());

  PrintJobSource source = DocumentSource{std::move(*body), *kind};
  auto result = co_await run_print_job(state, *alias, std::move(printer->queue_name), std::move(source),
                                       std::move(printer->profile), true);
  co_return print_job_into_response(*alias, std::move(result));
}

boost::asio::awaitable<http::Response> print_typst_by_media(AppState state, http::Request& request) {
  const std::string media(request.path_param("media").value_or(std::string_view()));
  // Only a readable, non-empty type that is not text is refused: clients
  // that send no type, or one the header cannot carry as text, still print.
  const auto type = content_type_text(request.headers());
  if (type && !type->empty() && !type->starts_with("text/")) {
    co_return error_response(
        ApiError::of(ErrorCode::UnsupportedDocumentType, "Typst jobs require a text content type"));
  }
  auto alias = printer_default_alias(state, media);
  if (!alias) co_return error_response(alias.error());
  auto printer = co_await resolve_printer(state, *alias);
  if (!printer) co_return error_response(printer.error());
  auto body = co_await read_raw_body(request, state.config->limits.max_typst_source_bytes);
  if (!body) {
    co_return error_response(ApiError::of(ErrorCode::TypstLimitExceeded, "Typst source exceeds configured size limit"));
  }

  // The source goes on unchecked: the renderer tests its UTF-8 form and its
  // own size limits.
  PrintJobSource source = TypstSource{std::move(*body), {}};
  auto result = co_await run_print_job(state, *alias, std::move(printer->queue_name), std::move(source),
                                       std::move(printer->profile), true);
  co_return print_job_into_response(*alias, std::move(result));
}

}  // namespace vulo::api
