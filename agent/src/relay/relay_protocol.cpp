/*
 * Builds the addresses and the identity header of relay requests and turns what a poll brings into
 * plain values. Jobs go through the shared record reader, which skips unknown keys, while label
 * objects go through a stricter loop of their own over the same kind of field table. The base64
 * decoder accepts a single spelling for each byte string and otherwise returns nothing, with no
 * partial result.
 */
#include "relay/relay_protocol.h"

#include <array>

#include "json/record.h"

namespace vulo::relay {

// A base URL ending in "/api//" gives ".../api/printing/remote/agents/<id>/poll". The agent id and
// path are put in without escaping, so they must already be fit for a URL.
std::string remote_url(const remote::RemoteConfig& config, std::string_view path) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/printing/remote/agents/";
  url += config.agent_id;
  url += '/';
  url += path;
  return url;
}

std::string grant_path(std::string_view job_id) { return "jobs/" + std::string(job_id) + "/start"; }
std::string report_path(std::string_view job_id) { return "jobs/" + std::string(job_id) + "/result"; }

HeaderLine with_agent_token(const remote::RemoteConfig& config) {
  return {std::string(kAgentTokenHeader), config.token};
}

json::R<void> read_job(json::Reader& r, Job& out) {
  // The flag marks a field as required: a job without "payload" fails with "missing field
  // `payload`".
  static const std::array fields{
      json::field<&Job::id>("id", true),           json::field<&Job::queue>("queue", true),
      json::field<&Job::media>("media", true),     json::field<&Job::content_type>("contentType", true),
      json::field<&Job::payload>("payload", true),
  };
  return json::read_record(r, out, fields, {"struct Job"});
}

json::R<Job> parse_job(std::string_view text) { return json::parse<Job>(text, read_job); }

namespace {

const std::array kLabelFields{
    json::field<&Labels::width_mm>("widthMm", true),
    json::field<&Labels::height_mm>("heightMm", true),
    json::field<&Labels::source>("source", true),
};
constexpr json::RecordNames kLabelNames{"struct Labels"};

// The object form refuses keys it does not know, which the shared record
// reader would skip; a label job is authored by the web application, and a
// key it thinks matters ("copies") must not be silently ignored.
json::R<void> read_labels_object(json::Reader& r, Labels& out) {
  // Kept so that a missing field is reported at the object's opening brace, not at its end.
  const json::Token open = r.peek();
  if (auto t = r.next(); !t) return t.error();
  std::array<bool, 3> seen{};
  for (;;) {
    auto tok = r.next();
    if (!tok) return tok.error();
    const json::Token& key = **tok;
    if (key.kind == json::TokenKind::EndObject) break;
    std::size_t i = 0;
    while (i < kLabelFields.size() && kLabelFields[i].key != key.text) ++i;
    if (i == kLabelFields.size()) {
      return r.error_at(
          key, "unknown field `" + std::string(key.text) + "`, expected one of `widthMm`, `heightMm`, `source`");
    }
    // Without this check a repeated key would overwrite the first value.
    if (seen[i]) return r.error_at(key, "duplicate field `" + std::string(key.text) + "`");
    seen[i] = true;
    if (auto ok = kLabelFields[i].read(r, out); !ok) return ok.error();
  }
  // Goes in table order, so an empty object is reported as missing `widthMm`.
  for (std::size_t i = 0; i < kLabelFields.size(); ++i) {
    if (!seen[i]) return r.error_at(open, "missing field `" + std::string(kLabelFields[i].key) + "`");
  }
  return {};
}

}  // namespace

json::R<void> read_labels(json::Reader& r, Labels& out) {
  // Only an object needs the strict loop; the array form has no keys to check, and other tokens
  // are left to the record reader to refuse.
  if (r.peek().kind == json::TokenKind::StartObject) return read_labels_object(r, out);
  return json::read_record(r, out, kLabelFields, kLabelNames);
}

json::R<Labels> parse_labels(std::string_view text) { return json::parse<Labels>(text, read_labels); }

namespace {

// "=" gives -1 like any foreign character, so padding anywhere but at the end makes the decoder
// refuse the text.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Empty text gives an empty vector, not nothing. "Zm8=" has the values 25, 38 and 60 and a zero
// for the padding, which make the group 0x666F00 and the bytes 0x66 and 0x6F.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Only the last group can be short: 3 symbols give two bytes, 2 symbols give one.
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < symbols) {
        v = base64_value(text[at + k]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(group));
    // Bits that the padding leaves unused must be zero, so every byte
    // string has exactly one accepted spelling.
    if (symbols == 3 && (group & 0xFF) != 0) return std::nullopt;
    // "Zg==" makes 0x660000 and passes; "Zh==" makes 0x661000, whose low 16 bits are not zero, and
    // is refused.
    if (symbols == 2 && (group & 0xFFFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace vulo::relay
