// An asynchronous lock, and the waiting machinery that it shares with the channel.
//
// Waits honour Asio's per-operation cancellation. As with any Asio operation, the
// cancellation must come from the strand of the waiting task: a task that races
// waits with `||` on a multi-threaded pool runs on a strand of its own.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/asio.h"

namespace tolvane::util {
namespace detail {

// A stored completion handler of a wait, type-erased. (Asio's own erased handler
// is not used: in this Boost version it installs itself in the cancellation slot
// and re-wraps on move, which breaks a handler that is stored and moved around.)
class WaitHandler {
 public:
  WaitHandler() = default;
  template <class Handler>
  explicit WaitHandler(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  void operator()(boost::system::error_code ec) {
    auto impl = std::move(impl_);
    impl->invoke(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// One suspended wait. `work` keeps the waiter's executor counted as busy, as any
// pending Asio operation does, until the wait completes.
struct Waiter {
  std::uint64_t id = 0;
  WaitHandler handler;
  asio::any_io_executor work;
  asio::execution_context* context = nullptr;  // where the waiting task runs
};

// Completes a wait. Never inline: the waiter resumes on its own executor, and the
// caller must not hold the owner's lock (resuming may destroy the owner's handles).
inline void complete(Waiter waiter, boost::system::error_code ec) {
  asio::any_io_executor ex = std::move(waiter.work);
  asio::post(ex, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
}

// The waiters of one object in arrival order. Guarded by the owner's mutex.
class WaitQueue {
 public:
  std::uint64_t push(WaitHandler handler, asio::any_io_executor work, asio::execution_context* context) {
    std::uint64_t id = ++last_id_;
    waiters_.push_back(Waiter{id, std::move(handler), std::move(work), context});
    return id;
  }

  bool empty() const { return waiters_.empty(); }

  std::optional<Waiter> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }

  std::deque<Waiter> take_all() { return std::exchange(waiters_, {}); }

  std::deque<Waiter> take_of(const asio::execution_context* context) {
    std::deque<Waiter> taken, kept;
    for (auto& w : waiters_) (w.context == context ? taken : kept).push_back(std::move(w));
    waiters_.swap(kept);
    return taken;
  }

  // The waiter with this id, when it is still waiting.
  std::optional<Waiter> remove(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Waiter w = std::move(*it);
        waiters_.erase(it);
        return w;
      }
    }
    return std::nullopt;
  }

 private:
  std::deque<Waiter> waiters_;
  std::uint64_t last_id_ = 0;
};

// What every object with waiters holds.
struct WaitableState {
  virtual ~WaitableState() = default;
  std::mutex mu;
  WaitQueue waiters;
  std::vector<asio::execution_context*> tracked_by;  // runtimes whose shutdown drops our waiters

  // Every waiter (of any queue the object keeps) whose task runs in `context`. Called under `mu`.
  virtual std::deque<Waiter> take_waiters_of(const asio::execution_context* context) {
    return waiters.take_of(context);
  }
};

// A stored waiter holds its task, and the task may hold the object that it waits on:
// a cycle that only completing the wait breaks. When a runtime shuts down with such
// waits pending, this drops them, and their tasks go as Asio's own pending
// operations do.
class WaitShutdownService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit WaitShutdownService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void track(const std::shared_ptr<WaitableState>& state) {
    std::lock_guard lock(mu_);
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const auto& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(16, 2 * states_.size());
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitableState>> states;
    {
      std::lock_guard lock(mu_);
      states.swap(states_);
    }
    for (const auto& weak : states) {
      auto state = weak.lock();
      if (!state) continue;
      std::deque<Waiter> dropped;
      {
        std::lock_guard lock(state->mu);
        dropped = state->take_waiters_of(&context());
        std::erase(state->tracked_by, &context());
      }
      // `dropped` goes here, outside the lock.
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<WaitableState>> states_;
  std::size_t prune_at_ = 16;
};

// Installed in the waiter's cancellation slot. It finds the waiter by id, so a
// cancellation that arrives after the wait was woken does nothing.
template <class State>
struct WaitCanceller {
  // A constructor rather than aggregate init: clang before 16 cannot emplace aggregates.
  WaitCanceller(std::weak_ptr<State> s, std::uint64_t i, WaitQueue State::*q) : state(std::move(s)), id(i), queue(q) {}

  std::weak_ptr<State> state;
  std::uint64_t id;
  WaitQueue State::*queue;  // the queue the waiter is in

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    std::optional<Waiter> w;
    {
      std::lock_guard lock(st->mu);
      w = ((*st).*queue).remove(id);
    }
    if (w) complete(std::move(*w), asio::error::operation_aborted);
  }
};

template <class State, class Ready>
struct WaitInitiation {
  std::shared_ptr<State> state;
  Ready ready;
  WaitQueue State::*queue;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::execution_context& context = asio::query(work, asio::execution::context);
    std::unique_lock lock(state->mu);
    if (ready(*state)) {
      lock.unlock();
      complete(Waiter{0, WaitHandler(std::forward<Handler>(handler)), std::move(work), &context}, {});
      return;
    }
    std::uint64_t id =
        ((*state).*queue).push(WaitHandler(std::forward<Handler>(handler)), std::move(work), &context);
    if (slot.is_connected()) slot.template emplace<WaitCanceller<State>>(state, id, queue);
    bool track =
        std::find(state->tracked_by.begin(), state->tracked_by.end(), &context) == state->tracked_by.end();
    if (track) state->tracked_by.push_back(&context);
    // Once unlocked, the waiter may be woken and resumed on another thread, and its frame,
    // which holds this initiation, destroyed: only locals are used from here on.
    std::shared_ptr<State> tracked = track ? state : nullptr;
    lock.unlock();
    if (tracked) asio::use_service<WaitShutdownService>(context).track(tracked);
  }
};

// Waits until the owner wakes this waiter, or completes at once when `ready(state)`,
// called under `state->mu`, says so. State derives from WaitableState. The waiter joins
// `queue` (by default `waiters`); an owner with a second queue hands its waiters over in
// take_waiters_of too. A cancelled wait completes with operation_aborted and leaves the
// queue as it was.
template <class State, class Ready, class Token>
auto async_wait(std::shared_ptr<State> state, Ready ready, Token&& token,
                WaitQueue State::*queue = &WaitableState::waiters) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      WaitInitiation<State, Ready>{std::move(state), std::move(ready), queue}, token);
}

}  // namespace detail

// A lock for sections that wait while holding it. Waiters get it in arrival order;
// a waiter that is cancelled leaves the queue without taking it. May be destroyed
// while guards or waiters still exist: they keep its state alive.
class AsyncMutex {
  struct State : detail::WaitableState {
    bool locked = false;
  };

 public:
  // Unlocks on destruction.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }

    void unlock() {
      if (!state_) return;
      auto st = std::move(state_);
      std::optional<detail::Waiter> next;
      {
        std::lock_guard lock(st->mu);
        next = st->waiters.pop_front();
        // With a waiter, the lock passes straight to it and stays taken.
        if (!next) st->locked = false;
      }
      if (next) detail::complete(std::move(*next), {});
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancellable while waiting (operation_aborted is thrown).
  Task<Guard> lock() {
    std::shared_ptr<State> st = state_;
    co_await detail::async_wait(
        st,
        [](State& s) {
          if (s.locked) return false;
          s.locked = true;
          return true;
        },
        asio::use_awaitable);
    co_return Guard(std::move(st));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::util
