// Kept connections of the outgoing client, against a Node server that speaks HTTP/2 (TLS),
// HTTP/1.1 over TLS and plain HTTP/1.1, counts the connections it accepts and can be told to
// drop, refuse (GOAWAY) or kill the next request's connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/client.h"
#include "node_process.h"
#include "support.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvane::http {
namespace {

using test::NodeProcess;
using test::read_file;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// ---- running tasks ----

// Runs until the task is done: kept HTTP/2 connections keep the io_context busy after it.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

template <class T>
Task<void> keep(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs the tasks side by side; their results in order.
template <class T>
std::vector<T> run_all(asio::io_context& io, std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> out(tasks.size());
  std::size_t left = tasks.size();
  std::exception_ptr failure;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(io, keep(std::move(tasks[i]), out[i]), [&](std::exception_ptr e) {
      if (e) failure = e;
      --left;
    });
  }
  io.restart();
  while (left > 0) io.run_one();
  if (failure) std::rethrow_exception(failure);
  std::vector<T> results;
  for (auto& o : out) results.push_back(std::move(*o));
  return results;
}

// Lets the io_context work (connections closing, frames arriving) for a while.
void pump(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer timer(io, d);
  bool done = false;
  timer.async_wait([&](boost::system::error_code) { done = true; });
  io.restart();
  while (!done) io.run_one();
}

// "STATUS BODY", or "error: ..." for a failure.
Task<std::string> fetch(Client c, std::string url) {
  auto r = co_await c.send(Request("GET", url));
  if (!r) co_return "error: " + r.error().message;
  auto body = co_await r->read_all(1 << 24);
  if (!body) co_return "error: " + body.error().message;
  co_return std::to_string(r->status()) + " " + *body;
}

// A leaf for 127.0.0.1 signed by a throw-away CA.
struct Certs {
  fs::path dir;
  std::string ca;

  Certs() {
    char tmpl[] = "/tmp/tolvane-pool-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string script = "set -e\ncd " + dir.string() + R"(
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Pool CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=pool"
printf '%s\n' "subjectAltName=IP:127.0.0.1" basicConstraints=CA:FALSE > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile leaf.ext -out leaf.pem
)";
    std::ofstream(dir / "make.sh") << script;
    const std::string command = "bash " + (dir / "make.sh").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    ca = read_file(dir / "ca.pem");
  }
  ~Certs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

class HttpPoolTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    server_ = start({});
    idle_server_ = start({"--idle-ms", "300"});
    narrow_server_ = start({"--max-streams", "2"});
    proxy_ = new NodeProcess("doubles/connect_proxy.mjs", {});
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete narrow_server_;
    delete idle_server_;
    delete server_;
    delete certs_;
  }
  static NodeProcess* start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--cert", (certs_->dir / "leaf.pem").string(), "--key",
                                  (certs_->dir / "leaf.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return new NodeProcess("unit/http/pool_server.mjs", args);
  }

  // "h2", "h1" or "plain" on `server`.
  static std::string url(const std::string& kind, const std::string& path, NodeProcess* server = server_) {
    return (kind == "plain" ? "http" : "https") + std::string("://127.0.0.1:") +
           std::to_string(server->port(kind.c_str())) + path;
  }

  Client client(ClientOptions options = {}) {
    options.tls.ca_pem = certs_->ca;
    auto c = Client::create(std::move(options));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  std::string get(const Client& c, const std::string& u) { return run(io_, fetch(c, u)); }

  // The server's counters for one kind: accepted, open, requests, bigWritten, bigDone, dripClosed.
  json::object stats(const std::string& kind, NodeProcess* server = server_) {
    const std::string control = "http://127.0.0.1:" + std::to_string(server->port("control"));
    const std::string text = get(control_client_, control + "/stats");
    return json::parse(text.substr(text.find(' ') + 1)).at(kind).as_object();
  }
  std::int64_t accepted(const std::string& kind, NodeProcess* server = server_) {
    return stats(kind, server).at("accepted").as_int64();
  }
  std::int64_t open(const std::string& kind, NodeProcess* server = server_) {
    return stats(kind, server).at("open").as_int64();
  }
  void kill(NodeProcess* server = server_) {
    get(control_client_, "http://127.0.0.1:" + std::to_string(server->port("control")) + "/kill");
  }
  void mute(NodeProcess* server = server_) {
    get(control_client_, "http://127.0.0.1:" + std::to_string(server->port("control")) + "/mute");
  }
  void arm(const std::string& fault, NodeProcess* server = server_) {
    get(control_client_, "http://127.0.0.1:" + std::to_string(server->port("control")) + "/arm?fault=" + fault);
  }

  asio::io_context io_;
  Client control_client_ = client();

  static inline Certs* certs_ = nullptr;
  static inline NodeProcess* server_ = nullptr;
  static inline NodeProcess* idle_server_ = nullptr;
  static inline NodeProcess* narrow_server_ = nullptr;
  static inline NodeProcess* proxy_ = nullptr;
};

const std::vector<std::string> kKinds = {"h2", "h1", "plain"};

TEST_F(HttpPoolTest, SequentialRequestsOfAllCopiesShareOneConnection) {
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind);
    const Client c = client();
    for (int i = 0; i < 4; ++i) {
      const Client copy = c;
      EXPECT_EQ(get(copy, url(kind, "/hello")), "200 hello") << kind;
    }
    EXPECT_EQ(accepted(kind) - before, 1) << kind;
  }
}

// The CONNECT tunnel is kept with the connection inside it, whichever protocol that speaks.
TEST_F(HttpPoolTest, TunnelsThroughAProxyAreKept) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->port("port"));
  for (const std::string kind : {"h2", "h1"}) {
    (void)get(control_client_, proxy + "/_log");  // empties the proxy's log
    const auto before = accepted(kind);
    ClientOptions options;
    options.proxy_url = proxy;
    const Client c = client(options);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    const std::string log = get(control_client_, proxy + "/_log");
    const auto entries = json::parse(log.substr(log.find(' ') + 1)).as_array();
    ASSERT_EQ(entries.size(), 1u) << kind << ": " << log;
    EXPECT_EQ(entries[0].at("method"), "CONNECT") << kind;
    EXPECT_EQ(accepted(kind) - before, 1) << kind;
  }
}

// A kept connection goes with the io_context its socket belongs to; the Client lives on.
TEST_F(HttpPoolTest, KeptConnectionsGoWithTheirIoContext) {
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind);
    const Client c = client();
    {
      asio::io_context other;
      EXPECT_EQ(run(other, fetch(c, url(kind, "/hello"))), "200 hello") << kind;
    }
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 2) << kind;
  }
}

TEST_F(HttpPoolTest, ConcurrentRequestsShareOneHttp2Connection) {
  const auto before = accepted("h2");
  const Client c = client();
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(fetch(c, url("h2", "/slow?ms=100")));
  for (const auto& r : run_all(io_, std::move(tasks))) EXPECT_EQ(r, "200 slow");
  EXPECT_EQ(accepted("h2") - before, 1);
}

TEST_F(HttpPoolTest, Http1KeepsAtMostTheIdleCapAndReusesThem) {
  for (const std::string kind : {"h1", "plain"}) {
    const auto before = accepted(kind);
    const Client c = client({.max_idle = 2});
    std::vector<Task<std::string>> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back(fetch(c, url(kind, "/slow?ms=200")));
    for (const auto& r : run_all(io_, std::move(tasks))) EXPECT_EQ(r, "200 slow") << kind;
    EXPECT_EQ(accepted(kind) - before, 5) << kind;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 5) << kind;
    pump(io_, 100ms);
    EXPECT_LE(open(kind), 2) << kind;
  }
}

TEST_F(HttpPoolTest, AFullHttp2ConnectionGetsCompany) {
  const auto before = accepted("h2", narrow_server_);
  const Client c = client();
  // The first request learns the server's limit of two streams.
  EXPECT_EQ(get(c, url("h2", "/hello", narrow_server_)), "200 hello");
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(fetch(c, url("h2", "/slow?ms=300", narrow_server_)));
  for (const auto& r : run_all(io_, std::move(tasks))) EXPECT_EQ(r, "200 slow");
  EXPECT_EQ(accepted("h2", narrow_server_) - before, 3);
}

// A reply to HEAD has no body, whatever length it names.
TEST_F(HttpPoolTest, AReplyToHeadHasNoBody) {
  for (const auto& kind : kKinds) {
    const Client c = client();
    auto r = run(io_, c.send(Request("HEAD", url(kind, "/hello"))));
    ASSERT_TRUE(r) << kind << ": " << r.error().message;
    EXPECT_EQ(r->header("content-length"), "5") << kind;
    auto body = run(io_, r->read_all(1));
    ASSERT_TRUE(body) << kind << ": " << body.error().message;
    EXPECT_EQ(*body, "") << kind;
  }
}

// A body left unread: HTTP/1.1 cannot reuse the connection, HTTP/2 resets only the stream.
TEST_F(HttpPoolTest, AnUnreadBodyClosesAnHttp1ConnectionAndResetsAnHttp2Stream) {
  const std::map<std::string, std::int64_t> connections = {{"h2", 1}, {"h1", 2}, {"plain", 2}};
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind);
    const Client c = client();
    {
      auto r = run(io_, c.send(Request("GET", url(kind, "/big?bytes=4000000"))));
      ASSERT_TRUE(r) << r.error().message;
      auto piece = run(io_, r->read_some());
      ASSERT_TRUE(piece) << piece.error().message;
    }
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, connections.at(kind)) << kind;
    EXPECT_FALSE(stats(kind).at("bigDone").as_bool()) << kind;
  }
}

// A stalled reader holds the server back over HTTP/2 while the connection serves others.
TEST_F(HttpPoolTest, AStalledHttp2ReaderHoldsTheServerBack) {
  const Client c = client();
  auto r = run(io_, c.send(Request("GET", url("h2", "/big?bytes=64000000"))));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(run(io_, r->read_some()));
  pump(io_, 500ms);
  EXPECT_EQ(get(c, url("h2", "/hello")), "200 hello");
  pump(io_, 300ms);
  const auto written = stats("h2").at("bigWritten").as_int64();
  EXPECT_LT(written, 8'000'000);
  // Taking the data reopens the window.
  std::size_t total = 0;
  for (;;) {
    auto piece = run(io_, r->read_some());
    ASSERT_TRUE(piece) << piece.error().message;
    if (piece->empty()) break;
    total += piece->size();
  }
  EXPECT_GT(total, 60'000'000u);
}

// The server closed a kept connection; the request had not started: it goes again, once.
TEST_F(HttpPoolTest, ARequestOnAConnectionTheServerDroppedGoesAgain) {
  for (const std::string kind : {"h1", "plain"}) {
    const auto before = accepted(kind);
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    arm("drop");
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 2) << kind;
  }
}

// A server's idle close (HTTP/2 with a GOAWAY) is seen before the next request.
TEST_F(HttpPoolTest, AnIdleCloseByTheServerIsNoError) {
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind, idle_server_);
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello", idle_server_)), "200 hello") << kind;
    pump(io_, 2000ms);  // Node adds a second to the keep-alive time of plain HTTP
    EXPECT_EQ(get(c, url(kind, "/hello", idle_server_)), "200 hello") << kind;
    EXPECT_EQ(accepted(kind, idle_server_) - before, 2) << kind;
  }
}

TEST_F(HttpPoolTest, OurIdleLimitClosesKeptConnections) {
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind);
    const Client c = client({.idle_limit = 200ms});
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    pump(io_, 500ms);
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 2) << kind;
  }
}

// Requests cancelled at every moment of their way to the connection: each gives back its
// stream slot, so the connection still falls idle and closes.
TEST_F(HttpPoolTest, RequestsCancelledOnTheirWayGiveBackTheirSlots) {
  using namespace asio::experimental::awaitable_operators;
  // A server that allows two streams, so that most requests wait for a connection to be made.
  const Client c = client({.idle_limit = 200ms});
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < 400; ++i) {
    tasks.push_back([](const Client& c, std::string u, std::chrono::microseconds after) -> Task<std::string> {
      asio::steady_timer timer(co_await asio::this_coro::executor, after);
      co_await (fetch(c, u) || timer.async_wait(asio::use_awaitable));
      co_return "";
    }(c, url("h2", "/slow?ms=50", narrow_server_), std::chrono::microseconds(i * 25)));
  }
  run_all(io_, std::move(tasks));
  pump(io_, 800ms);
  EXPECT_EQ(open("h2", narrow_server_), 0);
}

TEST_F(HttpPoolTest, AGoawayRefusesOnlyTheStreamsAboveItsLastOne) {
  const auto before = accepted("h2");
  const Client c = client();
  EXPECT_EQ(get(c, url("h2", "/hello")), "200 hello");
  std::vector<Task<std::string>> tasks;
  tasks.push_back(fetch(c, url("h2", "/slow?ms=600")));
  tasks.push_back([](HttpPoolTest* t, Client c) -> Task<std::string> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 150ms);
    co_await wait.async_wait(asio::use_awaitable);
    t->arm("goaway");
    co_return co_await fetch(c, t->url("h2", "/hello"));
  }(this, c));
  const auto results = run_all(io_, std::move(tasks));
  EXPECT_EQ(results[0], "200 slow");   // below the last stream: it finishes
  EXPECT_EQ(results[1], "200 hello");  // refused, sent again on a new connection
  EXPECT_EQ(accepted("h2") - before, 2);
}

// A request the server had for a while fails with its connection; the next one gets a new one.
TEST_F(HttpPoolTest, AKilledConnectionFailsTheRequestsInFlight) {
  for (const auto& kind : kKinds) {
    const auto before = accepted(kind);
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    std::vector<Task<std::string>> tasks;
    tasks.push_back(fetch(c, url(kind, "/slow?ms=3000")));
    tasks.push_back([](HttpPoolTest* t) -> Task<std::string> {
      asio::steady_timer wait(co_await asio::this_coro::executor, 600ms);
      co_await wait.async_wait(asio::use_awaitable);
      t->kill();
      co_return "";
    }(this));
    const auto results = run_all(io_, std::move(tasks));
    EXPECT_THAT(results[0], HasSubstr("error: read response head: ")) << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 2) << kind;
  }
}

// An interim reply says the server has the request: a close after it is no reason to send it again.
TEST_F(HttpPoolTest, ACloseAfterAnInterimReplyDoesNotSendTheRequestAgain) {
  for (const std::string kind : {"h1", "plain"}) {
    const auto before = stats(kind).at("requests").as_int64();
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    arm("hints");
    EXPECT_THAT(get(c, url(kind, "/hello")), HasSubstr("error: read response head: ")) << kind;
    EXPECT_EQ(stats(kind).at("requests").as_int64() - before, 2) << kind;
  }
}

TEST_F(HttpPoolTest, AFreshConnectionKilledBeforeTheAnswerIsAnError) {
  for (const std::string kind : {"h1", "plain"}) {
    const Client c = client();
    arm("kill");
    EXPECT_THAT(get(c, url(kind, "/hello")), HasSubstr("error: ")) << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
  }
}

// A cancelled read ends at once; the server sees its stream (HTTP/2) or connection go.
TEST_F(HttpPoolTest, CancellingAReadEndsTheRequestAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& kind : kKinds) {
    const auto closed_before = stats(kind).at("dripClosed").as_int64();
    const Client c = client();
    auto r = run(io_, c.send(Request("GET", url(kind, "/drip"))));
    ASSERT_TRUE(r) << kind << ": " << r.error().message;
    auto first = run(io_, r->read_line());
    ASSERT_TRUE(first && *first) << kind;
    EXPECT_EQ(**first, "first");
    const auto start = std::chrono::steady_clock::now();
    auto raced = run(io_, [](Response& r) -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      auto which = co_await (r.read_some() || timer.async_wait(asio::use_awaitable));
      co_return which.index() == 1;
    }(*r));
    EXPECT_TRUE(raced) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << kind;
    auto after = run(io_, r->read_some());
    EXPECT_FALSE(after) << kind;
    pump(io_, 300ms);
    EXPECT_EQ(stats(kind).at("dripClosed").as_int64() - closed_before, 1) << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
  }
}

TEST_F(HttpPoolTest, CancellingTheWaitForTheHeadEndsTheRequestAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& kind : kKinds) {
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    const auto start = std::chrono::steady_clock::now();
    auto raced = run(io_, [](Client c, std::string u) -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      auto which = co_await (c.send(Request("GET", u)) || timer.async_wait(asio::use_awaitable));
      co_return which.index() == 1;
    }(c, url(kind, "/slow?ms=5000")));
    EXPECT_TRUE(raced) << kind;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
  }
}

// A server gone without a word (nothing passes, nothing closes) is found out by a PING: the
// request waiting on it fails, and the next one opens a new connection. A quiet server that
// answers its PINGs keeps its connection.
TEST_F(HttpPoolTest, AServerGoneSilentIsFoundOutByAPing) {
  const std::string gate = "https://127.0.0.1:" + std::to_string(server_->port("gate"));
  ClientOptions options;
  options.ping_after_quiet = 300ms;
  options.ping_timeout = 300ms;
  const Client c = client(std::move(options));
  const auto before = accepted("h2");
  EXPECT_EQ(get(c, gate + "/slow?ms=1500"), "200 slow");
  EXPECT_EQ(get(c, gate + "/hello"), "200 hello");
  EXPECT_EQ(accepted("h2") - before, 1) << "a quiet request that the server answers keeps its connection";

  mute();
  Request request("GET", gate + "/hello");
  request.total_timeout = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(io_, c.send(std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("stopped answering"), std::string::npos) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(get(c, gate + "/hello"), "200 hello");
  EXPECT_EQ(accepted("h2") - before, 2);
}

// A request that ends its own dial (cancelled, or out of its own time) gives its turn to the
// next one, which dials anew rather than taking that end for the server's failure.
TEST_F(HttpPoolTest, ADialEndedByItsOwnRequestDoesNotFailTheRequestsWaitingForIt) {
  using namespace asio::experimental::awaitable_operators;
  const std::string u = "https://127.0.0.1:" + std::to_string(server_->port("gate")) + "/hello";
  for (const bool by_timeout : {false, true}) {
    const Client c = client();
    arm("stall");  // the first connection's TLS handshake never completes
    std::vector<Task<std::string>> tasks;
    tasks.push_back([](Client c, std::string u, bool by_timeout) -> Task<std::string> {
      if (by_timeout) {
        Request request("GET", u);
        request.total_timeout = 400ms;
        auto r = co_await c.send(std::move(request));
        co_return r ? "answered" : "error: " + r.error().message;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
      auto which = co_await (fetch(c, u) || timer.async_wait(asio::use_awaitable));
      co_return which.index() == 1 ? "cancelled" : std::get<0>(which);
    }(c, u, by_timeout));
    tasks.push_back([](Client c, std::string u) -> Task<std::string> {
      asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
      co_await wait.async_wait(asio::use_awaitable);
      co_return co_await fetch(c, u);
    }(c, u));
    const auto results = run_all(io_, std::move(tasks));
    EXPECT_EQ(results[0], by_timeout ? "error: request timed out after 400ms" : "cancelled");
    EXPECT_EQ(results[1], "200 hello") << by_timeout;
  }
}

TEST_F(HttpPoolTest, TimeLimitsHoldOnKeptConnections) {
  for (const auto& kind : kKinds) {
    const Client c = client({.read_timeout = 300ms});
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(get(c, url(kind, "/slow?ms=3000")), "error: read timed out after 300ms") << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
  }
}

}  // namespace
}  // namespace tolvane::http
