// The outgoing WebSocket client against a Node WebSocket server over TLS (tests/tools/ws_server.mjs)
// and the CONNECT proxy double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <set>
#include <thread>

#include "http/client.h"
#include "kube_double.h"
#include "node_process.h"
#include "support.h"

namespace tolvane::http {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

// The timer runs on the executor of whichever coroutine awaits it. The task is lazy, so the delay
// counts from the co_await and not from the call, and cancelling the task cancels the wait.
Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class WebSocketTest : public ::testing::Test {
 protected:
  // One server and one proxy serve all tests of the suite, so tests that ask the server about a
  // connection use an id of their own. The certificate is read last because its path comes from
  // the running server.
  static void SetUpTestSuite() {
    server_ = new test::NodeProcess("tools/ws_server.mjs", {});
    proxy_ = new test::NodeProcess("doubles/connect_proxy.mjs", {});
    ca_ = test::read_file(server_->text("ca"));
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete server_;
  }

  // A client built without a proxy URL can take one from these variables, as the proxy test relies
  // on. Clearing them keeps the machine's own settings from rerouting the other tests.
  void SetUp() override {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env_.unset(name);
    }
  }

  // Each call drives the fixture's io_context until it has no work left, then returns. A socket
  // opened in one call can be used in the next, but its handlers do not run between calls.
  template <class T>
  T run(Task<T> task) {
    return runner_.run(std::move(task));
  }
  void run(Task<void> task) { runner_.run(std::move(task)); }

  static std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  static Client client(std::string proxy_url = {}) {
    ClientOptions options;
    options.tls.ca_pem = ca_;
    options.proxy_url = std::move(proxy_url);
    auto c = Client::create(options);
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  // Throws when the upgrade fails, so callers get a usable socket without checking. Tests that
  // expect a refusal call websocket() themselves to see the error.
  WebSocket open(const std::string& path, std::vector<std::string> protocols = {}) {
    auto ws = run(client().websocket(Request("GET", url(path)), std::move(protocols)));
    if (!ws) throw std::runtime_error(ws.error().message);
    return std::move(ws).value();
  }

  // Races a receive against a 200 ms timer: 1 when the timer won, having cancelled the receive.
  int receive_or_give_up(WebSocket& ws) {
    return run([&]() -> Task<int> {
      auto receive = ws.receive();
      auto timer = sleep_for(200ms);
      // Neither task starts before this line. The operator waits for both to finish, having
      // cancelled the loser, so a receive that ignored cancellation would hang here. A receive
      // that returns an error still counts as the winner and gives 0.
      auto winner = co_await (std::move(receive) || std::move(timer));
      co_return static_cast<int>(winner.index());
    }());
  }

  // Whether the server has seen the /hold connection `id` go away, within a few seconds.
  static bool server_saw_close(const std::string& id) {
    // Fifty polls with 100 ms pauses give the server at least five seconds. The polls do not run
    // on runner_, so the close under test must not need any further work from that io_context.
    for (int i = 0; i < 50; ++i) {
      auto answer = test::run([&]() -> Task<std::string> {
        auto r = co_await client().send(Request("GET", url("/gone?id=" + id)));
        // Errors become plain text that does not match "gone", so a failed poll only leads to
        // another try.
        if (!r) co_return r.error().message;
        auto body = co_await r->read_all(100);
        co_return body ? *body : body.error().message;
      }());
      if (answer == "gone") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static test::NodeProcess* server_;
  static test::NodeProcess* proxy_;
  static std::string ca_;
  test::Env env_;
  // Sockets held in a test's body are destroyed before the fixture, and so before this io_context.
  test::Runner runner_;  // where a test's sockets live
};

test::NodeProcess* WebSocketTest::server_ = nullptr;
test::NodeProcess* WebSocketTest::proxy_ = nullptr;
std::string WebSocketTest::ca_;

TEST_F(WebSocketTest, NegotiatesTheFirstOfferedSubprotocolTheServerAccepts) {
  struct Case {
    std::string path;
    std::vector<std::string> offered;
    std::string chosen;
  };
  // In the first row the server lists v4 before v5 while the client offers v5 first, so getting v5
  // shows that the order of the offer decides. In the third row nothing matches: the connection
  // still opens, with an empty protocol.
  const Case cases[] = {
      {"/echo?accept=v4.channel.k8s.io,v5.channel.k8s.io",
       {"v5.channel.k8s.io", "v4.channel.k8s.io"},
       "v5.channel.k8s.io"},
      {"/echo?accept=v4.channel.k8s.io", {"v5.channel.k8s.io", "v4.channel.k8s.io"}, "v4.channel.k8s.io"},
      {"/echo?accept=other", {"v5.channel.k8s.io"}, ""},
      {"/echo", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WebSocket ws = open(c.path, c.offered);
    EXPECT_EQ(ws.protocol(), c.chosen);
  }
}

TEST_F(WebSocketTest, RefusesASubprotocolThatWasNotOffered) {
  auto ws = run(client().websocket(Request("GET", url("/choose?protocol=sneaky")), {"v5.channel.k8s.io"}));
  ASSERT_FALSE(ws.ok());
  // Status 0 marks a failure the client found itself, unlike a refused upgrade, which carries the
  // server's HTTP status.
  EXPECT_EQ(ws.error().status, 0u);
  EXPECT_THAT(ws.error().message, HasSubstr("\"sneaky\""));
}

TEST_F(WebSocketTest, SendsTheRequestHeadersAndTheOfferedProtocols) {
  Request request("GET", url("/headers"), {{"Authorization", "Bearer abc"}, {"X-Extra", "1"}});
  auto ws = run(client().websocket(request, {"a.example", "b.example"}));
  ASSERT_TRUE(ws.ok()) << ws.error().message;
  auto message = run(ws->receive());
  ASSERT_TRUE(message.ok()) << message.error().message;
  // A receive has two layers: the Result tells failure from success, and the optional inside it is
  // empty once the connection has ended in order. Both need checking before the message is read.
  ASSERT_TRUE(message->has_value());
  EXPECT_FALSE((*message)->binary);
  auto headers = json::parse((*message)->data).as_object();
  EXPECT_EQ(headers.at("authorization").as_string(), "Bearer abc");
  EXPECT_EQ(headers.at("x-extra").as_string(), "1");
  EXPECT_EQ(headers.at("sec-websocket-protocol").as_string(), "a.example, b.example");
  EXPECT_EQ(headers.at("host").as_string(), "127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(WebSocketTest, RoundTripsBinaryAndTextMessages) {
  WebSocket ws = open("/echo");
  // All 256 values include NUL and bytes that are not valid UTF-8, so this string has to travel as
  // binary; text messages must be UTF-8.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  struct Case {
    std::string data;
    bool binary;
  };
  // The explicit length matters in the last row: built from the literal alone, the string would
  // stop at the NUL and be empty.
  const Case cases[] = {{every_byte, true}, {"plain text", false}, {std::string("\0", 1), true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run(ws.send(c.data, c.binary)).ok());
    auto back = run(ws.receive());
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->data, c.data);
    EXPECT_EQ((*back)->binary, c.binary);
  }
  run(ws.close());
}

TEST_F(WebSocketTest, CarriesLargeMessagesWhole) {
  constexpr std::size_t kBig = 5 * 1024 * 1024;
  WebSocket ws = open("/big?bytes=" + std::to_string(kBig));
  auto first = run(ws.receive());
  ASSERT_TRUE(first.ok() && first->has_value());
  ASSERT_EQ((*first)->data.size(), kBig);
  // Byte i must be i % 251. As 251 does not divide a power of two, a lost or repeated block shifts
  // the pattern: byte 4096 should be 80, not 0 again. The cast keeps values above 127 from
  // comparing as negative, and the single flag avoids millions of expectations.
  bool pattern = true;
  for (std::size_t i = 0; i < kBig && pattern; ++i)
    pattern = static_cast<unsigned char>((*first)->data[i]) == i % 251;
  EXPECT_TRUE(pattern);

  // The size, 3145735 bytes, is no round multiple of a buffer size, and the different last byte
  // shows that the tail arrived in its place.
  std::string mine(3 * 1024 * 1024 + 7, 'q');
  mine.back() = '!';
  ASSERT_TRUE(run(ws.send(mine)).ok());
  auto echoed = run(ws.receive());
  ASSERT_TRUE(echoed.ok() && echoed->has_value());
  EXPECT_EQ((*echoed)->data, mine);
}

TEST_F(WebSocketTest, AServerCloseEndsReceivingWithItsReason) {
  WebSocket ws = open("/close?code=4001&reason=done%20here");
  auto bye = run(ws.receive());
  ASSERT_TRUE(bye.ok() && bye->has_value());
  EXPECT_EQ((*bye)->data, "bye");
  for (int i = 0; i < 2; ++i) {  // the end stays the end
    auto end = run(ws.receive());
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_FALSE(end->has_value());
  }
  ASSERT_TRUE(ws.close_reason().has_value());
  EXPECT_EQ(ws.close_reason()->code, 4001);
  EXPECT_EQ(ws.close_reason()->reason, "done here");
  // After the server's close, sending reports an error through the Result and does not throw.
  EXPECT_FALSE(run(ws.send("late")).ok());
  run(ws.close());
}

TEST_F(WebSocketTest, AnswersPings) {
  WebSocket ws = open("/ping");
  // A ping yields no message of its own, so this single receive has to answer it and read on until
  // the server's text arrives.
  auto message = run(ws.receive());
  ASSERT_TRUE(message.ok() && message->has_value()) << (message.ok() ? "" : message.error().message);
  EXPECT_EQ((*message)->data, "pong seen");
}

TEST_F(WebSocketTest, ARefusedUpgradeGivesTheStatusAndBody) {
  for (unsigned status : {401u, 403u}) {
    auto ws = run(client().websocket(Request("GET", url("/refuse?status=" + std::to_string(status))),
                                     {"v5.channel.k8s.io"}));
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().status, status);
    EXPECT_THAT(ws.error().body, HasSubstr("refused by the double"));
    EXPECT_THAT(ws.error().message, HasSubstr(std::to_string(status)));
  }
}

TEST_F(WebSocketTest, RefusesBadRequestsBeforeConnecting) {
  struct Case {
    Request request;
    std::vector<std::string> protocols;
    std::string message;
  };
  // Each row breaks one rule, and the error must mention what was wrong: the method, a body on the
  // request, a line feed in a header value, a space in a subprotocol name, or a scheme that cannot
  // carry a WebSocket.
  Case cases[] = {
      {Request("POST", url("/echo")), {}, "GET"},
      {Request("GET", url("/echo"), {}, "body"), {}, "body"},
      {Request("GET", url("/echo"), {{"X-Bad", "a\nb"}}), {}, "X-Bad"},
      {Request("GET", url("/echo")), {"two words"}, "subprotocol"},
      {Request("GET", "ftp://127.0.0.1/"), {}, "scheme"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto ws = run(client().websocket(c.request, c.protocols));
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().status, 0u);
    EXPECT_THAT(ws.error().message, HasSubstr(c.message));
  }
}

TEST_F(WebSocketTest, ConnectsThroughAProxyTunnel) {
  // The proxy itself is reached over plain HTTP; the target is https, so the client has to ask for
  // a CONNECT tunnel and run TLS inside it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_->port());
  struct Case {
    const char* how;
    bool from_env;
  };
  for (const Case c : {Case{"explicit", false}, Case{"environment", true}}) {
    SCOPED_TRACE(c.how);
    test::Env env;
    // Set before the client is built, which then gets an empty proxy URL and has only the
    // environment to go by.
    if (c.from_env) env.set("HTTPS_PROXY", proxy);
    Client through = client(c.from_env ? std::string() : proxy);
    auto ws = run(through.websocket(Request("GET", url("/echo")), {}));
    ASSERT_TRUE(ws.ok()) << ws.error().message;
    ASSERT_TRUE(run(ws->send("via proxy")).ok());
    auto back = run(ws->receive());
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->data, "via proxy");
    run(ws->close());

    // This client names no proxy, and HTTPS_PROXY does not apply to an http URL, so the log is
    // fetched straight from the proxy.
    auto log = run([&]() -> Task<std::string> {
      auto r = co_await client().send(Request("GET", proxy + "/_log"));
      if (!r) co_return r.error().message;
      auto body = co_await r->read_all(1 << 20);
      co_return body ? *body : body.error().message;
    }());
    auto entries = json::parse(log).as_array();
    // Both passes share one proxy process yet expect a single entry, so the first pass's entry
    // must be gone from the log by the second.
    ASSERT_EQ(entries.size(), 1u) << log;
    EXPECT_EQ(entries[0].at("method").as_string(), "CONNECT");
    // The proxy sees only host and port; the /echo path travels inside the tunnel.
    EXPECT_EQ(entries[0].at("target").as_string(), "127.0.0.1:" + std::to_string(server_->port()));
  }
}

TEST_F(WebSocketTest, ACancelledReceiveClosesTheSocket) {
  WebSocket ws = open("/hold?id=cancelled");
  EXPECT_EQ(receive_or_give_up(ws), 1);
  // A cancelled receive leaves an error behind, not the empty optional of an orderly end, so a
  // caller can tell the two apart.
  auto after = run(ws.receive());
  EXPECT_FALSE(after.ok());
  EXPECT_FALSE(run(ws.send("x")).ok());
  EXPECT_TRUE(server_saw_close("cancelled"));
  run(ws.close());  // still safe
}

// However fast the server sends frames that make no message (pings to answer, empty
// fragments), a cancelled receive ends at once and closes the socket; a message announced past
// the bound fails at its header, before anything of it is buffered.
TEST_F(WebSocketTest, FloodsOfFramesAndOversizedMessagesEndTheReceive) {
  for (const std::string frames : {"ping", "fragments"}) {
    SCOPED_TRACE(frames);
    WebSocket ws = open("/flood?frames=" + frames + "&id=flood-" + frames);
    const auto start = std::chrono::steady_clock::now();
    // Timer and receive share one thread, so the timer can win only if the receive loop lets other
    // handlers run between frames.
    EXPECT_EQ(receive_or_give_up(ws), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(server_saw_close("flood-" + frames));
  }
  WebSocket ws = open("/oversize");
  auto big = run(ws.receive());
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error().message, HasSubstr("WebSocket: receive: "));
}

TEST_F(WebSocketTest, DestroyingTheHandleClosesTheSocket) {
  { WebSocket ws = open("/hold?id=dropped"); }
  // Nothing called close() and the fixture's io_context does not run again, so the destructor
  // alone must have closed the connection.
  EXPECT_TRUE(server_saw_close("dropped"));
}

TEST_F(WebSocketTest, ACloseWhileReceivingEndsTheReceive) {
  WebSocket ws = open("/hold?id=closed-while-reading");
  auto ended = run([&]() -> Task<bool> {
    auto receive = ws.receive();
    // The lambda needs a name: its captures live in the closure object, not in the coroutine
    // frame, so the closure must outlive the coroutine it starts.
    auto closer = [&]() -> Task<void> {
      // The delay lets the receive get under way first, so that the close meets a pending read.
      co_await sleep_for(100ms);
      co_await ws.close();
      co_await ws.close();  // a second close does nothing
    };
    auto close_later = closer();
    // Both tasks run together, and since the closer returns nothing, the result is the receive's
    // alone. A local close must end it like an orderly end: no error and no message.
    auto both = co_await (std::move(receive) && std::move(close_later));
    co_return both.ok() && !both->has_value();
  }());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(server_saw_close("closed-while-reading"));
}

// Many senders on a thread pool and one receiver: every message arrives whole.
constexpr int kSenders = 8, kEach = 40;

// The text can be rebuilt from its two numbers, so the receiver can check every byte. Sender 2
// with i = 3 gives 1291 letters "c" and then "#2/3"; the varying lengths make mixed-up frames
// show.
std::string numbered(int sender, int i) {
  std::string body(1000 + 97 * i, static_cast<char>('a' + sender));
  return body + "#" + std::to_string(sender) + "/" + std::to_string(i);
}

// One sender waits for each send before the next, so the overlap comes from running several of
// these on the same socket. An exception reaches the test through the future.
Task<void> send_all(WebSocket& ws, int sender) {
  for (int i = 0; i < kEach; ++i) {
    auto sent = co_await ws.send(numbered(sender, i));
    if (!sent) throw std::runtime_error(sent.error().message);
  }
}

Task<std::set<std::string>> receive_all(WebSocket& ws) {
  std::set<std::string> seen;
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto m = co_await ws.receive();
    if (!m || !m->has_value()) throw std::runtime_error("receive ended early");
    const std::string& data = (*m)->data;
    // The body is one repeated lower-case letter, so the first "#" starts the tag. For "#2/3",
    // stoi reads 2 and stops at the slash, and the second call reads 3.
    const auto hash = data.find('#');
    if (hash == std::string::npos) throw std::runtime_error("a message arrived mangled");
    const int sender = std::stoi(data.substr(hash + 1));
    const int i = std::stoi(data.substr(data.find('/', hash) + 1));
    if (data != numbered(sender, i)) throw std::runtime_error("a message arrived mangled");
    // Only the tag is kept. It is unique for each message, so a duplicate would leave the set
    // smaller than the number received.
    seen.insert(data.substr(hash));
  }
  co_return seen;
}

// (co_spawn wants a default-constructible result.)
Task<std::optional<Result<WebSocket, UpgradeError>>> open_on(Client client, std::string url) {
  Request request("GET", std::move(url));
  auto ws = co_await client.websocket(std::move(request));
  // The optional is filled even when the upgrade failed, so the test can look at the Result inside
  // it directly.
  co_return std::move(ws);
}

TEST_F(WebSocketTest, SendsFromManyThreadsAtOnce) {
  // Four threads instead of the fixture's single-threaded runner, so that sends can truly run in
  // parallel. The pool is declared before the socket and so outlives it.
  asio::thread_pool pool(4);
  auto opened = asio::co_spawn(pool, open_on(client(), url("/echo")), asio::use_future).get();
  ASSERT_TRUE(opened->ok()) << opened->error().message;
  WebSocket ws = std::move(*opened).value();
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.push_back(asio::co_spawn(pool, send_all(ws, s), asio::use_future));
  // The receiver starts before the senders are waited for: the server echoes everything, and
  // unread echoes could pile up until the sends stall.
  auto seen = asio::co_spawn(pool, receive_all(ws), asio::use_future);
  for (auto& f : senders) f.get();
  // 8 senders with 40 messages each make 320 different tags.
  EXPECT_EQ(seen.get().size(), static_cast<std::size_t>(kSenders * kEach));
  // The socket is closed before join(), which waits for all work still outstanding on the pool.
  asio::co_spawn(pool, ws.close(), asio::use_future).get();
  pool.join();
}

}  // namespace
}  // namespace tolvane::http
