// The state file's JSON form.
#include <array>

#include "json/record.h"
#include "json/writer.h"
#include "state/state.h"

namespace vulo::state {
namespace {

using json::R;
using json::Reader;

// The key names here must match those write_paired_client writes, or a saved file would not load
// again.
R<void> read_paired_client(Reader& r, PairedClient& out) {
  static const std::array fields{
      json::field<&PairedClient::id>("id", true),
      json::field<&PairedClient::name>("name", true),
      json::field<&PairedClient::token_hash>("tokenHash", true),
      json::field<&PairedClient::created_at_unix_ms>("createdAtUnixMs", true),
      // Absent and null both mean active, but an array must give all five values.
      json::field<&PairedClient::revoked_at_unix_ms>("revokedAtUnixMs", false, true),
  };
  return json::read_record(r, out, fields, {"struct PairedClient"});
}

// Making one more key required would turn existing files without it unparsable, and
// load_persisted_state would then start with a fresh state that has none of their clients.
R<void> read_persisted_state(Reader& r, PersistedState& out) {
  static const std::array fields{
      json::field<&PersistedState::schema_version>("schemaVersion", true),
      json::field<&PersistedState::agent_id>("agentId", true),
      json::field<&PersistedState::display_name>("displayName", false),
      json::field<&PersistedState::paired_clients, json::map_of<read_paired_client>>("pairedClients", false),
      json::field<&PersistedState::printer_defaults, json::map_of<>>("printerDefaults", false),
  };
  return json::read_record(r, out, fields, {"struct PersistedState"});
}

}  // namespace

void write_paired_client(json::Writer& w, const PairedClient& c) {
  w.begin_object();
  w.key("id").string(c.id);
  w.key("name").string(c.name);
  w.key("tokenHash").string(c.token_hash);
  w.key("createdAtUnixMs").number(c.created_at_unix_ms);
  w.key("revokedAtUnixMs");
  // Tests presence, not value: a revocation time of 0 is written as 0, and the client stays
  // revoked when the file is read back.
  if (c.revoked_at_unix_ms) {
    w.number(*c.revoked_at_unix_ms);
  } else {
    w.null();
  }
  w.end_object();
}

// StateStore::write_state calls this with the state lock held, so it must not call back into the
// store or wait for the disk. Keys of a loaded file that have no field here are gone after the
// next save.
std::string format_state_file(const PersistedState& state) {
  json::Writer w(json::Writer::Style::Indented);
  w.begin_object();
  w.key("schemaVersion").number(std::uint64_t{state.schema_version});
  w.key("agentId").string(state.agent_id);
  w.key("displayName").string(state.display_name);
  w.key("pairedClients").begin_object();
  for (const auto& [id, client] : state.paired_clients) {
    // This map key, not the id inside the object, is what revoke_client looks up;
    // add_paired_client makes the two equal.
    w.key(id);
    write_paired_client(w, client);
  }
  w.end_object();
  w.key("printerDefaults").begin_object();
  for (const auto& [media, printer] : state.printer_defaults) w.key(media).string(printer);
  w.end_object();
  w.end_object();
  return w.str();
}

// An error makes load_persisted_state use a fresh state and keep the file aside at the first save.
json::R<PersistedState> parse_state_file(std::string_view text) {
  // Keys left out keep these values: the empty display name and empty maps.
  return json::parse<PersistedState>(text, read_persisted_state);
}

}  // namespace vulo::state
