// Channel streams (exec, port-forward) against the Kubernetes API double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <map>
#include <thread>

#include "kube/client.h"
#include "kube_double.h"
#include "support.h"

namespace tolvane::kube {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

constexpr const char* kV5 = "v5.channel.k8s.io";
constexpr const char* kV4 = "v4.channel.k8s.io";
// The namespace and pod are fixed here, so tests that need another pod, or no query helper, spell
// out their own path.
const std::string kExec = "/api/v1/namespaces/default/pods/hello/exec";

// The query is pasted in as it stands, so callers must percent-encode it themselves, as in `%20`
// for a space or `%2F` for a slash.
std::string exec_path(const std::string& query) { return kExec + "?" + query; }

// What came on each channel until the server closed the socket.
struct Transcript {
  // Pieces are joined per channel, so message boundaries and the order between channels are lost.
  // Looking up a silent channel with `[]` gives an empty string.
  std::map<int, std::string> channels;
  std::string failure;
};

// Loops until the socket reports its end or an error. An error is kept in `failure` beside
// whatever had already arrived, so a test can check both. There is no timeout here: the remote
// side must finish by itself, or the call keeps waiting.
Task<Transcript> read_to_end(ChannelSocket& socket) {
  Transcript t;
  for (;;) {
    auto m = co_await socket.recv();
    if (!m) {
      t.failure = m.error().message;
      co_return t;
    }
    // The result has two layers: the outer one says whether the receive worked, the inner optional
    // is empty once the stream has ended.
    if (!m->has_value()) co_return t;
    t.channels[(*m)->channel] += (*m)->data;
  }
}

// The next message, or nullopt when none came within `wait` (the receive is then cancelled).
Task<std::optional<ChannelMessage>> recv_within(ChannelSocket& socket, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Calling these two only creates the awaitables. Neither starts until the combined `co_await`
  // below.
  auto receive = socket.recv();
  auto timeout = timer.async_wait(asio::use_awaitable);
  // `||` runs both and cancels the loser once one has succeeded. The variant's index tells which
  // won: 0 for the message, 1 for the timer.
  auto first = co_await (std::move(receive) || std::move(timeout));
  if (first.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(first);
  // An error and an orderly end also come back as nullopt, so a caller can't tell them from a
  // timeout by this value.
  if (!got || !got->has_value()) co_return std::nullopt;
  co_return std::move(**got);
}

// One API double serves the whole suite, while the runner is made anew for each test. Sockets are
// locals of the test body, so they are destroyed before the runner that drives them.
class KubeChannels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new test::KubeDouble(); }
  static void TearDownTestSuite() { delete api_; }

  ChannelSocket connect(const std::string& path, std::vector<std::string> protocols) {
    auto socket = runner_.run(api_->client().connect_channels(path, std::move(protocols)));
    // Throws because gtest's `ASSERT_*` macros need a void function; gtest reports the exception
    // as a failure of the running test.
    if (!socket) throw std::runtime_error(socket.error().message);
    return std::move(socket).value();
  }

  // The double's record of its latest exec session.
  static json::object last_exec() {
    // Takes the last item in the list, so call it after the session under test has been opened and
    // before another one is.
    return api_->control("GET", "exec").at("items").as_array().back().as_object();
  }

  static test::KubeDouble* api_;
  test::Runner runner_;
};

test::KubeDouble* KubeChannels::api_ = nullptr;

TEST_F(KubeChannels, RunsACommandToItsStatusOverEitherProtocol) {
  for (const char* protocol : {kV5, kV4}) {
    SCOPED_TRACE(protocol);
    // Decoded, the command is `sh -c "echo out; echo err >&2; exit 3"`, which gives stdout, stderr
    // and the exit code distinct values to check.
    ChannelSocket socket =
        connect(exec_path("command=sh&command=-c&command=echo%20out%3B%20echo%20err%20%3E%262%3B%20exit%203"
                          "&stdout=true&stderr=true"),
                {protocol});
    EXPECT_EQ(socket.protocol(), protocol);
    Transcript t = runner_.run(read_to_end(socket));
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.channels[1], "out\n");
    EXPECT_EQ(t.channels[2], "err\n");
    // Channel 3 carries the final status as JSON. A non-zero exit is a "Failure" whose first cause
    // holds the code as text, hence "3" and not a number.
    auto status = json::parse(t.channels[3]).as_object();
    EXPECT_EQ(status.at("status").as_string(), "Failure");
    EXPECT_EQ(status.at("details").at("causes").at(0).at("message").as_string(), "3");
    EXPECT_EQ(last_exec().at("protocol").as_string(), protocol);
  }
}

TEST_F(KubeChannels, PrefersV5) {
  ChannelSocket socket = connect(exec_path("command=true&stdout=true"), {kV5, kV4});
  EXPECT_EQ(socket.protocol(), kV5);
  runner_.run(socket.close());
}

TEST_F(KubeChannels, EchoesStdinAndEndsWhenV5ClosesIt) {
  // The double must be told how to treat this command before the exec request arrives.
  api_->control("POST", "exec", json::object{{"command", "echo-stdin"}, {"echoStdin", true}});
  ChannelSocket socket = connect(exec_path("command=echo-stdin&stdin=true&stdout=true"), {kV5});
  ASSERT_TRUE(runner_.run(socket.send(0, "hello ")).ok());
  // The explicit length keeps the embedded NUL; without it the string would stop after "w".
  ASSERT_TRUE(runner_.run(socket.send(0, std::string("w\0rld", 5))).ok());
  // Ending channel 0 lets the echoing process finish, which is what allows `read_to_end` below to
  // return.
  ASSERT_TRUE(runner_.run(socket.close_channel(0)).ok());
  Transcript t = runner_.run(read_to_end(socket));
  EXPECT_EQ(t.failure, "");
  // 6 bytes from the first send plus 5 from the second make 11, the same count the double reports
  // for stdin.
  EXPECT_EQ(t.channels[1], std::string("hello w\0rld", 11));
  EXPECT_EQ(json::parse(t.channels[3]).at("status").as_string(), "Success");
  EXPECT_EQ(last_exec().at("stdinBytes").as_int64(), 11);
  EXPECT_EQ(last_exec().at("exitCode").as_int64(), 0);
}

// v4 has no way to end stdin alone: close_channel does nothing and the process goes on,
// until the socket is closed.
TEST_F(KubeChannels, OnV4ClosingStdinDoesNothingAndACancelledRecvLeavesNoHang) {
  api_->control("POST", "exec", json::object{{"command", "echo-stdin"}, {"echoStdin", true}});
  ChannelSocket socket = connect(exec_path("command=echo-stdin&stdin=true&stdout=true"), {kV4});
  ASSERT_TRUE(runner_.run(socket.send(0, "ping")).ok());
  auto echoed = runner_.run(recv_within(socket, 5s));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->channel, 1);
  EXPECT_EQ(echoed->data, "ping");
  // Success is expected here even though v4 sends nothing for it, so callers need not check the
  // protocol first.
  ASSERT_TRUE(runner_.run(socket.close_channel(0)).ok());
  EXPECT_FALSE(runner_.run(recv_within(socket, 300ms)).has_value());
  // The cancelled receive closed the socket: further use fails at once instead of waiting.
  EXPECT_FALSE(runner_.run(socket.recv()).ok());
  runner_.run(socket.close());
  // A second close on an already closed socket must return without hanging or throwing.
  runner_.run(socket.close());
  // The double may note the close a little later, so this polls up to 50 times, 100 ms apart,
  // about 5 seconds in all.
  for (int i = 0; i < 50 && !last_exec().at("closedByClient").as_bool(); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(last_exec().at("closedByClient").as_bool());
}

TEST_F(KubeChannels, ResizesTheTerminal) {
  ChannelSocket socket = connect(exec_path("command=%2Fbin%2Fsh&stdin=true&stdout=true&tty=true"), {kV5});
  // The arguments are width then height, while `stty size` prints rows first, so 132 by 43 is
  // expected back as "43 132".
  ASSERT_TRUE(runner_.run(socket.resize(132, 43)).ok());
  ASSERT_TRUE(runner_.run(socket.send(0, "stty size\r")).ok());
  // The shell has to exit for the stream to end. `\r` stands for the Enter key on a terminal.
  ASSERT_TRUE(runner_.run(socket.send(0, "exit 0\r")).ok());
  Transcript t = runner_.run(read_to_end(socket));
  // A substring match, because a terminal's output can also hold the prompt and the echoed input.
  EXPECT_THAT(t.channels[1], HasSubstr("43 132"));
  auto resizes = last_exec().at("resizes").as_array();
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].at("width").as_int64(), 132);
  EXPECT_EQ(resizes[0].at("height").as_int64(), 43);
}

TEST_F(KubeChannels, ForwardsAPortBothWays) {
  ChannelSocket socket = connect("/api/v1/namespaces/default/pods/hello/portforward?ports=8080", {kV4});
  EXPECT_EQ(socket.protocol(), kV4);
  // Each channel opens with the port number, little-endian.
  const std::string port("\x90\x1f", 2);
  std::map<int, std::string> opening;
  // The two openings are stored by channel number, so they may arrive in either order. They must
  // be consumed here, or they would be mixed into the echoed payload below.
  for (int i = 0; i < 2; ++i) {
    auto m = runner_.run(recv_within(socket, 5s));
    ASSERT_TRUE(m.has_value());
    opening[m->channel] = m->data;
  }
  // 8080 is 0x1F90, so the low byte 0x90 comes first and 0x1F second.
  EXPECT_EQ(opening[0], port);
  EXPECT_EQ(opening[1], port);
  // 18 bytes of request plus 100000 of filler, 100018 in all, large enough to show that big
  // payloads survive the trip.
  const std::string payload = std::string("GET / HTTP/1.0\r\n\r\n") + std::string(100000, 'z');
  ASSERT_TRUE(runner_.run(socket.send(0, payload)).ok());
  std::string back;
  // The echo may come back in several messages, so the loop counts bytes rather than messages.
  // Each wait has its own 5 second limit, and a message on another channel fails the test.
  while (back.size() < payload.size()) {
    auto m = runner_.run(recv_within(socket, 5s));
    ASSERT_TRUE(m.has_value()) << "got " << back.size() << " bytes";
    ASSERT_EQ(m->channel, 0);
    back += m->data;
  }
  EXPECT_EQ(back, payload);
  runner_.run(socket.close());
}

TEST_F(KubeChannels, ARefusalBecomesAnApiError) {
  struct Case {
    std::string path;
    std::string token;
    unsigned code;
    std::string message;
  };
  // The cases cover a bad token, an unknown pod and an exec without a command. The message is
  // matched as a substring, so it may carry further text.
  const Case cases[] = {
      {exec_path("command=true&stdout=true"), "not-a-token", 401, "Unauthorized"},
      {"/api/v1/namespaces/default/pods/nope/exec?command=true&stdout=true", "", 404,
       "pods \"nope\" not found"},
      {kExec + "?stdout=true", "", 400, "at least one command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No protocols are passed, so the client's defaults apply.
    auto socket = runner_.run(api_->client(c.token).connect_channels(c.path));
    ASSERT_FALSE(socket.ok());
    EXPECT_EQ(socket.error().code, c.code);
    EXPECT_THAT(socket.error().message, HasSubstr(c.message));
  }
}

// A token file that changed since it was read is read again after a 401, and the upgrade tried once more.
TEST_F(KubeChannels, RetriesOnceWithAFreshTokenAfterA401) {
  test::TempDir dir;
  const auto file = dir.path / "token";
  test::write_file(file, "stale-token");
  Config config;
  config.credentials.token_file = file.string();
  Client client = api_->client(config);
  // The file still holds the stale token, so reading it again can't help and the 401 reaches the
  // caller.
  auto first = runner_.run(client.connect_channels(exec_path("command=true&stdout=true")));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, 401u);

  test::write_file(file, api_->process().text("token"));
  // The same client is used again on purpose: a new one would read the fresh file at its first use
  // and prove nothing about the retry.
  auto second = runner_.run(client.connect_channels(exec_path("command=true&stdout=true")));
  ASSERT_TRUE(second.ok()) << second.error().message;
  Transcript t = runner_.run(read_to_end(*second));
  EXPECT_EQ(json::parse(t.channels[3]).at("status").as_string(), "Success");
}

// A server that upgrades without choosing a subprotocol does not speak the channel protocol.
TEST(KubeChannelsNoProtocol, FailsClearly) {
  test::NodeProcess server("tools/ws_server.mjs", {});
  Config config;
  config.server = "https://127.0.0.1:" + std::to_string(server.port());
  // The server's own CA is handed to the client so that the TLS handshake succeeds and the test
  // gets as far as the upgrade.
  config.transport.tls.ca_pem = test::read_file(server.text("ca"));
  config.credentials.token = "x";
  auto client = Client::create(config);
  ASSERT_TRUE(client.ok());
  test::Runner runner;
  auto socket = runner.run(client->connect_channels("/echo?accept=none"));
  ASSERT_FALSE(socket.ok());
  // The error lists the default protocols that were offered, in order of preference.
  EXPECT_THAT(socket.error().message, HasSubstr("v5.channel.k8s.io, v4.channel.k8s.io"));
  // The server didn't refuse with an HTTP error, so there is no status to report and the code
  // stays 0.
  EXPECT_EQ(socket.error().code, 0u);
}

}  // namespace
}  // namespace tolvane::kube
