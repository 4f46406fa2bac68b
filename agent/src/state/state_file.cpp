// The state file's JSON form.
#include <array>

#include "json/record.h"
#include "json/writer.h"
#include "state/state.h"

namespace vulo::state {
namespace {

using json::Field;
using json::Reader;
using json::R;

// The rows give the order of the array form as well as the keys of the object form: ["c", "n",
// "h", 1, null] fills id, name, tokenHash, createdAtUnixMs and revokedAtUnixMs in turn. Moving a
// row changes what such an array means.
R<void> read_paired_client(Reader& r, PairedClient& out) {
  static const std::array<Field<PairedClient>, 5> fields{{
      {"id", true, [](Reader& rr, PairedClient& o) { return json::read_into(rr, o.id); }},
      {"name", true, [](Reader& rr, PairedClient& o) { return json::read_into(rr, o.name); }},
      {"tokenHash", true, [](Reader& rr, PairedClient& o) { return json::read_into(rr, o.token_hash); }},
      {"createdAtUnixMs", true,
       [](Reader& rr, PairedClient& o) { return json::read_into(rr, o.created_at_unix_ms); }},
      // Absent and null both mean active, but an array must give all five values.
      {"revokedAtUnixMs", false,
       [](Reader& rr, PairedClient& o) {
         return json::read_optional(rr, o.revoked_at_unix_ms,
                                    [](Reader& r2, UnixMs128& t) { return json::read_into(r2, t); });
       },
       true},
  }};
  return json::read_record(r, out, fields, {"struct PairedClient", "struct PairedClient with 5 elements"});
}

// Only the first two fields are required. The last three may also be missing from the end of the
// array form, so [1, "x"] loads and [1] does not. Client ids are not compared with the keys they
// are stored under.
R<void> read_persisted_state(Reader& r, PersistedState& out) {
  static const std::array<Field<PersistedState>, 5> fields{{
      {"schemaVersion", true, [](Reader& rr, PersistedState& o) { return json::read_into(rr, o.schema_version); }},
      {"agentId", true, [](Reader& rr, PersistedState& o) { return json::read_into(rr, o.agent_id); }},
      {"displayName", false, [](Reader& rr, PersistedState& o) { return json::read_into(rr, o.display_name); }},
      {"pairedClients", false,
       [](Reader& rr, PersistedState& o) { return json::read_map(rr, o.paired_clients, read_paired_client); }},
      {"printerDefaults", false,
       [](Reader& rr, PersistedState& o) {
         return json::read_map(rr, o.printer_defaults,
                               [](Reader& r2, std::string& alias) { return json::read_into(r2, alias); });
       }},
  }};
  return json::read_record(r, out, fields, {"struct PersistedState", "struct PersistedState with 5 elements"});
}

}  // namespace

void write_paired_client(json::Writer& w, const PairedClient& c) {
  w.begin_object();
  w.key("id").string(c.id);
  w.key("name").string(c.name);
  w.key("tokenHash").string(c.token_hash);
  w.key("createdAtUnixMs").number(c.created_at_unix_ms);
  // The key is written for active clients too, so the object always has five members.
  w.key("revokedAtUnixMs");
  if (c.revoked_at_unix_ms) {
    w.number(*c.revoked_at_unix_ms);
  } else {
    w.null();
  }
  w.end_object();
}

std::string format_state_file(const PersistedState& state) {
  json::Writer w(json::Writer::Style::Indented);
  w.begin_object();
  // Widened from 32 bits to the integer type handed to the writer; the value stays the same.
  w.key("schemaVersion").number(std::uint64_t{state.schema_version});
  w.key("agentId").string(state.agent_id);
  w.key("displayName").string(state.display_name);
  w.key("pairedClients").begin_object();
  // The map's order makes the text depend on the state alone, not on the order of changes. The key
  // comes from the map and not from client.id, so an entry read with differing ones is written
  // back as it was.
  for (const auto& [id, client] : state.paired_clients) {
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

// Gives a whole state or an error, never a partly filled state.
json::R<PersistedState> parse_state_file(std::string_view text) {
  // Keys left out keep these values: the empty display name and empty maps.
  return json::parse<PersistedState>(text, read_persisted_state);
}

}  // namespace vulo::state
