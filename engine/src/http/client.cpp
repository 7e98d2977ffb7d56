#include "http/client.h"

#include <fcntl.h>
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
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <variant>

#include "util/base64.h"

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

Task<Result<Tcp::socket>> connect_tcp(const Url& dial, std::string_view label, const Limit& limit) {
  auto ex = co_await asio::this_coro::executor;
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

namespace detail {

// The live connection of one response: the stream, the parser of the reply and what has
// been read but not yet handed out.
struct Connection {
  Connection(std::shared_ptr<asio::ssl::context> context, Tcp::socket socket)
      : tls(std::move(context)), stream(std::in_place_type<Tcp::socket>, std::move(socket)) {}

  std::shared_ptr<asio::ssl::context> tls;  // declared first: the stream needs it until destroyed
  std::variant<Tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::string pending;
  Limit total;
  Duration read_timeout{0};
  std::optional<Error> failed;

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
    if (ec) co_return fail("send request: " + ec.message());
    co_return Outcome{};
  }

  Task<Outcome> read_head(bool head_request) {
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
      if (ec) co_return fail("read response head: " + ec.message());
      const unsigned status = parser->get().result_int();
      // Interim replies (100 Continue and the like) come before the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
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

Response::Response(unsigned status, std::string reason, Headers headers,
                   std::unique_ptr<detail::Connection> c)
    : status_(status), reason_(std::move(reason)), headers_(std::move(headers)), conn_(std::move(c)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  if (conn_) conn_->close();
}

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
  if (!conn_) return;
  if (!conn_->failed) conn_->failed = error("read body: the response was closed");
  conn_->close();
}

Task<Result<std::string>> Response::read_some() {
  if (!conn_) co_return error("read body: no connection");
  if (!conn_->pending.empty()) co_return std::exchange(conn_->pending, {});
  co_return co_await conn_->next_piece();
}

Task<Result<std::string>> Response::read_all(std::size_t max_bytes) {
  if (!conn_) co_return error("read body: no connection");
  auto& c = *conn_;
  const std::string too_big = "read body: the body exceeds " + std::to_string(max_bytes) + " bytes";
  if (!c.failed && !c.parser->is_done() && c.parser->content_length() &&
      *c.parser->content_length() > max_bytes) {
    co_return c.fail(too_big);
  }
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
  if (!conn_) co_return error("read body: no connection");
  auto& c = *conn_;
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
};

Result<Client> Client::create(ClientOptions options) {
  auto state = std::make_shared<State>();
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

Task<Result<Response>> Client::exchange(std::shared_ptr<const State> state, Request request) {
  auto url = parse_url(request.url);
  if (!url) co_return url.error();
  if (!is_token(request.method)) co_return error("invalid HTTP method");
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) co_return error("invalid header name");
    if (!is_field_value(value)) co_return error("invalid value for header \"" + name + "\"");
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
      co_return error("header \"" + name + "\" is set by the client itself");
    }
    has_host = has_host || iequals(name, "host");
  }
  std::optional<Url> proxy = state->proxy;
  if (!proxy) {
    auto from_env = proxy_for(*url, {});
    if (!from_env) co_return from_env.error();
    proxy = std::move(from_env).value();
  }

  const Duration total = request.total_timeout.value_or(state->total_timeout);
  const Limit total_limit = limit_after(total, "request");
  const Limit connect_limit =
      earliest(limit_after(state->connect_timeout, "connect to " + url->authority()), total_limit);

  auto socket = co_await connect_tcp(proxy ? *proxy : *url, proxy ? "proxy " : "", connect_limit);
  if (!socket) co_return socket.error();
  if (proxy && url->https) {
    auto tunnel = co_await open_tunnel(*socket, *proxy, *url, connect_limit);
    if (!tunnel) co_return tunnel.error();
  }

  auto conn = std::make_unique<detail::Connection>(state->tls, std::move(socket).value());
  conn->total = total_limit;
  conn->read_timeout = request.read_timeout.value_or(state->read_timeout);
  if (url->https) {
    Tcp::socket plain = std::move(std::get<Tcp::socket>(conn->stream));
    auto& tls = conn->stream.emplace<TlsStream>(std::move(plain), *conn->tls);
    const std::string& name = state->server_name.empty() ? url->host : state->server_name;
    if (auto ready = prepare_tls(tls, name, state->insecure_skip_verify); !ready) co_return ready.error();
    bool to = false;
    auto [ec] = co_await timed(tls.async_handshake(asio::ssl::stream_base::client, asio::deferred),
                               connect_limit, to);
    if (to) co_return conn->fail(connect_limit.message());
    if (ec) {
      std::string message = "TLS handshake with " + url->authority() + ": " + ec.message();
      if (long verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
        message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return conn->fail(std::move(message));
    }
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
  const bool needs_length = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
  req.body() = std::move(request.body);
  if (needs_length) req.content_length(req.body().size());

  if (auto sent = co_await conn->write(req); !sent) co_return sent.error();
  if (auto head = co_await conn->read_head(request.method == "HEAD"); !head) co_return head.error();

  const auto& head = conn->parser->get();
  Headers headers;
  for (const auto& field : head)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const unsigned status = head.result_int();
  std::string reason(head.reason());
  co_return Response(status, std::move(reason), std::move(headers), std::move(conn));
}

}  // namespace tolvane::http
