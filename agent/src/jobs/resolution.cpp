#include "jobs/resolution.h"

#include <boost/beast/http/field.hpp>

#include "base/text.h"
#include "jobs/print_job.h"
#include "log/log.h"
#include "log/targets.h"
#include "runtime/runtime.h"

namespace vulo::jobs {
namespace {

constexpr std::string_view kUnsupportedHeaderType = "Content-Type must be application/pdf, image/png, or image/jpeg";
constexpr std::string_view kUnsupportedFileType = "File Content-Type must be application/pdf, image/png, or image/jpeg";

std::optional<backend::DocumentKind> accepted_kind(std::string_view media_type) {
  const std::string_view essence = text::trim_unicode(media_type.substr(0, media_type.find(';')));
  if (text::eq_ignore_ascii_case(essence, "application/pdf")) return backend::DocumentKind::Pdf;
  if (text::eq_ignore_ascii_case(essence, "image/png")) return backend::DocumentKind::Png;
  if (text::eq_ignore_ascii_case(essence, "image/jpeg")) return backend::DocumentKind::Jpeg;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<ResolvedPrinter, ApiError>> resolve_printer(AppState state, std::string printer_name) {
  using Out = Result<ResolvedPrinter, ApiError>;
  // A configured alias wins over a Windows queue of the same name.
  const auto& configured = state.config->printers;
  if (auto entry = configured.find(printer_name); entry != configured.end()) {
    co_return ResolvedPrinter{entry->second.queue_name, entry->second.profile};
  }

  auto queues = co_await discover_printers_blocking(state);
  if (!queues) co_return Out(boost::system::in_place_error, queues.error());
  for (std::string& queue : *queues) {
    if (queue == printer_name) co_return ResolvedPrinter{std::move(queue), state.config->default_profile};
  }
  co_return Out(boost::system::in_place_error,
                ApiError::of(ErrorCode::UnknownPrinter, "Unknown configured alias or discovered printer queue"));
}

boost::asio::awaitable<Result<std::vector<std::string>, ApiError>> discover_printers_blocking(AppState state) {
  using Out = Result<std::vector<std::string>, ApiError>;
  auto list = [printers = state.printers] { return printers->list_queues(); };
  auto listed = co_await runtime::run_blocking(std::move(list));
  if (!listed) {
    log::error(log::targets::kApi, "printer discovery worker terminated unexpectedly",
               {{"error", listed.error().message}});
    co_return Out(boost::system::in_place_error, ApiError::worker_failure("Printer discovery failed unexpectedly"));
  }
  if (!*listed) {
    co_return Out(boost::system::in_place_error,
                  ApiError::of(ErrorCode::PrinterDiscoveryFailed, listed->error().message()));
  }
  co_return std::move(**listed);
}

Result<config::PrinterProfile, ApiError> resolve_media(const config::AgentConfig& config,
                                                       std::optional<std::string_view> first,
                                                       std::optional<std::string_view> second,
                                                       config::PrinterProfile fallback) {
  const std::optional<std::string_view> chosen = first ? first : second;
  if (!chosen) return fallback;
  const std::string name = text::trimmed_ascii_lowercase(*chosen);
  if (name.empty()) return fallback;
  if (auto preset = config.media_presets.find(name); preset != config.media_presets.end()) return preset->second;
  return Result<config::PrinterProfile, ApiError>(
      boost::system::in_place_error, ApiError::of(ErrorCode::UnknownMedia, "Unknown media preset '" + name + "'"));
}

std::string normalize_media_name(std::string_view name) {
  std::string normalized = text::trimmed_ascii_lowercase(name);
  if (normalized == "thermal80mm") return "thermal80";
  if (normalized == "thermal58mm") return "thermal58";
  return normalized;
}

Result<config::PrinterProfile, ApiError> parse_label_media(std::string_view name) {
  using Out = Result<config::PrinterProfile, ApiError>;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = name.find('-', start);
    parts.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3 || parts[0] != "labels") return Out(boost::system::in_place_error, invalid_label_media());
  const auto width = parse_u16(parts[1]);
  const auto height = parse_u16(parts[2]);
  if (!width || !height) return Out(boost::system::in_place_error, invalid_label_media());
  return label_profile(*width, *height);
}

Result<config::PrinterProfile, ApiError> label_profile(std::uint16_t width_mm, std::uint16_t height_mm) {
  using Out = Result<config::PrinterProfile, ApiError>;
  if (width_mm < 10 || width_mm > 500 || height_mm < 10 || height_mm > 100) {
    return Out(boost::system::in_place_error, invalid_label_media());
  }
  return config::PrinterProfile{config::SystemQueueProfile{config::PageMedia::label(width_mm, height_mm), 300, false}};
}

std::optional<std::uint16_t> parse_u16(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ApiError invalid_label_media() {
  return ApiError::bad_request(ErrorCode::InvalidLabelMedia, "Expected labels-WIDTH-HEIGHT in millimetres");
}

Result<backend::DocumentKind, ApiError> document_kind_from_content_type(std::optional<std::string_view> media_type) {
  if (media_type) {
    if (auto kind = accepted_kind(*media_type)) return *kind;
  }
  return Result<backend::DocumentKind, ApiError>(
      boost::system::in_place_error,
      ApiError::unsupported_media_type(ErrorCode::UnsupportedDocumentType, std::string(kUnsupportedFileType)));
}

Result<backend::DocumentKind, ApiError> document_kind_from_headers(const boost::beast::http::fields& headers) {
  if (auto value = content_type_text(headers)) {
    if (auto kind = accepted_kind(*value)) return *kind;
  }
  return Result<backend::DocumentKind, ApiError>(
      boost::system::in_place_error,
      ApiError::unsupported_media_type(ErrorCode::UnsupportedDocumentType, std::string(kUnsupportedHeaderType)));
}

std::optional<std::string_view> content_type_text(const boost::beast::http::fields& headers) {
  return http::header_text(headers, boost::beast::http::field::content_type);
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace vulo::jobs
