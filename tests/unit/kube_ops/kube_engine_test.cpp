// KubeEngine and its live registries: exec sessions (and the locks inside a session),
// port forwards with their stop signals, and the connector shell states with their
// lifetime and capacity, on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "kube_ops/engine.h"
#include "support.h"

namespace tolvane::kube_ops {
namespace {

using namespace std::chrono_literals;

// ---- Exec sessions ----

// Records every byte on its own, yielding between bytes so that an unguarded second write
// would interleave with the first.
class SlowInput final : public ExecInput {
 public:
  // The log is borrowed, so the string must outlive the session that owns this input.
  explicit SlowInput(std::string* log) : log_(log) {}
  Task<Outcome> write(std::string data) override {
    for (char c : data) {
      log_->push_back(c);
      // Posting puts this coroutine behind whatever is already ready on the executor, so another
      // writer gets a turn after every byte. Without it a whole string would be logged in one go,
      // and the interleaving test would pass even if the session took no lock.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return Outcome();
  }

 private:
  std::string* log_;
};

// Writes its record through a borrowed vector, because the session owns the resizer and the test
// can no longer reach it once it is handed over. The sizes widen to int so that they compare with
// plain literals.
class RecordingResizer final : public ExecResizer {
 public:
  explicit RecordingResizer(std::vector<std::pair<int, int>>* sizes) : sizes_(sizes) {}
  Task<Outcome> resize(std::uint16_t width, std::uint16_t height) override {
    sizes_->emplace_back(width, height);
    co_return Outcome();
  }

 private:
  std::vector<std::pair<int, int>>* sizes_;
};

// Builds a session from the parts a test needs. A null log or sizes leaves that part out by
// passing an empty pointer, which is how a session without a resizer is made. The pointers are
// borrowed and must outlive the session.
std::shared_ptr<ExecSession> session(int* closed = nullptr, std::string* log = nullptr,
                                     std::vector<std::pair<int, int>>* sizes = nullptr) {
  return std::make_shared<ExecSession>(
      [closed] {
        // The hook is installed even when the test does not count closes, so it has to cope with a
        // null counter.
        if (closed) ++*closed;
      },
      log ? std::make_unique<SlowInput>(log) : nullptr,
      sizes ? std::make_unique<RecordingResizer>(sizes) : nullptr);
}

TEST(ExecRegistry, UnknownIdsFindNothingAndRemoveAnswersOnce) {
  ExecRegistry execs;
  EXPECT_EQ(execs.get("exec_never"), nullptr);
  EXPECT_EQ(execs.remove("exec_never"), nullptr);

  // The test keeps its own reference, so the checks below compare identity: get and remove must
  // hand back this very object.
  std::shared_ptr<ExecSession> s = session();
  execs.insert("exec_1", s);
  EXPECT_EQ(execs.get("exec_1"), s);
  EXPECT_EQ(execs.get("exec_1"), s);  // get leaves it in place
  EXPECT_EQ(execs.remove("exec_1"), s);
  EXPECT_EQ(execs.remove("exec_1"), nullptr);
  EXPECT_EQ(execs.get("exec_1"), nullptr);
}

TEST(ExecRegistry, ReplacedSessionIsDroppedWithoutItsCloseHook) {
  ExecRegistry execs;
  int first_closed = 0, second_closed = 0;
  // The lambda's scope ends the local shared pointer, which leaves the registry as sole owner. The
  // weak pointer can then tell whether the registry really let go; a strong reference left here
  // would keep the session alive and defeat the check.
  std::weak_ptr<ExecSession> first = [&] {
    std::shared_ptr<ExecSession> s = session(&first_closed);
    execs.insert("exec_1", s);
    return std::weak_ptr<ExecSession>(s);
  }();
  execs.insert("exec_1", session(&second_closed));
  EXPECT_TRUE(first.expired());
  // Neither the replacement nor the session's destruction runs the hook. Code that replaces a live
  // session and wants it closed must call close itself.
  EXPECT_EQ(first_closed, 0);

  std::shared_ptr<ExecSession> removed = execs.remove("exec_1");
  ASSERT_NE(removed, nullptr);
  // Closing is the caller's step after remove. The first counter stays at 0 because its session
  // was dropped before this call.
  removed->close();
  EXPECT_EQ(second_closed, 1);
  EXPECT_EQ(first_closed, 0);
}

TEST(ExecRegistry, CopiesOfTheHandleShareOneMap) {
  ExecRegistry a;
  ExecRegistry b = a;
  // Insert through one handle and remove through the other, so that sharing is shown in both
  // directions.
  a.insert("exec_1", session());
  EXPECT_NE(b.get("exec_1"), nullptr);
  EXPECT_NE(b.remove("exec_1"), nullptr);
  EXPECT_EQ(a.get("exec_1"), nullptr);
}

TEST(ExecSession, ConcurrentWritesNeverInterleaveAndKeepArrivalOrder) {
  std::string log;
  std::shared_ptr<ExecSession> s = session(nullptr, &log);
  asio::io_context io;
  std::vector<bool> ok;
  for (const char* data : {"aaaa", "bbbb", "cccc"}) {
    // The coroutines start inside io.run, after the loop has moved on, so data is captured by
    // value. The session and the result vector are captured by reference, which works because they
    // outlive the run.
    asio::co_spawn(
        io,
        [&, data]() -> Task<void> {
          Outcome written = co_await s->write(data);
          ok.push_back(written.ok());
        },
        asio::detached);
  }
  io.run();
  // With one byte per turn and no lock, the three writers would give "abcabcabcabc". Whole blocks
  // in spawn order show that a waiting write starts after the one before it has finished, and that
  // waiters are served first come, first served.
  EXPECT_EQ(log, "aaaabbbbcccc");
  // The length matters as much as the values: three entries mean that no writer was left waiting
  // when the context ran out of work.
  EXPECT_EQ(ok, std::vector<bool>(3, true));
}

TEST(ExecSession, ResizeReachesTheSenderOrFailsWithoutOne) {
  std::vector<std::pair<int, int>> sizes;
  std::shared_ptr<ExecSession> with = session(nullptr, nullptr, &sizes);
  EXPECT_TRUE(with->can_resize());
  EXPECT_TRUE(test::run(with->resize(120, 40)).ok());
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{120, 40}}));

  std::shared_ptr<ExecSession> without = session();
  EXPECT_FALSE(without->can_resize());
  // A missing resizer is reported as a failed outcome, not as an exception.
  EXPECT_FALSE(test::run(without->resize(120, 40)).ok());
}

// ---- Port forwards ----

PortForwardEntry forward(const std::string& id, StopSender stop, std::uint16_t local = 8080) {
  // Tests that move their sender in leave the entry holding the sending end, so destroying the
  // entry closes the channel. The checks for "closed" rest on this.
  return PortForwardEntry{id, "demo", "web-0", local, 80, true, std::move(stop)};
}

// What the accept loop would see next on its signal, without waiting.
std::string signal_state(StopReceiver& receiver) {
  // Receiving consumes a pending value, so two calls in a row on one receiver can give different
  // answers, such as "true" and then "closed".
  util::TryRecv<bool> next = receiver.try_recv();
  if (std::holds_alternative<util::ChannelClosed>(next)) return "closed";
  if (std::holds_alternative<util::ChannelEmpty>(next)) return "empty";
  return std::get<bool>(next) ? "true" : "false";
}

TEST(PortForwardRegistry, StopSignalsTheLoopOnceThenAnswersFalse) {
  PortForwardRegistry forwards;
  EXPECT_FALSE(forwards.stop("pf_unknown"));

  StopSignal signal = make_stop_signal();
  forwards.insert(forward("pf_1", std::move(signal.sender)));
  EXPECT_EQ(signal_state(signal.receiver), "empty");
  EXPECT_TRUE(forwards.stop("pf_1"));
  // The value sent by stop outlives the entry: the receiver gets it first and sees the closed
  // channel after that, so the loop cannot miss the signal because the entry was erased.
  EXPECT_EQ(signal_state(signal.receiver), "true");
  EXPECT_EQ(signal_state(signal.receiver), "closed");
  EXPECT_FALSE(forwards.stop("pf_1"));
  EXPECT_TRUE(forwards.list().empty());
}

TEST(PortForwardRegistry, StopWhenTheLoopHasGoneStillAnswersTrue) {
  PortForwardRegistry forwards;
  {
    // The inner block destroys the receiver before stop is called. The answer therefore says that
    // the entry was found, not that anyone heard the signal.
    StopSignal signal = make_stop_signal();
    forwards.insert(forward("pf_1", std::move(signal.sender)));
  }
  EXPECT_TRUE(forwards.stop("pf_1"));
}

TEST(PortForwardRegistry, RemoveClosesTheSignalWithoutSendingIt) {
  PortForwardRegistry forwards;
  StopSignal signal = make_stop_signal();
  forwards.insert(forward("pf_1", std::move(signal.sender)));
  forwards.remove("pf_1");
  forwards.remove("pf_1");  // a second remove finds nothing and does nothing
  // Removal shows up as "closed" without a preceding "true", so the receiving side can tell it
  // from a requested stop.
  EXPECT_EQ(signal_state(signal.receiver), "closed");
  EXPECT_FALSE(forwards.stop("pf_1"));
}

TEST(PortForwardRegistry, InsertUnderTheSameIdReplacesAndClosesTheOldSignal) {
  PortForwardRegistry forwards;
  StopSignal old_signal = make_stop_signal();
  StopSignal new_signal = make_stop_signal();
  // The two local ports differ so that the listing below can show which entry survived.
  forwards.insert(forward("pf_1", std::move(old_signal.sender), 8080));
  forwards.insert(forward("pf_1", std::move(new_signal.sender), 9090));
  EXPECT_EQ(signal_state(old_signal.receiver), "closed");

  std::vector<PortForwardSnapshot> rows = forwards.list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local_port, 9090);
  // The id now leads to the new channel; the old receiver was closed by the replacement and got no
  // value.
  EXPECT_TRUE(forwards.stop("pf_1"));
  EXPECT_EQ(signal_state(new_signal.receiver), "true");
}

TEST(PortForwardRegistry, ListCopiesEveryEntry) {
  PortForwardRegistry forwards;
  std::vector<StopSignal> signals;
  for (int i = 0; i < 3; ++i) {
    signals.push_back(make_stop_signal());
    // The sender is copied here, not moved, so the vector keeps both ends of its signal. The
    // fields are derived from i, which makes a swapped or repeated field visible.
    forwards.insert(PortForwardEntry{"pf_" + std::to_string(i), "ns" + std::to_string(i), "pod",
                                     static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(80 + i),
                                     true, signals.back().sender});
  }
  std::vector<PortForwardSnapshot> rows = forwards.list();
  ASSERT_EQ(rows.size(), 3u);
  // The test does not count on a listing order. Sorting ids as text matches the numbers while they
  // have one digit; "pf_10" would come before "pf_2".
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].id, "pf_" + std::to_string(i));
    EXPECT_EQ(rows[i].ns, "ns" + std::to_string(i));
    EXPECT_EQ(rows[i].pod, "pod");
    EXPECT_EQ(rows[i].local_port, 1000 + i);
    EXPECT_EQ(rows[i].pod_port, 80 + i);
    EXPECT_TRUE(rows[i].active);
  }
  // A listing does not disturb the signals.
  for (StopSignal& s : signals) EXPECT_EQ(signal_state(s.receiver), "empty");
}

// ---- Connector shell states ----

// A monotonic clock that moves only when told.
struct FakeClock {
  // The time sits behind a shared pointer so that the functions from fn and copies of this struct
  // see one clock. Starting at 1000 hours leaves room to subtract an hour without going below
  // zero.
  std::shared_ptr<ConnectorShellStore::Clock::time_point> now =
      std::make_shared<ConnectorShellStore::Clock::time_point>(std::chrono::hours(1000));
  void advance(std::chrono::nanoseconds d) const { *now += d; }
  std::function<ConnectorShellStore::Clock::time_point()> fn() const {
    // Capturing the pointer by value lets a store follow later advances and keeps the time alive
    // for as long as the store holds the function.
    return [now = now] { return *now; };
  }
};

json::value cwd(const std::string& dir) { return json::object{{"cwd", dir}}; }

TEST(ConnectorShellStore, TerminalKeyJoinsFourPartsWithTheUnitSeparator) {
  // Joined at run time because a hex escape in a literal takes in the hex digits after it:
  // "\x1fapp" would swallow the a.
  const std::string us(1, '\x1f');
  EXPECT_EQ(terminal_key("ctx", "ns", "pod", "app"), "ctx" + us + "ns" + us + "pod" + us + "app");
  // Empty parts keep their separators, so a key has three of them and a part cannot slide into its
  // neighbour's place.
  EXPECT_EQ(terminal_key("ctx", "", "pod", ""), "ctx" + us + us + "pod" + us);
  EXPECT_NE(terminal_key("ctx", "ns", "pod", ""), terminal_key("ctx", "ns", "pod", "app"));
}

TEST(ConnectorShellStore, TerminalsThatDifferOnlyInTheContainerKeepTheirOwnStates) {
  ConnectorShellStore shells;
  shells.set(terminal_key("c", "ns", "pod", ""), cwd("/root"));
  shells.set(terminal_key("c", "ns", "pod", "app"), cwd("/srv"));
  EXPECT_EQ(shells.get(terminal_key("c", "ns", "pod", "")), cwd("/root"));
  EXPECT_EQ(shells.get(terminal_key("c", "ns", "pod", "app")), cwd("/srv"));
  // An unknown container does not fall back to the state stored under the empty container name.
  EXPECT_EQ(shells.get(terminal_key("c", "ns", "pod", "other")), std::nullopt);
}

TEST(ConnectorShellStore, AnEntryLivesUnderAnHourSinceItWasLastStoredOrRead) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> reads;  // the time before each read
    std::vector<bool> found;
  };
  // The times are gaps, not totals. In the first case the second read comes 7198 s after the store
  // and still succeeds, because the first read renewed the stamp. The limit is exclusive: 3599.9 s
  // is found, 3600 s is not.
  const Case cases[] = {
      {"read at 3599 s, then the age starts again", {3599s, 3599s}, {true, true}},
      {"read at 3599.9 s", {3599s + 900ms}, {true}},
      {"read at 3600 s is gone, and stays gone", {3600s, 0s}, {false, false}},
      {"read just before each hour never expires", {3599s, 3599s, 3599s, 3599s}, {true, true, true, true}},
      {"the renewed stamp also expires", {3000s, 3600s}, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ConnectorShellStore shells(clock.fn());
    shells.set("t", cwd("/tmp"));
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      clock.advance(c.reads[i]);
      std::optional<json::value> got = shells.get("t");
      EXPECT_EQ(got.has_value(), c.found[i]) << "read " << i;
      if (got) {
        EXPECT_EQ(*got, cwd("/tmp"));
      }
    }
  }
}

TEST(ConnectorShellStore, SettingAgainReplacesTheValueAndRenewsIt) {
  FakeClock clock;
  ConnectorShellStore shells(clock.fn());
  shells.set("t", cwd("/a"));
  clock.advance(3000s);
  shells.set("t", cwd("/b"));
  clock.advance(3000s);
  // This is 6000 s after the first store but 3000 s after the second, so finding the entry proves
  // that the second store renewed the stamp.
  EXPECT_EQ(shells.get("t"), cwd("/b"));
}

TEST(ConnectorShellStore, NullChangesNothingNotEvenThePurge) {
  FakeClock clock;
  ConnectorShellStore shells(clock.fn());
  shells.set("t", cwd("/a"));
  shells.set("t", nullptr);
  EXPECT_EQ(shells.get("t"), cwd("/a"));

  // Every entry expired: a null store purges nothing; the next real store does.
  ConnectorShellStore full(clock.fn());
  // The clock stands still during the fill, so these entries share one stamp and expire together.
  for (std::size_t i = 0; i < ConnectorShellStore::kCapacity; ++i)
    full.set("k" + std::to_string(i), cwd("/"));
  clock.advance(3600s);
  full.set("new", nullptr);
  // The size counts entries that have expired but have not been purged yet.
  EXPECT_EQ(full.size(), ConnectorShellStore::kCapacity);
  EXPECT_EQ(full.get("new"), std::nullopt);
  full.set("new", cwd("/n"));
  // The real store drops the whole expired fill before adding its own entry, which leaves exactly
  // one.
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(full.get("new"), cwd("/n"));
}

TEST(ConnectorShellStore, AtCapacityANewTerminalPushesOutTheOldestStamp) {
  FakeClock clock;
  ConnectorShellStore shells(clock.fn());
  const std::size_t cap = ConnectorShellStore::kCapacity;
  for (std::size_t i = 0; i < cap; ++i) {
    shells.set("k" + std::to_string(i), cwd(std::to_string(i)));
    // One second between stores gives distinct stamps, with k0 the oldest, so the order of
    // eviction is known.
    clock.advance(1s);
  }
  // Storing again under a known key removes nothing and makes it the newest.
  shells.set("k0", cwd("again"));
  EXPECT_EQ(shells.size(), cap);

  // Reading renews too: k1 becomes newer than k2.
  clock.advance(1s);
  ASSERT_TRUE(shells.get("k1").has_value());

  clock.advance(1s);
  shells.set("new-1", cwd("n1"));  // pushes out k2, now the oldest
  EXPECT_EQ(shells.size(), cap);
  // The clock has not moved since new-1 was stored, so both share the newest stamp and k3 is the
  // oldest entry left.
  shells.set("new-2", cwd("n2"));  // then k3
  EXPECT_EQ(shells.size(), cap);
  EXPECT_EQ(shells.get("k2"), std::nullopt);
  EXPECT_EQ(shells.get("k3"), std::nullopt);
  // k0 and k1 were stored first and survive through their renewals alone: k0 by a store, k1 by a
  // read.
  EXPECT_EQ(shells.get("k0"), cwd("again"));
  EXPECT_EQ(shells.get("k1"), cwd("1"));
  EXPECT_EQ(shells.get("k4"), cwd("4"));
  EXPECT_EQ(shells.get("new-1"), cwd("n1"));
  EXPECT_EQ(shells.get("new-2"), cwd("n2"));
}

TEST(ConnectorShellStore, ExpiredEntriesMakeRoomBeforeTheOldestLiveOneGoes) {
  FakeClock clock;
  ConnectorShellStore shells(clock.fn());
  const std::size_t cap = ConnectorShellStore::kCapacity;
  for (std::size_t i = 0; i < cap; ++i) {
    shells.set("k" + std::to_string(i), cwd("/"));
    clock.advance(1s);
  }
  // Now k0 and k1 are over the hour; k2 is 3599.5 s old.
  clock.advance(3600s - std::chrono::seconds(cap) + 1500ms);
  shells.set("new", cwd("n"));
  // Two expired entries leave and one arrives: cap - 2 + 1. Evicting a live entry as well would
  // give cap - 2.
  EXPECT_EQ(shells.size(), cap - 1);  // both expired entries went, no live one
  for (std::size_t i = 2; i < cap; ++i) EXPECT_TRUE(shells.get("k" + std::to_string(i)).has_value()) << i;
  EXPECT_EQ(shells.get("new"), cwd("n"));
}

// ---- The engine ----

TEST(KubeEngine, HoldsTheGivenRegistryAndEmptyRegistries) {
  auto registry = std::make_shared<cluster::ClusterRegistry>();
  KubeEngine engine(registry);
  EXPECT_EQ(engine.registry, registry);
  EXPECT_EQ(engine.execs.get("exec_x"), nullptr);
  EXPECT_TRUE(engine.forwards.list().empty());
  EXPECT_EQ(engine.shells.size(), 0u);

  // A copy of the engine reaches the same live state.
  KubeEngine copy = engine;
  // Written through the copy and read through the original, so a deep copy of the store would fail
  // here.
  copy.shells.set("t", cwd("/"));
  EXPECT_TRUE(engine.shells.get("t").has_value());
}

}  // namespace
}  // namespace tolvane::kube_ops
