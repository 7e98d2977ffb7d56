/*
 * Checks that hop runs a task on another executor, brings its result or exception back, and
 * resumes the awaiting coroutine where it was running. The tests start coroutines on strands of a
 * thread pool and block the test thread on a future until they end, which keeps locals captured by
 * reference alive. Strands serve as the places to tell apart, because pool threads are shared and
 * a thread id would prove nothing. The last two tests send a cancellation through hop, first to a
 * task that cannot end otherwise and then in a race with the task's own completion.
 */
#include "util/hop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace tolvane::util {
namespace {

using namespace std::chrono_literals;
using Strand = asio::strand<asio::thread_pool::executor_type>;

// Each turn posts the coroutine back to its own executor, so it suspends and queues behind work
// already waiting there. With n at 0 it finishes without suspending.
Task<void> yield_times(int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Resumes only through cancellation.
Task<void> wait_forever() {
  // The deadline is the largest time point there is, so the wait does not expire. Cancelling it
  // makes the co_await throw operation_aborted.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, since
// rethrowing a null one is undefined.
bool aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(Hop, RunsOnTheTargetAndResumesTheCallerAtHome) {
  asio::thread_pool pool(4);
  Strand home = asio::make_strand(pool);
  Strand there = asio::make_strand(pool);
  auto caller = [&]() -> Task<std::string> {
    // A coroutine lambda reaches its captures through the closure object, so the closure has to
    // outlive the coroutine. Here work stays in the caller's frame for the whole hop, and caller
    // stays in the test until get() returns.
    auto work = [&]() -> Task<std::string> {
      EXPECT_TRUE(there.running_in_this_thread());
      // Suspends three times, so the next check shows that the task stays on its strand and does
      // not merely start there.
      co_await yield_times(3);
      EXPECT_TRUE(there.running_in_this_thread());
      co_return std::string("from there");
    };
    std::string got = co_await hop(there, work());
    EXPECT_TRUE(home.running_in_this_thread());
    co_await hop(there, yield_times(1));  // a Task<void> too
    EXPECT_TRUE(home.running_in_this_thread());
    co_return got;
  };
  EXPECT_EQ(asio::co_spawn(home, caller(), asio::use_future).get(), "from there");
}

TEST(Hop, ATaskFailureReachesTheCaller) {
  asio::thread_pool pool(2);
  auto failing = []() -> Task<int> {
    // After this turn the exception is thrown from a resumed task, not during its first run.
    co_await yield_times(1);
    throw std::runtime_error("step failed");
  };
  auto caller = [&]() -> Task<std::string> {
    try {
      co_await hop(asio::make_strand(pool), failing());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(asio::co_spawn(asio::make_strand(pool), caller(), asio::use_future).get(), "step failed");
}

TEST(Hop, TheCallersCancellationStopsTheTask) {
  asio::thread_pool pool(2);
  Strand home = asio::make_strand(pool);
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  // The slot is bound to the completion handler, which is how co_spawn connects the signal to the
  // coroutine. The signal itself never names the inner task, so hop has to pass the cancellation
  // on to the other strand.
  asio::co_spawn(home, hop(asio::make_strand(pool), wait_forever()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
  // Gives the task time to reach its timer, so that the signal meets a suspended wait.
  std::this_thread::sleep_for(20ms);
  // Posted to the caller's strand because a cancellation signal must not be emitted while the
  // coroutine it targets runs on another thread.
  asio::post(home, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted(ended.get_future().get()));
}

// Completion raced against cancellation across threads: the task on one strand finishes after
// a few turns while the caller, on another, is cancelled after a few turns of its own. Under
// AddressSanitizer any use of the cancellation's state after the task ended fails the run.
TEST(Hop, CompletionRacingCancellationIsSafe) {
  asio::thread_pool pool(4);
  // The fixed seed repeats the same turn counts in each run; only the thread timing varies.
  std::mt19937 random(7);
  constexpr int kRounds = 20000;
  std::atomic<int> finished = 0, cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    Strand home = asio::make_strand(pool);
    Strand there = asio::make_strand(pool);
    // Shared with the emitter, which may still be waiting for its turns when the round ends and
    // the local pointer goes away.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    std::promise<void> ended;
    // The task takes 0 to 12 turns and the emitter 0 to 6, so either may come first: 0 against 6
    // favours completion, 12 against 0 favours cancellation.
    const int task_turns = static_cast<int>(random() % 13);
    const int cancel_turns = static_cast<int>(random() % 7);
    auto caller = [](Strand there, int turns) -> Task<void> { co_await hop(there, yield_times(turns)); };
    asio::co_spawn(home, caller(there, task_turns),
                   asio::bind_cancellation_slot(cancel->slot(), [&](std::exception_ptr e) {
                     (e ? cancelled : finished) += 1;
                     // Comes after the count because it releases the test thread, which then
                     // leaves the round.
                     ended.set_value();
                   }));
    // The signal is emitted from the caller's strand, as Asio requires, after a few turns.
    auto emit = [](Strand home, std::shared_ptr<asio::cancellation_signal> cancel, int turns) -> Task<void> {
      // The emitter can outlive the round and with it this lambda, so it captures nothing and
      // takes what it needs as parameters, which are copied into the coroutine frame.
      co_await yield_times(turns);
      cancel->emit(asio::cancellation_type::terminal);
    };
    asio::co_spawn(home, emit(home, cancel, cancel_turns), asio::detached);
    ended.get_future().get();
  }
  // Waits for emitters left over from finished rounds before the totals are read.
  pool.join();
  EXPECT_EQ(finished + cancelled, kRounds);
  // Both outcomes happened, so the race was really run both ways.
  EXPECT_GT(finished, 0);
  EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace tolvane::util
