// hop(): runs a task on another executor and awaits it there, with the caller's cancellation
// reaching it. The one way in this project to await work on another strand.
//
// Never write `co_await asio::co_spawn(other, task, asio::use_awaitable)`, nor bind a handler
// that has a cancellation slot to a co_spawn onto another executor. Boost 1.81's co_spawn
// forwards the caller's cancellation by dispatching onto `other` a function that holds a raw
// pointer to a signal owned by the completion handler. When the task completes before that
// function runs, the caller resumes, its cancellation slot is cleared, the signal is freed, and
// the function then emits on freed memory: a crash whenever a client drops a call at the wrong
// moment. hop() forwards the cancellation through state that both sides own, and the target
// side emits it only while the task is still running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/asio.h"

namespace tolvane::util {
namespace detail {

// What both sides of a hop share. `signal` and `done` are touched only on the target.
struct HopState {
  asio::cancellation_signal signal;
  bool done = false;
};

template <class T>
struct HopResult : HopState {
  std::optional<T> value;
};

template <>
struct HopResult<void> : HopState {};

// Installed in the caller's slot: carries the cancellation to the target, where it is emitted
// only while the task runs. It owns the state, so a late cancellation finds it alive.
struct HopCanceller {
  HopCanceller(std::shared_ptr<HopState> s, asio::any_io_executor t) : state(std::move(s)), target(std::move(t)) {}

  std::shared_ptr<HopState> state;
  asio::any_io_executor target;

  void operator()(asio::cancellation_type type) {
    asio::post(target, [state = state, type] {
      if (!state->done) state->signal.emit(type);
    });
  }
};

template <class T>
Task<void> keep_result(std::shared_ptr<HopResult<T>> state, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

template <class T>
struct HopInitiation {
  std::shared_ptr<HopResult<T>> state;
  asio::any_io_executor target;
  Task<T> task;

  template <class Handler>
  void operator()(Handler&& handler) {
    using HandlerType = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<HopCanceller>(state, target);
    // Keeps the caller's executor busy while it waits, as any pending operation does.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto finish = [state = state, home = std::move(home),
                   handler = HandlerType(std::forward<Handler>(handler))](std::exception_ptr failure) mutable {
      state->done = true;  // on the target: no cancellation is emitted into the task from here on
      asio::dispatch(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
    };
    // The signal lives in `state`, so whatever co_spawn installs in its slot lives as long as
    // both sides; it is emitted only on the target, where co_spawn's own forwarding is inline.
    asio::co_spawn(target, keep_result<T>(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  }
};

}  // namespace detail

// Runs `task` on `target` and resumes the caller on its own executor with the task's result
// or exception. The caller's cancellation is carried to the target and delivered to the task
// there; one that comes after the task has finished is dropped. `target` must be a strand (or
// an executor that runs one thing at a time): the task's cancellation is emitted on it.
template <class T>
Task<T> hop(asio::any_io_executor target, Task<T> task) {
  auto state = std::make_shared<detail::HopResult<T>>();
  // A local, not a temporary: GCC 12 may destroy temporaries beside a co_await twice. A
  // failure of the task comes back as the operation's exception and is rethrown here.
  detail::HopInitiation<T> start{state, std::move(target), std::move(task)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(start),
                                                                                         asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

}  // namespace tolvane::util
