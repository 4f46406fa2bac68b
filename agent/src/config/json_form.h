// The JSON form in which the agent writes configuration records (the printer
// and scale listings): "type" first, then every payload key in declaration
// order, defaults included.
#pragma once

#include "config/model.h"
#include "json/writer.h"

namespace vulo::config {

void write_profile(json::Writer& w, const PrinterProfile& profile);
void write_media(json::Writer& w, const PageMedia& media);
void write_scale(json::Writer& w, const ScaleConfig& scale);

}  // namespace vulo::config
