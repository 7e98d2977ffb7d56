// The pool: the kept HTTP/1.1 connections and the HTTP/2 connections of one Client, by server
// and proxy, the turn to dial a server, and the idle connections closed when their execution
// context shuts down.
#include <poll.h>

#include "http/client_internal.h"

namespace tolvane::http::detail {

namespace {

// Closes the kept idle connections of an execution context when it shuts down: a socket must
// not outlive its context, and a Client may (a test runs each task on a context of its own).
class IdleShutdown final : public asio::execution_context::service {
 public:
  // Asio finds a service by this id, so use_service gives one instance for each execution context.
  inline static asio::execution_context::id id;

  explicit IdleShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}

  void track(std::weak_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    // Pools that have died are dropped here, so a long-lived context does not gather entries for
    // past Clients.
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

}  // namespace

// Idle connections are owned here and get closed; HTTP/2 connections are held weakly, so one that
// is still in use outlives the pool and is only told that it is orphaned.
Pool::~Pool() {
  for (auto& [key, entry] : entries_) {
    for (auto& idle : entry.idle) idle->close();
    for (auto& weak : entry.h2) {
      if (auto c = weak.lock()) c->orphan();
    }
  }
}

// Tries the most recently kept connection first and returns null when none is left that passes
// quiet().
std::unique_ptr<Connection> Pool::take_idle(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(mu_);
    auto& idle = entries_[key].idle;
    sweep(idle, dead);
    while (!idle.empty() && !found) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      if (quiet(*conn)) {
        found = std::move(conn);
      } else {
        dead.push_back(std::move(conn));
      }
    }
  }
  // Closing happens after the lock is released, so other users of the pool do not wait for it.
  for (auto& conn : dead) conn->close();
  return found;
}

void Pool::put_idle(const std::string& key, std::unique_ptr<Connection> conn) {
  // The zero check also protects the eviction loop below, which would otherwise call front() on an
  // empty deque.
  if (!conn->reusable() || max_idle_ == 0) {
    conn->close();
    return;
  }
  conn->idle_since = Clock::now();
  conn->failed.reset();
  conn->unanswered = false;
  std::vector<std::unique_ptr<Connection>> dead;
  bool track = false;
  {
    std::lock_guard lock(mu_);
    // True only the first time a context is seen, so the pool registers once with that context's
    // service.
    track = contexts_.insert(conn->context).second;
  }
  // Called without mu_ held, so the service's lock and the pool's are not nested here.
  if (track) asio::use_service<IdleShutdown>(*conn->context).track(weak_from_this());
  {
    std::lock_guard lock(mu_);
    auto& idle = entries_[key].idle;
    sweep(idle, dead);
    // Makes room before adding: with a limit of 2 and two kept, the oldest goes.
    while (idle.size() >= max_idle_) {
      dead.push_back(std::move(idle.front()));
      idle.pop_front();
    }
    idle.push_back(std::move(conn));
  }
  for (auto& c : dead) c->close();
}

void Pool::drop_context(asio::execution_context* context) {
  std::vector<std::unique_ptr<Connection>> dead;
  {
    std::lock_guard lock(mu_);
    // Forgotten so that a later context at the same address registers again.
    contexts_.erase(context);
    for (auto& [key, entry] : entries_) {
      for (auto& conn : entry.idle) {
        if (conn->context == context) dead.push_back(std::move(conn));
      }
      // The moved-out pointers are null now; this removes their empty places.
      std::erase(entry.idle, nullptr);
    }
  }
  for (auto& conn : dead) conn->close();
}

// Prunes dead and unusable connections, then returns a slot on the first one that grants a
// reservation. An empty slot means the caller found none to share.
H2Slot Pool::take_h2(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& list = entries_[key].h2;
  std::erase_if(list, [](const std::weak_ptr<H2Connection>& w) {
    auto c = w.lock();
    return !c || !c->usable();
  });
  for (auto& weak : list) {
    if (auto c = weak.lock(); c && c->try_reserve()) return H2Slot(std::move(c));
  }
  return {};
}

void Pool::add_h2(const std::string& key, const std::shared_ptr<H2Connection>& c) {
  std::lock_guard lock(mu_);
  entries_[key].h2.push_back(c);
}

bool Pool::speaks_h1_only(const std::string& key) {
  std::lock_guard lock(mu_);
  return entries_[key].h1_only;
}

void Pool::learn_h1_only(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_[key].h1_only = true;
}

// Hands out the server's dial mutex with the failure count at that moment. A caller that waited
// for the mutex passes the count to failed_since() to learn whether a dial failed meanwhile.
std::shared_ptr<util::AsyncMutex> Pool::dial_lock(const std::string& key, std::uint64_t& failures) {
  std::lock_guard lock(mu_);
  auto& entry = entries_[key];
  if (!entry.dialing) entry.dialing = std::make_shared<util::AsyncMutex>();
  failures = entry.dial_failures;
  return entry.dialing;
}

// With a count of 3 taken earlier and one failed dial since, the count is 4 and that error is
// returned. A success in between clears last_failure, so the result is then empty.
std::optional<Error> Pool::failed_since(const std::string& key, std::uint64_t failures) {
  std::lock_guard lock(mu_);
  auto& entry = entries_[key];
  if (entry.dial_failures != failures && entry.last_failure) return entry.last_failure;
  return std::nullopt;
}

void Pool::dial_ended(const std::string& key, const Outcome& outcome) {
  std::lock_guard lock(mu_);
  auto& entry = entries_[key];
  if (outcome) {
    entry.last_failure.reset();
  } else {
    ++entry.dial_failures;
    entry.last_failure = outcome.error();
  }
}

// An idle connection should have nothing to read. Readable data, a hangup or a poll error all make
// the result nonzero, and the connection is not reused. The zero timeout keeps this from blocking
// under the lock.
bool Pool::quiet(Connection& conn) {
  const int fd = std::visit([](auto& s) { return s.lowest_layer().native_handle(); }, conn.stream);
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void Pool::sweep(std::deque<std::unique_ptr<Connection>>& idle, std::vector<std::unique_ptr<Connection>>& dead) {
  const auto now = Clock::now();
  // Connections are added at the back with a fresh time, so the front is the oldest and the scan
  // can stop at the first one still within the limit.
  while (!idle.empty() && now - idle.front()->idle_since >= idle_limit_) {
    dead.push_back(std::move(idle.front()));
    idle.pop_front();
  }
}

void IdleShutdown::shutdown() {
  std::vector<std::weak_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    // The list is taken out first so that drop_context() runs without this lock.
    pools.swap(pools_);
  }
  for (const auto& weak : pools) {
    if (auto pool = weak.lock()) pool->drop_context(&context());
  }
}

}  // namespace tolvane::http::detail
