// The agent's configuration: AgentConfig and every record inside it, with the
// built-in defaults and the diagnostic text form used in log fields.
//
// Built once at start-up (from the file or from the defaults) and then shared
// read-only by every thread; all types are plain copyable values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "remote/remote_config.h"

namespace vulo::config {

struct Limits {
  std::uint64_t max_input_bytes = 5242880;
  std::uint64_t max_pages = 10;
  std::uint16_t max_page_height_dots = 12000;
  std::uint64_t max_rendered_pixels = 12000000;
  std::uint64_t max_output_bytes = 16777216;
  std::uint64_t max_concurrent_renders = 2;
  std::uint64_t max_typst_source_bytes = 262144;
  std::uint64_t max_typst_source_chars = 120000;

  bool operator==(const Limits&) const = default;
};

enum class CutMode { None, Full, Partial };

struct ThermalProfile {
  std::uint16_t dot_width = 0;
  std::uint8_t threshold = 0;
  std::uint16_t raster_band_height = 0;
  std::uint8_t feed_lines = 0;
  std::uint8_t cut_feed_lines = 16;
  CutMode cut_mode = CutMode::None;

  static ThermalProfile default_80mm();
  bool operator==(const ThermalProfile&) const = default;
};

struct LabelsMedia {
  std::uint16_t width_mm = 0;
  std::uint16_t height_mm = 0;
  bool operator==(const LabelsMedia&) const = default;
};

// The paper of a system queue. Text-only media are the enum; labels carry a size.
struct PageMedia {
  enum class Kind { PrinterDefault, A4, A5, Labels };
  Kind kind = Kind::PrinterDefault;
  LabelsMedia labels{};  // meaningful only when kind == Labels

  static PageMedia printer_default() { return {}; }
  static PageMedia a4() { return {Kind::A4, {}}; }
  static PageMedia a5() { return {Kind::A5, {}}; }
  static PageMedia label(std::uint16_t width_mm, std::uint16_t height_mm) {
    return {Kind::Labels, {width_mm, height_mm}};
  }
  bool operator==(const PageMedia&) const = default;
};

struct SystemQueueProfile {
  PageMedia media{};
  std::uint16_t raster_dpi = 300;
  bool prefer_native_pdf = false;
  bool operator==(const SystemQueueProfile&) const = default;
};

// thermalEscPos or systemQueue.
struct PrinterProfile {
  std::variant<ThermalProfile, SystemQueueProfile> kind;

  const ThermalProfile* thermal() const { return std::get_if<ThermalProfile>(&kind); }
  const SystemQueueProfile* system_queue() const { return std::get_if<SystemQueueProfile>(&kind); }
  bool operator==(const PrinterProfile&) const = default;
};

struct PrinterConfig {
  std::string queue_name;
  PrinterProfile profile;
  bool operator==(const PrinterConfig&) const = default;
};

enum class ScaleProtocol { GenericAscii };

struct SerialScaleConfig {
  std::string port;
  std::uint32_t baud_rate = 9600;
  std::uint64_t read_timeout_ms = 1200;
  ScaleProtocol protocol = ScaleProtocol::GenericAscii;
  bool operator==(const SerialScaleConfig&) const = default;
};

// A configured scale; "serial" is the only kind.
struct ScaleConfig {
  SerialScaleConfig serial;
  bool operator==(const ScaleConfig&) const = default;
};

// Maps are keyed by text and ordered byte-wise (std::string's operator<).
using MediaPresets = std::map<std::string, PrinterProfile>;

struct AgentConfig {
  std::optional<remote::RemoteConfig> remote;
  std::uint16_t listen_port = 40804;
  Limits limits{};
  PrinterProfile default_profile{ThermalProfile::default_80mm()};
  MediaPresets media_presets;
  std::map<std::string, PrinterConfig> printers;
  std::map<std::string, ScaleConfig> scales;

  static AgentConfig defaults();
  bool operator==(const AgentConfig&) const = default;
};

MediaPresets default_media_presets();

// Diagnostic text forms, e.g.
// ThermalEscPos(ThermalProfile { dot_width: 576, ..., cut_mode: Partial }).
std::string diagnostic(CutMode mode);
std::string diagnostic(const PageMedia& media);
std::string diagnostic(const ThermalProfile& profile);
std::string diagnostic(const SystemQueueProfile& profile);
std::string diagnostic(const PrinterProfile& profile);

// JSON tag texts ("none", "a4", "thermalEscPos", ...).
const char* json_name(CutMode mode);
const char* json_name(PageMedia::Kind kind);

}  // namespace vulo::config
