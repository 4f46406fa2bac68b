// The result journal: the one pending outcome of a remote job per
// registration, kept durably from just before the execution grant is asked
// until the cloud service has confirmed its report. A crash at any point
// leaves either no entry or one that the next relay cycle reports, so a job
// granted once is never executed again and never goes unreported.
//
// Only the current relay worker touches its journal file, from its task; the
// functions themselves keep no state and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"
#include "remote/remote_config.h"

namespace vulo::relay {

enum class RelayOutcome { SpoolAccepted, Failed, OutcomeUnknown };

// "SpoolAccepted", "Failed", "OutcomeUnknown".
std::string_view outcome_text(RelayOutcome outcome);

inline constexpr std::string_view kLostContactText = "Agent stopped or lost contact around execution";
inline constexpr std::size_t kMaxErrorChars = 512;

struct PendingResult {
  std::string base_url;  // "baseUrl"
  std::string agent_id;  // "agentId"
  std::string id;
  std::string status;  // read as any text; written from a RelayOutcome
  std::optional<std::string> error;

  bool operator==(const PendingResult&) const = default;

  // {"baseUrl":…,"agentId":…,"id":…,"status":…,"error":…|null}
  void serialize(json::Writer& w) const;
  std::string to_json() const;
};

// The first `max_chars` Unicode scalar values of UTF-8 `text`.
std::string cut_error_text(std::string_view text, std::size_t max_chars = kMaxErrorChars);

// An entry for job `id` taken under `config`, its error text cut.
PendingResult pending_result(const remote::RemoteConfig& config, std::string id, RelayOutcome outcome,
                             std::optional<std::string_view> error);

json::R<void> read_pending_result(json::Reader& r, PendingResult& out);
json::R<PendingResult> parse_pending_result(std::string_view text);

// The journal of one agent id: "<base without its last extension>.<agentId>.result.json".
std::filesystem::path journal_path(const std::filesystem::path& journal_base, std::string_view agent_id);

struct JournalError {
  std::string text;  // the system's message, or the reader's
};

// Writes `entry` to a temporary sibling ("….result.tmp"), flushes it to the
// disk, closes it and renames it over the journal. On any failure the
// journal keeps what it held.
Result<void, JournalError> write_pending_result(FileSystem& files, const std::filesystem::path& journal,
                                                const PendingResult& entry);

// Nothing when the journal's metadata cannot be read (no entry pending);
// else the parsed entry or the error reading or parsing it.
std::optional<Result<PendingResult, JournalError>> read_journal(FileSystem& files,
                                                                const std::filesystem::path& journal);

// Removes the settled entry.
Result<void, JournalError> delete_journal(FileSystem& files, const std::filesystem::path& journal);

}  // namespace vulo::relay
