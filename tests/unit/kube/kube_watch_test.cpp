// The watcher against the Kubernetes API double: paged initial lists, changes, bookmarks,
// lost positions, dropped and failing watches, back-off and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <set>

#include "kube/client.h"
#include "kube/readers.h"
#include "kube_double.h"
#include "support.h"

namespace tolvane::kube {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = WatchEvent::Type;

constexpr int kGenerated = 1203;  // three pages of 500
const std::string kBench = "/api/v1/namespaces/bench/pods";

std::string name_of(const WatchEvent& e) {
  if (!e.object.is_object()) return {};
  return std::string(e.object.at("metadata").at("name").as_string());
}

// An event in short: "init", "apply web", "remove web", "error: ...".
std::string brief(const WatchEvent& e) {
  switch (e.type) {
    case Type::init:
      return "init";
    case Type::init_apply:
      return "init_apply " + name_of(e);
    case Type::init_done:
      return "init_done";
    case Type::apply:
      return "apply " + name_of(e);
    case Type::remove:
      return "remove " + name_of(e);
    case Type::error:
      return "error";
  }
  return "?";
}

json::value pod(const std::string& name, const std::string& shard = "0") {
  return json::value{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", name}, {"labels", {{"shard", shard}}}}},
      {"spec", {{"containers", json::array{json::object{{"name", "c"}, {"image", "busybox"}}}}}}};
}

// The next event, or nullopt when none came within `wait` (next() is then cancelled).
Task<std::optional<WatchEvent>> next_within(Watcher& watcher, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto next = watcher.next();
  auto timeout = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(next) || std::move(timeout));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

class KubeWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new test::KubeDouble(
        {"--generate-pods", std::to_string(kGenerated) + ":bench", "--bookmark-ms", "600000"});
  }
  static void TearDownTestSuite() { delete api_; }

  void SetUp() override {
    api_->control("DELETE", "faults");
    client_.emplace(api_->client());
  }
  void TearDown() override { api_->control("DELETE", "faults"); }

  // A namespace of this test's own, with `pods` in it; its pod collection path.
  std::string fresh_namespace(const std::string& name, std::vector<std::string> pods = {}) {
    json::value ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    auto made = runner_.run(client_->post("/api/v1/namespaces", ns));
    if (!made) throw std::runtime_error(made.error().message);
    const std::string path = "/api/v1/namespaces/" + name + "/pods";
    for (const auto& p : pods) create(path, p);
    return path;
  }
  void create(const std::string& collection, const std::string& name, const std::string& shard = "0") {
    auto made = runner_.run(client_->post(collection, pod(name, shard)));
    if (!made) throw std::runtime_error(made.error().message);
  }
  void remove(const std::string& collection, const std::string& name) {
    auto gone = runner_.run(client_->remove(collection + "/" + name));
    if (!gone) throw std::runtime_error(gone.error().message);
  }
  // Moves the server's resourceVersion on without touching the watched collections.
  void change_elsewhere() {
    static int n = 0;
    create("/api/v1/namespaces/default/pods", "elsewhere-" + std::to_string(++n));
  }

  WatchEvent next(Watcher& w) { return runner_.run(w.next()); }
  std::vector<std::string> next_briefs(Watcher& w, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(brief(next(w)));
    return out;
  }
  // Reads a whole (re-)list: its init_apply names, after checking init before and init_done after.
  std::vector<std::string> read_list(Watcher& w) {
    EXPECT_EQ(brief(next(w)), "init");
    std::vector<std::string> names;
    for (;;) {
      WatchEvent e = next(w);
      if (e.type == Type::init_done) return names;
      EXPECT_EQ(e.type, Type::init_apply) << brief(e) << " " << e.error;
      if (e.type != Type::init_apply) return names;
      names.push_back(name_of(e));
    }
  }

  // The requests to `path` after the first `skip` requests of the log, with their query.
  static std::vector<json::object> requests_to(const std::string& path, std::size_t skip = 0) {
    std::vector<json::object> out;
    auto all = api_->requests();
    for (std::size_t i = skip; i < all.size(); ++i) {
      const auto& r = all[i].as_object();
      if (r.at("path").as_string() == path) out.push_back(r);
    }
    return out;
  }
  static std::string param(const json::object& request, const char* name) {
    const auto* values = request.at("params").as_object().if_contains(name);
    return values != nullptr ? std::string(values->as_array().at(0).as_string()) : std::string();
  }
  static bool is_watch(const json::object& request) { return param(request, "watch") == "1"; }
  static std::chrono::milliseconds time_of(const json::object& request, const char* field) {
    const std::string time(request.at(field).as_string());  // 2026-01-02T03:04:05.678Z
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      throw std::runtime_error("request time " + time);
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::seconds(::timegm(&tm)) + std::chrono::milliseconds(ms);
  }
  // The watch requests to `path`, oldest first.
  static std::vector<json::object> watches_to(const std::string& path) {
    std::vector<json::object> out;
    for (auto& r : requests_to(path)) {
      if (is_watch(r)) out.push_back(std::move(r));
    }
    return out;
  }
  // When the server saw each watch request to `path`, since an arbitrary start.
  static std::vector<std::chrono::milliseconds> watch_times(const std::string& path) {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& r : watches_to(path)) out.push_back(time_of(r, "time"));
    return out;
  }
  static std::vector<std::chrono::milliseconds> gaps_between(const std::vector<std::chrono::milliseconds>& times) {
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    return gaps;
  }

  static test::KubeDouble* api_;
  test::Runner runner_;
  std::optional<Client> client_;
};

test::KubeDouble* KubeWatch::api_ = nullptr;

TEST(WatchLine, ReadsEventsBookmarksLostPositionsAndFaults) {
  using Kind = WatchLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string detail;  // the position of an event or bookmark, the message of a failure
  };
  const Case cases[] = {
      {R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"7"}}})", Kind::event, "7"},
      {R"({"type":"MODIFIED","object":{"metadata":{"name":"a"}}})", Kind::event, ""},
      {R"({"type":"DELETED","object":{"metadata":{"name":"a","resourceVersion":"9"}}})", Kind::event, "9"},
      {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"12"}}})", Kind::bookmark, "12"},
      {R"({"type":"ERROR","object":{"kind":"Status","code":410}})", Kind::gone, ""},
      {R"({"type":"ERROR","object":{"kind":"Status","reason":"Expired"}})", Kind::gone, ""},
      {R"({"type":"ERROR","object":{"kind":"Status","code":500,"message":"etcd is down"}})", Kind::failure,
       "etcd is down"},
      {R"({"type":"ERROR"})", Kind::failure, "the server reported an error"},
      {R"({"type":"ADDED","object":[]})", Kind::failure, R"(the server sent an event of unknown shape (type "ADDED"))"},
      {R"({"type":"RENAMED","object":{}})", Kind::failure,
       R"(the server sent an event of unknown shape (type "RENAMED"))"},
      {R"({"type":"ADDED","object":{})", Kind::failure, "the server sent a line that is not a JSON object"},
      {"[1,2]", Kind::failure, "the server sent a line that is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const WatchLine line = read_watch_line(c.line);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::failure ? line.message : line.resource_version, c.detail);
  }
  EXPECT_EQ(read_watch_line(cases[2].line).event.type, Type::remove);
  EXPECT_EQ(read_watch_line(cases[0].line).event.type, Type::apply);
}

TEST(WatchLine, TakesObjectsThatNestAsDeeplyAsCustomResourcesDo) {
  // A custom resource definition's schema nests far deeper than a JSON reader's usual 32 levels.
  std::string schema = "{}";
  for (int i = 0; i < 200; ++i) schema = R"({"properties":)" + schema + "}";
  const WatchLine line = read_watch_line(R"({"type":"ADDED","object":{"metadata":{"name":"crd"},"spec":)" +
                                         schema + "}}");
  ASSERT_EQ(line.kind, WatchLine::Kind::event) << line.message;
  EXPECT_EQ(name_of(line.event), "crd");
}

TEST_F(KubeWatch, ListsEveryObjectInPagesThenWatchesFromTheListsVersion) {
  const std::size_t before = api_->requests().size();
  Watcher w = client_->watch(kBench);
  auto names = read_list(w);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kGenerated));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  const std::string list_rv = api_->resource_version();

  // The watch opens on the next call; nothing changes, so it stays quiet.
  EXPECT_FALSE(runner_.run(next_within(w, 300ms)).has_value());
  auto seen = requests_to(kBench, before);
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(param(seen[i], "limit"), "500");
    EXPECT_FALSE(is_watch(seen[i]));
    EXPECT_EQ(param(seen[i], "continue").empty(), i == 0);
  }
  EXPECT_TRUE(is_watch(seen[3]));
  EXPECT_EQ(param(seen[3], "allowWatchBookmarks"), "true");
  EXPECT_EQ(param(seen[3], "resourceVersion"), list_rv);
  EXPECT_EQ(param(seen[3], "timeoutSeconds"), "290");
}

TEST_F(KubeWatch, ReportsChangesAsApplyAndRemove) {
  const std::string path = fresh_namespace("changes", {"old"});
  Watcher w = client_->watch(path);
  EXPECT_THAT(read_list(w), ElementsAre("old"));
  create(path, "new");
  remove(path, "old");
  auto patched = runner_.run(client_->patch(path + "/new", "application/merge-patch+json",
                                            R"({"metadata":{"labels":{"touched":"yes"}}})"));
  ASSERT_TRUE(patched.ok()) << patched.error().message;
  EXPECT_THAT(next_briefs(w, 3), ElementsAre("apply new", "remove old", "apply new"));
}

TEST_F(KubeWatch, SelectorsNarrowBothTheListAndTheWatch) {
  const std::string path = fresh_namespace("selected");
  create(path, "a3", "3");
  create(path, "b4", "4");
  ListParams params;
  params.label_selector = "shard=3";
  const std::size_t before = api_->requests().size();
  Watcher w = client_->watch(path, params);
  EXPECT_THAT(read_list(w), ElementsAre("a3"));
  create(path, "c4", "4");
  create(path, "d3", "3");
  EXPECT_EQ(brief(next(w)), "apply d3");
  for (const auto& r : requests_to(path, before)) {
    if (r.at("method").as_string() == "GET") {
      EXPECT_EQ(param(r, "labelSelector"), "shard=3");
    }
  }
}

// A bookmark moves the position the next watch starts from, and is not an event.
TEST_F(KubeWatch, BookmarksMoveThePositionQuietly) {
  const std::string path = fresh_namespace("bookmarked");
  Watcher w = client_->watch(path);
  EXPECT_TRUE(read_list(w).empty());
  std::string bookmark_rv;
  // While next() waits on the open watch: a change elsewhere, a bookmark, the watch's end,
  // then a change to watch.
  auto meanwhile = [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    json::value other = pod("bookmark-elsewhere");
    auto elsewhere = co_await client_->post("/api/v1/namespaces/default/pods", std::move(other));
    if (!elsewhere) throw std::runtime_error(elsewhere.error().message);
    auto state = co_await api_->control_task("GET", "state");
    bookmark_rv = std::string(state.at("resourceVersion").as_string());
    co_await api_->control_task("POST", "bookmark");
    co_await api_->control_task("POST", "close-watches");
    json::value after = pod("after");
    auto made = co_await client_->post(path, std::move(after));
    if (!made) throw std::runtime_error(made.error().message);
  };
  auto script = meanwhile();
  auto event = runner_.run([&]() -> Task<WatchEvent> {
    auto next = w.next();
    co_return co_await (std::move(next) && std::move(script));
  }());
  EXPECT_EQ(brief(event), "apply after");
  std::vector<std::string> versions;
  for (const auto& r : requests_to(path)) {
    if (is_watch(r)) versions.push_back(param(r, "resourceVersion"));
  }
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_NE(versions[0], bookmark_rv);
  EXPECT_EQ(versions[1], bookmark_rv);
}

// When the server no longer keeps the watched position (410), the watcher lists afresh.
TEST_F(KubeWatch, ListsAgainWhenThePositionIsGone) {
  struct Case {
    const char* how;
    bool as_status;  // a 410 answer to the watch request rather than an ERROR event in its stream
  };
  for (const Case c : {Case{"expired-event", false}, Case{"expired-answer", true}}) {
    SCOPED_TRACE(c.how);
    const std::string path = fresh_namespace(c.how, {"p1", "p2"});
    Watcher w = client_->watch(path);
    w.set_backoff({.first = 10ms, .max = 20ms});
    EXPECT_THAT(read_list(w), ElementsAre("p1", "p2"));
    if (c.as_status) {
      api_->control("POST", "faults",
                    json::object{{"path", path}, {"watch", true}, {"status", 410}, {"times", 1}});
    } else {
      change_elsewhere();
      api_->control("POST", "compact");
    }
    remove(path, "p1");  // made before the watch opens: only the new list can show it
    EXPECT_THAT(read_list(w), ElementsAre("p2"));
    create(path, "p3");
    EXPECT_EQ(brief(next(w)), "apply p3");
  }
}

TEST_F(KubeWatch, ListsAfreshWhenAContinueTokenExpires) {
  Watcher w = client_->watch(kBench);
  w.set_backoff({.first = 10ms, .max = 20ms});
  EXPECT_EQ(brief(next(w)), "init");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(next(w).type, Type::init_apply);
  change_elsewhere();
  api_->control("POST", "compact");
  auto names = read_list(w);  // the second page gets 410: a new list from the start
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kGenerated));
}

// A watch that ends is opened again from the last position: a normal end quietly, a cut
// connection after one error event. Either way no change is reported twice.
TEST_F(KubeWatch, ResumesAfterAWatchEndsWithoutRepeatingChanges) {
  struct Case {
    const char* ns;
    bool drop;
  };
  for (const Case c : {Case{"ended", false}, Case{"dropped", true}}) {
    SCOPED_TRACE(c.ns);
    const std::string path = fresh_namespace(c.ns);
    Watcher w = client_->watch(path);
    w.set_backoff({.first = 10ms, .max = 20ms});
    EXPECT_TRUE(read_list(w).empty());
    create(path, "first");
    EXPECT_EQ(brief(next(w)), "apply first");
    api_->control("POST", "close-watches", json::object{{"drop", c.drop}});
    create(path, "second");
    std::vector<std::string> expected;
    if (c.drop) expected.push_back("error");
    expected.push_back("apply second");
    EXPECT_EQ(next_briefs(w, static_cast<int>(expected.size())), expected);
    EXPECT_FALSE(runner_.run(next_within(w, 300ms)).has_value());
  }
}

// A failing server gives one error event per attempt, with a pause that doubles between
// attempts; a success between failures does not start it afresh.
TEST_F(KubeWatch, BacksOffBetweenFailedAttempts) {
  const std::string path = fresh_namespace("failing", {"only"});
  api_->control(
      "POST", "faults",
      json::object{{"path", path}, {"method", "GET"}, {"watch", false}, {"status", 503}, {"times", 1}});
  api_->control(
      "POST", "faults",
      json::object{{"path", path}, {"method", "GET"}, {"watch", true}, {"status", 503}, {"times", 2}});
  Watcher w = client_->watch(path);
  w.set_backoff({.first = 150ms, .max = 2s});
  EXPECT_EQ(brief(next(w)), "init");
  WatchEvent failed = next(w);  // the first page
  EXPECT_EQ(failed.type, Type::error);
  EXPECT_THAT(failed.error, HasSubstr("unable to handle the request"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(next_briefs(w, 2), ElementsAre("init_apply only", "init_done"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 130ms);

  // The two failing watches wait 300 ms, then 600 ms.
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(next(w).type, Type::error);
  EXPECT_EQ(next(w).type, Type::error);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 270ms);
  started = std::chrono::steady_clock::now();
  create(path, "later");
  EXPECT_EQ(brief(next(w)), "apply later");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 540ms);
  auto watches = requests_to(path);
  EXPECT_EQ(std::count_if(watches.begin(), watches.end(), [](const json::object& r) { return is_watch(r); }),
            3);
}

// A watch cut after it had been open a while (a proxy's read limit on a quiet watch) opens
// again at once, so changes keep coming on time, even when the proxy held its headers until the
// cut; one cut as soon as it opened, with nothing in it, is a failure, and the pauses between
// such watches double.
TEST_F(KubeWatch, AWatchCutAtOnceBacksOffWhileOneCutLaterReopensAtOnce) {
  struct Case {
    const char* ns;
    int cut_after_ms;
    bool hold_headers;  // the headers come only with the cut, as through nginx without buffering
    std::vector<std::chrono::milliseconds> least, most;  // the gaps between the watch requests
  };
  const Case cases[] = {
      {"cut-late", 600, false, {550ms, 550ms, 550ms, 550ms}, {1000ms, 1000ms, 1000ms, 1000ms}},
      {"cut-late-headers-held", 600, true, {550ms, 550ms, 550ms, 550ms}, {1000ms, 1000ms, 1000ms, 1000ms}},
      // 50 ms open, then pauses of 150-300, 300-600, 600-1200 and 1200-2400 ms.
      {"cut-at-once", 50, false, {195ms, 345ms, 645ms, 1245ms}, {700ms, 1100ms, 1900ms, 3500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const std::string path = fresh_namespace(c.ns);
    Watcher w = client_->watch(path);
    w.set_backoff({.first = 150ms, .max = 10s, .short_watch = 400ms});
    EXPECT_TRUE(read_list(w).empty());
    const int cuts = static_cast<int>(c.least.size());
    json::object fault{{"path", path}, {"watch", true}, {"dropAfterMs", c.cut_after_ms}, {"times", cuts}};
    if (c.hold_headers) fault["holdHeaders"] = true;
    api_->control("POST", "faults", fault);
    for (int i = 0; i < cuts; ++i) EXPECT_EQ(next(w).type, Type::error) << i;
    create(path, "after-cuts");
    EXPECT_EQ(brief(next(w)), "apply after-cuts");
    const auto gaps = gaps_between(watch_times(path));
    ASSERT_EQ(gaps.size(), c.least.size());
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_GE(gaps[i], c.least[i]) << i;
      EXPECT_LT(gaps[i], c.most[i]) << i;
    }
  }
}

// A server or a proxy whose watches all make no progress (a 410 answer, a 410 event, a watch
// ended at once with nothing in it, a bookmark or a stale event at the watch's own position then
// the end, a line past the bound) gets one watch per pause of the back-off, and the consumer one
// list per watch that lost its position, never a flood of either.
TEST_F(KubeWatch, AServerThatFailsEveryWatchIsAskedAtTheBackOffsPace) {
  struct Case {
    const char* ns;
    json::object fault;
    bool lists_again;
    const char* each = "";  // what the consumer gets of each watch, besides a new list
    std::chrono::milliseconds window = 2s;
    std::chrono::milliseconds short_watch = 1s;
  };
  const Case cases[] = {
      {"every-watch-410", {{"status", 410}}, true},
      {"every-watch-410-event", {{"goneEvent", true}}, true},
      {"every-watch-empty", {{"endAfterMs", 0}}, false},
      {"every-watch-bookmark-in-place", {{"bookmarkAtStart", true}}, false},
      {"every-watch-stale-event", {{"staleEvent", true}}, false, "apply stale"},
      // Each of these watches takes a while to read up to the bound: longer than a short watch.
      {"every-watch-line-too-long", {{"lineBytes", 64 << 20}}, false, "error", 5s, 20ms},
  };
  constexpr WatchBackoff kPacing{.first = 100ms, .max = 400ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    const std::string path = fresh_namespace(c.ns, {"p1"});
    Watcher w = client_->watch(path);
    WatchBackoff pacing = kPacing;
    pacing.short_watch = c.short_watch;
    w.set_backoff(pacing);
    EXPECT_THAT(read_list(w), ElementsAre("p1"));
    json::object fault = c.fault;
    fault["path"] = path;
    fault["watch"] = true;
    api_->control("POST", "faults", fault);
    int lists = 0, each = 0, others = 0;
    const auto until = std::chrono::steady_clock::now() + c.window;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      auto e = runner_.run(next_within(w, std::chrono::duration_cast<std::chrono::milliseconds>(until - now)));
      if (!e) break;
      if (e->type == Type::init) {
        ++lists;
      } else if (brief(*e) == c.each) {
        ++each;
      } else if (e->type != Type::init_apply && e->type != Type::init_done) {
        ++others;
      }
    }
    api_->control("DELETE", "faults");
    const auto watches = watches_to(path);
    // One watch, then one per pause of at least 100, 200, 400, 400 ... ms.
    int most = 1;
    auto backoff = kPacing.first;
    for (auto spent = backoff; spent <= c.window; backoff = std::min(backoff * 2, kPacing.max), spent += backoff) {
      ++most;
    }
    EXPECT_GE(watches.size(), 2u);
    EXPECT_LE(watches.size(), static_cast<std::size_t>(most));
    // The server sees each watch begin at least a back-off after the one before ended.
    backoff = kPacing.first;
    std::vector<std::size_t> too_soon;
    for (std::size_t i = 1; i < watches.size(); ++i, backoff = std::min(backoff * 2, kPacing.max)) {
      ASSERT_TRUE(watches[i - 1].contains("ended")) << i;
      if (time_of(watches[i], "time") - time_of(watches[i - 1], "ended") < backoff - 5ms) too_soon.push_back(i);
    }
    EXPECT_THAT(too_soon, ::testing::IsEmpty()) << "watches that came before their pause was over";
    EXPECT_EQ(others, 0);
    const int n = static_cast<int>(watches.size());
    if (c.lists_again) {
      EXPECT_GE(lists, n - 2);
      EXPECT_LE(lists, n);
    } else {
      EXPECT_EQ(lists, 0);
      // Nothing moved the position: every watch starts where the list left off.
      std::set<std::string> positions;
      for (const auto& r : watches) positions.insert(param(r, "resourceVersion"));
      EXPECT_EQ(positions.size(), 1u);
    }
    if (*c.each != 0) {
      EXPECT_GE(each, n - 1);
      EXPECT_LE(each, n);
    }
  }
}

// Paging that fails (the server no longer keeps a continue token, or hands the same one out
// again) is a failure: after the pause the list is asked once whole, without a limit, as
// Kubernetes' pager does, and the watch follows from it.
TEST_F(KubeWatch, FailedPagingWaitsThenListsWholeAndWatches) {
  struct Case {
    const char* how;
    json::object fault;
    bool reported;  // the consumer gets an error event before the new list
  };
  const Case cases[] = {
      {"a 410 on every continue token", {{"continue", true}, {"status", 410}, {"reason", "Expired"}}, false},
      {"the same continue token on every page", {{"repeatContinue", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    json::object fault = c.fault;
    fault["path"] = kBench;
    fault["watch"] = false;
    api_->control("POST", "faults", fault);
    const std::size_t before = api_->requests().size();
    Watcher w = client_->watch(kBench);
    w.set_backoff({.first = 300ms, .max = 1s});
    EXPECT_EQ(brief(next(w)), "init");
    for (int i = 0; i < 500; ++i) ASSERT_EQ(next(w).type, Type::init_apply);
    const auto failed = std::chrono::steady_clock::now();
    if (c.reported) {
      const WatchEvent e = next(w);
      EXPECT_EQ(e.type, Type::error);
      EXPECT_THAT(e.error, HasSubstr("repeated its continue token"));
    }
    auto names = read_list(w);
    EXPECT_GE(std::chrono::steady_clock::now() - failed, 290ms);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kGenerated));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_FALSE(runner_.run(next_within(w, 300ms)).has_value());  // the watch is open and quiet
    api_->control("DELETE", "faults");

    const auto seen = requests_to(kBench, before);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(param(seen[0], "limit"), "500");
    EXPECT_FALSE(param(seen[1], "continue").empty());
    EXPECT_EQ(param(seen[2], "limit"), "");
    EXPECT_EQ(param(seen[2], "continue"), "");
    EXPECT_FALSE(is_watch(seen[2]));
    EXPECT_TRUE(is_watch(seen[3]));
  }
}

// A collection that pages fine but cannot be answered whole (a proxy's 504, a body past every
// bound): the one whole list after failed paging fails, and the list goes back to pages.
TEST_F(KubeWatch, AWholeListThatFailsGoesBackToPages) {
  api_->control("POST", "faults",
                json::array{json::object{{"path", kBench},
                                         {"watch", false},
                                         {"continue", true},
                                         {"times", 1},
                                         {"status", 410},
                                         {"reason", "Expired"}},
                            json::object{{"path", kBench}, {"watch", false}, {"limit", false}, {"status", 504}}});
  const std::size_t before = api_->requests().size();
  Watcher w = client_->watch(kBench);
  w.set_backoff({.first = 200ms, .max = 1s});
  EXPECT_EQ(brief(next(w)), "init");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(next(w).type, Type::init_apply);
  // The expired token: the list starts again, asked whole; that fails and is reported.
  EXPECT_EQ(brief(next(w)), "init");
  const WatchEvent failed = next(w);
  ASSERT_EQ(failed.type, Type::error);
  EXPECT_THAT(failed.error, HasSubstr("list " + kBench + ": "));
  // Then pages again, to the end, and the watch follows.
  std::set<std::string> names;
  for (;;) {
    const WatchEvent e = next(w);
    if (e.type == Type::init_done) break;
    ASSERT_EQ(e.type, Type::init_apply) << brief(e) << " " << e.error;
    names.insert(name_of(e));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kGenerated));
  EXPECT_FALSE(runner_.run(next_within(w, 300ms)).has_value());  // the watch is open and quiet
  api_->control("DELETE", "faults");

  const auto seen = requests_to(kBench, before);
  std::vector<std::string> shape;
  for (const auto& r : seen) {
    shape.push_back(is_watch(r)                         ? "watch"
                    : param(r, "limit").empty()         ? "whole"
                    : param(r, "continue").empty()      ? "first page"
                                                        : "page");
  }
  EXPECT_THAT(shape, ElementsAre("first page", "page", "whole", "first page", "page", "page", "watch"));
}

// The back-off starts afresh only once no failure has come for a while, not after a success.
TEST_F(KubeWatch, TheBackOffStartsAfreshAfterAQuietSpell) {
  const std::string path = fresh_namespace("quiet-spell");
  Watcher w = client_->watch(path);
  w.set_backoff({.first = 100ms, .max = 10s, .reset_after = 700ms, .short_watch = 200ms});
  EXPECT_TRUE(read_list(w).empty());
  api_->control("POST", "faults", json::object{{"path", path}, {"watch", true}, {"status", 503}, {"times", 3}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(w).type, Type::error) << i;  // pauses of 100, 200, 400 ms owed
  // The fourth watch opens and stays quiet past the spell, until the consumer stops waiting;
  // the next one fails.
  EXPECT_FALSE(runner_.run(next_within(w, 1200ms)).has_value());
  api_->control("POST", "faults", json::object{{"path", path}, {"watch", true}, {"status", 503}, {"times", 1}});
  EXPECT_EQ(next(w).type, Type::error);
  create(path, "after-spell");
  EXPECT_EQ(brief(next(w)), "apply after-spell");
  const auto gaps = gaps_between(watch_times(path));
  ASSERT_EQ(gaps.size(), 5u);
  EXPECT_GE(gaps[2], 360ms);  // still doubling: 400 ms after the third failure
  EXPECT_LT(gaps[4], 600ms);  // afresh: 100 ms, where doubling on would have made it 800 ms
}

// A cancelled next() closes its watch; the next call watches again from the same position.
TEST_F(KubeWatch, NextIsCancellableAndResumes) {
  const std::string path = fresh_namespace("cancelled");
  Watcher w = client_->watch(path);
  EXPECT_TRUE(read_list(w).empty());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(runner_.run(next_within(w, 200ms)).has_value());
  create(path, "seen");
  EXPECT_EQ(brief(next(w)), "apply seen");
  auto watches = requests_to(path);
  EXPECT_EQ(std::count_if(watches.begin(), watches.end(), [](const json::object& r) { return is_watch(r); }),
            3);
  for (int i = 0; i < 50 && api_->control("GET", "state").at("watches").as_int64() > 1; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(api_->control("GET", "state").at("watches").as_int64(), 1);  // the cancelled ones are closed

  // A cancelled pause is still owed.
  api_->control("POST", "faults",
                json::object{{"path", path}, {"watch", true}, {"status", 503}, {"times", 1}});
  api_->control("POST", "close-watches");
  w.set_backoff({.first = 400ms, .max = 1s});
  EXPECT_EQ(next(w).type, Type::error);
  EXPECT_FALSE(runner_.run(next_within(w, 100ms)).has_value());
  const auto started = std::chrono::steady_clock::now();
  create(path, "after-pause");
  EXPECT_EQ(brief(next(w)), "apply after-pause");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

}  // namespace
}  // namespace tolvane::kube
