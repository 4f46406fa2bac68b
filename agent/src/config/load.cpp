#include "config/load.h"

#include "base/file_system.h"
#include "base/text.h"
#include "base/utf16.h"
#include "json/record.h"
#include "remote/remote_config_json.h"

namespace vulo::config {
namespace {

using json::R;
using json::Reader;

R<void> read_cut_mode(Reader& r, CutMode& out) {
  // The names must stay in the order of the CutMode enumerators, because the position found is
  // cast to the enum: "partial" is position 2 and becomes CutMode(2).
  return json::read_plain_choice(r, {"none", "full", "partial"}, {false, false, false},
                                 [&out](std::size_t i, Reader*) -> R<void> {
                                   out = static_cast<CutMode>(i);
                                   return {};
                                 });
}

R<void> read_labels(Reader& r, LabelsMedia& out) {
  static const std::array fields{
      json::field<&LabelsMedia::width_mm>("width_mm", true),
      json::field<&LabelsMedia::height_mm>("height_mm", true),
  };
  return json::read_record(r, out, fields, {"struct variant", "struct variant PageMedia::Labels"});
}

R<void> read_media(Reader& r, PageMedia& out) {
  // These names follow the order of PageMedia::Kind, since the position is cast to it. Only
  // "labels" is marked as carrying data of its own.
  return json::read_plain_choice(r, {"printerDefault", "a4", "a5", "labels"}, {false, false, false, true},
                                 [&out](std::size_t i, Reader* data) -> R<void> {
                                   // Replaces the whole value first, so label sizes from an
                                   // earlier or default media do not linger under another kind.
                                   out = PageMedia{static_cast<PageMedia::Kind>(i), {}};
                                   if (data) return read_labels(*data, out.labels);
                                   return {};
                                 });
}

R<void> read_thermal(Reader& r, ThermalProfile& out) {
  static const std::array fields{
      json::field<&ThermalProfile::dot_width>("dotWidth", true),
      json::field<&ThermalProfile::threshold>("threshold", true),
      json::field<&ThermalProfile::raster_band_height>("rasterBandHeight", true),
      json::field<&ThermalProfile::feed_lines>("feedLines", true),
      json::field<&ThermalProfile::cut_feed_lines>("cutFeedLines", false),
      json::field<&ThermalProfile::cut_mode, read_cut_mode>("cutMode", true),
  };
  return json::read_record(r, out, fields, {"struct ThermalProfile"});
}

R<void> read_system_queue(Reader& r, SystemQueueProfile& out) {
  static const std::array fields{
      json::field<&SystemQueueProfile::media, read_media>("media", false),
      json::field<&SystemQueueProfile::raster_dpi>("rasterDpi", false),
      json::field<&SystemQueueProfile::prefer_native_pdf>("preferNativePdf", false),
  };
  return json::read_record(r, out, fields, {"struct SystemQueueProfile"});
}

R<void> read_limits(Reader& r, Limits& out) {
  static const std::array fields{
      json::field<&Limits::max_input_bytes>("maxInputBytes", false),
      json::field<&Limits::max_pages>("maxPages", false),
      json::field<&Limits::max_page_height_dots>("maxPageHeightDots", false),
      json::field<&Limits::max_rendered_pixels>("maxRenderedPixels", false),
      json::field<&Limits::max_output_bytes>("maxOutputBytes", false),
      json::field<&Limits::max_concurrent_renders>("maxConcurrentRenders", false),
      json::field<&Limits::max_typst_source_bytes>("maxTypstSourceBytes", false),
      json::field<&Limits::max_typst_source_chars>("maxTypstSourceChars", false),
  };
  return json::read_record(r, out, fields, {"struct Limits"});
}

R<void> read_printer(Reader& r, PrinterConfig& out) {
  static const std::array fields{
      json::field<&PrinterConfig::queue_name>("queueName", true),
      json::field<&PrinterConfig::profile, read_profile>("profile", true),
  };
  return json::read_record(r, out, fields, {"struct PrinterConfig"});
}

R<void> read_protocol(Reader& r, ScaleProtocol& out) {
  // With a single name to choose from, the position carries no information and is ignored.
  return json::read_plain_choice(r, {"genericAscii"}, {false}, [&out](std::size_t, Reader*) -> R<void> {
    out = ScaleProtocol::GenericAscii;
    return {};
  });
}

R<void> read_serial(Reader& r, SerialScaleConfig& out) {
  static const std::array fields{
      json::field<&SerialScaleConfig::port>("port", true),
      json::field<&SerialScaleConfig::baud_rate>("baudRate", false),
      json::field<&SerialScaleConfig::read_timeout_ms>("readTimeoutMs", false),
      json::field<&SerialScaleConfig::protocol, read_protocol>("protocol", false),
  };
  return json::read_record(r, out, fields, {"struct SerialScaleConfig"});
}

R<void> read_scale(Reader& r, ScaleConfig& out) {
  // The tag only selects the payload reader; "serial" is the one kind, so its index is not looked
  // at.
  return json::read_tagged(r, "internally tagged enum ScaleConfig", {"serial"},
                           [&out](std::size_t, Reader& payload) { return read_serial(payload, out.serial); });
}

R<void> read_agent_config(Reader& r, AgentConfig& out) {
  static const std::array fields{
      json::field<&AgentConfig::remote, json::optional_of<remote::read_remote_config>>("remote", false),
      json::field<&AgentConfig::listen_port>("listenPort", false),
      json::field<&AgentConfig::limits, read_limits>("limits", false),
      json::field<&AgentConfig::default_profile, read_profile>("defaultProfile", false),
      json::field<&AgentConfig::media_presets, json::map_of<read_profile>>("mediaPresets", false),
      json::field<&AgentConfig::printers, json::map_of<read_printer>>("printers", false),
      json::field<&AgentConfig::scales, json::map_of<read_scale>>("scales", false),
  };
  return json::read_record(r, out, fields, {"struct AgentConfig"});
}

std::string labelled(std::string_view label, std::string_view check) {
  return std::string(label) + " " + std::string(check);
}

}  // namespace

R<void> read_profile(Reader& r, PrinterProfile& out) {
  // The order of the tags decides the index tested below: 0 is the thermal profile, and the other
  // is the system queue.
  return json::read_tagged(r, "internally tagged enum PrinterProfile", {"thermalEscPos", "systemQueue"},
                           [&out](std::size_t kind, Reader& payload) -> R<void> {
                             if (kind == 0) {
                               // Read into a fresh local and stored only on success, so a failure
                               // leaves the caller's profile as it was. Keys left out therefore
                               // take the defaults of ThermalProfile itself, not values from the
                               // profile being replaced.
                               ThermalProfile t;
                               if (auto ok = read_thermal(payload, t); !ok) return ok.error();
                               out.kind = t;
                             } else {
                               SystemQueueProfile s;
                               if (auto ok = read_system_queue(payload, s); !ok) return ok.error();
                               out.kind = s;
                             }
                             return {};
                           });
}

json::R<AgentConfig> parse_config(std::string_view text) {
  Reader r(text);
  // Reading starts from the defaults, so that a key missing from the file keeps its default value.
  AgentConfig config = AgentConfig::defaults();
  if (auto ok = read_agent_config(r, config); !ok) return ok.error();
  // Has to come after the record has been read; if it fails, the configuration is rejected even
  // though its fields were all read.
  if (auto ok = r.finish(); !ok) return ok.error();
  return config;
}

std::optional<std::string> validate_profile(std::string_view label, const PrinterProfile& profile,
                                            std::uint16_t max_page_height_dots) {
  if (const auto* t = profile.thermal()) {
    if (t->dot_width == 0 || t->dot_width % 8 != 0) return labelled(label, "dotWidth must be a non-zero multiple of 8");
    if (t->raster_band_height == 0) return labelled(label, "rasterBandHeight must be greater than zero");
    if (t->raster_band_height > max_page_height_dots)
      return labelled(label, "rasterBandHeight exceeds maxPageHeightDots");
    return std::nullopt;
  }
  if (profile.system_queue()->raster_dpi == 0) return labelled(label, "rasterDpi must be greater than zero");
  return std::nullopt;
}

std::optional<std::string> validate(const AgentConfig& c) {
  // The checks run in a fixed order and the first message found is the one returned, so a file
  // with several mistakes reveals them one at a time.
  if (c.remote) {
    if (auto message = c.remote->validate()) return message;
  }
  if (c.listen_port == 0) return "listenPort must not be zero";
  const Limits& l = c.limits;
  // Checked before the profiles, which are measured against the page height: with a limit of 0, a
  // thermal profile with a sound band height would be blamed for exceeding it.
  if (l.max_input_bytes == 0 || l.max_pages == 0 || l.max_page_height_dots == 0 || l.max_rendered_pixels == 0 ||
      l.max_output_bytes == 0 || l.max_concurrent_renders == 0 || l.max_typst_source_bytes == 0 ||
      l.max_typst_source_chars == 0) {
    return "all configured limits must be greater than zero";
  }
  const std::uint16_t max_height = l.max_page_height_dots;
  if (auto m = validate_profile("defaultProfile", c.default_profile, max_height)) return m;
  for (const auto& [name, profile] : c.media_presets) {
    // A name made only of white space is refused as well, not just the empty one.
    if (text::is_blank(name)) return "media preset names must not be empty";
    if (auto m = validate_profile("media preset '" + name + "'", profile, max_height)) return m;
  }
  for (const auto& [alias, printer] : c.printers) {
    // Alias and queue name share one message, which does not tell which of the two is blank.
    if (text::is_blank(alias) || text::is_blank(printer.queue_name)) {
      return "printer aliases and queue names must not be empty";
    }
    if (auto m = validate_profile("printer '" + alias + "'", printer.profile, max_height)) return m;
  }
  for (const auto& [alias, scale] : c.scales) {
    if (text::is_blank(alias)) return "scale aliases must not be empty";
    // Names the entry in each message below, as in "scale 'till' baudRate must be greater than
    // zero".
    const std::string label = "scale '" + alias + "'";
    if (text::is_blank(scale.serial.port)) return labelled(label, "port must not be empty");
    if (scale.serial.baud_rate == 0) return labelled(label, "baudRate must be greater than zero");
    if (scale.serial.read_timeout_ms == 0) return labelled(label, "readTimeoutMs must be greater than zero");
  }
  return std::nullopt;
}

// Both texts are taken from the system error now, so the ConfigError does not have to keep it.
ConfigError ConfigError::read(OsError e) { return ConfigError(Kind::Read, e.display(), e.diagnostic()); }

ConfigError ConfigError::read_not_utf8() {
  // The read itself succeeded, so there is no system error to quote and both texts are fixed here.
  return ConfigError(Kind::Read, "stream did not contain valid UTF-8",
                     "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
}

ConfigError ConfigError::parse(json::Error e) {
  // Gives the form Error("message", line: 3, column: 7); quoting keeps line breaks and quotes in
  // the message from breaking it up.
  return ConfigError(Kind::Parse, e.display(),
                     "Error(" + text::quoted(e.message) + ", line: " + std::to_string(e.line) +
                         ", column: " + std::to_string(e.column) + ")");
}

ConfigError ConfigError::invalid(std::string message) {
  // Made before the call, because arguments have no fixed order of evaluation: inside it, the
  // message could already have been moved away when it is quoted.
  std::string quoted = text::quoted(message);
  return ConfigError(Kind::Invalid, std::move(message), std::move(quoted));
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::Read: return "could not read configuration: " + display_;
    case Kind::Parse: return "could not parse configuration: " + display_;
    case Kind::Invalid: return "invalid configuration: " + display_;
  }
  // Reached only if kind_ holds no named value; it gives the function a result on that path too.
  return display_;
}

std::string ConfigError::diagnostic() const {
  switch (kind_) {
    // Wraps the text prepared by the factory function, so an invalid port of zero reads
    // Invalid("listenPort must not be zero").
    case Kind::Read: return "Read(" + diagnostic_ + ")";
    case Kind::Parse: return "Parse(" + diagnostic_ + ")";
    case Kind::Invalid: return "Invalid(" + diagnostic_ + ")";
  }
  return diagnostic_;
}

Result<AgentConfig, ConfigError> load_config(const std::string& path) {
  // The path is UTF-8 text; on Windows a narrow path would mean the ANSI code page.
  auto text = os_file_system().read_file(utf16::path_from_utf8(path));
  if (!text) return ConfigError::read(text.error());
  // Done before parsing, so bad bytes are reported as a read error and not as a parse error with a
  // position. A leading byte-order mark is valid UTF-8 and passes on to the parser.
  if (!text::is_valid_utf8(*text)) return ConfigError::read_not_utf8();
  auto config = parse_config(*text);
  if (!config) return ConfigError::parse(config.error());
  // Last, because it needs the complete record: the profiles are compared with the limits,
  // whichever came first in the file.
  if (auto message = validate(*config)) return ConfigError::invalid(std::move(*message));
  // Moves the config out of the parse result, whose error type differs from this function's,
  // instead of copying its maps.
  return std::move(*config);
}

}  // namespace vulo::config
