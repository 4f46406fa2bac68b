// The configuration file's text as load_config takes it: UTF-8 checked,
// parsed under the record rules, validated. A configuration that loads is
// written back (profiles, scales and the registration in the agent's own
// JSON forms) and must read as the same value and get the same verdict.
#include <string>

#include "base/text.h"
#include "config/json_form.h"
#include "config/load.h"
#include "fuzz_support.h"
#include "json/writer.h"
#include "remote/remote_config_json.h"

namespace {

using namespace vulo;

std::string write_config(const config::AgentConfig& c) {
  json::Writer w;
  w.begin_object();
  w.key("listenPort").number(std::uint64_t{c.listen_port});
  const config::Limits& l = c.limits;
  w.key("limits").begin_object();
  w.key("maxInputBytes").number(l.max_input_bytes);
  w.key("maxPages").number(l.max_pages);
  w.key("maxPageHeightDots").number(std::uint64_t{l.max_page_height_dots});
  w.key("maxRenderedPixels").number(l.max_rendered_pixels);
  w.key("maxOutputBytes").number(l.max_output_bytes);
  w.key("maxConcurrentRenders").number(l.max_concurrent_renders);
  w.key("maxTypstSourceBytes").number(l.max_typst_source_bytes);
  w.key("maxTypstSourceChars").number(l.max_typst_source_chars);
  w.end_object();
  w.key("defaultProfile");
  config::write_profile(w, c.default_profile);
  w.key("mediaPresets").begin_object();
  for (const auto& [name, profile] : c.media_presets) {
    w.key(name);
    config::write_profile(w, profile);
  }
  w.end_object();
  w.key("printers").begin_object();
  for (const auto& [alias, printer] : c.printers) {
    w.key(alias).begin_object();
    w.key("queueName").string(printer.queue_name);
    w.key("profile");
    config::write_profile(w, printer.profile);
    w.end_object();
  }
  w.end_object();
  w.key("scales").begin_object();
  for (const auto& [alias, scale] : c.scales) {
    w.key(alias);
    config::write_scale(w, scale);
  }
  w.end_object();
  w.end_object();
  // The registration has a writer of its own that yields a whole object.
  const std::string rest = w.str();
  const std::string remote = c.remote ? remote::write_remote_config(*c.remote) : "null";
  return "{\"remote\":" + remote + "," + rest.substr(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // load_config refuses such a file before it parses anything.
  if (!text::is_valid_utf8(text)) return 0;

  auto parsed = config::parse_config(text);
  if (!parsed) {
    fuzz::check_position(text, parsed.error());
    const auto error = config::ConfigError::parse(parsed.error());
    fuzz::check(error.display().starts_with("could not parse configuration: "), "parse error display");
    fuzz::check(error.diagnostic().starts_with("Parse(Error(\""), "parse error diagnostic", error.diagnostic());
    return 0;
  }
  const auto verdict = config::validate(*parsed);
  if (verdict) {
    const auto error = config::ConfigError::invalid(*verdict);
    fuzz::check(error.display() == "invalid configuration: " + *verdict, "invalid error display");
  }

  const std::string written = write_config(*parsed);
  auto again = config::parse_config(written);
  if (!again) fuzz::fail("a written configuration reads back", again.error().display() + " in " + written);
  fuzz::check(*again == *parsed, "a written configuration reads as the same value", written);
  fuzz::check(config::validate(*again) == verdict, "a written configuration gets the same verdict", written);
  return 0;
}
