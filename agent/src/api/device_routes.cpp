/*
 * Answers HTTP requests about printers, default printers and scales with JSON built by hand. The
 * listings come from the configuration in the AppState, the per-medium defaults from its mutable
 * state member. Queue discovery and scale reading block, so handlers await them and turn a failure
 * into an error response before writing any JSON. AppState arrives by value and lives in the
 * coroutine frame across suspensions, while the request is a reference that must outlive the
 * handler.
 */
#include "api/device_routes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "api/extract.h"
#include "api/handler.h"
#include "api/origin.h"
#include "base/text.h"
#include "config/json_form.h"
#include "jobs/error.h"
#include "jobs/print_job.h"
#include "jobs/resolution.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "log/targets.h"
#include "runtime/runtime.h"

namespace vulo::api {
namespace {

using jobs::discover_printers_blocking;

// Configured and discovered rows both pass through here, which keeps their keys and key order
// alike.
void write_printer_row(json::Writer& w, std::string_view alias, std::string_view queue_name,
                       const config::PrinterProfile& profile, std::string_view source, bool available) {
  w.begin_object();
  w.key("alias").string(alias);
  w.key("queueName").string(queue_name);
  w.key("profile");
  config::write_profile(w, profile);
  w.key("source").string(source);
  w.key("available").boolean(available);
  w.end_object();
}

}  // namespace

// The table order matters as well as the names: a body sent as an array is read by position, so
// ["A5","Back"] sets media to A5 and the alias to Back. The true flag makes a field required.
json::R<void> read_printer_default_request(json::Reader& r, PrinterDefaultRequest& out) {
  static const std::array fields{
      json::field<&PrinterDefaultRequest::media>("media", true),
      json::field<&PrinterDefaultRequest::printer_alias>("printerAlias", true),
  };
  return json::read_record(r, out, fields, {"struct PrinterDefaultRequest"});
}

std::string scale_reading_body(std::string_view alias, const backend::ScaleReading& reading) {
  json::Writer w;
  w.begin_object();
  w.key("alias").string(alias);
  w.key("reading").begin_object();
  w.key("weight").number(reading.weight);
  w.key("unit").string(reading.unit);
  w.key("stable").boolean(reading.stable);
  w.key("net").boolean(reading.net);
  w.key("capturedAtUnixMs").number(reading.captured_at_unix_ms);
  w.key("raw").string(reading.raw);
  w.end_object();
  w.end_object();
  return w.str();
}

boost::asio::awaitable<http::Response> list_printers(AppState state, http::Request&) {
  // A failed listing lists nothing, not even the configured printers: the
  // caller could not tell which of them are there.
  auto queues = co_await discover_printers_blocking(state);
  if (!queues) co_return error_response(queues.error());
  // The match is exact, letter case included: a configured "epson tm-t20" is unavailable when the
  // listing holds "EPSON TM-T20".
  const auto listed = [&queues](std::string_view name) {
    return std::find(queues->begin(), queues->end(), name) != queues->end();
  };

  json::Writer w;
  w.begin_object().key("printers").begin_array();
  const auto& configured = state.config->printers;
  for (const auto& [alias, printer] : configured) {
    write_printer_row(w, alias, printer.queue_name, printer.profile, "configured", listed(printer.queue_name));
  }
  // A queue that an alias reaches is listed once, as that alias; the
  // aliases themselves are not compared with the queue names.
  for (const std::string& queue : *queues) {
    // With Front set to queue Q1 and a listing of Q1 and Office, Q1 is skipped here and only
    // Office gets a row of its own.
    const bool reached = std::any_of(configured.begin(), configured.end(),
                                     [&queue](const auto& entry) { return entry.second.queue_name == queue; });
    // A discovered queue has no alias or profile, so its name fills both name fields and the
    // default profile applies. It is available by definition, having come from this listing.
    if (!reached) write_printer_row(w, queue, queue, state.config->default_profile, "discovered", true);
  }
  w.end_array().end_object();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> list_local_printers(AppState state, http::Request& request) {
  // Checked before delegating, so a refused origin never starts a queue listing.
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  co_return co_await list_printers(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_printer_defaults(AppState state, http::Request&) {
  json::Writer w;
  w.begin_object().key("defaults").begin_object();
  // Media appear in their stored form: a default set for "A4" reads back under "a4".
  for (const auto& [media, alias] : state.state->printer_defaults()) w.key(media).string(alias);
  w.end_object().end_object();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> set_printer_default(AppState state, http::Request& request) {
  auto body =
      co_await read_json_body<PrinterDefaultRequest>(request, request.body_limit(), read_printer_default_request);
  if (!body) co_return rejection_response(body.error());
  if (auto origin = check_web_origin(request.headers()); !origin) co_return error_response(origin.error());
  // Both views point into body, which stays in the frame until the handler ends; owned strings are
  // made only when the default is stored.
  const std::string_view media = text::trim_unicode(body->media);
  const std::string_view alias = text::trim_unicode(body->printer_alias);
  // Tested after trimming, so a value of nothing but blanks gets this 400. An absent key never
  // reaches this point, since the reader already refused it with 422.
  if (media.empty() || alias.empty()) {
    co_return error_response(
        ApiError::bad_request(ErrorCode::InvalidPrinterDefault, "Media and printerAlias are required"));
  }
  // The alias is not checked against the printers: the print routes resolve
  // it when they use it.
  // Only A to Z change: Thermal80MM is stored as thermal80mm, not as the
  // preset thermal80.
  state.state->set_printer_default(text::ascii_lowercase(media), std::string(alias));
  co_return http::empty_response(http::Status::no_content);
}

boost::asio::awaitable<http::Response> list_scales(AppState state, http::Request&) {
  json::Writer w;
  w.begin_object().key("scales").begin_array();
  // Only the configuration is consulted; no port is opened to list a scale.
  for (const auto& [alias, scale] : state.config->scales) {
    w.begin_object();
    w.key("alias").string(alias);
    w.key("config");
    config::write_scale(w, scale);
    w.end_object();
  }
  w.end_array().end_object();
  co_return json_response(http::Status::ok, w.str());
}

boost::asio::awaitable<http::Response> read_scale(AppState state, http::Request& request) {
  // Copied into an owned string for the map lookup, and used again after the await for the log and
  // the answer.
  const std::string alias(request.path_param("scale_alias").value_or(std::string_view()));
  const auto entry = state.config->scales.find(alias);
  if (entry == state.config->scales.end()) {
    co_return error_response(ApiError::not_found(ErrorCode::UnknownScale, "Unknown configured scale alias"));
  }
  // No render permit: readings are not print work. Each request reads the
  // port anew; two at once contend for the port, and the second fails to
  // open it.
  auto read = [scales = state.scales, scale = entry->second] { return scales->read(scale); };
  // The closure holds its own copies of the reader handle and the scale configuration, so the
  // worker does not reach into this coroutine's frame.
  auto outcome = co_await runtime::run_blocking(std::move(read));
  // Two layers of failure: the outer result fails when the worker itself broke down, for instance
  // by an exception, and the inner one carries an ordinary ScaleError. The exception text is
  // logged, while the client gets a fixed message.
  if (!outcome) {
    log::error(log::targets::kApi, "scale worker terminated unexpectedly",
               {{"scale_alias", alias}, {"error", outcome.error().message}});
    co_return error_response(ApiError::worker_failure("Scale reading failed unexpectedly"));
  }
  if (!*outcome) co_return error_response(api_error_from_scale(outcome->error()));
  co_return json_response(http::Status::ok, scale_reading_body(alias, **outcome));
}

}  // namespace vulo::api
