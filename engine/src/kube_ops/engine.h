// KubeEngine, the entry to the Kubernetes operations, and the live state that outlives the
// request that made it: open exec sessions, running port forwards and the last shell state
// of each connector pod terminal. Everything here lives in memory only.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/cluster.h"
#include "util/asio.h"
#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/result.h"

namespace tolvane::kube_ops {

namespace json = boost::json;

// ---- Exec sessions -------------------------------------------------------------------

// The writer of a remote process's standard input. One call writes all of `data` and
// flushes; a write that makes no progress is a failure.
class ExecInput {
 public:
  virtual ~ExecInput() = default;
  virtual Task<Outcome> write(std::string data) = 0;
};

// The sender of a remote terminal's size.
class ExecResizer {
 public:
  virtual ~ExecResizer() = default;
  virtual Task<Outcome> resize(std::uint16_t width, std::uint16_t height) = 0;
};

// One open interactive exec session. Shared: the registry holds one reference and a write or
// resize in progress holds another until it finishes.
class ExecSession {
 public:
  // `resizer` may be null: the remote process offers no terminal-size channel.
  ExecSession(std::function<void()> close_hook, std::unique_ptr<ExecInput> input,
              std::unique_ptr<ExecResizer> resizer);

  ExecSession(const ExecSession&) = delete;
  ExecSession& operator=(const ExecSession&) = delete;

  // Runs the close hook (it raises the session's stop flag). Called once the session has
  // left the registry, never under the registry's lock.
  void close() const;

  // Writes and flushes while holding the input lock, so that the bytes of two writes to one
  // session never interleave; writers get the lock in arrival order.
  Task<Outcome> write(std::string data);

  bool can_resize() const { return resizer_ != nullptr; }

  // Sends a size while holding the resize lock. Fails at once when there is no
  // terminal-size channel.
  Task<Outcome> resize(std::uint16_t width, std::uint16_t height);

 private:
  std::function<void()> close_hook_;
  util::AsyncMutex input_lock_;
  std::unique_ptr<ExecInput> input_;
  util::AsyncMutex resize_lock_;
  std::unique_ptr<ExecResizer> resizer_;
};

// Live exec sessions by id ("exec_" + UUID). A cheap handle: copies reach the same map.
class ExecRegistry {
 public:
  ExecRegistry();

  std::shared_ptr<ExecSession> get(std::string_view id) const;
  // A session already registered under the id is dropped without running its close hook.
  void insert(std::string id, std::shared_ptr<ExecSession> session) const;
  std::shared_ptr<ExecSession> remove(std::string_view id) const;

 private:
  struct State {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ExecSession>> sessions;
  };
  std::shared_ptr<State> state_;
};

// ---- Port forwards -------------------------------------------------------------------

// The stop signal of one forward: sending true, or dropping the sending end, ends the
// forward's accept loop, which holds the receiving end.
using StopSender = util::Sender<bool>;
using StopReceiver = util::Receiver<bool>;
using StopSignal = util::Channel<bool>;
inline StopSignal make_stop_signal() { return util::make_channel<bool>(); }

struct PortForwardEntry {
  std::string id;  // "pf_" + UUID, equal to the map key
  std::string ns;
  std::string pod;
  std::uint16_t local_port = 0;
  std::uint16_t pod_port = 0;
  bool active = true;
  StopSender stop;
};

// One entry without its stop signal.
struct PortForwardSnapshot {
  std::string id;
  std::string ns;
  std::string pod;
  std::uint16_t local_port = 0;
  std::uint16_t pod_port = 0;
  bool active = true;
};

// Running port forwards by id. A cheap handle: copies reach the same map.
class PortForwardRegistry {
 public:
  PortForwardRegistry();

  // An entry already registered under the same id is dropped (which closes its signal).
  void insert(PortForwardEntry entry) const;
  // Removes the entry without signalling (its accept loop has ended on its own).
  void remove(std::string_view id) const;
  // Removes the entry and signals its accept loop to stop. False when the id is unknown.
  bool stop(std::string_view id) const;
  // Unordered.
  std::vector<PortForwardSnapshot> list() const;

 private:
  struct State {
    std::mutex mutex;
    std::unordered_map<std::string, PortForwardEntry> entries;
  };
  std::shared_ptr<State> state_;
};

// ---- Connector shell states ----------------------------------------------------------

// The key of one connector pod terminal: context, namespace, pod and container joined by the
// unit separator 0x1F. Empty parts stay empty, so "no container" is a terminal of its own.
std::string terminal_key(std::string_view context, std::string_view ns, std::string_view pod,
                         std::string_view container);

// The last shell state (a JSON object with at least "cwd") that a connector reported for each
// terminal. An entry lives until an hour has passed since it was last stored or read; at
// most 256 are kept, the oldest going first. A cheap handle: copies reach the same map.
class ConnectorShellStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{3600};
  static constexpr std::size_t kCapacity = 256;

  // `now` is the monotonic clock; tests pass their own.
  explicit ConnectorShellStore(std::function<Clock::time_point()> now = &Clock::now);

  // A copy of the stored state, renewing its stamp; nothing when absent or expired (an
  // expired entry is removed).
  std::optional<json::value> get(std::string_view key) const;
  // Stores or replaces the state of a terminal. A JSON null changes nothing at all.
  void set(std::string_view key, json::value state) const;

  // Entries held, expired ones included until a get or set notices them.
  std::size_t size() const;

 private:
  struct Entry {
    json::value state;
    Clock::time_point stamp;
  };
  struct State {
    std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
  };
  std::shared_ptr<State> state_;
};

// ---- The engine ----------------------------------------------------------------------

// What the service methods work through: the shared cluster registry and the three live
// registries. Built once, when the service object is.
struct KubeEngine {
  explicit KubeEngine(std::shared_ptr<cluster::ClusterRegistry> registry,
                      ConnectorShellStore shells = ConnectorShellStore())
      : registry(std::move(registry)), shells(std::move(shells)) {}

  std::shared_ptr<cluster::ClusterRegistry> registry;
  ExecRegistry execs;
  PortForwardRegistry forwards;
  ConnectorShellStore shells;
};

}  // namespace tolvane::kube_ops
