// The agent's side of the cloud service's relay protocol, apart from the
// transport: request URLs and bodies, the job a poll hands out, the label
// payload of a label job, and the strict base64 of job payloads.
//
// Pure functions on plain values; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "remote/remote_config.h"

namespace vulo::relay {

// What the agent holds of one poll answer: 7 MiB and 4 KiB.
inline constexpr std::size_t kMaxPollAnswerBytes = 7'344'128;

inline constexpr std::string_view kPollBody = R"({"waitSeconds":25})";
inline constexpr std::string_view kGrantBody = "{}";
inline constexpr std::string_view kAgentTokenHeader = "X-Vulo-Agent-Token";
inline constexpr std::string_view kLabelsContentType = "application/vnd.vulo.labels+json";
inline constexpr std::string_view kTypstContentType = "text/x-typst";

struct Job {
  std::string id;
  std::string queue;
  std::string media;
  std::string content_type;  // "contentType"
  std::string payload;       // base64

  bool operator==(const Job&) const = default;
};

struct Labels {
  std::uint16_t width_mm = 0;   // "widthMm"
  std::uint16_t height_mm = 0;  // "heightMm"
  std::string source;

  bool operator==(const Labels&) const = default;
};

// "<baseUrl without its trailing slashes>/printing/remote/agents/<agentId>/<path>".
std::string remote_url(const remote::RemoteConfig& config, std::string_view path);
std::string grant_path(std::string_view job_id);   // "jobs/<id>/start"
std::string report_path(std::string_view job_id);  // "jobs/<id>/result"

// The one header that proves the agent's identity on every request.
struct HeaderLine {
  std::string name;
  std::string value;
};
HeaderLine with_agent_token(const remote::RemoteConfig& config);

// Unknown keys are skipped; an array of five strings is accepted.
json::R<void> read_job(json::Reader& r, Job& out);
// Exactly one Job with only white space around it.
json::R<Job> parse_job(std::string_view text);

// Any key beside the three is an error; an array of three values is accepted.
json::R<void> read_labels(json::Reader& r, Labels& out);
json::R<Labels> parse_labels(std::string_view text);

// The standard alphabet with canonical padding only: the length a multiple
// of four, "=" only as the last one or two characters, the unused bits of the
// last symbol zero, no white space. Nothing for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace vulo::relay
