/*
 * Keeps a string map in memory and mirrors it as a whole to one JSON file. load fills the map from
 * that file, get answers from memory alone, and set changes the map before save_newest writes a
 * full copy. mu_ guards the map and its generation, while save_mu_ admits one save at a time, so
 * get need not wait for the disk.
 */
#include "state/client_state.h"

#include <boost/json.hpp>
#include <system_error>
#include <utility>

#include "state/paths.h"
#include "util/file.h"
#include "util/text.h"

namespace tolvane::client_state {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr const char* kStateFileName = "client-state.json";
constexpr const char* kTempFileName = "client-state.json.tmp";

}  // namespace

std::string render(const StateMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json::serialize(json::string_view(key));
    out += ": ";
    out += json::serialize(json::string_view(value));
  }
  out += "\n}";
  return out;
}

StateMap read_file(const fs::path& file) {
  std::optional<std::string> text = util::read_file(file);
  if (!text || !util::is_utf8(*text)) return {};
  std::error_code ec;
  json::value doc = json::parse(*text, ec);
  if (ec || !doc.is_object()) return {};
  StateMap map;
  for (const auto& member : doc.get_object()) {
    // One member of another type discards the whole map: {"a":"1","b":2} reads as empty.
    if (!member.value().is_string()) return {};
    map.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return map;
}

fs::path state_file_path() { return paths::state_dir() / kStateFileName; }

std::shared_ptr<ClientStateStore> ClientStateStore::load() {
  return std::shared_ptr<ClientStateStore>(new ClientStateStore(read_file(state_file_path())));
}

std::optional<std::string> ClientStateStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool ClientStateStore::set(std::string key, std::string value) {
  if (!util::is_utf8(key) || !util::is_utf8(value)) return false;
  {
    std::lock_guard lock(mu_);
    // The change stays in memory even when the save below fails and false is returned.
    map_.insert_or_assign(std::move(key), std::move(value));
    ++generation_;
  }
  return save_newest();
}

bool ClientStateStore::save_newest() {
  // Taken before the copy is made, so an older copy cannot overwrite a newer one. The caller must
  // have released mu_, which is locked again below.
  std::lock_guard save_lock(save_mu_);
  StateMap copy;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    copy = map_;
    // Read under the same lock as the copy, so the number describes exactly what will be written.
    generation = generation_;
  }
  // A save that ran while this one waited may already have written every change up to now.
  if (saved_generation_ >= generation) return true;

  Result<fs::path> dir = paths::ensure_private_dir(paths::state_dir());
  if (!dir.ok()) return false;
  if (util::replace_file(*dir / kStateFileName, *dir / kTempFileName, render(copy)) != 0) return false;
  // Advanced only after success, so the next save retries what a failed one left out.
  saved_generation_ = generation;
  return true;
}

}  // namespace tolvane::client_state
