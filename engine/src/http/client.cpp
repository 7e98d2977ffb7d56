#include "http/client.h"

#include <fcntl.h>
#include <poll.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "util/async_mutex.h"
#include "util/base64.h"
#include "util/hop.h"
#include "util/strand.h"

namespace tolvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string format_duration(Duration d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string first_env(const char* upper, const char* lower_name) {
  for (const char* name : {upper, lower_name}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !trim_ascii(v).empty()) return std::string(trim_ascii(v));
  }
  return {};
}

Result<Url> parse_proxy_url(std::string_view text) {
  std::string with_scheme(text);
  if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
  auto url = parse_url(with_scheme);
  if (!url) return wrap("invalid proxy URL", url.error());
  if (url->https) return error("invalid proxy URL: TLS to the proxy is not supported");
  return url;
}

std::string basic_credentials(const Url& proxy) {
  return "Basic " + util::base64_encode(proxy.username + ":" + proxy.password);
}

// A point in time by which an operation must have finished, and what to call it when it has not.
struct Limit {
  std::optional<Clock::time_point> at;
  std::string what;
  Duration after{0};

  std::string message() const { return what + " timed out after " + format_duration(after); }
};

Limit limit_after(Duration d, std::string what) {
  if (d.count() <= 0) return {};
  return Limit{Clock::now() + d, std::move(what), d};
}

Limit earliest(const Limit& a, const Limit& b) {
  if (!a.at) return b;
  if (!b.at) return a;
  return *a.at <= *b.at ? a : b;
}

template <class Op>
using OpResult = typename decltype(std::declval<Op>()(asio::as_tuple(asio::use_awaitable)))::value_type;

// Runs one asynchronous operation, cancelling it when the limit passes first. The
// caller's own cancellation reaches the operation either way. `timed_out` is set only
// when the limit ended the operation.
template <class Op>
Task<OpResult<Op>> timed(Op op, const Limit& limit, bool& timed_out) {
  timed_out = false;
  if (!limit.at) co_return co_await std::move(op)(asio::as_tuple(asio::use_awaitable));
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit.at);
  auto all = co_await asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred))
                 .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
  constexpr std::size_t n = std::tuple_size_v<OpResult<Op>>;
  auto result = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return OpResult<Op>{std::get<I + 1>(std::move(all))...};
  }
  (std::make_index_sequence<n>{});
  const bool timer_first = std::get<0>(all)[0] == 1;
  const error_code& timer_ec = std::get<n + 1>(all);
  timed_out = timer_first && !timer_ec && std::get<0>(result);
  co_return result;
}

// Name resolution cannot be cancelled per operation in Asio, so cancellation cancels the resolver.
struct ResolveImpl {
  Tcp::resolver* resolver;
  std::string host;
  std::string port;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, Tcp::resolver::results_type results = {}) {
    auto slot = self.get_cancellation_state().slot();
    if (!started) {
      started = true;
      if (slot.is_connected()) slot.assign([r = resolver](asio::cancellation_type) { r->cancel(); });
      resolver->async_resolve(host, port, std::move(self));
      return;
    }
    if (slot.is_connected()) slot.clear();
    self.complete(ec, std::move(results));
  }
};

auto resolve_op(Tcp::resolver& resolver, std::string host, std::uint16_t port) {
  return asio::async_compose<const asio::deferred_t, void(error_code, Tcp::resolver::results_type)>(
      ResolveImpl{&resolver, std::move(host), std::to_string(port)}, asio::deferred, resolver);
}

// Sockets must not leak into child processes (helm, re-executed engines).
error_code open_cloexec(Tcp::socket& socket, const Tcp& protocol) {
  error_code ec;
#ifdef SOCK_CLOEXEC
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#else
  socket.open(protocol, ec);
  if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = error_code(errno, boost::system::system_category());
    socket.close();
  }
#endif
  return ec;
}

// The socket is bound to `ex`, where its later operations run.
Task<Result<Tcp::socket>> connect_tcp(asio::any_io_executor ex, const Url& dial, std::string_view label,
                                      const Limit& limit) {
  const std::string where = std::string(label) + dial.authority();
  std::vector<Tcp::endpoint> endpoints;
  error_code aec;
  auto address = asio::ip::make_address(dial.host, aec);
  if (!aec) {
    endpoints.emplace_back(address, dial.port);
  } else {
    Tcp::resolver resolver(ex);
    bool to = false;
    auto [ec, results] = co_await timed(resolve_op(resolver, dial.host, dial.port), limit, to);
    if (to) co_return error(limit.message());
    if (ec) co_return error("resolve " + std::string(label) + dial.host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    Tcp::socket socket(ex);
    if (auto ec = open_cloexec(socket, endpoint.protocol())) {
      last = ec;
      continue;
    }
    bool to = false;
    auto [ec] = co_await timed(socket.async_connect(endpoint, asio::deferred), limit, to);
    if (to) co_return error(limit.message());
    if (!ec) {
      error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
    if (ec == asio::error::operation_aborted) break;
  }
  co_return error("connect to " + where + ": " + last.message());
}

// Opens a tunnel to the target through an HTTP proxy with CONNECT.
Task<Outcome> open_tunnel(Tcp::socket& socket, const Url& proxy, const Url& target, const Limit& limit) {
  const std::string what = "proxy CONNECT to " + target.authority();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target.authority(), 11};
  req.set(bhttp::field::host, target.authority());
  if (!proxy.username.empty() || !proxy.password.empty()) {
    req.set(bhttp::field::proxy_authorization, basic_credentials(proxy));
  }
  bool to = false;
  auto [wec, written] = co_await timed(bhttp::async_write(socket, req, asio::deferred), limit, to);
  if (to) co_return error(limit.message());
  if (wec) co_return error(what + ": " + wec.message());

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  auto [rec, read] =
      co_await timed(bhttp::async_read_header(socket, buffer, parser, asio::deferred), limit, to);
  if (to) co_return error(limit.message());
  if (rec) co_return error(what + ": " + rec.message());
  const auto& head = parser.get();
  if (head.result_int() < 200 || head.result_int() > 299) {
    co_return error(what + ": proxy answered HTTP " + std::to_string(head.result_int()) + " " +
                    std::string(head.reason()));
  }
  // The TLS handshake reads from the socket directly, so nothing may be left over here.
  if (buffer.size() != 0) co_return error(what + ": unexpected data after the proxy's reply");
  co_return Outcome{};
}

Outcome prepare_tls(TlsStream& tls, const std::string& name, bool skip_verify) {
  SSL* ssl = tls.native_handle();
  error_code ec;
  asio::ip::make_address(name, ec);
  const bool is_ip = !ec;
  // Server Name Indication carries host names only, never addresses.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return error("TLS: server name \"" + name + "\" refused");
  }
  if (skip_verify) {
    tls.set_verify_mode(asio::ssl::verify_none);
    return {};
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok = 0;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (ok != 1) {
    ERR_clear_error();
    return error("TLS: server name \"" + name + "\" cannot be verified");
  }
  return {};
}

int refuse_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

namespace {

// The server closed the connection in an orderly way (an idle close, which may cross a
// request on the wire), rather than resetting it (a kill or a crash).
bool orderly_close(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// GET, HEAD, OPTIONS, PUT and DELETE may be sent twice without harm; POST and PATCH may not.
bool is_replayable(std::string_view method) { return method != "POST" && method != "PATCH"; }

}  // namespace

namespace detail {

// What a Response reads its body from: an HTTP/1.1 connection or an HTTP/2 stream.
struct Body {
  virtual ~Body() = default;
  // The next bytes of the body; empty at its end.
  virtual Task<Result<std::string>> next_piece() = 0;
  // The length the server announced, while nothing of the body has been read.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
  // Ends the body with this failure: later reads give it too.
  virtual Error fail(std::string message) = 0;
  virtual bool has_failed() const = 0;

  std::string pending;  // read but not yet handed out
};

// One connection: the stream, the parser of the current reply.
struct Connection {
  Connection(std::shared_ptr<asio::ssl::context> context, Tcp::socket socket)
      : tls(std::move(context)), stream(std::in_place_type<Tcp::socket>, std::move(socket)) {
    // Beast sizes each read by the buffer's free capacity (512 bytes when empty): a large list
    // would take thousands of small reads.
    buffer.reserve(64 * 1024);
  }

  std::shared_ptr<asio::ssl::context> tls;  // declared first: the stream needs it until destroyed
  std::variant<Tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  Limit total;
  Duration read_timeout{0};
  bool replayable = true;  // the request may be sent twice without harm
  std::optional<Error> failed;
  // The request failed in a way that says the server never had it: it could not be written,
  // or an orderly close came before any byte of an answer (on a kept connection, the server's
  // idle close crossing the request). It may go again on a new connection, once. A request
  // that must not run twice goes again only when it could not be written.
  bool unanswered = false;
  bool h2 = false;  // the server chose HTTP/2 in the TLS handshake
  asio::execution_context* context = nullptr;  // what the socket belongs to
  Clock::time_point idle_since{};

  // Ready for another request: the reply was read to its end and the server keeps the
  // connection open.
  bool reusable() const {
    return !failed && parser && parser->is_done() && parser->keep_alive() && buffer.size() == 0;
  }

  Limit io_limit(const char* what) const { return earliest(limit_after(read_timeout, what), total); }

  void close() {
    std::visit(
        [](auto& s) {
          error_code ignored;
          s.lowest_layer().shutdown(Tcp::socket::shutdown_both, ignored);
          s.lowest_layer().close(ignored);
        },
        stream);
  }

  Error fail(std::string message) {
    failed = error(std::move(message));
    close();
    return *failed;
  }

  template <class Message>
  Task<Result<void>> write(Message& message) {
    const Limit limit = io_limit("write");
    bool to = false;
    auto [ec, n] = co_await std::visit(
        [&](auto& s) { return timed(bhttp::async_write(s, message, asio::deferred), limit, to); }, stream);
    if (to) co_return fail(limit.message());
    if (ec) {
      unanswered = ec != asio::error::operation_aborted;
      co_return fail("send request: " + ec.message());
    }
    co_return Outcome{};
  }

  Task<Outcome> read_head(bool head_request) {
    bool interim = false;  // an interim reply came: the server has the request
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head_request) parser->skip(true);
      const Limit limit = io_limit("read");
      bool to = false;
      auto [ec, n] = co_await std::visit(
          [&](auto& s) {
            return timed(bhttp::async_read_header(s, buffer, *parser, asio::deferred), limit, to);
          },
          stream);
      if (to) co_return fail(limit.message());
      if (ec) {
        unanswered = !interim && !parser->got_some() && orderly_close(ec) && replayable;
        co_return fail("read response head: " + ec.message());
      }
      const unsigned status = parser->get().result_int();
      // Interim replies (100 Continue and the like) come before the real one.
      if (status >= 100 && status < 200 && status != 101) {
        interim = true;
        continue;
      }
      co_return Outcome{};
    }
  }

  // The next bytes of the body; empty at its end.
  Task<Result<std::string>> next_piece() {
    if (failed) co_return *failed;
    if (parser->is_done()) co_return std::string();
    std::string out(kPieceSize, '\0');
    for (;;) {
      auto& body = parser->get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      const Limit limit = io_limit("read");
      bool to = false;
      auto [ec, n] = co_await std::visit(
          [&](auto& s) {
            return timed(bhttp::async_read_some(s, buffer, *parser, asio::deferred), limit, to);
          },
          stream);
      const std::size_t got = out.size() - parser->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer that closes without close_notify ends a body that runs until the close.
      if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(ec);
      if (to) co_return fail(limit.message());
      if (ec) co_return fail("read body: " + ec.message());
      if (got > 0) {
        out.resize(got);
        co_return out;
      }
      if (parser->is_done()) co_return std::string();
    }
  }
};

}  // namespace detail

namespace {

// Checks what the caller may set on a request; tells whether it names its own Host.
Outcome check_request(const Request& request, bool& has_host) {
  if (!is_token(request.method)) return error("invalid HTTP method");
  has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return error("invalid header name");
    if (!is_field_value(value)) return error("invalid value for header \"" + name + "\"");
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
      return error("header \"" + name + "\" is set by the client itself");
    }
    has_host = has_host || iequals(name, "host");
  }
  return {};
}

// How one connection is made.
struct Dial {
  Url url;
  std::optional<Url> proxy;
  bool tunnel = false;  // CONNECT through the proxy instead of sending it the request
  std::shared_ptr<asio::ssl::context> tls;
  std::string server_name;  // empty: the URL host
  bool insecure_skip_verify = false;
  bool offer_h2 = false;  // ALPN offers HTTP/2 before HTTP/1.1
  Limit limit;  // name look-up, TCP connect, the tunnel and the TLS handshake together
};

// TCP, the proxy tunnel and the TLS handshake. The streams are bound to `ex`.
Task<Result<std::unique_ptr<detail::Connection>>> open_connection(const Dial& dial,
                                                                  asio::any_io_executor ex) {
  const Url& url = dial.url;
  const Url& first_hop = dial.proxy ? *dial.proxy : url;
  const std::string_view label = dial.proxy ? "proxy " : "";
  auto socket = co_await connect_tcp(ex, first_hop, label, dial.limit);
  if (!socket) co_return socket.error();
  if (dial.proxy && dial.tunnel) {
    auto tunnel = co_await open_tunnel(*socket, *dial.proxy, url, dial.limit);
    if (!tunnel) co_return tunnel.error();
  }
  auto conn = std::make_unique<detail::Connection>(dial.tls, std::move(socket).value());
  conn->context = &asio::query(ex, asio::execution::context);
  if (url.https) {
    Tcp::socket plain = std::move(std::get<Tcp::socket>(conn->stream));
    auto& tls = conn->stream.emplace<TlsStream>(std::move(plain), *conn->tls);
    const std::string& name = dial.server_name.empty() ? url.host : dial.server_name;
    if (auto ready = prepare_tls(tls, name, dial.insecure_skip_verify); !ready) co_return ready.error();
    if (dial.offer_h2) {
      static const unsigned char kBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      if (SSL_set_alpn_protos(tls.native_handle(), kBoth, sizeof kBoth) != 0) co_return error("TLS: cannot set ALPN");
    }
    bool to = false;
    auto [ec] =
        co_await timed(tls.async_handshake(asio::ssl::stream_base::client, asio::deferred), dial.limit, to);
    if (to) co_return conn->fail(dial.limit.message());
    if (ec) {
      std::string message = "TLS handshake with " + url.authority() + ": " + ec.message();
      if (long verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
        message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return conn->fail(std::move(message));
    }
    const unsigned char* chosen = nullptr;
    unsigned chosen_size = 0;
    SSL_get0_alpn_selected(tls.native_handle(), &chosen, &chosen_size);
    conn->h2 = dial.offer_h2 && std::string_view(reinterpret_cast<const char*>(chosen), chosen_size) == "h2";
  }
  co_return std::move(conn);
}

}  // namespace

// ---- kept connections ----

namespace detail {

// The stream window is what a stream may hold that its reader has not taken: it is reopened
// only as the reader takes data, so a stalled reader holds the server back. The connection
// window is reopened as data arrives, so one stalled stream never stops the others.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Streams assumed allowed until the server's settings say otherwise (the protocol's advice).
constexpr std::uint32_t kAssumedMaxStreams = 100;
constexpr std::size_t kH2WriteBatch = 64 * 1024;

// One request on an HTTP/2 connection. Everything here belongs to the connection's strand.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& strand) : wake(strand, Clock::time_point::max()) {}

  std::int32_t id = 0;
  std::string body;  // the request body, sent from body_offset on
  std::size_t body_offset = 0;
  unsigned status = 0;
  Headers headers;
  std::size_t header_bytes = 0;
  std::optional<std::uint64_t> length;
  bool head_done = false;
  std::string data;      // arrived, not yet taken: its part of the window stays closed
  bool ended = false;    // the whole body has arrived
  bool closed = false;   // gone from the session
  bool counted = true;   // holds one of the connection's stream slots
  bool sent = false;     // its request head has gone out
  bool retry = false;    // the server never saw it: it may go again on another connection
  std::optional<Error> failure;
  asio::steady_timer wake;  // cancelled whenever any of the above changes
};

// What opening a stream gave.
struct H2Opened {
  std::optional<Error> failure;
  bool retry = false;
  unsigned status = 0;
  Headers headers;
  std::optional<std::uint64_t> length;
};

class Pool;

class H2Connection;

// One stream slot of an HTTP/2 connection, taken for a request and passed on to its stream. A
// slot dropped before that (the caller was cancelled on its way) is given back, so that the
// connection can still fall idle and close.
class H2Slot {
 public:
  H2Slot() = default;
  explicit H2Slot(std::shared_ptr<H2Connection> conn) : conn_(std::move(conn)) {}
  H2Slot(H2Slot&& other) noexcept : conn_(std::move(other.conn_)), passed_(other.passed_) {}
  H2Slot& operator=(H2Slot&& other) noexcept {
    if (this != &other) {
      drop();
      conn_ = std::move(other.conn_);
      passed_ = other.passed_;
    }
    return *this;
  }
  ~H2Slot() { drop(); }

  explicit operator bool() const { return conn_ != nullptr; }
  const std::shared_ptr<H2Connection>& connection() const { return conn_; }
  void pass() { passed_ = true; }

 private:
  void drop();

  std::shared_ptr<H2Connection> conn_;
  bool passed_ = false;
};

// When a kept HTTP/2 connection checks that its server is still there.
struct H2Health {
  Duration quiet;   // no frame for this long, with requests waiting: a PING goes out
  Duration answer;  // no frame back within this: the server is gone
};

// One HTTP/2 connection. Its session and streams are touched only on its strand; other
// threads read only the atomics, and reach the rest through util::hop or a post.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(asio::any_io_executor strand, std::unique_ptr<Connection> conn, Duration idle_limit,
               H2Health health)
      : strand_(std::move(strand)),
        conn_(std::move(conn)),
        idle_limit_(idle_limit),
        health_(health),
        health_timer_(strand_, Clock::time_point::max()),
        writer_wake_(strand_, Clock::time_point::max()),
        idle_timer_(strand_, Clock::time_point::max()) {}
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const asio::any_io_executor& strand() const { return strand_; }

  // Before run(), from the thread that made it. The maker holds one stream slot.
  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &on_frame_not_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_peer_max_concurrent_streams(option, kAssumedMaxStreams);
    const int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
      return false;
    reserved_ = 1;
    return true;
  }

  // Before run(). Others waiting to dial this server wait on until the server's settings
  // arrive: only then is it known whether this connection has room for them.
  void hold_dial_turn(util::AsyncMutex::Guard turn) { dial_turn_ = std::move(turn); }

  // From any thread: takes one stream slot when the connection is open, its server's settings
  // are known, and it has room.
  bool try_reserve() {
    std::uint32_t n = reserved_.load();
    do {
      if (!usable_.load() || !settings_known_.load() || n >= max_streams_.load()) return false;
    } while (!reserved_.compare_exchange_weak(n, n + 1));
    return true;
  }
  bool usable() const { return usable_.load(); }

  // From any thread: gives back a slot that no stream took (its caller went first).
  void give_back() {
    asio::post(strand_, [self = shared_from_this()] { self->drop_slot(); });
  }

  // Runs the connection until it ends; the task owns it.
  static Task<void> run(std::shared_ptr<H2Connection> self) {
    using namespace asio::experimental::awaitable_operators;
    co_await (self->read_loop() || self->write_loop() || self->idle_loop() || self->health_loop());
    self->usable_ = false;
    self->ended_ = true;
    self->dial_turn_.reset();
    self->conn_->close();
    auto open = std::move(self->streams_);
    self->streams_.clear();
    for (auto& [id, stream] : open) {
      // A request whose head never went out, or that a GOAWAY left out, is unknown to the server.
      const bool unseen = !stream->sent || id > self->goaway_last_;
      self->finish(*stream, unseen,
                   self->silent_ ? "the server stopped answering (no reply to a PING)"
                                 : "the connection to the server was closed");
    }
  }

  // On the strand: sends the request and waits for the head of the reply. The stream takes
  // over the slot.
  Task<H2Opened> open(std::shared_ptr<H2Stream> s, H2Slot slot, Headers fields, Limit limit) {
    slot.pass();
    co_await asio::this_coro::throw_if_cancelled(false);
    H2Opened out;
    if (ended_ || !usable_) {
      release(*s);
      out.failure = error("send request: the connection was closed");
      out.retry = true;
      co_return out;
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &send_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   s->body.empty() ? nullptr : &provider, s.get());
    if (id < 0) {
      release(*s);
      out.retry = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
      if (out.retry) usable_ = false;
      out.failure = error(std::string("send request: ") + nghttp2_strerror(id));
      co_return out;
    }
    s->id = id;
    streams_[id] = s;
    // A request on a connection not watched until now: the health check looks at once.
    if (streams_.size() == 1 && health_.quiet.count() > 0) health_timer_.cancel();
    wake_writer();
    auto waited = co_await wait_for(s, [&] { return s->head_done || s->failure || s->closed; }, limit,
                                    "read response head: ");
    if (!waited) {
      reset(s);
      out.failure = waited.error();
      co_return out;
    }
    if (!s->head_done) {
      out.failure = s->failure ? *s->failure : error("read response head: the stream ended without a reply");
      out.retry = s->retry;
      co_return out;
    }
    out.status = s->status;
    out.headers = s->headers;
    out.length = s->length;
    co_return out;
  }

  // On the strand: the next piece of the body, reopening the window by what is taken.
  Task<Result<std::string>> take(std::shared_ptr<H2Stream> s, Limit limit) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto waited = co_await wait_for(
        s, [&] { return !s->data.empty() || s->ended || s->failure || s->closed; }, limit, "read body: ");
    if (!waited) {
      reset(s);
      co_return waited.error();
    }
    if (!s->data.empty()) {
      std::string out = std::exchange(s->data, {});
      if (!s->closed && !s->ended && !ended_) {
        nghttp2_session_consume_stream(session_, s->id, out.size());
        wake_writer();
      }
      co_return out;
    }
    if (s->ended) co_return std::string();
    co_return s->failure ? *s->failure : error("read body: the stream was closed");
  }

  // On the strand: the reader has gone; the server stops sending.
  void reset(const std::shared_ptr<H2Stream>& s) {
    if (!s->failure) s->failure = error("read body: the response was closed");
    if (ended_ || s->closed || s->id == 0) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    wake_writer();
  }

  // From any thread: the connection's pool has gone; it closes once nothing uses it.
  void orphan() {
    asio::post(strand_, [self = shared_from_this()] {
      self->orphaned_ = true;
      self->idle_timer_.cancel();
    });
  }

 private:
  static H2Connection& from(void* user) { return *static_cast<H2Connection*>(user); }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void wake_writer() { writer_wake_.cancel(); }

  // Gives back the stream's slot.
  void release(H2Stream& s) {
    if (!s.counted) return;
    s.counted = false;
    drop_slot();
  }
  // The last slot given back starts the idle clock.
  void drop_slot() {
    if (--reserved_ == 0) idle_timer_.expires_after(orphaned_ ? Duration(0) : idle_limit_);
  }

  void finish(H2Stream& s, bool retry, const std::string& why) {
    s.closed = true;
    if (!s.ended && !s.failure) {
      s.retry = retry;
      s.failure = error((s.head_done ? "read body: " : "read response head: ") + why);
    }
    release(s);
    s.wake.cancel();
  }

  template <class Ready>
  Task<Outcome> wait_for(const std::shared_ptr<H2Stream>& s, Ready ready, const Limit& limit,
                         const char* what) {
    while (!ready()) {
      if (ended_) co_return error(std::string(what) + "the connection to the server was closed");
      bool to = false;
      (void)co_await timed(s->wake.async_wait(asio::deferred), limit, to);
      if (to) co_return error(limit.message());
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return error(std::string(what) + error_code(asio::error::operation_aborted).message());
      }
    }
    co_return Outcome{};
  }

  Task<void> read_loop() {
    auto& tls = std::get<TlsStream>(conn_->stream);
    std::vector<std::uint8_t> buf(32 * 1024);
    try {
      for (;;) {
        auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        last_read_ = Clock::now();
        const auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
        wake_writer();
        if (rv < 0) co_return;
      }
    } catch (const std::exception&) {
      // cancelled: another loop ended the connection
    }
  }

  Task<void> write_loop() {
    auto& tls = std::get<TlsStream>(conn_->stream);
    std::string out;
    try {
      for (;;) {
        out.clear();
        while (out.size() < kH2WriteBatch) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) co_return;
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
          const Limit limit = limit_after(write_limit_, "write");
          bool to = false;
          auto [ec, n] = co_await timed(asio::async_write(tls, asio::buffer(out), asio::deferred), limit, to);
          if (ec || to) co_return;
          continue;
        }
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
        (void)co_await writer_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    } catch (const std::exception&) {
      // cancelled: another loop ended the connection
    }
  }

  // Ends the connection once it has had no stream for the idle limit (or at once when its
  // pool has gone).
  Task<void> idle_loop() {
    try {
      for (;;) {
        auto [ec] = co_await idle_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (reserved_.load() == 0 && (!ec || orphaned_)) {
          usable_ = false;
          // A slot taken meanwhile finds the connection closed and goes elsewhere.
          if (reserved_.load() == 0) co_return;
        }
        if (!ec) idle_timer_.expires_at(Clock::time_point::max());
      }
    } catch (const std::exception&) {
    }
  }

  // Ends the connection when its server has gone silent while requests wait on it: after
  // health_.quiet without a frame a PING goes out, and any frame back within health_.answer
  // (its ACK or anything else) proves the server there.
  Task<void> health_loop() {
    try {
      for (;;) {
        (void)co_await health_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        const Clock::time_point now = Clock::now();
        if (ping_sent_ && last_read_ >= *ping_sent_) ping_sent_.reset();
        if (ping_sent_) {
          if (now >= *ping_sent_ + health_.answer) {
            silent_ = true;
            co_return;
          }
          health_timer_.expires_at(*ping_sent_ + health_.answer);
        } else if (streams_.empty()) {
          health_timer_.expires_at(Clock::time_point::max());
        } else if (now - last_read_ >= health_.quiet) {
          if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) co_return;
          ping_sent_ = now;
          health_timer_.expires_at(now + health_.answer);
          wake_writer();
        } else {
          health_timer_.expires_at(last_read_ + health_.quiet);
        }
      }
    } catch (const std::exception&) {
      // cancelled: another loop ended the connection
    }
  }

  // ---- session callbacks (on the strand, inside mem_recv and mem_send) ----

  static ssize_t send_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    const std::size_t n = std::min(length, s.body.size() - s.body_offset);
    std::memcpy(buf, s.body.data() + s.body_offset, n);
    s.body_offset += n;
    if (s.body_offset == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                       std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = from(user).find(frame->hd.stream_id);
    if (!s || s->head_done) return 0;  // trailers are dropped
    s->header_bytes += name_size + value_size;
    if (s->header_bytes > kHeaderLimit) {
      s->failure = error("read response head: header fields too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_size);
    if (name == ":status") {
      s->status = 0;
      for (char c : value) s->status = s->status * 10 + static_cast<unsigned>(c - '0');
    } else if (!name.starts_with(':')) {
      if (name == "content-length") {
        std::uint64_t v = 0;
        for (char c : value) v = v * 10 + static_cast<unsigned>(c - '0');
        s->length = v;
      }
      s->headers.emplace_back(std::string(name), std::string(value));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t size, void* user) {
    nghttp2_session_consume_connection(session, size);
    auto s = from(user).find(id);
    if (!s || s->failure) {
      nghttp2_session_consume_stream(session, id, size);
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), size);
    s->wake.cancel();
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = from(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          c.max_streams_ = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
          c.settings_known_ = true;
          c.dial_turn_.reset();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.usable_ = false;
        c.goaway_last_ = frame->goaway.last_stream_id;
        for (auto& [id, s] : c.streams_) {
          if (id > c.goaway_last_) s->retry = true;
        }
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      if (s->status >= 100 && s->status < 200) {
        // An interim reply: the real one follows.
        s->status = 0;
        s->headers.clear();
        s->length.reset();
        s->header_bytes = 0;
      } else {
        s->head_done = true;
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->ended = true;
    s->wake.cancel();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (auto s = from(user).find(frame->hd.stream_id)) s->sent = true;
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto& c = from(user);
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    c.streams_.erase(frame->hd.stream_id);
    c.finish(*s, true, nghttp2_strerror(lib_error));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& c = from(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto s = std::move(it->second);
    c.streams_.erase(it);
    // A server that answers without ever sending its settings: the others dial their own.
    c.dial_turn_.reset();
    const bool refused = code == NGHTTP2_REFUSED_STREAM || id > c.goaway_last_ || s->retry;
    std::string why = "the server reset the stream (" + std::string(nghttp2_http2_strerror(code)) + ")";
    c.finish(*s, refused, why);
    return 0;
  }

  const asio::any_io_executor strand_;
  const std::unique_ptr<Connection> conn_;
  const Duration idle_limit_;
  const H2Health health_;
  asio::steady_timer health_timer_;
  Clock::time_point last_read_ = Clock::now();
  std::optional<Clock::time_point> ping_sent_;
  bool silent_ = false;  // ended for want of an answer to its PING
  const Duration write_limit_{std::chrono::seconds(295)};
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  asio::steady_timer writer_wake_;
  asio::steady_timer idle_timer_;
  std::int32_t goaway_last_ = std::numeric_limits<std::int32_t>::max();
  bool ended_ = false;
  bool orphaned_ = false;
  std::atomic<bool> usable_{true};
  std::atomic<std::uint32_t> reserved_{0};
  std::atomic<std::uint32_t> max_streams_{kAssumedMaxStreams};
  std::atomic<bool> settings_known_{false};
  std::optional<util::AsyncMutex::Guard> dial_turn_;
};

inline void H2Slot::drop() {
  if (conn_ && !passed_) conn_->give_back();
  conn_.reset();
}

class Pool;

// Closes the kept idle connections of an execution context when it shuts down: a socket must
// not outlive its context, and a Client may (a test runs each task on a context of its own).
class IdleShutdown final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit IdleShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}

  void track(std::weak_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

// The connections of one Client, by server (scheme, host, port) and proxy; the TLS
// configuration is the Client's own. Thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Duration idle_limit, std::size_t max_idle, H2Health health)
      : idle_limit_(idle_limit), max_idle_(max_idle), health_(health) {}
  ~Pool() {
    for (auto& [key, entry] : entries_) {
      for (auto& idle : entry.idle) idle->close();
      for (auto& weak : entry.h2) {
        if (auto c = weak.lock()) c->orphan();
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Duration idle_limit() const { return idle_limit_; }
  H2Health health() const { return health_; }

  // A kept HTTP/1.1 connection that the server has not closed meanwhile, or null.
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mu_);
      auto& idle = entries_[key].idle;
      sweep(idle, dead);
      while (!idle.empty() && !found) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        if (quiet(*conn)) {
          found = std::move(conn);
        } else {
          dead.push_back(std::move(conn));
        }
      }
    }
    for (auto& conn : dead) conn->close();
    return found;
  }

  // Keeps a connection whose reply was read to its end; closes any other.
  void put_idle(const std::string& key, std::unique_ptr<Connection> conn) {
    if (!conn->reusable() || max_idle_ == 0) {
      conn->close();
      return;
    }
    conn->idle_since = Clock::now();
    conn->failed.reset();
    conn->unanswered = false;
    std::vector<std::unique_ptr<Connection>> dead;
    bool track = false;
    {
      std::lock_guard lock(mu_);
      track = contexts_.insert(conn->context).second;
    }
    if (track) asio::use_service<IdleShutdown>(*conn->context).track(weak_from_this());
    {
      std::lock_guard lock(mu_);
      auto& idle = entries_[key].idle;
      sweep(idle, dead);
      while (idle.size() >= max_idle_) {
        dead.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      idle.push_back(std::move(conn));
    }
    for (auto& c : dead) c->close();
  }

  // Closes the idle connections whose sockets belong to `context`, which shuts down.
  void drop_context(asio::execution_context* context) {
    std::vector<std::unique_ptr<Connection>> dead;
    {
      std::lock_guard lock(mu_);
      contexts_.erase(context);
      for (auto& [key, entry] : entries_) {
        for (auto& conn : entry.idle) {
          if (conn->context == context) dead.push_back(std::move(conn));
        }
        std::erase(entry.idle, nullptr);
      }
    }
    for (auto& conn : dead) conn->close();
  }

  // A stream slot of an open HTTP/2 connection, taken for the caller, or none.
  H2Slot take_h2(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& list = entries_[key].h2;
    std::erase_if(list, [](const std::weak_ptr<H2Connection>& w) {
      auto c = w.lock();
      return !c || !c->usable();
    });
    for (auto& weak : list) {
      if (auto c = weak.lock(); c && c->try_reserve()) return H2Slot(std::move(c));
    }
    return {};
  }

  void add_h2(const std::string& key, const std::shared_ptr<H2Connection>& c) {
    std::lock_guard lock(mu_);
    entries_[key].h2.push_back(c);
  }

  // Whether the server is known to answer without HTTP/2.
  bool speaks_h1_only(const std::string& key) {
    std::lock_guard lock(mu_);
    return entries_[key].h1_only;
  }
  void learn_h1_only(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_[key].h1_only = true;
  }

  // New connections to a server that may speak HTTP/2 are made one at a time, so that
  // requests arriving together share the first one instead of each making its own.
  std::shared_ptr<util::AsyncMutex> dial_lock(const std::string& key, std::uint64_t& failures) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    if (!entry.dialing) entry.dialing = std::make_shared<util::AsyncMutex>();
    failures = entry.dial_failures;
    return entry.dialing;
  }
  // A dial that failed while the caller waited for its turn: the caller takes that failure
  // rather than waiting a full connect time of its own.
  std::optional<Error> failed_since(const std::string& key, std::uint64_t failures) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    if (entry.dial_failures != failures && entry.last_failure) return entry.last_failure;
    return std::nullopt;
  }
  void dial_ended(const std::string& key, const Outcome& outcome) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[key];
    if (outcome) {
      entry.last_failure.reset();
    } else {
      ++entry.dial_failures;
      entry.last_failure = outcome.error();
    }
  }

 private:
  struct Entry {
    std::deque<std::unique_ptr<Connection>> idle;  // oldest first
    std::vector<std::weak_ptr<H2Connection>> h2;
    bool h1_only = false;
    std::shared_ptr<util::AsyncMutex> dialing;
    std::uint64_t dial_failures = 0;
    std::optional<Error> last_failure;
  };

  // Nothing may be readable on an idle connection: data there is a close, a reset or a
  // reply to nobody.
  static bool quiet(Connection& conn) {
    const int fd = std::visit([](auto& s) { return s.lowest_layer().native_handle(); }, conn.stream);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  void sweep(std::deque<std::unique_ptr<Connection>>& idle, std::vector<std::unique_ptr<Connection>>& dead) {
    const auto now = Clock::now();
    while (!idle.empty() && now - idle.front()->idle_since >= idle_limit_) {
      dead.push_back(std::move(idle.front()));
      idle.pop_front();
    }
  }

  const Duration idle_limit_;
  const std::size_t max_idle_;
  const H2Health health_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::set<asio::execution_context*> contexts_;  // those whose IdleShutdown knows this pool
};

void IdleShutdown::shutdown() {
  std::vector<std::weak_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    pools.swap(pools_);
  }
  for (const auto& weak : pools) {
    if (auto pool = weak.lock()) pool->drop_context(&context());
  }
}

// A body read from an HTTP/1.1 connection, which goes back to its pool once the body has
// been read to the end.
struct H1Body final : Body {
  H1Body(std::unique_ptr<Connection> c, std::weak_ptr<Pool> p, std::string k)
      : conn(std::move(c)), pool(std::move(p)), key(std::move(k)) {
    if (conn->parser->is_done()) release();
  }
  ~H1Body() override {
    if (conn) conn->close();
  }

  Task<Result<std::string>> next_piece() override {
    if (failed) co_return *failed;
    if (!conn) co_return std::string();
    auto piece = co_await conn->next_piece();
    if (piece && piece->empty()) release();
    co_return piece;
  }
  std::optional<std::uint64_t> announced_length() const override {
    if (!conn || conn->failed || conn->parser->is_done()) return std::nullopt;
    if (auto length = conn->parser->content_length()) return *length;
    return std::nullopt;
  }
  Error fail(std::string message) override {
    failed = conn ? conn->fail(std::move(message)) : error(std::move(message));
    return *failed;
  }
  bool has_failed() const override { return failed || (conn && conn->failed); }

  void release() {
    auto p = pool.lock();
    if (p && conn->reusable()) {
      p->put_idle(key, std::move(conn));
    } else {
      conn->close();
    }
    conn.reset();
  }

  std::unique_ptr<Connection> conn;  // null once given back
  std::weak_ptr<Pool> pool;
  std::string key;
  std::optional<Error> failed;
};

// A body read from an HTTP/2 stream; dropping it before its end resets the stream.
struct H2Body final : Body {
  H2Body(std::shared_ptr<H2Connection> c, std::shared_ptr<H2Stream> s, Limit t, Duration r,
         std::optional<std::uint64_t> l)
      : conn(std::move(c)), stream(std::move(s)), total(std::move(t)), read_timeout(r), length(l) {}
  ~H2Body() override { abandon(); }

  Task<Result<std::string>> next_piece() override {
    if (failed) co_return *failed;
    if (done) co_return std::string();
    const Limit limit = earliest(limit_after(read_timeout, "read"), total);
    // Locals, not temporaries: GCC 12 may destroy temporaries beside a co_await twice.
    const asio::any_io_executor strand = conn->strand();
    auto taking = conn->take(stream, limit);
    auto piece = co_await util::hop(strand, std::move(taking));
    started = true;
    if (!piece) {
      failed = piece.error();
      abandon();
    } else if (piece->empty()) {
      done = true;
    }
    co_return piece;
  }
  std::optional<std::uint64_t> announced_length() const override {
    return started || done ? std::nullopt : length;
  }
  Error fail(std::string message) override {
    failed = error(std::move(message));
    abandon();
    return *failed;
  }
  bool has_failed() const override { return failed.has_value(); }

  void abandon() {
    if (done) return;
    done = true;
    asio::post(conn->strand(), [c = conn, s = stream] { c->reset(s); });
  }

  std::shared_ptr<H2Connection> conn;
  std::shared_ptr<H2Stream> stream;
  Limit total;
  Duration read_timeout{0};
  std::optional<std::uint64_t> length;
  std::optional<Error> failed;
  bool started = false;
  bool done = false;
};

}  // namespace detail

// ---- Url ----

std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::host_header() const {
  if (port == (https ? 443 : 80)) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return authority();
}

Result<Url> parse_url(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) {
      return error("invalid URL: it holds a space, a control character or a non-ASCII character");
    }
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return error("invalid URL: no scheme");
  Url url;
  const std::string scheme = lowered(text.substr(0, sep));
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    if (!is_token(scheme) || scheme.size() > 16) return error("invalid URL: bad scheme");
    return error("unsupported URL scheme \"" + scheme + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    auto pass =
        percent_decode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1));
    if (!user || !pass) return error("invalid URL: bad percent-encoding in the user information");
    url.username = std::move(*user);
    url.password = std::move(*pass);
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return error("invalid URL: unclosed \"[\" in the host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return error("invalid URL: bad text after the IPv6 address");
      port_text = after.substr(1);
    }
    error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return error("invalid URL: bad IPv6 address");
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return error("invalid URL: bad host name");
  }
  if (host.empty()) return error("invalid URL: no host");
  url.host = lowered(host);

  url.port = url.https ? 443 : 80;
  if (port_text && !port_text->empty()) {
    auto port = parse_port(*port_text);
    if (!port) return error("invalid URL: bad port");
    url.port = *port;
  }

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    url.target = "/";
  } else if (tail.front() == '?') {
    url.target = "/" + std::string(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

// ---- proxies ----

bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port) {
  const std::string name = lowered(host);
  error_code hec;
  const auto host_ip = asio::ip::make_address(name, hec);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lowered(trim_ascii(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string_view pattern = entry;
    std::optional<std::uint16_t> entry_port;
    if (pattern.front() == '[') {
      auto close = pattern.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view after = pattern.substr(close + 1);
      pattern = pattern.substr(1, close - 1);
      if (!after.empty()) {
        if (after.front() != ':' || !(entry_port = parse_port(after.substr(1)))) continue;
      }
    } else if (std::count(pattern.begin(), pattern.end(), ':') == 1) {
      auto colon = pattern.find(':');
      if (!(entry_port = parse_port(pattern.substr(colon + 1)))) continue;
      pattern = pattern.substr(0, colon);
    }
    if (entry_port && *entry_port != port) continue;

    error_code eec;
    const auto entry_ip = asio::ip::make_address(std::string(pattern), eec);
    if (!eec) {
      if (!hec && entry_ip == host_ip) return true;
      continue;
    }
    if (pattern.starts_with("*.")) pattern.remove_prefix(1);
    if (pattern.starts_with(".")) pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> proxy_for(const Url& target, std::string_view explicit_proxy) {
  std::string chosen;
  if (!trim_ascii(explicit_proxy).empty()) {
    chosen = trim_ascii(explicit_proxy);
  } else {
    chosen = target.https ? first_env("HTTPS_PROXY", "https_proxy") : first_env("HTTP_PROXY", "http_proxy");
    if (chosen.empty()) return std::optional<Url>{};
    if (no_proxy_matches(first_env("NO_PROXY", "no_proxy"), target.host, target.port)) {
      return std::optional<Url>{};
    }
  }
  auto proxy = parse_proxy_url(chosen);
  if (!proxy) return proxy.error();
  return std::optional<Url>(std::move(proxy).value());
}

// ---- Response ----

Response::Response(unsigned status, std::string reason, Headers headers, std::unique_ptr<detail::Body> body)
    : status_(status), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return status_; }
const std::string& Response::reason() const { return reason_; }
const Headers& Response::headers() const { return headers_; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::close() {
  if (body_ && !body_->has_failed()) body_->fail("read body: the response was closed");
}

Task<Result<std::string>> Response::read_some() {
  if (!body_) co_return error("read body: no connection");
  if (!body_->pending.empty()) co_return std::exchange(body_->pending, {});
  co_return co_await body_->next_piece();
}

Task<Result<std::string>> Response::read_all(std::size_t max_bytes) {
  if (!body_) co_return error("read body: no connection");
  auto& c = *body_;
  const std::string too_big = "read body: the body exceeds " + std::to_string(max_bytes) + " bytes";
  if (auto length = c.announced_length(); length && *length > max_bytes) co_return c.fail(too_big);
  std::string all = std::exchange(c.pending, {});
  for (;;) {
    if (all.size() > max_bytes) co_return c.fail(too_big);
    auto piece = co_await c.next_piece();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return all;
    all += *piece;
  }
}

Task<Result<std::optional<std::string>>> Response::read_line(std::size_t max_line) {
  if (!body_) co_return error("read body: no connection");
  auto& c = *body_;
  std::size_t scanned = 0;
  for (;;) {
    if (auto nl = c.pending.find('\n', scanned); nl != std::string::npos) {
      if (nl > max_line) break;
      std::string line = c.pending.substr(0, nl);
      c.pending.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (c.pending.size() > max_line) break;
    scanned = c.pending.size();
    auto piece = co_await c.next_piece();
    if (!piece) co_return piece.error();
    if (piece->empty()) {
      if (c.pending.empty()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(std::exchange(c.pending, {}));
    }
    c.pending += *piece;
  }
  co_return c.fail("read body: a line exceeds " + std::to_string(max_line) + " bytes");
}

// The system trust roots, loaded once per process for each SSL_CERT_FILE/SSL_CERT_DIR
// setting: reading the bundle costs far more than a request, and every client wants it.
static X509_STORE* system_roots() {
  static std::mutex mu;
  // Never destroyed: the stores live as long as the process, and contexts may still hold them.
  static auto& stores = *new std::map<std::pair<std::string, std::string>, X509_STORE*>;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  std::pair<std::string, std::string> key{file ? file : "", dir ? dir : ""};
  std::lock_guard lock(mu);
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    X509_STORE_free(store);
    return nullptr;
  }
  stores.emplace(std::move(key), store);  // kept for the life of the process
  return store;
}


// ---- Client ----

struct Client::State {
  std::shared_ptr<asio::ssl::context> tls;
  std::string server_name;
  bool insecure_skip_verify = false;
  std::optional<Url> proxy;  // the explicit proxy
  Duration connect_timeout{0};
  Duration total_timeout{0};
  Duration read_timeout{0};
  std::shared_ptr<detail::Pool> pool;
};

Result<Client> Client::create(ClientOptions options) {
  auto state = std::make_shared<State>();
  state->pool = std::make_shared<detail::Pool>(options.idle_limit, options.max_idle,
                                               detail::H2Health{options.ping_after_quiet, options.ping_timeout});
  state->server_name = options.tls.server_name;
  state->insecure_skip_verify = options.tls.insecure_skip_verify;
  state->connect_timeout = options.connect_timeout;
  state->total_timeout = options.total_timeout;
  state->read_timeout = options.read_timeout;
  if (!trim_ascii(options.proxy_url).empty()) {
    auto proxy = parse_proxy_url(options.proxy_url);
    if (!proxy) return proxy.error();
    state->proxy = std::move(proxy).value();
  }
  if (!state->server_name.empty()) {
    error_code ec;
    asio::ip::make_address(state->server_name, ec);
    const auto& n = state->server_name;
    if (ec && !std::all_of(n.begin(), n.end(), is_host_char)) return error("TLS: invalid server name");
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // An encrypted key must fail, never prompt on the terminal.
  SSL_CTX_set_default_passwd_cb(native, refuse_passphrase);
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) return error("TLS: cannot set ALPN");
  ctx->set_verify_mode(options.tls.insecure_skip_verify ? asio::ssl::verify_none : asio::ssl::verify_peer);

  error_code ec;
  if (options.tls.ca_pem.empty()) {
    X509_STORE* roots = system_roots();
    if (roots == nullptr) return error("TLS: cannot load the system trust roots");
    SSL_CTX_set1_cert_store(native, roots);
  } else {
    ctx->add_certificate_authority(asio::buffer(options.tls.ca_pem), ec);
    if (ec) return error("TLS: invalid CA certificate: " + ec.message());
  }

  const bool has_cert = !options.tls.client_cert_pem.empty(), has_key = !options.tls.client_key_pem.empty();
  if (has_cert != has_key) return error("TLS: a client certificate needs its key and a key its certificate");
  if (has_cert) {
    ctx->use_certificate_chain(asio::buffer(options.tls.client_cert_pem), ec);
    if (ec) return error("TLS: invalid client certificate: " + ec.message());
    ctx->use_private_key(asio::buffer(options.tls.client_key_pem), asio::ssl::context::pem, ec);
    if (ec) return error("TLS: invalid client key: " + ec.message());
    if (SSL_CTX_check_private_key(native) != 1) {
      ERR_clear_error();
      return error("TLS: the client key does not match the client certificate");
    }
  }
  state->tls = std::move(ctx);
  return Client(std::move(state));
}

Task<Result<Response>> Client::send(Request request) const { return exchange(state_, std::move(request)); }

namespace {

// Which kept connections a request may use: the server and the way to it.
std::string pool_key(const Url& url, const std::optional<Url>& proxy) {
  std::string key = (url.https ? "https://" : "http://") + url.authority();
  if (proxy) key += " via " + proxy->username + ":" + proxy->password + "@" + proxy->authority();
  return key;
}

// Header fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool connection_specific(std::string_view name) {
  for (std::string_view n : {"host", "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
                             "te", "proxy-authorization"}) {
    if (iequals(name, n)) return true;
  }
  return false;
}

// A reply head with the body still to read.
struct Reply {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::unique_ptr<detail::Body> body;
};

// One request on an HTTP/1.1 connection. `unanswered`: it failed before the server answered.
Task<Result<Reply>> exchange_h1(std::unique_ptr<detail::Connection> conn,
                                   const bhttp::request<bhttp::string_body>& req, bool head, Limit total,
                                   Duration read_timeout, std::weak_ptr<detail::Pool> pool, std::string key,
                                   bool& unanswered) {
  conn->total = std::move(total);
  conn->read_timeout = read_timeout;
  conn->replayable = is_replayable(req.method_string());
  unanswered = false;
  auto sent = co_await conn->write(req);
  if (sent) sent = co_await conn->read_head(head);
  if (!sent) {
    unanswered = conn->unanswered;
    co_return sent.error();
  }
  const auto& reply = conn->parser->get();
  Headers headers;
  for (const auto& field : reply)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  Reply out{reply.result_int(), std::string(reply.reason()), std::move(headers), nullptr};
  out.body = std::make_unique<detail::H1Body>(std::move(conn), std::move(pool), std::move(key));
  co_return out;
}

// One request as a stream of an HTTP/2 connection. `retry`: the server never saw it.
Task<Result<Reply>> exchange_h2(detail::H2Slot slot, Headers fields, std::string body, bool head, Limit total,
                                Duration read_timeout, bool& retry) {
  std::shared_ptr<detail::H2Connection> conn = slot.connection();
  auto stream = std::make_shared<detail::H2Stream>(conn->strand());
  stream->body = std::move(body);
  const Limit head_limit = earliest(limit_after(read_timeout, "read"), total);
  const asio::any_io_executor strand = conn->strand();
  auto opening = conn->open(stream, std::move(slot), std::move(fields), head_limit);
  detail::H2Opened opened = co_await util::hop(strand, std::move(opening));
  retry = opened.retry;
  if (opened.failure) co_return std::move(*opened.failure);
  Reply out{opened.status, std::string(bhttp::obsolete_reason(bhttp::int_to_status(opened.status))),
            std::move(opened.headers), nullptr};
  // A reply to HEAD, and a 204 or 304, has no body, whatever length it names.
  const bool bodiless = head || opened.status == 204 || opened.status == 304;
  out.body = std::make_unique<detail::H2Body>(std::move(conn), std::move(stream), std::move(total), read_timeout,
                                              bodiless ? std::nullopt : opened.length);
  co_return out;
}

}  // namespace

Task<Result<Response>> Client::exchange(std::shared_ptr<const State> state, Request request) {
  auto url = parse_url(request.url);
  if (!url) co_return url.error();
  bool has_host = false;
  if (auto checked = check_request(request, has_host); !checked) co_return checked.error();
  std::optional<Url> proxy = state->proxy;
  if (!proxy) {
    auto from_env = proxy_for(*url, {});
    if (!from_env) co_return from_env.error();
    proxy = std::move(from_env).value();
  }

  const Duration total = request.total_timeout.value_or(state->total_timeout);
  const Limit total_limit = limit_after(total, "request");
  const Duration read_timeout = request.read_timeout.value_or(state->read_timeout);
  Dial dial;
  dial.url = *url;
  dial.proxy = proxy;
  dial.tunnel = url->https;
  dial.tls = state->tls;
  dial.server_name = state->server_name;
  dial.insecure_skip_verify = state->insecure_skip_verify;
  dial.offer_h2 = url->https;
  dial.limit = earliest(limit_after(state->connect_timeout, "connect to " + url->authority()), total_limit);
  asio::any_io_executor ex = co_await asio::this_coro::executor;

  const bool head = request.method == "HEAD";
  const bool needs_length = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
  std::string authority = url->host_header();
  Headers fields;  // the HTTP/2 head, made when needed
  if (url->https) {
    for (const auto& [name, value] : request.headers) {
      if (iequals(name, "host")) authority = value;
    }
    fields.emplace_back(":method", request.method);
    fields.emplace_back(":scheme", "https");
    fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", url->target);
    for (const auto& [name, value] : request.headers) {
      if (!connection_specific(name)) fields.emplace_back(lowered(name), value);
    }
    if (needs_length) fields.emplace_back("content-length", std::to_string(request.body.size()));
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(proxy && !url->https ? "http://" + url->host_header() + url->target : url->target);
  req.version(11);
  if (!has_host) req.set(bhttp::field::host, url->host_header());
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (proxy && !url->https && (!proxy->username.empty() || !proxy->password.empty())) {
    req.set(bhttp::field::proxy_authorization, basic_credentials(*proxy));
  }
  req.body() = request.body;
  if (needs_length) req.content_length(req.body().size());

  detail::Pool& pool = *state->pool;
  const std::string key = pool_key(*url, proxy);
  std::optional<Error> last;
  // A request that a kept connection's server never saw goes once more, on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    detail::H2Slot h2;
    std::unique_ptr<detail::Connection> h1;
    bool reused = true;
    if (url->https) h2 = pool.take_h2(key);
    if (!h2 && attempt == 0) h1 = pool.take_idle(key);
    if (!h2 && !h1) {
      reused = false;
      std::optional<util::AsyncMutex::Guard> turn;
      if (url->https && !pool.speaks_h1_only(key)) {
        std::uint64_t failures = 0;
        auto lock = pool.dial_lock(key, failures);
        turn.emplace(co_await lock->lock());
        if (auto failed = pool.failed_since(key, failures)) co_return std::move(*failed);
        if (pool.speaks_h1_only(key)) {
          turn.reset();
        } else if ((h2 = pool.take_h2(key))) {
          turn.reset();
          reused = true;
        }
      }
      if (!h2) {
        auto opened = co_await open_connection(dial, ex);
        if (turn) {
          // A dial that its own request ended (cancelled, or out of its own time) says nothing
          // about the server: the next request waiting for the turn dials anew.
          auto cs = co_await asio::this_coro::cancellation_state;
          const bool ended_by_request = !opened && (cs.cancelled() != asio::cancellation_type::none ||
                                                    (total_limit.at && Clock::now() >= *total_limit.at));
          if (!ended_by_request) pool.dial_ended(key, opened ? Outcome{} : Outcome(opened.error()));
        }
        if (!opened) co_return opened.error();
        std::unique_ptr<detail::Connection> conn = std::move(opened).value();
        if (conn->h2) {
          const asio::any_io_executor strand = util::make_strand(ex);
          auto made =
              std::make_shared<detail::H2Connection>(strand, std::move(conn), pool.idle_limit(), pool.health());
          if (!made->start()) co_return error("HTTP/2: the session cannot start");
          if (turn) made->hold_dial_turn(std::move(*turn));
          pool.add_h2(key, made);
          asio::co_spawn(strand, detail::H2Connection::run(made), asio::detached);
          h2 = detail::H2Slot(std::move(made));  // the slot its maker holds
        } else {
          if (url->https) pool.learn_h1_only(key);
          h1 = std::move(conn);
        }
      }
    }
    if (h2) {
      bool retry = false;
      auto reply = co_await exchange_h2(std::move(h2), fields, request.body, head, total_limit, read_timeout,
                                        retry);
      if (reply) co_return Response(reply->status, std::move(reply->reason), std::move(reply->headers),
                                    std::move(reply->body));
      if (!retry) co_return std::move(reply).error();
      last = std::move(reply).error();
      continue;
    }
    bool unanswered = false;
    auto reply = co_await exchange_h1(std::move(h1), req, head, total_limit, read_timeout, state->pool, key,
                                      unanswered);
    if (reply) co_return Response(reply->status, std::move(reply->reason), std::move(reply->headers),
                                  std::move(reply->body));
    if (!reused || !unanswered) co_return std::move(reply).error();
    last = std::move(reply).error();
  }
  co_return std::move(*last);
}

// ---- WebSocket ----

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
