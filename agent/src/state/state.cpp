#include "state/state.h"

#include "log/log.h"
#include "log/targets.h"

namespace vulo::state {
namespace {

std::string display_path(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

PersistedState PersistedState::fresh(ids::RandomSource& random) {
  PersistedState s;
  s.schema_version = 1;
  s.agent_id = ids::new_id(random);
  s.display_name = kDefaultDisplayName;
  return s;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& state_file) {
  std::filesystem::path tmp = state_file;
  tmp.replace_extension("tmp");
  return tmp;
}

std::filesystem::path corrupt_sibling(const std::filesystem::path& state_file) {
  std::filesystem::path kept = state_file;
  kept += ".corrupt";
  return kept;
}

std::string StateError::display() const { return display_path(path) + ": " + os.display(); }

StateStore::StateStore(std::optional<std::filesystem::path> path, PersistedState state, bool keep_unusable_file,
                       const StateStoreEnv& env)
    : path_(std::move(path)), env_(env), state_(std::move(state)), keep_unusable_file_(keep_unusable_file) {}

std::shared_ptr<StateStore> StateStore::in_memory(const StateStoreEnv& env) {
  return std::make_shared<StateStore>(std::nullopt, PersistedState::fresh(*env.random), false, env);
}

std::shared_ptr<StateStore> load_persisted_state(std::optional<std::filesystem::path> path, const StateStoreEnv& env) {
  if (!path) return StateStore::in_memory(env);
  // A file that cannot be read (most often: not there yet) is not ours to
  // keep; a file that was read but does not parse may hold paired clients an
  // operator can still recover, so it is kept aside before it is replaced.
  auto text = env.files->read_file(*path);
  if (text) {
    auto parsed = parse_state_file(*text);
    if (parsed) return std::make_shared<StateStore>(std::move(path), std::move(*parsed), false, env);
    log::warn(log::targets::kState, "State file is unusable; starting with a fresh state",
              {{"path", display_path(*path)}, {"error", parsed.error().display()}});
  }
  const bool keep_aside = text.has_value();
  return std::make_shared<StateStore>(std::move(path), PersistedState::fresh(*env.random), keep_aside, env);
}

std::string StateStore::agent_id() const {
  std::lock_guard lock(state_mu_);
  return state_.agent_id;
}

std::string StateStore::display_name() const {
  std::lock_guard lock(state_mu_);
  return state_.display_name;
}

std::map<std::string, std::string> StateStore::printer_defaults() const {
  std::lock_guard lock(state_mu_);
  return state_.printer_defaults;
}

std::vector<PairedClient> StateStore::paired_clients() const {
  std::lock_guard lock(state_mu_);
  std::vector<PairedClient> out;
  out.reserve(state_.paired_clients.size());
  for (const auto& [id, client] : state_.paired_clients) out.push_back(client);
  return out;
}

void StateStore::set_printer_default(std::string media, std::string printer) {
  {
    std::lock_guard lock(state_mu_);
    state_.printer_defaults.insert_or_assign(std::move(media), std::move(printer));
    ++state_version_;
  }
  save_or_warn();
}

void StateStore::add_paired_client(PairedClient client) {
  {
    std::lock_guard lock(state_mu_);
    std::string id = client.id;
    state_.paired_clients.insert_or_assign(std::move(id), std::move(client));
    ++state_version_;
  }
  save_or_warn();
}

bool StateStore::revoke_client(const std::string& client_id) {
  {
    std::lock_guard lock(state_mu_);
    auto it = state_.paired_clients.find(client_id);
    if (it == state_.paired_clients.end()) return false;
    it->second.revoked_at_unix_ms = UnixMs128{ids::now_unix_ms(*env_.clock)};
    ++state_version_;
  }
  save_or_warn();
  return true;
}

bool StateStore::has_active_token(std::string_view token) const {
  const std::string hash = ids::token_hash(token);
  std::lock_guard lock(state_mu_);
  for (const auto& [id, client] : state_.paired_clients) {
    if (client.is_active() && ids::constant_time_eq(client.token_hash, hash)) return true;
  }
  return false;
}

void StateStore::add_pairing_session(PairingSession session) {
  std::lock_guard lock(sessions_mu_);
  std::string id = session.session_id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
}

std::optional<PairingSession> StateStore::take_pairing_session(const std::string& session_id) {
  std::lock_guard lock(sessions_mu_);
  auto node = sessions_.extract(session_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Result<void, StateError> StateStore::save() { return write_state(false); }

void StateStore::save_or_warn() {
  if (auto saved = write_state(true); !saved) {
    log::warn(log::targets::kState, "Could not save the state file; the change holds until the agent stops",
              {{"path", display_path(*path_)}, {"error", saved.error().display()}});
  }
}

Result<void, StateError> StateStore::write_state(bool unless_written) {
  if (!path_) return {};
  // One save at a time, each with the newest state when its turn comes: the
  // file only ever moves forward, and changes that queued up behind a slow
  // disk go out in one write. The state lock is held only while the text is
  // made, so token checks and reads never wait for the disk.
  std::lock_guard file_lock(file_mu_);
  std::uint64_t version = 0;
  std::string text;
  {
    std::lock_guard lock(state_mu_);
    version = state_version_;
    if (unless_written && written_version_ == version) return {};  // a save whose turn came first wrote it
    text = format_state_file(state_);
  }

  FileSystem& fs = *env_.files;
  if (keep_unusable_file_) {
    // Without a place for the old file nothing is overwritten: the change
    // stays in memory only, and the next save tries again.
    const std::filesystem::path kept = corrupt_sibling(*path_);
    if (auto moved = fs.rename(*path_, kept); !moved && moved.error().code != ENOENT) {
      return StateError{*path_, moved.error()};
    } else if (moved) {
      log::warn(log::targets::kState, "Kept the unusable state file aside before replacing it",
                {{"path", display_path(*path_)}, {"kept_as", display_path(kept)}});
    }
    keep_unusable_file_ = false;
  }

  const std::filesystem::path tmp = temporary_sibling(*path_);
  auto file = fs.create(tmp);
  if (!file) return StateError{tmp, file.error()};
  // Flushed before the rename, so that a crash cannot leave an empty or
  // partial state file in place of the old one.
  if (auto w = (*file)->write(text); !w) return StateError{tmp, w.error()};
  if (auto s = (*file)->sync(); !s) return StateError{tmp, s.error()};
  if (auto c = (*file)->close(); !c) return StateError{tmp, c.error()};
  if (auto r = fs.rename(tmp, *path_); !r) return StateError{*path_, r.error()};
  written_version_ = version;
  return {};
}

}  // namespace vulo::state
