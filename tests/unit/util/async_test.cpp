#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/item_stream.h"

namespace tolvane::util {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs a coroutine on the pool and blocks until it is done.
// Runs a coroutine on the pool and blocks until it is done. Like every task that
// races operations with `||`, it runs on a strand of its own.
template <class F>
auto run(asio::thread_pool& pool, F f) {
  return asio::co_spawn(asio::make_strand(pool), std::move(f), asio::use_future).get();
}

// GCC 12 may destroy temporaries twice in a full-expression that holds a nested
// co_await, so awaited values are taken into locals first.
Task<void> sleep_for(std::chrono::microseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

template <class Tag, class T>
bool holds(const TryRecv<T>& r) {
  return std::holds_alternative<Tag>(r);
}

// --- Channel ---

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(holds<ChannelEmpty>(rx.try_recv()));
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(tx.send(3));
  std::optional<Sender<int>> copy(tx);

  auto first = rx.try_recv();
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 1);
  EXPECT_EQ(run(pool, [&]() { return rx.recv(); }), 2);
  { Sender<int> gone = std::move(tx); }  // the copy still holds the channel open
  EXPECT_EQ(run(pool, [&]() { return rx.recv(); }), 3);
  EXPECT_TRUE(holds<ChannelEmpty>(rx.try_recv()));

  copy.reset();
  EXPECT_EQ(run(pool, [&]() { return rx.recv(); }), std::nullopt);
  EXPECT_TRUE(holds<ChannelClosed>(rx.try_recv()));
}

TEST(Channel, WaitingReceiverWakesForSendsFromAnotherThreadAndForClose) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<std::string>();
  auto got = asio::co_spawn(
      pool,
      [&rx]() -> Task<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto s = co_await rx.recv()) got.push_back(*s);
        co_return got;
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);  // most likely waiting by now; correct either way
  std::thread producer([tx = std::move(tx)] {
    tx.send("a");
    std::this_thread::sleep_for(5ms);
    tx.send("b");
  });
  producer.join();
  EXPECT_EQ(got.get(), (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, ManyProducersOnSeveralThreads) {
  constexpr int kProducers = 6;
  constexpr int kEach = 20000;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  auto consumer = asio::co_spawn(
      pool,
      [&rx]() -> Task<std::vector<int>> {
        std::vector<int> next(kProducers, 0);
        while (auto item = co_await rx.recv()) {
          auto [producer, seq] = *item;
          if (seq != next[producer]) throw std::runtime_error("out of order");
          ++next[producer];
        }
        co_return next;
      },
      asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { Sender<std::pair<int, int>> last_local = std::move(tx); }
  for (auto& t : producers) t.join();
  EXPECT_EQ(consumer.get(), std::vector<int>(kProducers, kEach));
}

TEST(Channel, DroppingTheReceiverClosesForSendersAndFreesQueuedItems) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> weak = item;
  EXPECT_TRUE(tx.send(std::move(item)));
  EXPECT_FALSE(tx.closed());

  { auto gone = std::move(rx); }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send(std::make_shared<int>(8)));
}

TEST(Channel, PumpStopsWhenTheReceiverGoes) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>();
  auto pump = asio::co_spawn(
      pool,
      [tx = std::move(tx)]() -> Task<int> {
        int sent = 0;
        while (tx.send(sent)) {
          ++sent;
          co_await yield();
        }
        co_return sent;
      },
      asio::use_future);
  auto consumer = [rx = std::move(rx)]() mutable -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      std::optional<int> got = co_await rx.recv();
      EXPECT_EQ(got, i);
    }
  };
  run(pool, std::move(consumer));  // the receiver goes with the finished coroutine
  EXPECT_GE(pump.get(), 3);
}

TEST(Channel, CancelledRecvTakesNothingAndLeavesTheChannelUsable) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>();
  run(pool, [&]() -> Task<void> {
    auto first = co_await (rx.recv() || sleep_for(5ms));
    EXPECT_EQ(first.index(), 1u);
    tx.send(41);
    tx.send(42);
    std::optional<int> a = co_await rx.recv();
    std::optional<int> b = co_await rx.recv();
    EXPECT_EQ(a, 41);
    EXPECT_EQ(b, 42);
  });
}

// Cancellations that race with sends from another thread: every recv either
// delivers an item or is aborted having taken none.
TEST(Channel, CancellationRacingWithSendsLosesNoItem) {
  constexpr int kItems = 3000;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kItems; ++i) {
      tx.send(i);
      if (i % 5 == 0) std::this_thread::yield();
    }
  });
  auto strand = asio::make_strand(pool);
  auto got = asio::co_spawn(
                 strand,
                 [&rx]() -> Task<std::vector<int>> {
                   std::vector<int> got;
                   auto ex = co_await asio::this_coro::executor;
                   for (;;) {
                     auto [order, error, item] =
                         co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, rx.recv(), asio::deferred), asio::post(ex, asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                         EXPECT_EQ(e.code(), asio::error::operation_aborted);
                       }
                       continue;
                     }
                     if (!item) break;
                     got.push_back(*item);
                   }
                   co_return got;
                 },
                 asio::use_future)
                 .get();
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// --- Channel with a capacity ---

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<int> drain(Receiver<int>& rx) {
  std::vector<int> got;
  for (auto r = rx.try_recv(); r.index() == 0; r = rx.try_recv()) got.push_back(std::get<0>(r));
  return got;
}

TEST(BoundedChannel, SenderWaitsWhileFullAndGoesOnOnceHalfIsTaken) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(4);
  std::atomic<int> sent{0};
  auto pump = asio::co_spawn(
      pool,
      [&sent, tx = tx]() -> Task<void> {
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(co_await tx.send_async(i));
          sent = i + 1;
        }
      },
      asio::use_future);
  // 0..3 are queued; the send of 3 filled the queue and waits.
  ASSERT_TRUE(eventually([&] { return sent == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 3);
  EXPECT_TRUE(tx.full());
  // A send that must not wait goes in at once, behind what is queued.
  EXPECT_TRUE(tx.send(100));

  auto first = rx.try_recv();  // 4 queued: still over half
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 3);
  (void)rx.try_recv();
  (void)rx.try_recv();  // down to 2 of 4: the sender goes on
  ASSERT_TRUE(eventually([&] { return sent >= 5; }));

  std::vector<int> got{0, 1, 2};
  ASSERT_TRUE(eventually([&] {
    std::vector<int> more = drain(rx);
    got.insert(got.end(), more.begin(), more.end());
    return sent == 10;
  }));
  pump.get();
  std::vector<int> rest = drain(rx);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 100, 4, 5, 6, 7, 8, 9}));
}

TEST(BoundedChannel, CostsCountAgainstTheCapacityAndABigItemStillGoes) {
  asio::thread_pool pool(2);
  auto [tx, rx] = make_channel<int>(100);
  // One item over the whole capacity is queued and its sender waits, rather than being refused.
  auto big = asio::co_spawn(pool, tx.send_async(1, 500), asio::use_future);
  EXPECT_EQ(big.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(drain(rx), (std::vector<int>{1}));
  EXPECT_TRUE(big.get());
  // Small items: 60 + 30 stay under 100 and do not wait.
  EXPECT_TRUE(run(pool, [&]() { return tx.send_async(2, 60); }));
  EXPECT_TRUE(run(pool, [&]() { return tx.send_async(3, 30); }));
  EXPECT_FALSE(tx.full());
}

TEST(BoundedChannel, ReceiverCloseWakesEveryWaitingSender) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(1);
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(asio::co_spawn(pool, tx.send_async(i), asio::use_future));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  EXPECT_FALSE(run(pool, [&]() { return tx.send_async(9); }));  // false at once, no wait
}

TEST(BoundedChannel, CancelledWaitKeepsTheItemQueuedAndTheChannelUsable) {
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<int>(2);
  run(pool, [&]() -> Task<void> {
    EXPECT_TRUE(co_await tx.send_async(1));
    auto first = co_await (tx.send_async(2) || sleep_for(5ms));  // full after 2: waits, then cancelled
    EXPECT_EQ(first.index(), 1u);
  });
  EXPECT_EQ(drain(rx), (std::vector<int>{1, 2}));
  // The cancelled waiter left nothing behind: the next send neither waits nor wakes a stale one.
  EXPECT_TRUE(run(pool, [&]() { return tx.send_async(3); }));
  EXPECT_EQ(drain(rx), (std::vector<int>{3}));
}

// Senders on several threads that all wait on one queue: every one is woken, none loses or
// repeats an item, each one's items keep their order, and the queue stays near its bound.
TEST(BoundedChannel, ManyWaitingSendersLoseNothingAndStayBounded) {
  constexpr int kSenders = 6;
  constexpr int kEach = 5000;
  constexpr std::size_t kCapacity = 16;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_channel<std::pair<int, int>>(kCapacity);
  std::atomic<long> in_flight{0};  // counted before a send, uncounted after the receive
  std::atomic<long> most{0};
  std::vector<std::future<void>> senders;
  for (int p = 0; p < kSenders; ++p) {
    senders.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [p, &in_flight, tx = tx]() -> Task<void> {
          for (int i = 0; i < kEach; ++i) {
            ++in_flight;
            EXPECT_TRUE(co_await tx.send_async({p, i}));
          }
        },
        asio::use_future));
  }
  auto consumer = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> Task<std::vector<int>> {
        std::vector<int> next(kSenders, 0);
        int taken = 0;
        while (taken < kSenders * kEach) {
          std::optional<std::pair<int, int>> item = co_await rx.recv();
          if (!item) break;
          most = std::max<long>(most, in_flight.load());
          --in_flight;
          auto [p, seq] = *item;
          EXPECT_EQ(seq, next[p]);
          next[p] = seq + 1;
          if (++taken % 97 == 0) co_await sleep_for(50us);  // a slow reader: the senders wait
        }
        co_return next;
      },
      asio::use_future);
  for (auto& s : senders) s.get();
  EXPECT_EQ(consumer.get(), std::vector<int>(kSenders, kEach));
  // Each sender is over the bound by at most the one item it queued, plus the one it counted
  // before queueing.
  EXPECT_LE(most.load(), static_cast<long>(kCapacity + 2 * kSenders));
}

// --- AsyncMutex ---

TEST(AsyncMutex, ExcludesAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(asio::co_spawn(
        pool,
        [&]() -> Task<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) ++overlaps;
            int seen = counter;
            co_await yield();  // hold the lock across a wait
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex mutex;
  std::vector<int> order;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        auto held = co_await mutex.lock();
        for (int i = 0; i < 5; ++i) {
          asio::co_spawn(
              ctx,
              [&, i]() -> Task<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                co_await yield();
              },
              asio::detached);
          co_await yield();  // waiter i is queued before waiter i + 1 starts
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  run(pool, [&]() -> Task<void> {
    auto held = co_await mutex.lock();
    auto attempt = co_await (mutex.lock() || sleep_for(5ms));
    EXPECT_EQ(attempt.index(), 1u);

    // A waiter queued behind the cancelled one gets the lock when it is released.
    auto done = make_channel<bool>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&mutex, tx = done.sender]() -> Task<void> {
          auto guard = co_await mutex.lock();
          tx.send(true);
        },
        asio::detached);
    co_await sleep_for(5ms);
    held.unlock();
    std::optional<bool> got = co_await done.receiver.recv();
    EXPECT_EQ(got, true);
    auto again = co_await (mutex.lock() || sleep_for(5s));
    EXPECT_EQ(again.index(), 0u);
  });
}

// Waiters cancelled at random moments, some just as the lock is handed to them:
// the lock is never lost and never held twice.
TEST(AsyncMutex, RandomCancellationNeverLosesTheLock) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&, t]() -> Task<void> {
          std::minstd_rand rng(t);
          for (int i = 0; i < 300; ++i) {
            auto r = co_await (mutex.lock() || sleep_for(std::chrono::microseconds(rng() % 50)));
            if (r.index() != 0) continue;
            if (inside.fetch_add(1) != 0) ++overlaps;
            co_await yield();
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& t : tasks) t.get();
  EXPECT_EQ(overlaps.load(), 0);
  auto last = run(pool, [&]() -> Task<bool> {
    auto r = co_await (mutex.lock() || sleep_for(5s));
    co_return r.index() == 0;
  });
  EXPECT_TRUE(last);
}

// A task waiting on a channel or a lock holds the channel or the lock, which holds
// the task's handler: shutting the runtime down must still free them.
TEST(Waits, RuntimeShutdownFreesWaitingTasks) {
  auto [tx, rx] = make_channel<int>();
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held;
  auto canary = std::make_shared<int>(0);
  std::weak_ptr<int> watch = canary;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx, [&]() -> Task<void> { held = co_await mutex.lock(); }, asio::detached);
    asio::co_spawn(
        ctx, [rx = std::move(rx), canary]() mutable -> Task<void> { (void)co_await rx.recv(); },
        asio::detached);
    asio::co_spawn(
        ctx, [&mutex, canary]() -> Task<void> { auto guard = co_await mutex.lock(); }, asio::detached);
    canary.reset();
    ctx.poll();  // both tasks are waiting now
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(tx.closed());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.closed());  // the receiver went with its task
  held.reset();
}

TEST(Waits, RuntimeShutdownFreesSendersWaitingForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  auto canary = std::make_shared<int>(0);
  std::weak_ptr<int> watch = canary;
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx, [tx = tx, canary]() -> Task<void> { (void)co_await tx.send_async(1); }, asio::detached);
    canary.reset();
    ctx.poll();  // the send filled the queue and waits
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(drain(rx), (std::vector<int>{1}));
}

// --- ItemStream ---

TEST(ItemStream, TryNextTellsOnlyWhatIsReady) {
  auto [tx, stream] = make_item_channel<std::string>();
  EXPECT_EQ(stream->try_next(), std::nullopt);
  tx.send(std::string("a"));
  tx.send(status(StatusCode::internal, "boom"));

  auto a = stream->try_next();
  ASSERT_TRUE(a && a->index() == 0);
  EXPECT_EQ(std::get<0>(*a), "a");
  auto err = stream->try_next();
  ASSERT_TRUE(err && err->index() == 1);
  EXPECT_EQ(std::get<1>(*err).code, StatusCode::internal);
  EXPECT_EQ(std::get<1>(*err).message, "boom");
  EXPECT_EQ(stream->try_next(), std::nullopt);

  { auto gone = std::move(tx); }
  for (int i = 0; i < 2; ++i) {
    auto end = stream->try_next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->index(), 2u);
  }
}

TEST(ItemStream, NextWaitsForItemsAndTheEnd) {
  asio::thread_pool pool(4);
  auto [tx, stream] = make_item_channel<int>();
  auto first = asio::co_spawn(pool, stream->next(), asio::use_future);
  std::thread producer([tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    tx.send(5);
  });
  producer.join();
  Next<int> got = first.get();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 5);
  EXPECT_EQ(run(pool, [&]() { return stream->next(); }).index(), 2u);
}

TEST(ItemStream, CancelledNextLosesNothing) {
  asio::thread_pool pool(4);
  auto [tx, stream] = make_item_channel<int>();
  run(pool, [&]() -> Task<void> {
    auto r = co_await (stream->next() || sleep_for(5ms));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));  // `||` flattens the Next variant
  });
  tx.send(9);
  auto got = stream->try_next();
  ASSERT_TRUE(got && got->index() == 0);
  EXPECT_EQ(std::get<0>(*got), 9);
}

TEST(ItemStream, DroppingTheStreamStopsTheProducer) {
  auto [tx, stream] = make_item_channel<int>();
  EXPECT_TRUE(tx.send(1));
  stream.reset();
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace tolvane::util
