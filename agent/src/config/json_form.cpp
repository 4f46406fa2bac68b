/*
 * Writes configuration records through a streaming JSON writer. Each function emits one complete
 * value, so a caller can place it after a key, as write_profile does with write_media.
 */
#include "config/json_form.h"

namespace vulo::config {

void write_media(json::Writer& w, const PageMedia& media) {
  // Labels alone carry sizes and become an object, {"labels":{"width_mm":…,"height_mm":…}}; the
  // other kinds are a bare string.
  if (media.kind != PageMedia::Kind::Labels) {
    w.string(json_name(media.kind));
    return;
  }
  w.begin_object().key("labels").begin_object();
  w.key("width_mm").number(std::uint64_t{media.labels.width_mm});
  w.key("height_mm").number(std::uint64_t{media.labels.height_mm});
  w.end_object().end_object();
}

void write_profile(json::Writer& w, const PrinterProfile& profile) {
  w.begin_object();
  if (const auto* t = profile.thermal()) {
    w.key("type").string("thermalEscPos");
    w.key("dotWidth").number(std::uint64_t{t->dot_width});
    w.key("threshold").number(std::uint64_t{t->threshold});
    w.key("rasterBandHeight").number(std::uint64_t{t->raster_band_height});
    w.key("feedLines").number(std::uint64_t{t->feed_lines});
    w.key("cutFeedLines").number(std::uint64_t{t->cut_feed_lines});
    w.key("cutMode").string(json_name(t->cut_mode));
  } else {
    // A profile that is not thermal is taken to be a system queue and dereferenced unchecked, so a
    // third kind would need its own branch.
    const auto& s = *profile.system_queue();
    w.key("type").string("systemQueue");
    w.key("media");
    write_media(w, s.media);
    w.key("rasterDpi").number(std::uint64_t{s.raster_dpi});
    w.key("preferNativePdf").boolean(s.prefer_native_pdf);
  }
  w.end_object();
}

void write_scale(json::Writer& w, const ScaleConfig& scale) {
  w.begin_object();
  w.key("type").string("serial");
  w.key("port").string(scale.serial.port);
  w.key("baudRate").number(std::uint64_t{scale.serial.baud_rate});
  w.key("readTimeoutMs").number(scale.serial.read_timeout_ms);
  // A constant, matching the one name read_protocol accepts in load.cpp; a second protocol would
  // have to be selected here.
  w.key("protocol").string("genericAscii");
  w.end_object();
}

}  // namespace vulo::config
