// The agent's persisted state (its id, display name, paired clients and
// printer defaults), its file, and the StateStore that owns it together with
// the open pairing sessions.
//
// Start-up builds the store once with load_persisted_state and shares it
// (std::shared_ptr) with every request task; every StateStore operation may be
// called from any thread. The persisted state and the sessions sit behind two
// independent mutexes and no operation holds both. A change is made under the
// state lock and then saved by the calling thread under a third, the file
// lock: the save takes the state lock again only to turn the newest state
// into text, and writes that text without it, so token checks and reads never
// wait for the disk. Saves never overlap and each writes the newest state
// when its turn comes (nothing when a later save wrote it already), so the
// file always holds a state that existed in memory and never goes back to an
// older one. A change's call returns once a save holding it has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "ids/ids.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/file_system.h"

namespace vulo::state {

// Times in Unix milliseconds as the state file holds them: any JSON integer
// from 0 to 2^128 - 1.
using UnixMs128 = json::uint128;

struct PairedClient {
  std::string id;
  std::string name;
  std::string token_hash;
  UnixMs128 created_at_unix_ms = 0;
  // Time of the latest revocation; absent while the client is active.
  std::optional<UnixMs128> revoked_at_unix_ms;

  bool is_active() const { return !revoked_at_unix_ms.has_value(); }
  bool operator==(const PairedClient&) const = default;
};

inline constexpr std::string_view kDefaultDisplayName = "Vulo Device Agent";

struct PersistedState {
  // Read and written back unchanged, never checked.
  std::uint32_t schema_version = 1;
  std::string agent_id;
  std::string display_name;
  // Ordered by byte-wise comparison of the keys, as the file lists them.
  std::map<std::string, PairedClient> paired_clients;   // client id -> client
  std::map<std::string, std::string> printer_defaults;  // media name -> printer alias

  // schemaVersion 1, a new agent id, the default display name, empty maps.
  static PersistedState fresh(ids::RandomSource& random = ids::os_random());

  bool operator==(const PersistedState&) const = default;
};

// An open pairing session; kept in memory only.
struct PairingSession {
  std::string session_id;
  std::string secret;
  std::uint64_t expires_at_unix_ms = 0;

  bool operator==(const PairingSession&) const = default;
};

// The state file's text: JSON indented by two blanks, keys in field order,
// no line break after the closing brace.
std::string format_state_file(const PersistedState& state);

// One client as the state file and the client listing write it: its five
// keys in field order, revokedAtUnixMs null while it is active.
void write_paired_client(json::Writer& w, const PairedClient& client);

// Reads state file text under the agent's record rules.
json::R<PersistedState> parse_state_file(std::string_view text);

// The sibling a save writes first: the last extension replaced by "tmp"
// (x.json.state.json -> x.json.state.tmp).
std::filesystem::path temporary_sibling(const std::filesystem::path& state_file);

// Where an unusable state file is kept before the first save replaces it.
std::filesystem::path corrupt_sibling(const std::filesystem::path& state_file);

// A failed file operation of a save.
struct StateError {
  std::filesystem::path path;  // the file the operation was about
  OsError os;

  // "<path>: <system message> (os error N)"
  std::string display() const;
};

// What the store uses of the platform; the defaults are the real ones.
struct StateStoreEnv {
  FileSystem* files = &os_file_system();
  const ids::WallClock* clock = &ids::system_clock();
  ids::RandomSource* random = &ids::os_random();
};

class StateStore {
 public:
  // A store without a file, holding a fresh state.
  static std::shared_ptr<StateStore> in_memory(const StateStoreEnv& env = {});

  // Prefer load_persisted_state and in_memory. `keep_unusable_file`: the file
  // at `path` holds something unusable that the first save keeps aside.
  StateStore(std::optional<std::filesystem::path> path, PersistedState state, bool keep_unusable_file,
             const StateStoreEnv& env);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The clock of the store's time fields, for callers that stamp records
  // the store keeps (pairing sessions, clients).
  const ids::WallClock& clock() const { return *env_.clock; }

  std::string agent_id() const;
  std::string display_name() const;
  std::map<std::string, std::string> printer_defaults() const;
  // Every client, revoked ones included, in byte-wise id order.
  std::vector<PairedClient> paired_clients() const;

  // The three changes save at once. A failed save is logged, not reported:
  // the change holds in memory and the next successful save writes it.
  void set_printer_default(std::string media, std::string printer);
  void add_paired_client(PairedClient client);
  // False when no client has that id. Revoking again moves the time to the
  // latest revocation.
  bool revoke_client(const std::string& client_id);

  // Whether an active client's token hash equals token_hash(token).
  bool has_active_token(std::string_view token) const;

  void add_pairing_session(PairingSession session);
  // Removes the session and returns it, or nothing when there is none.
  std::optional<PairingSession> take_pairing_session(const std::string& session_id);

  // Writes the current state to the file (nothing without a path).
  Result<void, StateError> save();

 private:
  // `unless_written`: nothing to do when the file holds the current state.
  Result<void, StateError> write_state(bool unless_written);
  void save_or_warn();

  const std::optional<std::filesystem::path> path_;
  const StateStoreEnv env_;

  mutable std::mutex state_mu_;  // guards state_ and state_version_
  PersistedState state_;
  std::uint64_t state_version_ = 0;  // counts the changes

  // Taken before state_mu_, never while holding it; readers never take it.
  std::mutex file_mu_;                 // guards the file, written_version_ and keep_unusable_file_
  std::uint64_t written_version_ = 0;  // the state_version_ of the last write that succeeded
  bool keep_unusable_file_;

  mutable std::mutex sessions_mu_;
  std::map<std::string, PairingSession> sessions_;
};

// The store for the state file at `path` (no path: an in-memory store). Never
// fails: a missing, unreadable or unparsable file gives a fresh state, and the
// file is left as it is until the first change is saved. An unparsable file is
// logged and then kept beside it (corrupt_sibling) when that save comes.
std::shared_ptr<StateStore> load_persisted_state(std::optional<std::filesystem::path> path,
                                                 const StateStoreEnv& env = {});

}  // namespace vulo::state
