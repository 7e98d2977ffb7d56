// The WebSocket upgrade: the handshake on a connection of its own (through a CONNECT tunnel
// when a proxy is in the way), and the open socket's messages, each run on the socket's strand.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "http/client_internal.h"
#include "util/hop.h"

namespace tolvane::http {

using detail::check_request;
using detail::Dial;
using detail::earliest;
using detail::iequals;
using detail::is_token;
using detail::Limit;
using detail::limit_after;
using detail::open_connection;
using detail::timed;

namespace bws = boost::beast::websocket;

namespace detail {

// One open WebSocket. The stream and the flags below are touched on `strand` only.
struct WebSocketState {
  using PlainWs = bws::stream<Tcp::socket>;
  using TlsWs = bws::stream<TlsStream>;

  template <class Ws, class Next>
  WebSocketState(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::ssl::context> context,
                 std::in_place_type_t<Ws> type, Next&& next)
      : strand(std::move(s)), tls(std::move(context)), stream(type, std::forward<Next>(next)) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::ssl::context> tls;  // declared first: the stream needs it until destroyed
  std::variant<PlainWs, TlsWs> stream;
  beast::flat_buffer buffer;
  util::AsyncMutex sending;  // one message on the wire at a time
  std::string protocol;      // set before the handle exists, then only read

  bool closing = false;  // close() has begun
  bool broken = false;   // failed or cancelled; the socket is closed
  std::optional<WebSocket::CloseReason> peer_close;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream);
  }

  void shut() {
    visit([](auto& ws) {
      auto& socket = beast::get_lowest_layer(ws);
      error_code ignored;
      socket.shutdown(Tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }
};

}  // namespace detail

namespace {

using WsState = detail::WebSocketState;

// The closing handshake may take this long before the socket is simply closed.
constexpr auto kWsCloseLimit = std::chrono::seconds(5);

// While alive, a cancellation of the strand task that made it closes the socket: a half-read
// or half-written frame cannot be resumed, and a cancelled TLS read must not be followed by
// another read. The operation it guards is started without a cancellation slot of its own,
// so this handler stays in place and the operation ends with the closed socket.
class CloseOnCancel {
 public:
  CloseOnCancel(asio::cancellation_slot slot, std::shared_ptr<WsState> st) : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([st = std::move(st)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      st->broken = true;
      st->shut();
    });
  }
  ~CloseOnCancel() {
    if (slot_.is_connected()) slot_.clear();
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  asio::cancellation_slot slot_;
};

inline auto uncancelled() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable));
}

// Runs `op` on the socket's strand and waits for it; the caller's cancellation reaches it
// there. A cancellation that came too late to stop the operation still closes the socket:
// the caller drops the result (a message received, say), and the stream must not go on
// as if nothing were missing.
template <class R>
Task<R> on_strand(const std::shared_ptr<WsState>& st, Task<R> op) {
  R out = co_await util::hop(st->strand, std::move(op));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    asio::dispatch(st->strand, [st] {
      st->broken = true;
      st->shut();
    });
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return out;
}

Error closed_error() { return error("WebSocket: the connection is closed"); }

Task<Outcome> write_message(std::shared_ptr<WsState> st, std::string data, bool binary) {
  if (st->broken || st->closing || st->peer_close) co_return closed_error();
  auto cs = co_await asio::this_coro::cancellation_state;
  CloseOnCancel guard(cs.slot(), st);
  auto buffer = asio::buffer(data);
  auto start = [&](auto& ws) {
    ws.binary(binary);
    return ws.async_write(buffer, uncancelled());
  };
  auto op = st->visit(start);
  auto [ec, n] = co_await std::move(op);
  if (!ec) co_return Outcome{};
  if (st->broken) co_return closed_error();
  st->broken = true;
  st->shut();
  co_return error("WebSocket: send: " + ec.message());
}

Task<Result<std::optional<WebSocket::Message>>> read_message(std::shared_ptr<WsState> st) {
  using Out = Result<std::optional<WebSocket::Message>>;
  const Out none{std::optional<WebSocket::Message>{}};
  if (st->broken) co_return closed_error();
  if (st->peer_close || st->closing) co_return none;
  auto cs = co_await asio::this_coro::cancellation_state;
  CloseOnCancel guard(cs.slot(), st);
  auto start = [&](auto& ws) { return ws.async_read(st->buffer, uncancelled()); };
  auto op = st->visit(start);
  auto [ec, n] = co_await std::move(op);
  if (!ec) {
    WebSocket::Message message;
    message.data = beast::buffers_to_string(st->buffer.data());
    message.binary = st->visit([](auto& ws) { return ws.got_binary(); });
    st->buffer.consume(st->buffer.size());
    co_return std::optional<WebSocket::Message>(std::move(message));
  }
  if (st->broken) co_return closed_error();
  if (ec == bws::error::closed) {
    const auto& reason = st->visit([](auto& ws) -> const bws::close_reason& { return ws.reason(); });
    st->peer_close =
        WebSocket::CloseReason{reason.code, std::string(reason.reason.data(), reason.reason.size())};
    co_return none;
  }
  // A read that overlaps our own close() ends when the close completes.
  if (st->closing && ec == asio::error::operation_aborted) co_return none;
  st->broken = true;
  st->shut();
  co_return error("WebSocket: receive: " + ec.message());
}

Task<void> close_socket(std::shared_ptr<WsState> st) {
  if (st->closing || st->broken) co_return;
  st->closing = true;
  if (!st->peer_close) {
    auto cs = co_await asio::this_coro::cancellation_state;
    CloseOnCancel guard(cs.slot(), st);
    auto start = [](auto& ws) { return ws.async_close(bws::close_code::normal, uncancelled()); };
    auto op = st->visit(start);
    co_await std::move(op);  // a failed closing handshake still ends in a closed socket
  }
  st->shut();
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketState> state) : state_(std::move(state)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    WebSocket old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (!state_) return;
  if (state_.use_count() == 1) {
    state_->shut();
    return;
  }
  // An operation still runs on the strand and holds the state; it ends with the socket.
  auto strand = state_->strand;
  asio::dispatch(strand, [st = std::move(state_)] {
    st->broken = true;
    st->shut();
  });
}

const std::string& WebSocket::protocol() const {
  static const std::string kNone;
  return state_ ? state_->protocol : kNone;
}

std::optional<WebSocket::CloseReason> WebSocket::close_reason() const {
  return state_ ? state_->peer_close : std::nullopt;
}

Task<Outcome> WebSocket::send(std::string data, bool binary) {
  std::shared_ptr<WsState> st = state_;
  if (!st) co_return closed_error();
  auto turn = co_await st->sending.lock();
  auto op = write_message(st, std::move(data), binary);
  co_return co_await on_strand(st, std::move(op));
}

Task<Result<std::optional<WebSocket::Message>>> WebSocket::receive() {
  std::shared_ptr<WsState> st = state_;
  if (!st) co_return closed_error();
  auto op = read_message(st);
  co_return co_await on_strand(st, std::move(op));
}

Task<void> WebSocket::close() {
  std::shared_ptr<WsState> st = state_;
  if (!st) co_return;
  auto op = close_socket(st);
  co_await util::hop(st->strand, std::move(op));
}

Task<Result<WebSocket, UpgradeError>> Client::websocket(Request request,
                                                        std::vector<std::string> protocols) const {
  return upgrade(state_, std::move(request), std::move(protocols));
}

Task<Result<WebSocket, UpgradeError>> Client::upgrade(std::shared_ptr<const State> state, Request request,
                                                      std::vector<std::string> protocols) {
  auto failed = [](const Error& e) {
    UpgradeError out;
    out.message = e.message;
    return out;
  };
  auto url = parse_url(request.url);
  if (!url) co_return failed(url.error());
  if (request.method != "GET") co_return failed(error("a WebSocket opens with GET"));
  if (!request.body.empty()) co_return failed(error("a WebSocket opening has no body"));
  bool has_host = false;
  if (auto checked = check_request(request, has_host); !checked) co_return failed(checked.error());
  std::string offered;
  for (const auto& p : protocols) {
    if (!is_token(p)) co_return failed(error("invalid WebSocket subprotocol \"" + p + "\""));
    offered += (offered.empty() ? "" : ", ") + p;
  }
  std::optional<Url> proxy = state->proxy;
  if (!proxy) {
    auto from_env = proxy_for(*url, {});
    if (!from_env) co_return failed(from_env.error());
    proxy = std::move(from_env).value();
  }

  const Limit total_limit = limit_after(request.total_timeout.value_or(state->total_timeout), "request");
  Dial dial;
  dial.url = *url;
  dial.proxy = proxy;
  dial.tunnel = true;  // an upgrade is not something a forwarding proxy can pass on
  dial.tls = state->tls;
  dial.server_name = state->server_name;
  dial.insecure_skip_verify = state->insecure_skip_verify;
  dial.limit = earliest(limit_after(state->connect_timeout, "connect to " + url->authority()), total_limit);
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::strand<asio::any_io_executor> strand = asio::make_strand(caller);
  asio::any_io_executor bound = strand;
  auto opened = co_await open_connection(dial, bound);
  if (!opened) co_return failed(opened.error());
  std::unique_ptr<detail::Connection> conn = std::move(opened).value();

  std::shared_ptr<WsState> st;
  auto& raw = conn->stream;
  if (url->https) {
    st = std::make_shared<WsState>(strand, conn->tls, std::in_place_type<WsState::TlsWs>,
                                   std::move(std::get<TlsStream>(raw)));
  } else {
    st = std::make_shared<WsState>(strand, conn->tls, std::in_place_type<WsState::PlainWs>,
                                   std::move(std::get<Tcp::socket>(raw)));
  }
  conn.reset();

  Headers headers = std::move(request.headers);
  auto decorate = [headers, offered](bws::request_type& req) {
    for (const auto& [name, value] : headers) {
      if (iequals(name, "host")) {
        req.set(bhttp::field::host, value);
      } else {
        req.insert(name, value);
      }
    }
    if (!offered.empty()) req.set(bhttp::field::sec_websocket_protocol, offered);
  };
  st->visit([&](auto& ws) {
    ws.set_option(bws::stream_base::decorator(decorate));
    ws.read_message_max(WebSocket::kMaxMessage);
    ws.auto_fragment(false);
  });

  // Nothing else holds the socket yet, so the handshake runs right here.
  const std::string host = url->host_header();
  const std::string target = url->target;
  const Limit limit = earliest(
      limit_after(request.read_timeout.value_or(state->read_timeout), "WebSocket handshake"), total_limit);
  bws::response_type res;
  bool to = false;
  auto start = [&](auto& ws) {
    return timed(ws.async_handshake(res, host, target, asio::deferred), limit, to);
  };
  auto op = st->visit(start);
  auto [ec] = co_await std::move(op);
  if (to || ec) st->shut();
  if (to) co_return failed(error(limit.message()));
  if (ec == bws::error::upgrade_declined) {
    UpgradeError refused;
    refused.status = res.result_int();
    for (const auto& field : res) refused.headers.emplace_back(field.name_string(), field.value());
    refused.body = std::move(res.body());
    refused.message =
        "WebSocket upgrade refused: HTTP " + std::to_string(refused.status) + " " + std::string(res.reason());
    co_return refused;
  }
  if (ec) co_return failed(error("WebSocket handshake with " + url->authority() + ": " + ec.message()));

  std::string chosen(res[bhttp::field::sec_websocket_protocol]);
  if (!chosen.empty() && std::find(protocols.begin(), protocols.end(), chosen) == protocols.end()) {
    st->shut();
    co_return failed(
        error("WebSocket: the server chose the subprotocol \"" + chosen + "\", which was not offered"));
  }
  st->protocol = std::move(chosen);
  st->visit([](auto& ws) {
    bws::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kWsCloseLimit;  // from now on this bounds the closing handshake only
    timeouts.idle_timeout = bws::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
  });
  co_return WebSocket(std::move(st));
}

}  // namespace tolvane::http
