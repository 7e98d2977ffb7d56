// Kept connections of the outgoing client, against a Node server that speaks HTTP/2 (TLS),
// HTTP/1.1 over TLS and plain HTTP/1.1, counts the connections it accepts and can be told to
// drop, refuse (GOAWAY) or kill the next request's connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
using ::testing::Not;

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
    // Over TLS 1.2 the server's SETTINGS come right behind the handshake, before the first request.
    closed_server_ = start({"--max-streams", "0", "--tls12"});
    proxy_ = new NodeProcess("doubles/connect_proxy.mjs", {});
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete closed_server_;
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
  // The fault meets the next request `after` it arrived.
  void arm(const std::string& fault, NodeProcess* server = server_, std::chrono::milliseconds after = {}) {
    get(control_client_, "http://127.0.0.1:" + std::to_string(server->port("control")) + "/arm?fault=" + fault +
                             "&ms=" + std::to_string(after.count()));
  }

  asio::io_context io_;
  Client control_client_ = client();

  static inline Certs* certs_ = nullptr;
  static inline NodeProcess* server_ = nullptr;
  static inline NodeProcess* idle_server_ = nullptr;
  static inline NodeProcess* narrow_server_ = nullptr;
  static inline NodeProcess* closed_server_ = nullptr;  // allows no stream at all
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
      // Far more than the loopback buffers of both ends can hold, however large they grow.
      auto r = run(io_, c.send(Request("GET", url(kind, "/big?bytes=256000000"))));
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

// Many short lines in one large piece (an HTTP/2 stream holds up to its whole window, 1 MiB,
// for a reader that lags) are handed out without moving the rest of the piece for each: that
// took minutes of a core for a piece of line feeds.
TEST_F(HttpPoolTest, ManyLinesInOneLargePieceCostTheirBytes) {
  const Client c = client();
  constexpr std::size_t kBytes = 1u << 20;
  auto r = run(io_, c.send(Request("GET", url("h2", "/big?fill=newline&bytes=" + std::to_string(kBytes)))));
  ASSERT_TRUE(r) << r.error().message;
  pump(io_, 500ms);  // the stream's window fills: the whole body is one piece
  const std::clock_t start = std::clock();
  const Result<std::size_t> lines = run(io_, [](Response& body) -> Task<Result<std::size_t>> {
    std::size_t count = 0;
    for (;;) {
      auto line = co_await body.read_line();
      if (!line) co_return line.error();
      if (!*line) co_return count;
      if (!(*line)->empty()) co_return error("a line that is not empty");
      ++count;
    }
  }(*r));
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(*lines, kBytes);
  EXPECT_LT(seconds, 20.0) << "about a second when linear, with the sanitizers";
}

// The server closed a kept connection in an orderly way without a byte of answer: its idle
// close may have crossed the request, or a proxy passed the request on and then closed. Only a
// GET or a HEAD goes again (once, on a new connection); a PUT or a DELETE the server may have
// carried out fails.
TEST_F(HttpPoolTest, AfterAnOrderlyCloseWithoutAnswerOnlyGetAndHeadGoAgain) {
  struct Case {
    const char* method;
    bool again;
  };
  for (const std::string kind : {"h1", "plain"}) {
    for (const Case c : {Case{"GET", true}, Case{"HEAD", true}, Case{"PUT", false}, Case{"DELETE", false}}) {
      SCOPED_TRACE(kind + " " + c.method);
      const Client cl = client();
      EXPECT_EQ(get(cl, url(kind, "/hello")), "200 hello");
      const auto accepted_before = accepted(kind);
      const auto requests_before = stats(kind).at("requests").as_int64();
      arm("drop");
      auto r = run(io_, cl.send(Request(c.method, url(kind, "/hello"))));
      if (c.again) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status(), 200u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, HasSubstr("read response head: "));
      }
      EXPECT_EQ(stats(kind).at("requests").as_int64() - requests_before, c.again ? 2 : 1);
      EXPECT_EQ(accepted(kind) - accepted_before, c.again ? 1 : 0);
    }
  }
}

// A request that goes again later than its connect limit after it started dials with a limit
// of its own, and a retry that fails so is not taken for the server's failure by the requests
// waiting to dial with it.
TEST_F(HttpPoolTest, ARetryLateInTheRequestGetsAConnectLimitOfItsOwn) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind);
    const Client c = client({.connect_timeout = 300ms});
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello");
    const auto before = accepted(kind);
    // HTTP/1.1: the server closes the connection 600 ms into the request. HTTP/2: its GOAWAY
    // 600 ms in refuses this stream and the one beside it, and both go again at once.
    arm(kind == "h2" ? "goaway" : "drop", server_, 600ms);
    std::vector<Task<std::string>> tasks;
    tasks.push_back(fetch(c, url(kind, "/hello")));
    if (kind == "h2") tasks.push_back(fetch(c, url(kind, "/slow?ms=1500")));
    const auto results = run_all(io_, std::move(tasks));
    EXPECT_EQ(results[0], "200 hello");
    if (kind == "h2") {
      EXPECT_EQ(results[1], "200 slow");
    }
    EXPECT_EQ(accepted(kind) - before, 1);
  }
}

// A server whose limit of concurrent streams is 0: no request waits for a stream that can never
// open. Each fails after one more try on a new connection, and no connection is left open.
TEST_F(HttpPoolTest, AServerThatAllowsNoStreamIsNotWaitedFor) {
  const Client c = client({.idle_limit = 200ms});
  const auto before = accepted("h2", closed_server_);
  for (int i = 0; i < 3; ++i) {
    Request request("GET", url("h2", "/hello", closed_server_));
    request.total_timeout = 3s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(io_, c.send(std::move(request)));
    ASSERT_FALSE(r) << i;
    EXPECT_THAT(r.error().message, Not(HasSubstr("timed out"))) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << i;
  }
  EXPECT_EQ(accepted("h2", closed_server_) - before, 6);
  pump(io_, 800ms);
  EXPECT_EQ(open("h2", closed_server_), 0);
}

// A server that answers in full while the upload is still held back by its flow control, and
// leaves the stream open: the answer is read, the stream is reset and its slot given back. On
// a server that allows two streams, three such requests share one connection.
TEST_F(HttpPoolTest, AnAnswerThatEndsBeforeTheUploadResetsTheStream) {
  const auto before = accepted("h2", narrow_server_);
  const auto closed_before = stats("h2", narrow_server_).at("earlyClosed").as_int64();
  const Client c = client();
  for (int i = 0; i < 3; ++i) {
    auto r = run(io_, c.send(Request("POST", url("h2", "/early", narrow_server_), {}, std::string(4 << 20, 'x'))));
    ASSERT_TRUE(r) << r.error().message;
    auto body = run(io_, r->read_all(1024));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "early");
  }
  pump(io_, 300ms);
  const auto after = stats("h2", narrow_server_);
  EXPECT_EQ(after.at("earlyClosed").as_int64() - closed_before, 3);
  EXPECT_EQ(after.at("earlyCode").as_int64(), 8);  // CANCEL
  EXPECT_EQ(accepted("h2", narrow_server_) - before, 1);
}

// A request waiting while another request dials the same server waits within its own limits:
// a short total limit ends it in time, with its own error rather than the other's.
TEST_F(HttpPoolTest, WaitingForAnotherRequestsDialKeepsToTheRequestsOwnLimit) {
  const std::string gate = "https://127.0.0.1:" + std::to_string(server_->port("gate"));
  const Client c = client({.connect_timeout = 3s});
  arm("stall");  // the first connection's TLS handshake never completes
  std::vector<Task<std::string>> tasks;
  tasks.push_back(fetch(c, gate + "/hello"));
  tasks.push_back([](Client c, std::string u) -> Task<std::string> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
    co_await wait.async_wait(asio::use_awaitable);
    Request request("GET", u);
    request.total_timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await c.send(std::move(request));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    co_return (r ? "answered" : r.error().message) + (took < 1500ms ? "" : " after " + std::to_string(took.count()) + " ms");
  }(c, gate + "/hello"));
  const auto results = run_all(io_, std::move(tasks));
  EXPECT_THAT(results[0], HasSubstr("timed out after 3s"));
  EXPECT_EQ(results[1], "request timed out after 500ms");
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

// A request the server had for a while meets the reset of its connection. Over HTTP/1.1 a GET
// goes again on a new connection, as after any end of a kept connection before the answer
// began; a POST, and an HTTP/2 stream, fail with it. The next request gets a new connection.
TEST_F(HttpPoolTest, AKilledConnectionEndsTheRequestsInFlight) {
  struct Case {
    const char* kind;
    const char* method;
    bool again;
  };
  for (const Case c : {Case{"h2", "GET", false}, Case{"h1", "GET", true}, Case{"plain", "GET", true},
                       Case{"plain", "POST", false}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.method);
    const auto before = accepted(c.kind);
    const Client cl = client();
    EXPECT_EQ(get(cl, url(c.kind, "/hello")), "200 hello");
    std::vector<Task<std::string>> tasks;
    tasks.push_back([](Client cl, std::string method, std::string u) -> Task<std::string> {
      auto r = co_await cl.send(Request(method, u, {}, method == "POST" ? "{}" : ""));
      if (!r) co_return "error: " + r.error().message;
      auto body = co_await r->read_all(1024);
      co_return body ? std::to_string(r->status()) + " " + *body : "error: " + body.error().message;
    }(cl, c.method, url(c.kind, "/slow?ms=3000")));
    tasks.push_back([](HttpPoolTest* t) -> Task<std::string> {
      asio::steady_timer wait(co_await asio::this_coro::executor, 600ms);
      co_await wait.async_wait(asio::use_awaitable);
      t->kill();
      co_return "";
    }(this));
    const auto results = run_all(io_, std::move(tasks));
    if (c.again) {
      EXPECT_EQ(results[0], "200 slow");
    } else {
      EXPECT_THAT(results[0], HasSubstr("error: read response head: "));
    }
    EXPECT_EQ(get(cl, url(c.kind, "/hello")), "200 hello");
    EXPECT_EQ(accepted(c.kind) - before, 2);
  }
}

// A kept connection that the server dropped while idle, before this end has read of it: the next
// request goes on a new connection, since the server never had it, instead of failing with the close.
TEST_F(HttpPoolTest, AConnectionDroppedWhileIdleIsNotUsedBeforeItsCloseIsRead) {
  for (const auto& kind : kKinds) {
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    const auto before = accepted(kind);
    {
      // Through an io_context and a client of their own, so that the kept connection's reader
      // does not run.
      asio::io_context other;
      run(other, fetch(client(), "http://127.0.0.1:" + std::to_string(server_->port("control")) + "/kill"));
    }
    std::this_thread::sleep_for(100ms);  // the close is in this end's kernel
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(accepted(kind) - before, 1) << kind;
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

// A live server that leaves an upload unread for longer than the dead-path limit (its window
// closed meanwhile) is waited for: while the body is written, and while what is left of it
// waits in the send queue for the server's window (a body larger than the window but within
// the window and the send buffer is written at once, and waits there whole).
TEST_F(HttpPoolTest, AnUploadTheServerReadsLateIsNotCut) {
  for (const auto& [kind, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"h2", 64 << 20}, {"h1", 64 << 20}, {"plain", 64 << 20}, {"h1", 1 << 20},
           {"plain", 256 << 10}, {"plain", 1 << 20}}) {
    SCOPED_TRACE(kind + " " + std::to_string(size));
    const std::string body(size, 'x');
    const Client c = client({.dead_path_limit = 1s});
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello");
    const auto accepted_before = accepted(kind);
    const auto requests_before = stats(kind).at("requests").as_int64();
    const auto start = std::chrono::steady_clock::now();
    auto r = run(io_, c.send(Request("PUT", url(kind, "/upload?pauseMs=2500"), {}, body)));
    ASSERT_TRUE(r) << r.error().message;
    auto length = run(io_, r->read_all(64));
    ASSERT_TRUE(length) << length.error().message;
    EXPECT_EQ(*length, std::to_string(body.size()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(stats(kind).at("requests").as_int64() - requests_before, 1);
    EXPECT_EQ(accepted(kind) - accepted_before, 0);
  }
}

// A server that answers before it has read the whole body and closes (a 413 over a size limit,
// or a server that acts at once) cuts the upload short: its answer is the outcome, and the
// request is not sent again.
TEST_F(HttpPoolTest, AnAnswerBeforeTheWholeBodyIsReturnedAndTheRequestSentOnce) {
  const std::string body(8 << 20, 'x');
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind);
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello");  // the POST goes on a kept connection
    const auto before = stats(kind).at("requests").as_int64();
    auto r = run(io_, c.send(Request("POST", url(kind, "/answer-early"), {}, body)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status(), 201u);
    auto answer = run(io_, r->read_all(64));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "created");
    EXPECT_EQ(stats(kind).at("requests").as_int64() - before, 1);
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello");
  }
}

// A server that never ends a head, a chunk line or the trailer section, or sends interim
// replies without end: the request fails once the client holds a bound's worth, naming the
// bound, and the server gets to write little. A cancellation meanwhile ends it at once.
TEST_F(HttpPoolTest, EndlessHeadsChunkLinesAndTrailersEndTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* flood;
    const char* outcome;
  };
  const Case cases[] = {
      {"chunk-extension", "error: read body: a chunk line or the trailer section exceeds 131072 bytes"},
      {"trailer", "error: read body: a chunk line or the trailer section exceeds 131072 bytes"},
      {"head", "error: read response head: header limit exceeded"},
      {"interim", "error: read response head: more than 8 interim replies"},
  };
  for (const std::string kind : {"h1", "plain"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + " " + c.flood);
      const Client client = this->client();
      const std::string u = url(kind, std::string("/raw?flood=") + c.flood);
      EXPECT_EQ(get(client, u), c.outcome);
      pump(io_, 100ms);
      EXPECT_LT(stats(kind).at("rawWritten").as_int64(), 64 << 20);

      const auto start = std::chrono::steady_clock::now();
      run(io_, [](Client client, std::string u) -> Task<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto which = co_await (fetch(client, u) || timer.async_wait(asio::use_awaitable));
        co_return which.index() == 1;
      }(client, u));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
}

// Reads a body to its end ("end") or its failure.
Task<std::string> drain(Response& r) {
  for (;;) {
    auto piece = co_await r.read_some();
    if (!piece) co_return "error: " + piece.error().message;
    if (piece->empty()) co_return "end";
  }
}

Task<std::string> send_and_drain(Client c, Request request) {
  auto r = co_await c.send(std::move(request));
  if (!r) co_return "error: " + r.error().message;
  co_return co_await drain(*r);
}

// However fast the server sends (its body is always there to read), the request's time limit
// or a cancellation ends the read.
TEST_F(HttpPoolTest, ATimeLimitOrACancellationEndsTheReadOfAFlood) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind);
    const Client c = client();
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello");
    Request limited("GET", url(kind, "/flood"));
    limited.total_timeout = 1s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io_, send_and_drain(c, std::move(limited))), "error: request timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    auto unlimited = run(io_, c.send(Request("GET", url(kind, "/flood"))));
    ASSERT_TRUE(unlimited) << unlimited.error().message;
    start = std::chrono::steady_clock::now();
    auto raced = run(io_, [](Response& r) -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
      auto which = co_await (drain(r) || timer.async_wait(asio::use_awaitable));
      co_return which.index() == 1;
    }(*unlimited));
    EXPECT_TRUE(raced);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// A reset that this end's HTTP/2 library sends (data beyond the announced length) is told as
// this end's, not the server's.
TEST_F(HttpPoolTest, AResetOfThisEndIsToldAsSuch) {
  const std::string got = get(client(), url("h2", "/overlong"));
  EXPECT_THAT(got, HasSubstr("error: read body: "));
  EXPECT_THAT(got, HasSubstr("this client reset the stream (PROTOCOL_ERROR)"));
  EXPECT_THAT(got, Not(HasSubstr("the server reset")));
}

TEST_F(HttpPoolTest, TimeLimitsHoldOnKeptConnections) {
  for (const auto& kind : kKinds) {
    const Client c = client({.read_timeout = 300ms});
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
    EXPECT_EQ(get(c, url(kind, "/slow?ms=3000")), "error: read timed out after 300ms") << kind;
    EXPECT_EQ(get(c, url(kind, "/hello")), "200 hello") << kind;
  }
}

// ---- a server's idle close that ends in a reset ----

// A plain HTTP/1.1 server that answers the first request of each connection and closes it as
// soon as the next one has come, without reading it: its kernel answers the unread request with
// a reset, as a server's idle close that crosses a request does.
class ClosingServer {
 public:
  ClosingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("ClosingServer: cannot listen");
    }
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~ClosingServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }
  int answered() const { return answered_; }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // True once `fd` is readable; false when the server stops first.
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      ++answered_;
      const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") +
                                (head.starts_with("HEAD ") ? "" : "hello");
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)readable(fd);  // the next request, left unread
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, answered_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it has ended
};

// A request on a kept connection that the server closed with the request unread: its kernel
// resets the connection before any byte of an answer. A GET or a HEAD goes again on a new
// connection; a PUT or a DELETE, which the server may have had, fails.
TEST(HttpIdleReset, RequestsCrossingAnIdleCloseThatEndsInAReset) {
  ClosingServer server;
  asio::io_context io;
  struct Case {
    const char* method;
    bool again;
  };
  for (const Case c : {Case{"GET", true}, Case{"HEAD", true}, Case{"PUT", false}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    const Client client = Client::create({}).value();
    EXPECT_EQ(run(io, fetch(client, server.url("/hello"))), "200 hello");
    const int accepted_before = server.accepted(), answered_before = server.answered();
    auto r = run(io, client.send(Request(c.method, server.url("/hello"))));
    if (c.again) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status(), 200u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "read response head: Connection reset by peer");
    }
    EXPECT_EQ(server.accepted() - accepted_before, c.again ? 1 : 0);
    EXPECT_EQ(server.answered() - answered_before, c.again ? 1 : 0);
  }
  // A run of GETs, each crossing the close of the connection the one before it used.
  const Client client = Client::create({}).value();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(io, fetch(client, server.url("/hello"))), "200 hello") << i;
}

// ---- a network path that dies without a word ----

// Inside a network namespace of its own, lo holds back every packet of one connection, both
// ways, with no loss and no error to either end, as a path that died silently does (a network
// change, a dropped NAT entry, a sleep). A token-bucket queue takes the connection's packets
// (matched by its port) behind a datagram that waits a minute for its tokens.
namespace dead_path {

constexpr const char* kInside = "TOLVANE_TEST_DEAD_PATH_NAMESPACE";
constexpr std::uint16_t kPlugPort = 9;  // the plugging datagrams go here

// lo up, its queue in two classes: all traffic passes, but what the filters send to 1:20
// waits behind the plug.
constexpr const char* kQueue = R"(set -e
ip link set lo up
tc qdisc add dev lo root handle 1: htb default 10 2>/dev/null
tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null
tc class add dev lo parent 1: classid 1:20 htb rate 10gbit 2>/dev/null
tc qdisc add dev lo parent 1:20 handle 20: tbf rate 8kbit burst 64kb limit 16mb
tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff match ip dport 9 0xffff flowid 1:20
)";

// Runs a shell script (in a network namespace of its own when `apart`); its exit status.
int shell(const std::string& script, bool apart = false) {
  char path[] = "/tmp/tolvane-dead-path-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return -1;
  const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  ::close(fd);
  const std::string command = std::string(apart ? "unshare -n " : "") + "sh " + path + " >/dev/null 2>&1";
  const int status = written ? std::system(command.c_str()) : -1;
  ::unlink(path);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why the test cannot run on this machine, or nothing.
std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "needs root, for a network namespace and its queues";
  if (shell("command -v unshare && command -v tc && command -v ip") != 0) return "needs unshare, tc and ip";
  if (shell(kQueue, true) != 0) return "cannot make a network namespace with an htb and tbf queue on lo";
  return std::nullopt;
}

// Runs the current test again inside a new network namespace; its exit status and output.
std::pair<int, std::string> rerun_inside() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  exe[n] = '\0';
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = std::string("unshare -n env ") + kInside + "=1 " + exe +
                              " --gtest_filter=" + info->test_suite_name() + "." + info->name() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string out;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// From now on every packet to or from `port` waits behind the plug.
void hold(std::uint16_t port) {
  const std::string p = std::to_string(port);
  for (const char* dir : {"sport", "dport"}) {
    const std::string filter = std::string("tc filter add dev lo parent 1: protocol ip prio 2 u32 match ip ") +
                               dir + " " + p + " 0xffff flowid 1:20";
    if (shell(filter) != 0) throw std::runtime_error("tc filter for port " + p);
  }
}

// The plug: the first datagram takes the bucket's tokens, the next ones wait about a minute
// each for theirs, and everything in their class waits behind them.
void plug() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPlugPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string datagram(60000, 'x');
  for (int i = 0; i < 3; ++i) {
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

// From now on every packet from `server_port` to `client_port` waits behind the plug: the
// server gets what the client sends, and the client hears nothing back, not even an ACK.
void hold_answers(std::uint16_t server_port, std::uint16_t client_port) {
  const std::string filter = "tc filter add dev lo parent 1: protocol ip prio 2 u32 match ip sport " +
                             std::to_string(server_port) + " 0xffff match ip dport " + std::to_string(client_port) +
                             " 0xffff flowid 1:20";
  if (shell(filter) != 0) throw std::runtime_error("tc filter for ports " + std::to_string(client_port));
}


// Outside the namespace: runs the calling test again inside one, or says why it cannot.
void run_inside() {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  const auto [status, out] = rerun_inside();
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
}

// Inside the namespace: the queue that can hold a connection's packets, the server, and clients
// whose dead-path limit is 2 s and that send no PING of their own.
struct Rig {
  Rig() {
    if (shell(kQueue) != 0) throw std::runtime_error("tc queue");
    plug();
  }

  Client client() const {
    ClientOptions options;
    options.tls.ca_pem = certs.ca;
    options.dead_path_limit = 2s;
    options.ping_after_quiet = Duration(0);
    auto c = Client::create(std::move(options));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  std::string base(const std::string& kind) {
    return (kind == "plain" ? "http" : "https") + std::string("://127.0.0.1:") +
           std::to_string(server.port(kind.c_str()));
  }

  Certs certs;
  NodeProcess server{"unit/http/pool_server.mjs",
                     {"--cert", (certs.dir / "leaf.pem").string(), "--key", (certs.dir / "leaf.key").string()}};
};

}  // namespace dead_path

// A kept connection whose path died is found out within the dead-path limit (2 s here): idle,
// before a request takes it; with a request out, and then a GET goes again on a new connection
// while a POST fails, as the server may have had it. HTTP/2 without its PING finds it the same
// way. A quiet answer longer than the limit keeps its connection.
TEST(HttpDeadPath, AKeptConnectionWhosePathDiedIsFoundOut) {
  using namespace dead_path;
  if (std::getenv(kInside) == nullptr) return run_inside();
  Rig rig;
  asio::io_context io;
  const auto make = [&] { return rig.client(); };
  const auto base = [&](const std::string& kind) { return rig.base(kind); };
  // Sends a request on a client whose one kept connection's path has died; its outcome.
  const auto through_dead_path = [&](const Client& c, const std::string& kind, const std::string& method) {
    const std::string port = run(io, fetch(c, base(kind) + "/port"));
    hold(static_cast<std::uint16_t>(std::stoi(port.substr(port.find(' ') + 1))));
    Request request(method, base(kind) + "/hello");
    request.total_timeout = 12s;
    auto r = run(io, c.send(std::move(request)));
    if (!r) return "error: " + r.error().message;
    auto body = run(io, r->read_all(1024));
    return body ? std::to_string(r->status()) + " " + *body : "error: " + body.error().message;
  };

  struct Case {
    const char* kind;
    const char* method;
    const char* outcome;  // "200 hello", or the start of the error
  };
  const Case cases[] = {
      {"h1", "GET", "200 hello"},                 // the request never reached the server: again
      {"plain", "GET", "200 hello"},
      {"plain", "POST", "error: read response head: "},  // the server may have had it
      {"h2", "GET", "error: read response head: Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.method);
    const Client client = make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(through_dead_path(client, c.kind, c.method), ::testing::StartsWith(c.outcome));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }

  // Idle: the probes find the dead path first, and the next request opens a new connection at once.
  for (const std::string kind : {"h1", "plain"}) {
    SCOPED_TRACE(kind + " idle");
    const Client client = make();
    const std::string port = run(io, fetch(client, base(kind) + "/port"));
    hold(static_cast<std::uint16_t>(std::stoi(port.substr(port.find(' ') + 1))));
    pump(io, 3500ms);
    Request request("GET", base(kind) + "/hello");
    request.total_timeout = 12s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(io, client.send(std::move(request)));
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

  // A live server's quiet answer, twice the limit, keeps its connection.
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind + " quiet");
    const Client client = make();
    const std::string port = run(io, fetch(client, base(kind) + "/port"));
    EXPECT_EQ(run(io, fetch(client, base(kind) + "/slow?ms=4500")), "200 slow");
    EXPECT_EQ(run(io, fetch(client, base(kind) + "/port")), port);
  }
}

// A path that dies after the request reached the server, or while its acknowledgement was on
// its way: nothing of the request was acknowledged, yet the server has it. A PUT or a DELETE is
// sent once and fails with the timeout; a GET goes again and is answered. A body is written
// without the dead-path limit, which holds again while the answer is awaited.
TEST(HttpDeadPath, ARequestWhoseAnswersAreHeldIsSentOnce) {
  using namespace dead_path;
  if (std::getenv(kInside) == nullptr) return run_inside();
  Rig rig;
  NodeProcess& server = rig.server;
  asio::io_context io;
  const auto make = [&] { return rig.client(); };
  const auto base = [&](const std::string& kind) { return rig.base(kind); };
  const Client control = make();
  const auto requests = [&](const std::string& kind) {
    const std::string text =
        run(io, fetch(control, "http://127.0.0.1:" + std::to_string(server.port("control")) + "/stats"));
    return json::parse(text.substr(text.find(' ') + 1)).at(kind).at("requests").as_int64();
  };

  struct Case {
    const char* kind;
    const char* method;
    const char* body;
    const char* outcome;  // "200 hello", or the error
    int counted;          // by the server
  };
  const Case cases[] = {
      {"plain", "PUT", "{}", "error: read response head: Connection timed out", 1},
      {"plain", "DELETE", "", "error: read response head: Connection timed out", 1},
      {"h1", "PUT", "{}", "error: read response head: Connection timed out", 1},
      {"h1", "DELETE", "", "error: read response head: Connection timed out", 1},
      {"h2", "PUT", "{}", "error: read response head: Connection timed out", 1},
      {"plain", "GET", "", "200 hello", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.method);
    const Client client = make();
    const std::string port = run(io, fetch(client, base(c.kind) + "/port"));
    const auto before = requests(c.kind);
    hold_answers(server.port(c.kind), static_cast<std::uint16_t>(std::stoi(port.substr(port.find(' ') + 1))));
    Request request(c.method, base(c.kind) + "/hello", {}, c.body);
    request.total_timeout = 12s;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(io, client.send(std::move(request)));
    std::string outcome = r ? std::to_string(r->status()) : "error: " + r.error().message;
    if (r) {
      auto body = run(io, r->read_all(1024));
      outcome += body ? " " + *body : " error: " + body.error().message;
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(requests(c.kind) - before, c.counted);
  }
}

}  // namespace
}  // namespace tolvane::http
