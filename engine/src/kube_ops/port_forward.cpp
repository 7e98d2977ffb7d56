#include "kube_ops/port_forward.h"

#include <array>
#include <chrono>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "state/panic.h"
#include "util/uuid.h"

namespace tolvane::kube_ops::pods {
namespace {

using tcp = asio::ip::tcp;

// The one port's pair of channels: data, then errors. The server opens each with the port
// number (two bytes) before anything else.
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kError = 1;
constexpr std::size_t kPortPrefix = 2;
constexpr const char* kForwardProtocol = "v4.channel.k8s.io";
// The channel protocol cannot tell the pod that the local side has finished sending, so a
// local client that has gone would hold the pod connection for as long as the pod stays
// quiet. Once the local input has ended, the connection ends after this long without a byte
// from the pod; an answer still streaming keeps it open.
constexpr auto kLingerAfterLocalEnd = std::chrono::seconds(2);

// One forwarded connection: the local TCP stream and the pod port's channel stream. Both
// directions run on the connection's strand.
struct Forwarded {
  Forwarded(tcp::socket l, kube::ChannelSocket r)
      : local(std::move(l)), remote(std::move(r)), linger(local.get_executor()) {}

  tcp::socket local;
  kube::ChannelSocket remote;
  asio::steady_timer linger;  // runs once the local input has ended
  std::chrono::steady_clock::time_point last_from_pod = std::chrono::steady_clock::now();
  bool pod_done = false;
};

void close_local(Forwarded& f) {
  boost::system::error_code ignored;
  f.local.close(ignored);
}

// The end of what the pod sends: the local side gets it as the end of its input and may go
// on sending.
void half_close_local(Forwarded& f) {
  boost::system::error_code ignored;
  f.local.shutdown(tcp::socket::shutdown_send, ignored);
}

// Pod to local, message by message in arrival order, so that everything the pod sent before
// an error reaches the local side before its connection ends.
Task<void> pod_to_local(Forwarded& f) {
  struct Done {
    Forwarded& f;
    ~Done() {
      f.pod_done = true;
      f.linger.cancel();
    }
  } done{f};
  bool data_opened = false;
  bool error_opened = false;
  for (;;) {
    Result<std::optional<kube::ChannelMessage>> message = co_await f.remote.recv();
    if (!message) {  // the connection to the API failed
      close_local(f);
      co_return;
    }
    if (!message->has_value()) {  // the pod side has finished
      half_close_local(f);
      co_return;
    }
    f.last_from_pod = std::chrono::steady_clock::now();
    const kube::ChannelMessage& m = **message;
    std::string_view data = m.data;
    bool& opened = m.channel == kError ? error_opened : data_opened;
    if (m.channel != kData && m.channel != kError) continue;
    if (!opened) {
      opened = true;
      data.remove_prefix(std::min(kPortPrefix, data.size()));
    }
    if (data.empty()) continue;
    if (m.channel == kError) {
      // The pod port cannot be reached (nothing listens there, the pod has gone): nothing
      // more will come from it.
      co_await f.remote.close();
      half_close_local(f);
      co_return;
    }
    auto [ec, written] = co_await asio::async_write(f.local, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      close_local(f);
      co_await f.remote.close();
      co_return;
    }
  }
}

// After the local input has ended: waits while the pod still sends, then ends the pod side.
Task<void> linger_after_local_end(Forwarded& f) {
  while (!f.pod_done) {
    const auto quiet_until = f.last_from_pod + kLingerAfterLocalEnd;
    if (std::chrono::steady_clock::now() >= quiet_until) {
      co_await f.remote.close();
      co_return;
    }
    f.linger.expires_at(quiet_until);
    (void)co_await f.linger.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Local to pod, a buffer at a time.
Task<void> local_to_pod(Forwarded& f) {
  std::array<char, kForwardBuffer> buffer;
  for (;;) {
    auto [ec, n] = co_await f.local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      co_await linger_after_local_end(f);
      co_return;
    }
    if (ec) {
      close_local(f);
      co_await f.remote.close();
      co_return;
    }
    Outcome sent = co_await f.remote.send(kData, std::string_view(buffer.data(), n));
    if (!sent) {
      close_local(f);
      co_return;
    }
  }
}

}  // namespace

Task<Result<StartedForward>> start_port_forward(kube::Client client, PortForwardRegistry registry,
                                                std::string ns, std::string pod, std::uint16_t local_port,
                                                std::uint16_t pod_port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), local_port);
  boost::system::error_code ec;
  listener.open(at.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return error("bind local port " + std::to_string(local_port) + ": " + ec.message());
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) co_return error("local addr: " + ec.message());

  std::string id = "pf_" + util::uuid_v4();
  StopSignal stop = make_stop_signal();
  registry.insert(PortForwardEntry{id, ns, pod, bound.port(), pod_port, true, std::move(stop.sender)});
  asio::co_spawn(asio::make_strand(executor),
                 port_forward_accept_loop(std::move(listener), std::move(client), std::move(ns), std::move(pod),
                                          pod_port, registry, id, std::move(stop.receiver)),
                 panic::PanicBarrier{});
  co_return StartedForward{std::move(id), bound.port()};
}

Task<void> port_forward_accept_loop(tcp::acceptor listener, kube::Client client, std::string ns, std::string pod,
                                    std::uint16_t pod_port, PortForwardRegistry registry, std::string id,
                                    StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Task<std::optional<bool>> stopping = stop.recv();
    auto accepting = listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(stopping) || std::move(accepting));
    if (first.index() == 0) break;  // stopped: a value, or the sender gone with its entry
    auto [ec, connection] = std::get<1>(std::move(first));
    if (ec) break;  // an accept error ends the forward
    asio::co_spawn(asio::make_strand(executor),
                   port_forward_connection(std::move(connection), client, ns, pod, pod_port),
                   panic::PanicBarrier{});
  }
  registry.remove(id);
  boost::system::error_code ignored;
  listener.close(ignored);  // new connections are refused from here on
}

Task<void> port_forward_connection(tcp::socket local, kube::Client client, std::string ns, std::string pod,
                                   std::uint16_t pod_port) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  std::string path =
      kube::resource_path("v1", "pods", ns, pod, "portforward") + "?ports=" + std::to_string(pod_port);
  Task<kube::ApiResult<kube::ChannelSocket>> connect = client.connect_channels(std::move(path), {kForwardProtocol});
  kube::ApiResult<kube::ChannelSocket> opened = co_await std::move(connect);
  if (!opened) {
    local.close(ignored);
    co_return;
  }
  Forwarded f(std::move(local), std::move(opened).value());
  co_await (pod_to_local(f) && local_to_pod(f));
  close_local(f);
  co_await f.remote.close();
}

}  // namespace tolvane::kube_ops::pods
