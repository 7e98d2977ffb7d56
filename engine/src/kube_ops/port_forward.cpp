#include "kube_ops/port_forward.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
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

// What a local client may send before its pod stream is open; it goes to the pod first.
constexpr std::size_t kEarlyLimit = 64 * 1024;

}  // namespace

// The connections of one forward whose pod stream is still being opened. Stopping the forward
// abandons them: an API server that never answers must not hold the local socket and the
// pending API socket (connections already forwarding go on, as they always have).
class Openings {
 public:
  // False when the forward has stopped already. The timer is cancelled on its own executor.
  bool add(const std::shared_ptr<asio::steady_timer>& stop) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    std::erase_if(waiting_, [](const std::weak_ptr<asio::steady_timer>& w) { return w.expired(); });
    waiting_.push_back(stop);
    return true;
  }

  void stop() {
    std::vector<std::weak_ptr<asio::steady_timer>> waiting;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      waiting.swap(waiting_);
    }
    for (auto& weak : waiting) {
      if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting_;
};

namespace {

// What the local client did while its pod stream was being opened.
struct Early {
  std::string data;
  bool ended = false;  // its input ended
};

// Reads what the local client sends while the pod stream opens; ends when the client has
// gone: a reset, an error or the end of its input before it sent anything at once; the end of
// its input after a request only after kLingerAfterLocalEnd (a client that half-closes after
// its request still waits for the answer).
Task<void> local_gone(tcp::socket& local, Early& early) {
  std::array<char, kForwardBuffer> buffer;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wait(executor, asio::steady_timer::time_point::max());
  while (early.data.size() < kEarlyLimit) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      if (early.data.empty()) co_return;  // nothing asked: nothing to wait for
      early.ended = true;
      wait.expires_after(kLingerAfterLocalEnd);
      break;
    }
    if (ec) co_return;
    early.data.append(buffer.data(), n);
  }
  (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> until_cancelled(std::shared_ptr<asio::steady_timer> timer) {
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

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
  auto openings = std::make_shared<Openings>();
  for (;;) {
    Task<std::optional<bool>> stopping = stop.recv();
    auto accepting = listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(stopping) || std::move(accepting));
    if (first.index() == 0) break;  // stopped: a value, or the sender gone with its entry
    auto [ec, connection] = std::get<1>(std::move(first));
    if (ec) break;  // an accept error ends the forward
    asio::co_spawn(asio::make_strand(executor),
                   port_forward_connection(std::move(connection), client, ns, pod, pod_port, openings),
                   panic::PanicBarrier{});
  }
  openings->stop();
  registry.remove(id);
  boost::system::error_code ignored;
  listener.close(ignored);  // new connections are refused from here on
}

Task<void> port_forward_connection(tcp::socket local, kube::Client client, std::string ns, std::string pod,
                                   std::uint16_t pod_port, std::shared_ptr<Openings> openings) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  std::string path =
      kube::resource_path("v1", "pods", ns, pod, "portforward") + "?ports=" + std::to_string(pod_port);
  auto stopped = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
  if (!openings->add(stopped)) {
    local.close(ignored);
    co_return;
  }
  // The opening is abandoned (its pending API connection closed) as soon as the local client
  // goes or the forward stops.
  Early early;
  Task<kube::ApiResult<kube::ChannelSocket>> connect = client.connect_channels(std::move(path), {kForwardProtocol});
  auto first = co_await (std::move(connect) || local_gone(local, early) || until_cancelled(stopped));
  if (first.index() != 0 || !std::get<0>(first)) {
    local.close(ignored);
    co_return;
  }
  Forwarded f(std::move(local), std::move(std::get<0>(first)).value());
  if (!early.data.empty() && !(co_await f.remote.send(kData, early.data))) {
    close_local(f);
    co_await f.remote.close();
    co_return;
  }
  if (early.ended) {
    co_await (pod_to_local(f) && linger_after_local_end(f));
  } else {
    co_await (pod_to_local(f) && local_to_pod(f));
  }
  close_local(f);
  co_await f.remote.close();
}

}  // namespace tolvane::kube_ops::pods
