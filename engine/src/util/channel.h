// A channel from any number of senders to one receiver, for tasks on different threads
// of the runtime. Unbounded by default; with a capacity, senders that use send_async wait
// while the queue is full, which holds their source back until the receiver catches up.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "util/asio.h"
#include "util/async_mutex.h"

namespace tolvane::util {

// A channel without a bound: send_async never waits.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct Queued {
  T item;
  std::size_t cost;
};

template <class T>
struct ChannelState : WaitableState {  // waiters: the receiver, while it waits
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::deque<Queued<T>> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  const std::size_t capacity;  // in the units of the items' costs
  std::size_t queued = 0;      // the sum of the queued items' costs
  WaitQueue send_waiters;      // senders waiting for room

  bool closed_for_receiver() const { return senders == 0; }
  bool full() const { return queued >= capacity; }
  // Waiting senders go on once the queue is down to half: a reader that takes items one at a
  // time then wakes them once per half a queue, not once per item.
  bool has_room() const { return queued <= capacity / 2; }

  std::deque<Waiter> take_waiters_of(const asio::execution_context* context) override {
    std::deque<Waiter> taken = waiters.take_of(context);
    for (auto& w : send_waiters.take_of(context)) taken.push_back(std::move(w));
    return taken;
  }

  // The front item, off the queue; under `mu`. Senders to wake land in `woken`.
  T pop(std::deque<Waiter>& woken) {
    Queued<T> front = std::move(items.front());
    items.pop_front();
    queued -= front.cost;
    if (!send_waiters.empty() && has_room()) woken = send_waiters.take_all();
    return std::move(front.item);
  }
};

// Wakes every waiter; each looks at the queue again.
inline void wake_all(std::deque<Waiter> waiters) {
  for (auto& w : waiters) complete(std::move(w), {});
}

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(std::size_t capacity = kUnbounded);

// The sending end. Copies share the channel; it closes for the receiver when the
// last copy is gone.
template <class T>
class Sender {
  using State = detail::ChannelState<T>;

 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item without waiting, whatever the queue holds: for items that must not wait
  // (a last status, a signal) and for channels without a bound. False when the receiver is
  // gone: the item is dropped and the caller can stop producing.
  bool send(T item, std::size_t cost = 1) const { return push(state_, std::move(item), cost); }

  // Queues the item at once (after everything sent before it), then, when the queue is full
  // (its costs add up to the capacity), waits until the receiver has taken it down to half.
  // True when the caller may go on; false at once when the receiver is gone, also while
  // waiting: the receiver's close wakes every waiting sender. Several senders may wait at
  // once; each goes on after the same drain. Cancellable while it waits (operation_aborted
  // is thrown); the item stays queued. Each sender is over the bound by at most one item.
  Task<bool> send_async(T item, std::size_t cost = 1) const {
    std::shared_ptr<State> st = state_;  // the frame keeps the channel even if *this goes
    if (!push(st, std::move(item), cost)) co_return false;
    Task<bool> waiting = wait_for_room(std::move(st));
    co_return co_await std::move(waiting);
  }

  // Whether the queue is full, so that room() would wait.
  bool full() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive && state_->full();
  }

  // Waits as send_async does after queueing its item: while the queue is full. For a sender
  // that races the wait with something else (a cancelled wait changes nothing).
  Task<bool> room() const { return wait_for_room(state_); }

  // True once the receiver is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->senders; }

  static Task<bool> wait_for_room(std::shared_ptr<State> st) {
    if (!st) co_return false;
    {
      std::lock_guard lock(st->mu);
      if (!st->receiver_alive) co_return false;
      if (!st->full()) co_return true;
    }
    co_await detail::async_wait(
        st, [](State& s) { return !s.receiver_alive || s.has_room(); }, asio::use_awaitable,
        &State::send_waiters);
    std::lock_guard lock(st->mu);
    co_return st->receiver_alive;
  }

  static bool push(const std::shared_ptr<State>& st, T item, std::size_t cost) {
    if (!st) return false;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(st->mu);
      if (!st->receiver_alive) return false;
      st->items.push_back(detail::Queued<T>{std::move(item), cost});
      st->queued += cost;
      woken = st->waiters.take_all();
    }
    detail::wake_all(std::move(woken));
    return true;
  }

  void release() {
    if (!state_) return;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    state_.reset();
    detail::wake_all(std::move(woken));
  }

  std::shared_ptr<State> state_;
};

struct ChannelEmpty {};
struct ChannelClosed {};

// What try_recv finds: an item, nothing yet, or the end (no sender left and nothing queued).
template <class T>
using TryRecv = std::variant<T, ChannelEmpty, ChannelClosed>;

// The receiving end; a single owner. Dropping it closes the channel for the senders
// and frees whatever is still queued.
template <class T>
class Receiver {
  using State = detail::ChannelState<T>;

 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  TryRecv<T> try_recv() {
    if (!state_) return ChannelClosed{};
    std::deque<detail::Waiter> woken;
    std::optional<TryRecv<T>> r;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->items.empty()) {
        r.emplace(std::in_place_index<0>, state_->pop(woken));
      } else if (state_->closed_for_receiver()) {
        r.emplace(ChannelClosed{});
      } else {
        r.emplace(ChannelEmpty{});
      }
    }
    detail::wake_all(std::move(woken));
    return std::move(*r);
  }

  // The next item, waiting for one; nullopt once every sender is gone and the queue
  // is drained. Cancellable while waiting (operation_aborted is thrown); a cancelled
  // recv takes nothing from the queue. One recv at a time.
  Task<std::optional<T>> recv() {
    std::shared_ptr<State> st = state_;  // the frame keeps the channel even if *this moves
    for (;;) {
      if (!st) co_return std::nullopt;
      {
        std::deque<detail::Waiter> woken;
        std::optional<T> item;
        {
          std::lock_guard lock(st->mu);
          if (!st->items.empty()) {
            item.emplace(st->pop(woken));
          } else if (st->closed_for_receiver() || !st->receiver_alive) {
            co_return std::nullopt;
          }
        }
        if (item) {
          detail::wake_all(std::move(woken));
          co_return item;
        }
      }
      co_await detail::async_wait(
          st, [](State& s) { return !s.items.empty() || s.closed_for_receiver() || !s.receiver_alive; },
          asio::use_awaitable);
      // Woken, but cancelled before resuming: leave the item for the next recv.
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  friend Channel<T> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::deque<detail::Queued<T>> dropped;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->queued = 0;
      woken = state_->waiters.take_all();
      for (auto& w : state_->send_waiters.take_all()) woken.push_back(std::move(w));
    }
    state_.reset();
    detail::wake_all(std::move(woken));
    // `dropped` goes here, outside the lock: an item's destructor may use channels too.
  }

  std::shared_ptr<State> state_;
};

// `capacity` bounds what send_async lets queue up, in the units of the costs the senders give.
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace tolvane::util
