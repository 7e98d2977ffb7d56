/*
 * Holds session keys in one hash map behind one mutex. Inserting and looking up each keep the lock
 * until they return, so a lookup gets both keys of a session from the same insert.
 */
#include "wire/seal_registry.h"

#include <mutex>
#include <unordered_map>

namespace tolvane::wire {
namespace {

// Lets lookups take a string_view without building a std::string per request.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};

}  // namespace

struct SealRegistry::Table {
  std::mutex mutex;
  std::unordered_map<std::string, SessionKeys, IdHash, std::equal_to<>> sessions;
};

SealRegistry::SealRegistry() : table_(std::make_shared<Table>()) {}

void SealRegistry::insert(std::string session_id, SessionKeys keys) const {
  std::lock_guard lock(table_->mutex);
  table_->sessions.insert_or_assign(std::move(session_id), std::move(keys));
}

std::optional<SessionKeys> SealRegistry::get(std::string_view session_id) const {
  std::lock_guard lock(table_->mutex);
  auto it = table_->sessions.find(session_id);
  if (it == table_->sessions.end()) return std::nullopt;
  // The copy is made while the lock is still held, because a later insert under the same id
  // assigns over this entry.
  return it->second;
}

}  // namespace tolvane::wire
