#include "api/form_routes.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "api/bundle_assets.h"
#include "api/extract.h"
#include "base/text.h"
#include "http/multipart.h"
#include "jobs/print_job.h"
#include "jobs/resolution.h"

namespace vulo::api {
namespace {

using http::MultipartError;
using http::MultipartReader;
using jobs::document_kind_from_content_type;
using jobs::DocumentSource;
using jobs::file_extension;
using jobs::normalize_media_name;
using jobs::ok_or_bad_request;
using jobs::parse_label_media;
using jobs::print_job_into_response;
using jobs::PrintJobSource;
using jobs::resolve_printer;
using jobs::run_print_job;
using jobs::TypstSource;
using text::eq_ignore_ascii_case;

bool is_one_of(std::string_view name, std::string_view a, std::string_view b) { return name == a || name == b; }

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode(text)); }

// What a media type says before its parameters.
std::string_view essence_of(std::string_view media_type) {
  // Without a semicolon find gives npos and substr keeps the whole text. The result is a view into
  // the argument, which must outlive it.
  return text::trim_unicode(media_type.substr(0, media_type.find(';')));
}

ApiError invalid_multipart(std::string_view what, const MultipartError& error) {
  return ApiError::of(ErrorCode::InvalidMultipart, std::string(what) + error.message);
}

// A failed read of a part: its own size error when it passed its limit,
// else the reader's fault after `what`.
ApiError part_error(const MultipartError& error, std::string_view what, ErrorCode too_large_code,
                    std::string_view too_large_message) {
  // Only the limit given to the read of this part counts as TooLarge here. A request body that
  // passes its own limit in the middle of a part takes the line below and becomes
  // InvalidMultipart.
  if (error.kind == MultipartError::Kind::TooLarge) return ApiError::of(too_large_code, std::string(too_large_message));
  return invalid_multipart(what, error);
}

// The asset path a branding field is stored under, or an empty view for a field that is no
// branding image; print_typst_bundle uses that emptiness as its test. The path depends on the
// field alone, never on the uploaded file name.
std::string_view asset_name(std::string_view field) {
  if (field == "tenantLogo") return "assets/tenant-logo.png";
  if (field == "tenantBanner") return "assets/tenant-banner.png";
  if (field == "tenantFooterBanner") return "assets/tenant-footer-banner.png";
  return {};
}

// The next part of a form and its name (the empty text for a part without
// one).
struct Field {
  http::PartHeaders part;
  std::string name;
};

// A text field with blanks removed from both ends; `what` leads the message
// of a failed read.
boost::asio::awaitable<Result<std::string, ApiError>> read_trimmed(MultipartReader& form, std::string_view what) {
  using Out = Result<std::string, ApiError>;
  // No limit is passed and no size error is told apart, so a failure of any kind becomes
  // InvalidMultipart.
  auto text = co_await form.read_text();
  if (!text) co_return Out(boost::system::in_place_error, invalid_multipart(what, text.error()));
  co_return Out(boost::system::in_place_value, trimmed(*text));
}

// The parts of a print form in body order. The printer field, which both
// routes read alike under either of its names, is read here; the last one
// counts.
class PrintForm {
 public:
  PrintForm(http::Request& request, std::string_view boundary) : reader(request, boundary) {}

  // The next part other than a printer field; nothing after the last part.
  boost::asio::awaitable<Result<std::optional<Field>, ApiError>> next() {
    using Out = Result<std::optional<Field>, ApiError>;
    // Loops so that a run of printer fields is used up within one call and the caller never sees
    // them.
    while (true) {
      auto part = co_await reader.next_part();
      if (!part) {
        co_return Out(boost::system::in_place_error, invalid_multipart("Invalid multipart body: ", part.error()));
      }
      // Two levels to keep apart: an error means a broken body, an empty optional in a good result
      // means the form has ended.
      if (!*part) co_return Out(boost::system::in_place_value, std::nullopt);
      // Taken as a copy before the part is moved into the Field below. A part without a name gets
      // "", which matches no field of either route, so it is ignored.
      std::string name = (*part)->name.value_or("");
      if (name != "printer" && name != "printerName") {
        co_return Out(boost::system::in_place_value, Field{std::move(**part), std::move(name)});
      }
      auto text = co_await read_trimmed(reader, "Could not read printer field: ");
      if (!text) co_return Out(boost::system::in_place_error, text.error());
      // Overwrites whatever an earlier printer field gave, even with an empty text: "office"
      // followed by a blank printerName leaves "". submit_print_job refuses that,
      // print_typst_bundle treats it as no choice.
      printer = std::move(*text);
    }
  }

  // Open to the handlers, which read the content of the part that next() has just returned. They
  // must do so before calling next() again, since that moves on to the following part.
  MultipartReader reader;
  // Nothing when no printer field came, the empty text when the last one was blank.
  std::optional<std::string> printer;
};

// What a bundle form has given so far. The assets grow as the image parts arrive, while the QR
// text waits until the form has ended.
struct Bundle {
  // An empty source part still sets this, so it passes the check for a missing source.
  std::optional<std::vector<std::uint8_t>> source;
  std::vector<backend::JobAsset> assets;
  std::optional<std::string> qr_text;
  std::uint64_t branding_bytes = 0;  // as uploaded, saturating
};

// One branding image part: size, then type, then the image itself; the PNG
// re-encoding joins the assets.
boost::asio::awaitable<std::optional<ApiError>> add_branding_image(MultipartReader& form, const Field& field,
                                                                   std::uint64_t max_input_bytes,
                                                                   const backend::ImageCodec& images, Bundle& bundle) {
  const std::string type = field.part.content_type.value_or("");
  const std::uint64_t room = bundle.branding_bytes >= max_input_bytes ? 0 : max_input_bytes - bundle.branding_bytes;
  auto bytes = co_await form.read_bytes(std::min(kMaxBrandingImageBytes, room));
  if (!bytes) {
    co_return part_error(bytes.error(), "Could not read branding asset: ", ErrorCode::BrandingAssetTooLarge,
                         "Branding assets exceed the configured size limit");
  }
  if (type != "image/png" && type != "image/jpeg") {
    co_return ApiError::of(ErrorCode::UnsupportedBrandingAsset, "Branding assets must be PNG or JPEG");
  }
  auto png = normalize_branding_image(images, *bytes);
  if (!png) {
    switch (png.error()) {
      case BrandingFault::Undecodable:
        co_return ApiError::of(ErrorCode::InvalidBrandingAsset, "Branding asset could not be decoded");
      case BrandingFault::TooManyPixels:
        co_return ApiError::of(ErrorCode::BrandingAssetTooLarge,
                               "Branding image dimensions exceed the configured limit");
      case BrandingFault::Unencodable: break;
    }
    co_return ApiError::of(ErrorCode::InvalidBrandingAsset, "Branding asset could not be normalized");
  }
  bundle.branding_bytes +=
      std::min<std::uint64_t>(bytes->size(), std::numeric_limits<std::uint64_t>::max() - bundle.branding_bytes);
  bundle.assets.push_back({std::string(asset_name(field.name)), std::move(*png)});
  co_return std::nullopt;
}

}  // namespace

Result<backend::DocumentKind, ApiError> uploaded_document_kind(const UploadedFile& file) {
  const std::string_view essence = file.content_type ? essence_of(*file.content_type) : std::string_view();
  const bool generic = essence.empty() || eq_ignore_ascii_case(essence, "application/octet-stream") ||
                       eq_ignore_ascii_case(essence, "binary/octet-stream");
  // The name is consulted only for a generic type. "image/jpeg" named photo.png skips this block
  // and stays a JPEG.
  if (generic && file.file_name) {
    if (const auto extension = file_extension(*file.file_name)) {
      if (eq_ignore_ascii_case(*extension, "pdf")) return backend::DocumentKind::Pdf;
      if (eq_ignore_ascii_case(*extension, "png")) return backend::DocumentKind::Png;
      if (eq_ignore_ascii_case(*extension, "jpg") || eq_ignore_ascii_case(*extension, "jpeg")) {
        return backend::DocumentKind::Jpeg;
      }
    }
  }
  // Also reached by a generic type whose name did not help, such as receipt.gif; it then gets the
  // same refusal as an unsupported type.
  return document_kind_from_content_type(file.content_type);
}

// Type and name are alternatives: a .typ name is enough even when the declared type is text/plain,
// unlike a document, whose specific type overrules its name.
bool is_typst_upload(const UploadedFile& file) {
  if (file.content_type && eq_ignore_ascii_case(essence_of(*file.content_type), "text/typst")) return true;
  if (!file.file_name) return false;
  const auto extension = file_extension(*file.file_name);
  return extension && eq_ignore_ascii_case(*extension, "typ");
}

namespace {

// The fields of a print-job form as sent, before any is checked.
struct SubmittedForm {
  std::optional<std::string> printer;
  std::optional<std::string> media;
  std::optional<std::string> source_type;
  std::optional<UploadedFile> file;
};

boost::asio::awaitable<Result<SubmittedForm, ApiError>> read_print_job_form(PrintForm& form,
                                                                            std::uint64_t max_input_bytes) {
  using Out = Result<SubmittedForm, ApiError>;
  SubmittedForm sent;
  while (true) {
    auto field = co_await form.next();
    if (!field) co_return Out(boost::system::in_place_error, field.error());
    if (!*field) break;
    const std::string& name = (*field)->name;
    if (is_one_of(name, "media", "size")) {
      auto text = co_await read_trimmed(form.reader, "Could not read media field: ");
      if (!text) co_return Out(boost::system::in_place_error, text.error());
      sent.media = text::trimmed_ascii_lowercase(*text);
    } else if (is_one_of(name, "sourceType", "source_type")) {
      auto text = co_await read_trimmed(form.reader, "Could not read sourceType field: ");
      if (!text) co_return Out(boost::system::in_place_error, text.error());
      sent.source_type = text::trimmed_ascii_lowercase(*text);
    } else if (name == "file") {
      UploadedFile upload{(*field)->part.content_type, (*field)->part.file_name, {}};
      auto bytes = co_await form.reader.read_bytes(max_input_bytes);
      if (!bytes) {
        co_return Out(boost::system::in_place_error,
                      part_error(bytes.error(), "Could not read file field: ", ErrorCode::InputTooLarge,
                                 "Input document exceeds configured size limit"));
      }
      upload.bytes = std::move(*bytes);
      sent.file = std::move(upload);
    }
  }
  sent.printer = std::move(form.printer);
  co_return Out(boost::system::in_place_value, std::move(sent));
}

// A print-job form whose fields are all there and make sense together.
struct CheckedForm {
  std::string printer;
  std::string media;
  UploadedFile upload;
  bool typst_job = false;
  backend::DocumentKind kind = backend::DocumentKind::Pdf;  // of a document job
};

Result<CheckedForm, ApiError> check_print_job_form(SubmittedForm sent) {
  using Out = Result<CheckedForm, ApiError>;
  // Presence of all three first, then emptiness.
  auto printer_text = ok_or_bad_request(std::move(sent.printer), ErrorCode::MissingPrinter, "Missing printer field");
  if (!printer_text) return Out(boost::system::in_place_error, printer_text.error());
  auto media_text = ok_or_bad_request(std::move(sent.media), ErrorCode::MissingMedia, "Missing media or size field");
  if (!media_text) return Out(boost::system::in_place_error, media_text.error());
  auto upload = ok_or_bad_request(std::move(sent.file), ErrorCode::MissingFile, "Missing file field");
  if (!upload) return Out(boost::system::in_place_error, upload.error());
  if (printer_text->empty()) {
    return Out(boost::system::in_place_error,
               ApiError::bad_request(ErrorCode::MissingPrinter, "Printer field must not be empty"));
  }
  if (media_text->empty()) {
    return Out(boost::system::in_place_error,
               ApiError::bad_request(ErrorCode::MissingMedia, "Media field must not be empty"));
  }

  const std::optional<std::string>& source_type = sent.source_type;
  const bool typst_job = source_type && (*source_type == "typst-body" || *source_type == "typst");
  if (source_type && !typst_job && *source_type != "document" && *source_type != "file") {
    return Out(boost::system::in_place_error,
               ApiError::bad_request(ErrorCode::UnsupportedSourceType, "sourceType must be document or typst-body"));
  }
  backend::DocumentKind kind = backend::DocumentKind::Pdf;
  if (typst_job) {
    if (!is_typst_upload(*upload)) {
      return Out(
          boost::system::in_place_error,
          ApiError::of(ErrorCode::UnsupportedDocumentType, "Typst jobs must use a text/typst file or a .typ filename"));
    }
  } else {
    auto uploaded_kind = uploaded_document_kind(*upload);
    if (!uploaded_kind) return Out(boost::system::in_place_error, uploaded_kind.error());
    kind = *uploaded_kind;
  }
  return Out(boost::system::in_place_value,
             CheckedForm{std::move(*printer_text), std::move(*media_text), std::move(*upload), typst_job, kind});
}

// The profile a form's medium names: a label size or a configured preset.
Result<config::PrinterProfile, ApiError> profile_for_media(const AppState& state, const std::string& media) {
  using Out = Result<config::PrinterProfile, ApiError>;
  if (media.starts_with("labels-")) {
    auto label = parse_label_media(media);
    if (!label) return Out(boost::system::in_place_error, label.error());
    return Out(boost::system::in_place_value, std::move(*label));
  }
  if (auto preset = state.config->media_presets.find(media); preset != state.config->media_presets.end()) {
    return Out(boost::system::in_place_value, preset->second);
  }
  return Out(boost::system::in_place_error,
             ApiError::of(ErrorCode::UnknownMedia, "Unknown media preset '" + media + "'"));
}

}  // namespace

boost::asio::awaitable<http::Response> submit_print_job(AppState state, http::Request& request) {
  auto boundary = multipart_boundary(request);
  if (!boundary) co_return rejection_response(boundary.error());

  PrintForm form(request, *boundary);
  auto sent = co_await read_print_job_form(form, state.config->limits.max_input_bytes);
  if (!sent) co_return error_response(sent.error());
  auto job = check_print_job_form(std::move(*sent));
  if (!job) co_return error_response(job.error());

  // Of the printer only its queue counts: the profile comes from the medium.
  auto resolved = co_await resolve_printer(state, job->printer);
  if (!resolved) co_return error_response(resolved.error());
  auto profile = profile_for_media(state, job->media);
  if (!profile) co_return error_response(profile.error());

  PrintJobSource source;
  if (job->typst_job) {
    source = TypstSource{std::move(job->upload.bytes), {}};
  } else {
    source = DocumentSource{std::move(job->upload.bytes), job->kind};
  }
  auto result = co_await run_print_job(state, job->printer, std::move(resolved->queue_name), std::move(source),
                                       std::move(*profile), true);
  co_return print_job_into_response(job->printer, std::move(result));
}

boost::asio::awaitable<http::Response> print_typst_bundle(AppState state, http::Request& request) {
  const std::string media(request.path_param("media").value_or(std::string_view()));
  auto boundary = multipart_boundary(request);
  if (!boundary) co_return rejection_response(boundary.error());
  const std::uint64_t max_input_bytes = state.config->limits.max_input_bytes;

  PrintForm form(request, *boundary);
  Bundle bundle;
  while (true) {
    auto field = co_await form.next();
    if (!field) co_return error_response(field.error());
    if (!*field) break;
    const std::string& name = (*field)->name;
    if (name == "source") {
      auto bytes = co_await form.reader.read_bytes(max_input_bytes);
      if (!bytes) {
        co_return error_response(part_error(bytes.error(), "Could not read source: ", ErrorCode::TypstLimitExceeded,
                                            "Typst source exceeds configured size limit"));
      }
      bundle.source = std::move(*bytes);
    } else if (!asset_name(name).empty()) {
      auto refused = co_await add_branding_image(form.reader, **field, max_input_bytes, *state.images, bundle);
      if (refused) co_return error_response(std::move(*refused));
    } else if (name == "publicQrValue") {
      auto text = co_await form.reader.read_text(kMaxQrTextBytes);
      if (!text) {
        co_return error_response(part_error(text.error(), "Could not read QR payload: ", ErrorCode::QrPayloadTooLarge,
                                            "QR payload exceeds the configured size limit"));
      }
      bundle.qr_text = std::move(*text);
    }
  }

  // The text is encoded as sent, blanks and all; a blank one adds nothing.
  if (bundle.qr_text && !text::is_blank(*bundle.qr_text)) {
    const auto symbol = encode_order_qr(*bundle.qr_text);
    if (!symbol) co_return error_response(ApiError::of(ErrorCode::InvalidQrPayload, "QR payload could not be encoded"));
    const std::string svg = qr_svg(*symbol);
    bundle.assets.push_back({"assets/public-order-qr.svg", std::vector<std::uint8_t>(svg.begin(), svg.end())});
  }
  if (!bundle.source) {
    co_return error_response(ApiError::bad_request(ErrorCode::MissingSource, "Missing Typst source field"));
  }

  // The form's printer, else the medium's default; the medium chooses no
  // profile.
  const auto defaults = state.state->printer_defaults();
  std::string chosen;
  if (form.printer && !form.printer->empty()) {
    chosen = *form.printer;
  } else if (auto entry = defaults.find(normalize_media_name(media)); entry != defaults.end()) {
    chosen = entry->second;
  } else {
    co_return error_response(ApiError::of(ErrorCode::MissingPrinterDefault,
                                          "No printer selected or default configured for media '" + media + "'"));
  }
  auto resolved = co_await resolve_printer(state, chosen);
  if (!resolved) co_return error_response(resolved.error());

  PrintJobSource source = TypstSource{std::move(*bundle.source), std::move(bundle.assets)};
  auto result = co_await run_print_job(state, chosen, std::move(resolved->queue_name), std::move(source),
                                       std::move(resolved->profile), true);
  co_return print_job_into_response(chosen, std::move(result));
}

}  // namespace vulo::api
