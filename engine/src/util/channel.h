// An unbounded channel from any number of senders to one receiver, for tasks on
// different threads of the runtime.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "util/asio.h"
#include "util/async_mutex.h"

namespace tolvane::util {

namespace detail {

template <class T>
struct ChannelState : WaitableState {  // the waiters: the receiver, while it waits
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool closed_for_receiver() const { return senders == 0; }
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
Channel<T> make_channel();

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

  // Queues the item without waiting. False when the receiver is gone: the item is
  // dropped and the caller can stop producing.
  bool send(T item) const {
    if (!state_) return false;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      woken = state_->waiters.take_all();
    }
    detail::wake_all(std::move(woken));
    return true;
  }

  // True once the receiver is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend Channel<T> make_channel<T>();
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->senders; }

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
    std::lock_guard lock(state_->mu);
    if (!state_->items.empty()) {
      TryRecv<T> r(std::in_place_index<0>, std::move(state_->items.front()));
      state_->items.pop_front();
      return r;
    }
    if (state_->closed_for_receiver()) return ChannelClosed{};
    return ChannelEmpty{};
  }

  // The next item, waiting for one; nullopt once every sender is gone and the queue
  // is drained. Cancellable while waiting (operation_aborted is thrown); a cancelled
  // recv takes nothing from the queue. One recv at a time.
  Task<std::optional<T>> recv() {
    std::shared_ptr<State> st = state_;  // the frame keeps the channel even if *this moves
    for (;;) {
      if (!st) co_return std::nullopt;
      {
        std::lock_guard lock(st->mu);
        if (!st->items.empty()) {
          std::optional<T> item(std::move(st->items.front()));
          st->items.pop_front();
          co_return item;
        }
        if (st->closed_for_receiver() || !st->receiver_alive) co_return std::nullopt;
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
  friend Channel<T> make_channel<T>();
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      woken = state_->waiters.take_all();
    }
    state_.reset();
    detail::wake_all(std::move(woken));
    // `dropped` goes here, outside the lock: an item's destructor may use channels too.
  }

  std::shared_ptr<State> state_;
};

template <class T>
Channel<T> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return Channel<T>{Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace tolvane::util
