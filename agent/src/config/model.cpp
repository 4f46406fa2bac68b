/*
 * Supplies the built-in values of the configuration records and their text forms.
 * AgentConfig::defaults takes the member initialisers and adds the presets, whose thermal entries
 * both come from default_80mm. The diagnostic overloads nest, a profile's text containing that of
 * its medium or cut mode, while json_name gives the tags used in JSON.
 */
#include "config/model.h"

#include <string>

namespace vulo::config {

// Sets each field, since a plain ThermalProfile has a zero width and band height, which validation
// rejects. 576 is 72 * 8, as the multiple-of-8 rule demands.
ThermalProfile ThermalProfile::default_80mm() {
  ThermalProfile p;
  p.dot_width = 576;
  p.threshold = 180;
  p.raster_band_height = 128;
  p.feed_lines = 4;
  p.cut_feed_lines = 16;
  p.cut_mode = CutMode::Partial;
  return p;
}

MediaPresets default_media_presets() {
  // Copied and then narrowed to 384 (48 * 8), so a change to default_80mm reaches both thermal
  // presets.
  ThermalProfile thermal58 = ThermalProfile::default_80mm();
  thermal58.dot_width = 384;
  return {
      {"a4", PrinterProfile{SystemQueueProfile{PageMedia::a4(), 300, false}}},
      {"a5", PrinterProfile{SystemQueueProfile{PageMedia::a5(), 300, false}}},
      {"thermal58", PrinterProfile{thermal58}},
      {"thermal80", PrinterProfile{ThermalProfile::default_80mm()}},
  };
}

AgentConfig AgentConfig::defaults() {
  AgentConfig c;
  // A plain AgentConfig has no presets and therefore does not compare equal to defaults().
  c.media_presets = default_media_presets();
  return c;
}

const char* json_name(CutMode mode) {
  switch (mode) {
    case CutMode::None: return "none";
    case CutMode::Full: return "full";
    case CutMode::Partial: return "partial";
  }
  // Reached only by a value outside the enumerators; without it such a call would run off the end
  // of the function.
  return "none";
}

const char* json_name(PageMedia::Kind kind) {
  switch (kind) {
    case PageMedia::Kind::PrinterDefault: return "printerDefault";
    case PageMedia::Kind::A4: return "a4";
    case PageMedia::Kind::A5: return "a5";
    case PageMedia::Kind::Labels: return "labels";
  }
  return "printerDefault";
}

std::string diagnostic(CutMode mode) {
  switch (mode) {
    case CutMode::None: return "None";
    case CutMode::Full: return "Full";
    case CutMode::Partial: return "Partial";
  }
  return "None";
}

std::string diagnostic(const PageMedia& media) {
  switch (media.kind) {
    case PageMedia::Kind::PrinterDefault: return "PrinterDefault";
    case PageMedia::Kind::A4: return "A4";
    case PageMedia::Kind::A5: return "A5";
    case PageMedia::Kind::Labels:
      return "Labels { width_mm: " + std::to_string(media.labels.width_mm) +
             ", height_mm: " + std::to_string(media.labels.height_mm) + " }";
  }
  return "PrinterDefault";
}

std::string diagnostic(const ThermalProfile& p) {
  // to_string promotes the 8-bit fields to int, so a threshold of 180 prints as digits and not as
  // a character.
  return "ThermalProfile { dot_width: " + std::to_string(p.dot_width) + ", threshold: " + std::to_string(p.threshold) +
         ", raster_band_height: " + std::to_string(p.raster_band_height) +
         ", feed_lines: " + std::to_string(p.feed_lines) + ", cut_feed_lines: " + std::to_string(p.cut_feed_lines) +
         ", cut_mode: " + diagnostic(p.cut_mode) + " }";
}

std::string diagnostic(const SystemQueueProfile& p) {
  return "SystemQueueProfile { media: " + diagnostic(p.media) + ", raster_dpi: " + std::to_string(p.raster_dpi) +
         ", prefer_native_pdf: " + (p.prefer_native_pdf ? "true" : "false") + " }";
}

std::string diagnostic(const PrinterProfile& profile) {
  if (const auto* t = profile.thermal()) return "ThermalEscPos(" + diagnostic(*t) + ")";
  // With two alternatives, a null thermal() means a system queue; a third alternative would make
  // this dereference null.
  return "SystemQueue(" + diagnostic(*profile.system_queue()) + ")";
}

}  // namespace vulo::config
