// The bounds of the HTTP server: what an HTTP/1.1 request may hold, which transfer codings it
// may use, when a body is refused for its size, and the watchdog behind the time limits.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "front/http_server.h"
#include "front/http_server_internal.h"

namespace tolvane::front {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Ends with the blank line that closes the head, so whatever a case appends is read as the chunked
// body, starting with a chunk-size line.
std::string chunked_head() { return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// The status tells where the bound was met: 431 while still in the request line or headers, 400
// once the head has been read and a chunk line or trailer runs too long. The cases "without end"
// stop before any line break, so a reader that waited for the rest of the line instead of counting
// would report no refusal and fail here.
TEST(Http1Bounds, EveryPieceOfARequestIsBounded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<unsigned> refusal;  // nothing: read whole (or still waiting, see `whole`)
    bool whole = false;
  };
  // A line is 47 bytes plus the digits of its number, so the 400 lines come to 10 * 48 + 90 * 49 +
  // 300 * 50 = 19,890 bytes. One copy passes the 16 KiB head bound though each line is short. The
  // 32 KiB trailer bound takes two copies, 39,780 bytes.
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 400; ++i) h += "x-h" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    return h;
  }();
  const Case cases[] = {
      {"request line over 16 KiB", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"request line without end", "GET /" + std::string(17000, 'a'), 431},
      {"one header line over 16 KiB", "GET / HTTP/1.1\r\nx-big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"header line without end", "GET / HTTP/1.1\r\nx-big: " + std::string(40000, 'a'), 431},
      {"head of many lines over 16 KiB", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431},
      {"head just under 16 KiB", "GET / HTTP/1.1\r\nx-big: " + std::string(16000, 'a') + "\r\n\r\n", std::nullopt,
       true},
      {"chunk extension of 40 KB", chunked_head() + "1;e=" + std::string(40000, 'x') + "\r\na\r\n0\r\n\r\n", 400},
      {"chunk extension without end", chunked_head() + "1;e=" + std::string(40000, 'x'), 400},
      {"chunk-size line of leading zeros", chunked_head() + std::string(40000, '0') + "1\r\na\r\n0\r\n\r\n", 400},
      {"short chunk extension", chunked_head() + "1;e=v\r\na\r\n0\r\n\r\n", std::nullopt, true},
      {"trailer value of 65,534 bytes", chunked_head() + "1\r\na\r\n0\r\nx-t: " + std::string(65534, 't') + "\r\n\r\n",
       400},
      {"trailer value of 70,000 bytes", chunked_head() + "1\r\na\r\n0\r\nx-t: " + std::string(70000, 't') + "\r\n\r\n",
       400},
      {"trailer line without end", chunked_head() + "1\r\na\r\n0\r\nx-t: " + std::string(70000, 't'), 400},
      {"trailer section of many lines over 32 KiB", chunked_head() + "1\r\na\r\n0\r\n" + many_headers + many_headers + "\r\n",
       400},
      {"small trailer", chunked_head() + "1\r\na\r\n0\r\nx-t: v\r\n\r\n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Http1Reading reading;
    // A throw would end the test at this case, since `reading` would hold nothing worth comparing.
    // Too much input has to come back as a refusal, not as an exception.
    ASSERT_NO_THROW(reading = detail::read_http1_request(c.bytes));
    EXPECT_EQ(reading.refusal, c.refusal);
    // Checked apart from the refusal because a reading can have neither: input that is only
    // incomplete yields no request and no status. The accepted cases must therefore produce a
    // request, not merely escape refusal.
    EXPECT_EQ(reading.request.has_value(), c.whole);
  }
}

TEST(Http1Bounds, OnlyAFinalChunkedCodingIsTaken) {
  struct Case {
    const char* codings;
    std::optional<unsigned> refusal;
    // Major and minor digit together: 11 is HTTP/1.1 and 10 is HTTP/1.0, where even a plain
    // "chunked" gets 400.
    unsigned version = 11;
  };
  const Case cases[] = {
      {"chunked", std::nullopt},
      {"Chunked", std::nullopt},
      {" chunked ,", std::nullopt},
      {"chunked, gzip", 400},
      {"xchunked", 400},
      {"gzip", 400},
      {"identity", 400},
      {"", 400},
      {"chunked, chunked", 400},
      {"gzip, chunked", 501},
      {"foo;p=1, chunked", 501},
      {"chunked", 400, 10},
  };
  // The expected status follows the last coding. If it is not exactly "chunked", letter case,
  // blanks and an empty list item aside, the end of the body cannot be found and the answer is
  // 400, as it is for "chunked" given twice. With "gzip, chunked" the body could be delimited but
  // not decoded, hence 501.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.codings + "\" HTTP/1." + std::to_string(c.version % 10));
    EXPECT_EQ(detail::transfer_coding_refusal(c.codings, c.version), c.refusal);
  }

  // Whatever follows a refused head is never read as a request of its own.
  const std::string smuggled = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Framing {
    const char* name;
    std::string head;
    unsigned refusal;
  };
  const Framing framings[] = {
      {"chunked, gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"xchunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"two header lines", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"with a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
  };
  // Header lines of the same name count together: "chunked" followed by a second line "gzip" gets
  // the same 400 as "chunked, gzip" on one line. A Content-Length beside a chunked coding is
  // refused too, since the two could disagree about where the body ends.
  for (const Framing& f : framings) {
    SCOPED_TRACE(f.name);
    // The appended GET is complete and valid by itself. A reader that skipped the refused head and
    // carried on would return it as a request, and the next check would catch that.
    const auto reading = detail::read_http1_request(f.head + smuggled);
    EXPECT_FALSE(reading.request.has_value());
    EXPECT_EQ(reading.refusal, f.refusal);
  }
}

// Builds the five bytes before a frame: the flag, then the length with its highest byte first. For
// example prefix(101, 0x80) gives 80 00 00 00 65.
std::string prefix(std::uint32_t length, std::uint8_t flag = 0) {
  std::string p(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((length >> shift) & 0xFF);
  return p;
}

TEST(BodyPlan, BodiesBeyondThePlanAreRefusedWithThePrefixThatDecides) {
  BodyPlan plan;
  plan.frame_limit = 100;
  // One full frame with its prefix: 5 + 100 = 105 bytes. A body can thus break this limit with
  // several small frames while each of them is within `frame_limit`.
  plan.limit = 105;
  plan.refused_flag_bits = 0x80;
  struct Case {
    const char* name;
    std::string start;
    // Bytes of the body so far, given separately from `start`, which holds just its opening bytes.
    // That lets a case claim 106 bytes while supplying only a prefix.
    std::uint64_t kept;
    // The length declared before the body arrives, if any. It can refuse a body of which nothing
    // has come yet, but a small value does not excuse a prefix that asks for more: 50 announced
    // with a frame of 4,000,000,000 is still refused.
    std::optional<std::uint64_t> announced;
    std::optional<FramePrefix> oversize;
  };
  const Case cases[] = {
      {"nothing yet", "", 0, std::nullopt, std::nullopt},
      {"a length within the limit", "", 0, 105, std::nullopt},
      {"a length over the limit", "", 0, 106, FramePrefix{0, 101}},
      {"a frame at the limit", prefix(100), 5, std::nullopt, std::nullopt},
      {"a frame over the limit", prefix(101), 5, std::nullopt, FramePrefix{0, 101}},
      {"a frame over the limit, the length within", prefix(4'000'000'000u), 5, 50, FramePrefix{0, 4'000'000'000u}},
      {"four bytes of a prefix", prefix(101).substr(0, 4), 4, std::nullopt, std::nullopt},
      {"small frames adding up beyond the limit", prefix(10), 106, std::nullopt, FramePrefix{0, 101}},
      // The flag is read before the length.
      {"a refused flag, a small length", prefix(3, 0x81), 5, std::nullopt, FramePrefix{0x81, 3}},
      {"a refused flag, a length over the limit", prefix(101, 0xFF), 5, std::nullopt, FramePrefix{0xFF, 101}},
      {"a refused flag, the body over the limit", prefix(3, 0x80), 106, std::nullopt, FramePrefix{0x80, 3}},
      {"a flag let through, a small length", prefix(3, 0x01), 5, std::nullopt, std::nullopt},
      {"a flag let through, a length over the limit", prefix(101, 0x41), 5, std::nullopt, FramePrefix{0x41, 101}},
  };
  // When the first prefix is itself at fault, that prefix is the result, flag and length
  // unchanged. When only the total is over, the result carries the total less five prefix bytes:
  // 106 gives 101, not the 10 in the first frame's prefix, which would look acceptable. A flag is
  // refused if it shares a bit with 0x80, so 0x81 fails even with length 3, while 0x41 passes and
  // leaves the decision to the length. Fewer than five bytes decide nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_oversize(plan, c.start, c.kept, c.announced), c.oversize);
  }
  // Without flags to refuse, as for a server that knows nothing of frames, any flag passes.
  EXPECT_EQ(body_oversize(BodyPlan{}, prefix(3, 0xFF), 5, std::nullopt), std::nullopt);

  // The same as the body arrives piece by piece.
  struct Pieces {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<FramePrefix> oversize;
    // Size of the body afterwards. A refusal empties it, including bytes accepted from earlier
    // pieces: in "one byte beyond the limit" 105 bytes were held before the last piece, and 0
    // remain.
    std::size_t kept;
  };
  const Pieces bodies[] = {
      {"a frame at the limit in bytes", {prefix(100).substr(0, 1), prefix(100).substr(1), std::string(100, 'a')},
       std::nullopt, 105},
      {"a prefix over the limit split in two", {prefix(101).substr(0, 3), prefix(101).substr(3)}, FramePrefix{0, 101},
       0},
      {"one byte beyond the limit", {prefix(100) + std::string(100, 'a'), "b"}, FramePrefix{0, 101}, 0},
      {"far beyond in one piece", {prefix(50) + std::string(1000, 'a')}, FramePrefix{0, 1000}, 0},
      {"a refused flag split from its length", {prefix(7, 0x80).substr(0, 1), prefix(7, 0x80).substr(1)},
       FramePrefix{0x80, 7}, 0},
      {"a refused flag in a piece beyond the limit", {prefix(7, 0x80) + std::string(1000, 'a')}, FramePrefix{0x80, 7},
       0},
  };
  for (const Pieces& b : bodies) {
    SCOPED_TRACE(b.name);
    std::string body;
    std::optional<FramePrefix> oversize;
    bool kept = true;
    for (const std::string& piece : b.pieces) {
      // `body` carries the bytes over from one call to the next, so a prefix cut after its third
      // byte is judged once the other two arrive. False means the body was refused and `oversize`
      // says why.
      kept = detail::take_body(body, plan, piece, oversize);
      // Later pieces are not offered after a refusal; the emptied body would take them for the
      // start of a new one.
      if (!kept) break;
    }
    EXPECT_EQ(oversize, b.oversize);
    EXPECT_EQ(kept, !b.oversize.has_value());
    EXPECT_EQ(body.size(), b.kept);
  }
}

// A watchdog on its own strand, with what it did.
struct Watched {
  // Declaration order matters: the strand is made from `io` and the watchdog from the strand, and
  // destruction runs the other way, so the context outlives both.
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  detail::Watchdog dog{strand, 20ms};
  std::optional<std::chrono::steady_clock::time_point> failed;
  std::optional<std::chrono::steady_clock::time_point> expired;
  // Taken while the object is built, before a test can set a deadline. A limit of 150 ms therefore
  // cannot end earlier than 150 ms after `start`, which is what the lower bounds rely on.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  Watched() {
    // Only notes the time and leaves the context running, so the run lasts its whole span. The
    // captured `this` means a Watched must not be copied or moved.
    dog.fail = [this] { failed = std::chrono::steady_clock::now(); };
  }

  // Runs the watchdog for `span`, calling `step` every 10 ms.
  void run_for(std::chrono::milliseconds span, std::function<void()> step = {}) {
    asio::co_spawn(strand, dog.run(), asio::detached);
    asio::co_spawn(
        strand,
        [this, span, step]() -> Task<void> {
          asio::steady_timer tick(co_await asio::this_coro::executor);
          while (std::chrono::steady_clock::now() - start < span) {
            // The first step comes before any wait, so a deadline moved there takes effect near
            // the start of the run.
            if (step) step();
            tick.expires_after(10ms);
            co_await tick.async_wait(asio::use_awaitable);
          }
          // The watchdog may still be waiting on a deadline beyond the span, and that pending wait
          // would keep `io.run()` from returning.
          io.stop();
        },
        asio::detached);
    io.run();
  }

  std::chrono::milliseconds after(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start);
  }
};

TEST(Watchdog, FailsTheConnectionOnceItsDeadlinePasses) {
  Watched w;
  w.dog.limit(150ms);
  w.run_for(1200ms);
  ASSERT_TRUE(w.failed);
  EXPECT_GE(w.after(*w.failed), 150ms);
  // Generous upper bound, to allow for a loaded machine; the lower bound is the exact one.
  EXPECT_LT(w.after(*w.failed), 1000ms);
  EXPECT_TRUE(w.dog.expired());
}

TEST(Watchdog, AMovedDeadlineCounts) {
  // Moved later again and again: never reached.
  Watched later;
  later.dog.limit(100ms);
  later.run_for(500ms, [&] { later.dog.limit(100ms); });
  EXPECT_FALSE(later.failed);

  // Moved from far to near: the near one holds, though the watchdog was asleep for the far one.
  Watched nearer;
  nearer.dog.limit(10'000ms);
  // Moves the deadline once only. Setting 100 ms on every step would keep postponing it, as in the
  // first half of this test. A watchdog that slept on until 10 s would leave `failed` empty after
  // the 1.5 s run.
  bool moved = false;
  nearer.run_for(1500ms, [&] {
    if (moved) return;
    moved = true;
    nearer.dog.limit(100ms);
  });
  ASSERT_TRUE(nearer.failed);
  EXPECT_LT(nearer.after(*nearer.failed), 1200ms);
}

TEST(Watchdog, ProgressHoldsOffAStallLimitAndLiftHoldsOffAll) {
  Watched moving;
  moving.dog.stall(100ms);
  moving.run_for(600ms, [&] { moving.dog.progress(); });
  EXPECT_FALSE(moving.failed) << "a body that keeps arriving is not cut";

  Watched stopped;
  stopped.dog.stall(100ms);
  stopped.run_for(1500ms, [&] {
    if (std::chrono::steady_clock::now() - stopped.start < 200ms) stopped.dog.progress();
  });
  ASSERT_TRUE(stopped.failed) << "a body that stops arriving is";
  EXPECT_GE(stopped.after(*stopped.failed), 200ms);
  EXPECT_LT(stopped.after(*stopped.failed), 1200ms);

  Watched lifted;
  lifted.dog.limit(50ms);
  // Removes the 50 ms limit already set, so the run of 400 ms passes it without a failure.
  lifted.dog.lift();
  lifted.run_for(400ms);
  EXPECT_FALSE(lifted.failed) << "a call in progress has no limit";
}

TEST(Watchdog, AStallIsCutItsLimitAfterTheLastProgress) {
  // Progress until 250 ms, then none: cut at 250 + 500 ms, not a whole limit after the look
  // that last saw progress.
  Watched w;
  w.dog.stall(500ms);
  std::chrono::steady_clock::time_point last_progress{};
  w.run_for(1500ms, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - w.start >= 250ms) return;
    // Read before `progress()` is called, so the watchdog's own mark cannot be earlier and the 500
    // ms lower bound below holds.
    last_progress = now;  // a busy machine may make the last look well before 250 ms
    w.dog.progress();
  });
  ASSERT_TRUE(w.failed);
  EXPECT_GE(*w.failed - last_progress, 500ms);
  EXPECT_LT(w.after(*w.failed), 950ms);

  // Progress does not push back other limits.
  Watched fixed;
  fixed.dog.limit(300ms);
  // Were progress to renew this limit, steps every 10 ms would hold off the failure for the whole
  // 800 ms.
  fixed.run_for(800ms, [&] { fixed.dog.progress(); });
  ASSERT_TRUE(fixed.failed);
  EXPECT_LT(fixed.after(*fixed.failed), 600ms);
}

TEST(Watchdog, AKeptDeadlineAsksTheConnectionFirst) {
  Watched w;
  int dealt = 0;
  std::vector<std::chrono::milliseconds> asked;
  // The answer decides what a passed deadline means: true lets the connection go on, false fails
  // it. Here the first question, at about 100 ms, sets a new deadline 100 ms ahead and returns
  // true; the second, at about 200 ms, returns false, so `dealt` ends at 2.
  w.dog.stalled = [&] {
    asked.push_back(w.after(std::chrono::steady_clock::now()));
    if (dealt++ > 0) return false;
    w.dog.keep(std::chrono::steady_clock::now() + 100ms);
    return true;
  };
  // Takes a point in time, where `limit` and `stall` take a duration.
  w.dog.keep(w.start + 100ms);
  w.run_for(1500ms);
  EXPECT_EQ(dealt, 2);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[0], 100ms);
  EXPECT_GE(asked[1], 200ms);
  ASSERT_TRUE(w.failed);
  EXPECT_LT(w.after(*w.failed), 600ms) << "each deadline is kept as set, not a sweep later";

  // Other limits never ask.
  for (bool stall : {false, true}) {
    Watched other;
    // Would excuse the connection whenever asked, so a failure shows that neither `limit` nor
    // `stall` consulted it.
    other.dog.stalled = [] { return true; };
    if (stall) {
      other.dog.stall(100ms);
    } else {
      other.dog.limit(100ms);
    }
    other.run_for(800ms);
    EXPECT_TRUE(other.failed);
  }
}

TEST(Watchdog, ExpireComesFirstAndFailAfterTheGrace) {
  Watched w;
  w.dog.expire = [&] { w.expired = std::chrono::steady_clock::now(); };
  // Counted from `expire`, not from the start: with a limit of 100 ms the failure comes no earlier
  // than 250 ms into the run.
  w.dog.grace = 150ms;
  w.dog.limit(100ms);
  w.run_for(1200ms);
  ASSERT_TRUE(w.expired);
  ASSERT_TRUE(w.failed);
  EXPECT_GE(w.after(*w.expired), 100ms);
  EXPECT_GE(*w.failed - *w.expired, 150ms);
}


// ---- the connection cap ----

// Seats by name, with the order in which they were evicted.
struct Crowd {
  explicit Crowd(std::size_t cap) : cap(cap) {}

  void join(const std::string& name) {
    seats[name] = cap.join([this, name] { evicted.push_back(name); });
  }
  // A call that begins and ends on the named connection.
  void call(const std::string& name) {
    // Beginning a call takes the seat out of the count. Ending it puts the seat back as the most
    // recently used, and from then on it ranks behind seats that have had no call.
    seats.at(name)->call_began();
    seats.at(name)->call_ended();
  }

  // Declared before `seats`, so at destruction the seats go first and leave a cap that still
  // exists.
  ConnectionCap cap;
  std::map<std::string, std::shared_ptr<ConnectionCap::Seat>> seats;
  std::vector<std::string> evicted;
};

TEST(ConnectionCap, EvictsThoseWithoutACallFirstThenTheLongestUnused) {
  Crowd crowd(3);
  crowd.join("a");
  crowd.join("b");
  crowd.join("c");
  crowd.call("b");
  crowd.call("a");
  // At the cap: c never had a call; then b is the longest without one.
  crowd.join("d");
  // Evicts d, although a and b are older, because d has had no call. The seat just joining is not
  // chosen itself.
  crowd.join("e");
  EXPECT_EQ(crowd.evicted, (std::vector<std::string>{"c", "d"}));
  // Leaves a as the longest unused of the two, which decides the eviction when k joins.
  crowd.call("b");
  crowd.join("f");
  crowd.join("g");
  EXPECT_EQ(crowd.evicted, (std::vector<std::string>{"c", "d", "e", "f"}));
  crowd.join("h");
  EXPECT_EQ(crowd.evicted, (std::vector<std::string>{"c", "d", "e", "f", "g"})) << "a newcomer before any used one";
  crowd.join("i");
  EXPECT_EQ(crowd.evicted.back(), "h");
  EXPECT_EQ(crowd.cap.counted(), 3u);

  // A seat that goes leaves the count; nothing is evicted while there is room.
  crowd.seats.erase("i");
  EXPECT_EQ(crowd.cap.counted(), 2u);
  crowd.join("j");
  EXPECT_EQ(crowd.evicted.size(), 6u);

  // Among those that had calls, the one whose last call is oldest goes.
  crowd.call("j");
  crowd.join("k");
  EXPECT_EQ(crowd.evicted.back(), "a");
  crowd.call("k");
  // The last calls now run j, k, b from oldest to newest, so l displaces j even though b joined
  // long before it.
  crowd.call("b");
  crowd.join("l");
  EXPECT_EQ(crowd.evicted.back(), "j");
}

TEST(ConnectionCap, AConnectionWithACallInProgressIsNeitherCountedNorEvicted) {
  Crowd crowd(2);
  crowd.join("busy");
  auto& busy = *crowd.seats.at("busy");
  // Calls are counted per seat, so it takes two ends to match these two beginnings before the seat
  // is counted again.
  busy.call_began();
  busy.call_began();  // two calls at once (HTTP/2)
  EXPECT_EQ(crowd.cap.counted(), 0u);
  for (const char* name : {"a", "b", "c", "d"}) crowd.join(name);
  EXPECT_EQ(crowd.evicted, (std::vector<std::string>{"a", "b"}));
  busy.call_ended();
  EXPECT_EQ(crowd.cap.counted(), 2u) << "still one call in progress";
  // Ending a call evicts nobody, which leaves three seats under a cap of 2: c, d and busy. The
  // next join settles it by evicting two, so that busy and e remain.
  busy.call_ended();
  EXPECT_EQ(crowd.cap.counted(), 3u) << "counted again once its calls end, though over the cap";
  crowd.join("e");
  // Back over the cap, the newcomer makes room down to it: the two that never had a call go.
  EXPECT_EQ(crowd.evicted, (std::vector<std::string>{"a", "b", "c", "d"}));
  crowd.join("f");
  EXPECT_EQ(crowd.evicted.back(), "e");
  crowd.join("g");
  EXPECT_EQ(crowd.evicted.back(), "f");
  crowd.join("h");
  EXPECT_EQ(crowd.evicted.back(), "g");
  EXPECT_FALSE(std::count(crowd.evicted.begin(), crowd.evicted.end(), "busy"));
}

TEST(ConnectionCap, HoldsAcrossThreads) {
  // Four threads join, call and leave at once; the count ends at zero.
  ConnectionCap cap(16);
  // Atomic because seats of several threads can be evicted at the same time, and a join in one
  // thread can push out a seat held by another.
  std::atomic<std::size_t> evictions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::shared_ptr<ConnectionCap::Seat>> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(cap.join([&] { ++evictions; }));
        // Mixes seats with and without a finished call, so both kinds are up for eviction while
        // the threads run.
        if (i % 3 == 0) {
          mine.back()->call_began();
          mine.back()->call_ended();
        }
        // Keeps eight seats per thread, 32 together against a cap of 16, so overlapping threads
        // evict one another. Some seats dropped here were evicted before; taking them off the
        // count a second time would keep it from ending at zero.
        if (mine.size() > 8) mine.erase(mine.begin());
      }
    });
  }
  // Each thread's remaining seats are destroyed as it finishes, so the count is final only after
  // all have been joined.
  for (auto& t : threads) t.join();
  EXPECT_GT(evictions.load(), 0u);
  EXPECT_EQ(cap.counted(), 0u);
}

}  // namespace
}  // namespace tolvane::front
