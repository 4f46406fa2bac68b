/*
 * Turns one job outcome into a journal entry, moves that entry between memory, JSON and disk, and
 * hands failures back as text. pending_result builds the entry and write_pending_result stores its
 * JSON; read_journal later parses the same JSON, and delete_journal ends its life. The JSON form
 * serves twice, since report_pending also sends it as the body of its report.
 */
#include "relay/journal.h"

#include <array>
#include <system_error>

#include "json/record.h"

namespace vulo::relay {

// There is no default case, so compilers that check switches can point out a new enumerator. Until
// it gets a case, its value falls through to the cautious "OutcomeUnknown".
std::string_view outcome_text(RelayOutcome outcome) {
  switch (outcome) {
    case RelayOutcome::SpoolAccepted: return "SpoolAccepted";
    case RelayOutcome::Failed: return "Failed";
    case RelayOutcome::OutcomeUnknown: break;
  }
  return "OutcomeUnknown";
}

// Key names must match the table in read_pending_result, or entries already on disk stop parsing.
// "error" is written as null when absent, not left out.
void PendingResult::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("baseUrl").string(base_url);
  w.key("agentId").string(agent_id);
  w.key("id").string(id);
  w.key("status").string(status);
  w.key("error");
  if (error) {
    w.string(*error);
  } else {
    w.null();
  }
  w.end_object();
}

std::string PendingResult::to_json() const {
  json::Writer w;
  serialize(w);
  return w.str();
}

std::string cut_error_text(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx are not counted, so a cut falls only before a byte that starts a
    // character. With max_chars 2, "aéb" (61 C3 A9 62) stops at index 3 and gives "aé", both bytes
    // of é included.
    if ((byte & 0xC0) == 0x80) continue;  // continues the scalar before
    // Reached only when a further character follows the limit; text of exactly max_chars
    // characters is returned whole below.
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

PendingResult pending_result(const remote::RemoteConfig& config, std::string id, RelayOutcome outcome,
                             std::optional<std::string_view> error) {
  PendingResult entry{config.base_url, config.agent_id, std::move(id), std::string(outcome_text(outcome)), {}};
  if (error) entry.error = cut_error_text(*error);
  return entry;
}

json::R<void> read_pending_result(json::Reader& r, PendingResult& out) {
  static const std::array fields{
      json::field<&PendingResult::base_url>("baseUrl", true),
      json::field<&PendingResult::agent_id>("agentId", true),
      json::field<&PendingResult::id>("id", true),
      json::field<&PendingResult::status>("status", true),
      json::field<&PendingResult::error>("error", false, true),
  };
  return json::read_record(r, out, fields, {"struct PendingResult"});
}

json::R<PendingResult> parse_pending_result(std::string_view text) {
  return json::parse<PendingResult>(text, read_pending_result);
}

std::filesystem::path journal_path(const std::filesystem::path& journal_base, std::string_view agent_id) {
  std::filesystem::path path = journal_base;
  // Base "relay.json" with agent id "A1" gives "relay.A1.result.json".
  path.replace_extension(std::string(agent_id) + ".result.json");
  return path;
}

namespace {
JournalError io_error(const OsError& e) { return JournalError{e.display()}; }
}  // namespace

Result<void, JournalError> write_pending_result(FileSystem& files, const std::filesystem::path& journal,
                                                const PendingResult& entry) {
  std::filesystem::path tmp = journal;
  // Only the final ".json" is replaced, so the temporary file lies in the journal's own directory
  // and the rename need not cross file systems.
  tmp.replace_extension("tmp");
  const std::string text = entry.to_json();
  // On the disk before the rename: after a crash the journal holds the old
  // entry or the new one, never a torn one that would fail every cycle.
  auto file = files.create(tmp);
  if (!file) return io_error(file.error());
  if (auto w = (*file)->write(text); !w) return io_error(w.error());
  if (auto s = (*file)->sync(); !s) return io_error(s.error());
  if (auto c = (*file)->close(); !c) return io_error(c.error());
  if (auto r = files.rename(tmp, journal); !r) return io_error(r.error());
  return {};
}

std::optional<Result<PendingResult, JournalError>> read_journal(FileSystem& files,
                                                                const std::filesystem::path& journal) {
  std::error_code ec;
  const auto status = std::filesystem::status(journal, ec);
  // Absence lets the cycle go on to poll. A file that exists but cannot be read or parsed is
  // returned as an error instead, which stops the cycle.
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  auto text = files.read_file(journal);
  if (!text) return Result<PendingResult, JournalError>(boost::system::in_place_error, io_error(text.error()));
  auto parsed = parse_pending_result(*text);
  if (!parsed) {
    return Result<PendingResult, JournalError>(boost::system::in_place_error, JournalError{parsed.error().display()});
  }
  return Result<PendingResult, JournalError>(boost::system::in_place_value, std::move(*parsed));
}

Result<void, JournalError> delete_journal(FileSystem& files, const std::filesystem::path& journal) {
  if (auto removed = files.remove(journal); !removed) return io_error(removed.error());
  return {};
}

}  // namespace vulo::relay
