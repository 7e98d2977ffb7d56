/*
 * Holds exec sessions, port forwards and shell states between requests. Each registry reaches its
 * mutex and map through a shared pointer, which is why const methods can change them. Registry
 * methods finish under one short lock and never wait for I/O; a session's writes and resizes do
 * wait, under the session's own asynchronous locks. Removed values are mostly moved into locals
 * that outlive the lock, so that their destructors run after it is released.
 */
#include "kube_ops/engine.h"

#include <utility>

namespace tolvane::kube_ops {

// ---- ExecSession ---------------------------------------------------------------------

ExecSession::ExecSession(std::function<void()> close_hook, std::unique_ptr<ExecInput> input,
                         std::unique_ptr<ExecResizer> resizer)
    : close_hook_(std::move(close_hook)), input_(std::move(input)), resizer_(std::move(resizer)) {}

// Runs the hook on each call, so the hook itself must tolerate repeats. It takes neither session
// lock, so a write in progress does not delay it.
void ExecSession::close() const {
  if (close_hook_) close_hook_();
}

Task<Outcome> ExecSession::write(std::string data) {
  // The guard lives in the coroutine frame across the awaited write, so the next writer starts
  // only after this one has finished or failed.
  util::AsyncMutex::Guard guard = co_await input_lock_.lock();
  if (!input_) co_return error("exec session has no input");
  Outcome written = co_await input_->write(std::move(data));
  co_return written;
}

Task<Outcome> ExecSession::resize(std::uint16_t width, std::uint16_t height) {
  // A lock apart from the input lock, so a long paste does not hold up a resize.
  util::AsyncMutex::Guard guard = co_await resize_lock_.lock();
  if (!resizer_) co_return error("no terminal-size channel");
  Outcome sent = co_await resizer_->resize(width, height);
  co_return sent;
}

// ---- ExecRegistry --------------------------------------------------------------------

ExecRegistry::ExecRegistry() : state_(std::make_shared<State>()) {}

std::shared_ptr<ExecSession> ExecRegistry::get(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(std::string(id));
  // The pointer is copied under the lock, so the session stays alive for the caller even if
  // another thread removes it right after.
  return it == state_->sessions.end() ? nullptr : it->second;
}

void ExecRegistry::insert(std::string id, std::shared_ptr<ExecSession> session) const {
  std::shared_ptr<ExecSession> replaced;
  {
    std::lock_guard lock(state_->mutex);
    std::shared_ptr<ExecSession>& slot = state_->sessions[std::move(id)];
    // For a new id the slot starts as a null pointer, and `replaced` stays null.
    replaced = std::exchange(slot, std::move(session));
  }
  // `replaced` goes here, outside the lock.
}

// Hands the registry's reference to the caller without running the close hook. Of two racing calls
// for one id, one gets the session and the other null.
std::shared_ptr<ExecSession> ExecRegistry::remove(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(std::string(id));
  if (it == state_->sessions.end()) return nullptr;
  std::shared_ptr<ExecSession> session = std::move(it->second);
  state_->sessions.erase(it);
  return session;
}

// ---- PortForwardRegistry -------------------------------------------------------------

PortForwardRegistry::PortForwardRegistry() : state_(std::make_shared<State>()) {}

void PortForwardRegistry::insert(PortForwardEntry entry) const {
  std::optional<PortForwardEntry> replaced;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(entry.id);
    if (it == state_->entries.end()) {
      // The key needs its own copy because the moved entry keeps its id, which list() reads.
      std::string id = entry.id;
      state_->entries.emplace(std::move(id), std::move(entry));
    } else {
      // Moved out before the assignment, which would otherwise drop the old stop sender under the
      // lock.
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  // A replaced entry closes its signal here, outside the lock.
}

void PortForwardRegistry::remove(std::string_view id) const {
  std::optional<PortForwardEntry> removed;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(std::string(id));
    if (it == state_->entries.end()) return;
    removed.emplace(std::move(it->second));
    state_->entries.erase(it);
  }
}

// Erasing before sending means a second stop for the same id returns false, and a later remove()
// by the loop finds nothing and does no harm.
bool PortForwardRegistry::stop(std::string_view id) const {
  std::optional<PortForwardEntry> removed;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(std::string(id));
    if (it == state_->entries.end()) return false;
    removed.emplace(std::move(it->second));
    state_->entries.erase(it);
  }
  // Delivered only while the accept loop still listens; dropping the entry then closes the
  // signal for a loop that is still waiting.
  removed->stop.send(true);
  // True says that the entry was found, not that the loop has already ended.
  return true;
}

std::vector<PortForwardSnapshot> PortForwardRegistry::list() const {
  std::lock_guard lock(state_->mutex);
  std::vector<PortForwardSnapshot> out;
  out.reserve(state_->entries.size());
  for (const auto& [id, e] : state_->entries) {
    out.push_back(PortForwardSnapshot{e.id, e.ns, e.pod, e.local_port, e.pod_port, e.active});
  }
  return out;
}

// ---- ConnectorShellStore -------------------------------------------------------------

std::string terminal_key(std::string_view context, std::string_view ns, std::string_view pod,
                         std::string_view container) {
  constexpr char kUnitSeparator = '\x1f';
  std::string key;
  // The 3 counts the separators: "ctx", "ns", "pod" and "" give 3 + 2 + 3 + 0 + 3 = 11 bytes.
  key.reserve(context.size() + ns.size() + pod.size() + container.size() + 3);
  key.append(context).push_back(kUnitSeparator);
  key.append(ns).push_back(kUnitSeparator);
  key.append(pod).push_back(kUnitSeparator);
  key.append(container);
  return key;
}

ConnectorShellStore::ConnectorShellStore(std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>()) {
  state_->now = std::move(now);
}

std::optional<json::value> ConnectorShellStore::get(std::string_view key) const {
  std::optional<json::value> found;
  std::optional<Entry> expired;  // freed outside the lock
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(std::string(key));
    if (it == state_->entries.end()) return std::nullopt;
    // The clock is called under the lock, so an injected one must not call back into this store.
    const Clock::time_point now = state_->now();
    // An entry read 3599 s after its stamp is renewed; at exactly 3600 s it has expired.
    if (now - it->second.stamp < kLifetime) {
      it->second.stamp = now;
      found = it->second.state;
    } else {
      expired.emplace(std::move(it->second));
      state_->entries.erase(it);
    }
  }
  return found;
}

void ConnectorShellStore::set(std::string_view key, json::value state) const {
  if (state.is_null()) return;
  std::vector<Entry> dropped;  // freed outside the lock
  std::lock_guard lock(state_->mutex);
  const Clock::time_point now = state_->now();
  auto& entries = state_->entries;
  // Expired entries go first, so that a live one is evicted only when the map is still full
  // afterwards.
  for (auto it = entries.begin(); it != entries.end();) {
    if (now - it->second.stamp >= kLifetime) {
      dropped.push_back(std::move(it->second));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  std::string k(key);
  // Replacing a known key evicts nothing. A new key at 256 entries removes one, leaving 255 before
  // the insert.
  if (entries.size() >= kCapacity && !entries.contains(k)) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // On equal stamps the strict comparison keeps the one met first, in the map's unspecified
      // order.
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    dropped.push_back(std::move(oldest->second));
    entries.erase(oldest);
  }
  entries.insert_or_assign(std::move(k), Entry{std::move(state), now});
}

std::size_t ConnectorShellStore::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace tolvane::kube_ops
