// The client's own key/value map, kept in memory and saved whole to "client-state.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::client_state {

using StateMap = std::map<std::string, std::string, std::less<>>;

// The state file's text: two-space indentation, one member per line, no line end after
// the closing brace; the empty map is "{}".
std::string render(const StateMap& map);

// The map held in the state file, or an empty map when the file is missing, unreadable,
// not UTF-8, not a JSON object, or has any member that is not a string.
StateMap read_file(const std::filesystem::path& file);

// "client-state.json" in the state directory.
std::filesystem::path state_file_path();

class ClientStateStore {
 public:
  // Loads the state file once; never fails and creates nothing.
  static std::shared_ptr<ClientStateStore> load();

  ClientStateStore(const ClientStateStore&) = delete;
  ClientStateStore& operator=(const ClientStateStore&) = delete;

  std::optional<std::string> get(std::string_view key) const;

  // Stores the value (kept in memory whatever happens) and saves the map. True when the
  // file holds this change afterwards. Keys and values that are not UTF-8 are refused
  // (false, nothing changes): the file could not be read back with them.
  bool set(std::string key, std::string value);

 private:
  explicit ClientStateStore(StateMap map) : map_(std::move(map)) {}

  // Writes the newest map unless a copy at least as new is already on disk.
  bool save_newest();

  mutable std::mutex mu_;  // guards map_ and generation_; never held during file I/O
  StateMap map_;
  std::uint64_t generation_ = 0;  // bumped on every change

  // Saves run one at a time so the temporary file is never written twice at once and an
  // older copy can never replace a newer one.
  std::mutex save_mu_;
  std::uint64_t saved_generation_ = 0;  // newest generation on disk; guarded by save_mu_
};

}  // namespace tolvane::client_state
