// Port forwards against the Kubernetes API double, whose declared pod ports lead to an echo
// server: binding, registering, carrying bytes both ways on several connections, stopping,
// and the ways one connection fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "kube_double.h"
#include "kube_ops/port_forward.h"
#include "support.h"

namespace tolvane::kube_ops::pods {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNamespace = "demo";
constexpr const char* kPod = "web-7d9f8c6b5d-4xk2p";
constexpr std::uint16_t kPodPort = 80;  // declared by the pod: the double joins it to its echo server

Task<tcp::socket> dial(std::uint16_t port, boost::system::error_code& ec) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [failed] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                                asio::as_tuple(asio::use_awaitable));
  ec = failed;
  co_return socket;
}

// Everything the peer sends until it ends its side.
Task<std::string> read_all(tcp::socket& socket) {
  std::string out;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer.data(), n);
    if (ec) co_return out;
  }
}

// Sends `payload` and reads back as many bytes (the echo).
Task<std::string> echo(tcp::socket& socket, std::string payload) {
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(wec) << wec.message();
  std::string back(payload.size(), '\0');
  auto [rec, read] = co_await asio::async_read(socket, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(rec) << rec.message();
  back.resize(read);
  co_return back;
}

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
  return out;
}

class PortForwards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new test::KubeDouble(); }
  static void TearDownTestSuite() { delete api_; }

  static Task<Result<StartedForward>> start(PortForwardRegistry registry, std::uint16_t local_port = 0,
                                            std::string pod = kPod, std::uint16_t pod_port = kPodPort) {
    return start_port_forward(api_->client(), std::move(registry), kNamespace, std::move(pod), local_port,
                              pod_port);
  }

  static test::KubeDouble* api_;
};

test::KubeDouble* PortForwards::api_ = nullptr;

TEST_F(PortForwards, CarriesSeveralConnectionsBothWaysUntilStopped) {
  PortForwardRegistry registry;
  std::vector<PortForwardSnapshot> listed;
  test::run_pooled(
      [&]() -> Task<int> {
        Result<StartedForward> started = co_await start(registry);
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started) co_return 0;
        EXPECT_THAT(started->id, StartsWith("pf_"));
        EXPECT_NE(started->local_port, 0);
        listed = registry.list();

        // Three connections at once, each with its own bytes.
        boost::system::error_code ec;
        std::vector<tcp::socket> sockets;
        for (int i = 0; i < 3; ++i) {
          sockets.push_back(co_await dial(started->local_port, ec));
          EXPECT_FALSE(ec) << ec.message();
        }
        for (int i = 0; i < 3; ++i) {
          const std::string payload = pattern(300000 + i, static_cast<char>('a' + i));
          EXPECT_TRUE(co_await echo(sockets[i], payload) == payload) << "connection " << i;
        }

        EXPECT_TRUE(registry.stop(started->id));
        EXPECT_FALSE(registry.stop(started->id));
        EXPECT_TRUE(registry.list().empty());
        // A connection that was already forwarding goes on; new ones are refused.
        EXPECT_TRUE(co_await echo(sockets[0], "after stop") == "after stop");
        for (int i = 0; i < 50 && !ec; ++i) {
          tcp::socket late = co_await dial(started->local_port, ec);
          if (!ec) {
            // The listener may not have closed yet when the stop was raised.
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
        EXPECT_EQ(ec, asio::error::connection_refused);
        for (tcp::socket& s : sockets) s.close();
        co_return 0;
      }(),
      60s);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ns, kNamespace);
  EXPECT_EQ(listed[0].pod, kPod);
  EXPECT_EQ(listed[0].pod_port, kPodPort);
  EXPECT_NE(listed[0].local_port, 0);
  EXPECT_TRUE(listed[0].active);
}

// An API server that takes connections and never answers: each connection's opening hangs
// until the forward abandons it, which must happen as soon as its local client goes or the
// forward stops, not at the end of the API time limits.
TEST_F(PortForwards, AnOpeningThatNeverCompletesEndsWhenTheLocalClientGoesOrTheForwardStops) {
  PortForwardRegistry registry;
  test::run_pooled(
      [&]() -> Task<int> {
        auto executor = co_await asio::this_coro::executor;
        tcp::acceptor silent(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        kube::Config config;
        config.server = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
        config.default_namespace = "default";
        config.transport.tls.insecure_skip_verify = true;
        auto client = kube::Client::create(std::move(config));
        EXPECT_TRUE(client.ok());
        if (!client) co_return 0;
        Result<StartedForward> started =
            co_await start_port_forward(*client, registry, kNamespace, kPod, 0, kPodPort);
        EXPECT_TRUE(started.ok());
        if (!started) co_return 0;
        boost::system::error_code ec;

        // The local client goes without having sent anything.
        tcp::socket local = co_await dial(started->local_port, ec);
        EXPECT_FALSE(ec) << ec.message();
        auto [aec, api] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(aec) << aec.message();
        local.close();
        auto start = std::chrono::steady_clock::now();
        (void)co_await read_all(api);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the API socket stayed open";

        // The forward stops while a connection waits for its opening.
        tcp::socket waiting = co_await dial(started->local_port, ec);
        EXPECT_FALSE(ec) << ec.message();
        auto [aec2, api2] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(aec2) << aec2.message();
        start = std::chrono::steady_clock::now();
        EXPECT_TRUE(registry.stop(started->id));
        EXPECT_EQ(co_await read_all(waiting), "");
        (void)co_await read_all(api2);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a socket stayed open";
        co_return 0;
      }(),
      60s);
}

TEST_F(PortForwards, ATakenLocalPortIsReportedAndNothingIsRegistered) {
  PortForwardRegistry registry;
  test::run_pooled(
      [&]() -> Task<int> {
        tcp::acceptor taken(co_await asio::this_coro::executor,
                            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        const std::uint16_t port = taken.local_endpoint().port();
        Result<StartedForward> started = co_await start(registry, port);
        EXPECT_FALSE(started.ok());
        if (!started) {
          EXPECT_EQ(started.error().message, "bind local port " + std::to_string(port) + ": Address already in use");
        }
        EXPECT_TRUE(registry.list().empty());
        co_return 0;
      }(),
      30s);
}

// A pod the API does not know, or a pod port nothing listens on: the forward runs, and each
// connection is closed without a byte.
TEST_F(PortForwards, AConnectionThatCannotReachThePodPortIsClosed) {
  const std::pair<std::string, std::uint16_t> cases[] = {{"no-such-pod", kPodPort}, {kPod, 9}};
  for (const auto& [pod, pod_port] : cases) {
    SCOPED_TRACE(pod + ":" + std::to_string(pod_port));
    PortForwardRegistry registry;
    test::run_pooled(
        [&]() -> Task<int> {
          Result<StartedForward> started = co_await start(registry, 0, pod, pod_port);
          EXPECT_TRUE(started.ok());
          if (!started) co_return 0;
          for (int i = 0; i < 2; ++i) {  // the forward goes on accepting
            boost::system::error_code ec;
            tcp::socket socket = co_await dial(started->local_port, ec);
            EXPECT_FALSE(ec);
            EXPECT_EQ(co_await read_all(socket), "");
          }
          EXPECT_EQ(registry.list().size(), 1u);
          EXPECT_TRUE(registry.stop(started->id));
          co_return 0;
        }(),
        30s);
  }
}

TEST_F(PortForwards, WhatThePodSentBeforeAnErrorIsDeliveredFirst) {
  api_->control("POST", "portforward",
                json::object{{"port", 81}, {"data", "partial answer"}, {"error", "lost connection to pod"}});
  PortForwardRegistry registry;
  std::string got;
  test::run_pooled(
      [&]() -> Task<int> {
        Result<StartedForward> started = co_await start(registry, 0, kPod, 81);
        if (!started) co_return 0;
        boost::system::error_code ec;
        tcp::socket socket = co_await dial(started->local_port, ec);
        got = co_await read_all(socket);
        registry.stop(started->id);
        co_return 0;
      }(),
      30s);
  EXPECT_EQ(got, "partial answer");
}

// The local side may end its sending and still receive everything the pod sends back.
TEST_F(PortForwards, AHalfClosedLocalSideStillReceives) {
  PortForwardRegistry registry;
  std::string back;
  const std::string payload = pattern(200000, 'h');
  test::run_pooled(
      [&]() -> Task<int> {
        Result<StartedForward> started = co_await start(registry);
        if (!started) co_return 0;
        boost::system::error_code ec;
        tcp::socket socket = co_await dial(started->local_port, ec);
        co_await asio::async_write(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        socket.shutdown(tcp::socket::shutdown_send, ec);
        back.resize(payload.size());
        auto [rec, n] = co_await asio::async_read(socket, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
        back.resize(n);
        socket.close();
        registry.stop(started->id);
        co_return 0;
      }(),
      30s);
  EXPECT_TRUE(back == payload);
}

}  // namespace
}  // namespace tolvane::kube_ops::pods
