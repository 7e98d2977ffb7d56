// A small key/value cache on disk: one JSON file per key under the state directory, each
// remembering when it was last written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::cache {

struct Entry {
  std::string value;
  std::int64_t refreshed_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const Entry&) const = default;
};

// What `CacheStore::set` did: the time it assigned (always set) and whether the entry file
// now holds the value.
struct SetResult {
  std::int64_t refreshed_at = 0;
  bool written = false;
};

// "cache" in the state directory.
std::filesystem::path cache_dir();

// The entry file of a key: the lower-case hex SHA-256 of the key trimmed of white space.
std::filesystem::path cache_path(std::string_view key);

// The entry's file text: {"value":...,"refreshedAt":N}, compact, no line end.
std::string render_entry(const Entry& entry);

// The entry in a file's text; nothing unless it is a JSON object with a string "value" and
// a 64-bit integer "refreshedAt" (other members are ignored).
std::optional<Entry> parse_entry(std::string_view text);

class CacheStore {
 public:
  // Blank keys (after trimming) have no entry.
  std::optional<Entry> get(std::string_view key);

  // Writes the value with the current time. The time is answered even when nothing was
  // written: a blank key, a value that is not UTF-8, or a failure to create the directory,
  // write or rename.
  SetResult set(std::string_view key, std::string_view value);

  // True when the entry file existed and was removed.
  bool remove(std::string_view key);

 private:
  std::mutex mu_;  // serialises every cache file operation of the process
};

}  // namespace tolvane::cache
