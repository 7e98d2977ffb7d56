// Dialing: the name look-up, the TCP connect, a CONNECT tunnel through a proxy and the TLS
// handshake (with the server name checked and HTTP/2 offered), all within one connect limit.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/compose.hpp>
#include <cerrno>

#include "http/client_internal.h"
#include "http/dead_path.h"

namespace tolvane::http::detail {

namespace {

// Name resolution cannot be cancelled per operation in Asio, so cancellation cancels the resolver.
struct ResolveImpl {
  // Borrowed: the caller's resolver has to outlive the look-up, as the local one in connect_tcp()
  // does across its co_await.
  Tcp::resolver* resolver;
  std::string host;
  std::string port;
  // Tells the two calls of operator() apart: the first starts the look-up, the second brings its
  // result.
  bool started = false;

  // async_compose makes the first call with the default arguments; async_resolve makes the second,
  // since the operation hands itself over as the completion handler.
  template <class Self>
  void operator()(Self& self, error_code ec = {}, Tcp::resolver::results_type results = {}) {
    auto slot = self.get_cancellation_state().slot();
    if (!started) {
      started = true;
      // This stops all look-ups on the resolver, so a resolver is not to be shared between
      // requests; connect_tcp() makes one for each call.
      if (slot.is_connected()) slot.assign([r = resolver](asio::cancellation_type) { r->cancel(); });
      // The move takes this object's state along, so nothing of it may be used afterwards.
      resolver->async_resolve(host, port, std::move(self));
      return;
    }
    // The slot's handler holds a bare resolver pointer; it goes before completion, after which the
    // resolver may be destroyed.
    if (slot.is_connected()) slot.clear();
    self.complete(ec, std::move(results));
  }
};

// Deferred: nothing starts until the result is awaited, which lets timed() put the limit around
// it.
auto resolve_op(Tcp::resolver& resolver, std::string host, std::uint16_t port) {
  return asio::async_compose<const asio::deferred_t, void(error_code, Tcp::resolver::results_type)>(
      ResolveImpl{&resolver, std::move(host), std::to_string(port)}, asio::deferred, resolver);
}

// Sockets must not leak into child processes (helm, re-executed engines).
error_code open_cloexec(Tcp::socket& socket, const Tcp& protocol) {
  error_code ec;
#ifdef SOCK_CLOEXEC
  // The flag is set in the same call that creates the descriptor, so a fork and exec on another
  // thread cannot fall in between.
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  socket.assign(protocol, fd, ec);
  // After a failed assign the socket object does not own the descriptor, so it is closed by hand.
  if (ec) ::close(fd);
#else
  socket.open(protocol, ec);
  if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    // errno is saved before close(), which may overwrite it.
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
  // A literal address needs no look-up; a parse error here only means that the host is a name.
  auto address = asio::ip::make_address(dial.host, aec);
  if (!aec) {
    endpoints.emplace_back(address, dial.port);
  } else {
    Tcp::resolver resolver(ex);
    bool to = false;
    auto [ec, results] = co_await timed(resolve_op(resolver, dial.host, dial.port), limit, to);
    // The flag is tested before the error code, here and after the other timed steps, so that an
    // expired limit is reported in the limit's own words.
    if (to) co_return error(limit.message());
    if (ec) co_return error("resolve " + std::string(label) + dial.host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Reported as it stands when the look-up succeeds with an empty list and the loop never runs.
  error_code last = asio::error::host_not_found;
  // Addresses are tried one after another under the same limit: none has a share of its own, and a
  // timeout ends the dial instead of moving on to the next.
  for (const auto& endpoint : endpoints) {
    Tcp::socket socket(ex);
    if (auto ec = open_cloexec(socket, endpoint.protocol())) {
      last = ec;
      // A family this host cannot open, such as IPv6 where it is disabled, does not rule out the
      // remaining addresses.
      continue;
    }
    bool to = false;
    auto [ec] = co_await timed(socket.async_connect(endpoint, asio::deferred), limit, to);
    if (to) co_return error(limit.message());
    if (!ec) {
      error_code ignored;
      // A failure is ignored because the option affects only latency, not whether the connection
      // works.
      socket.set_option(Tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
    // Cancelled by the caller, so the remaining addresses are not tried.
    if (ec == asio::error::operation_aborted) break;
  }
  co_return error("connect to " + where + ": " + last.message());
}

// Opens a tunnel to the target through an HTTP proxy with CONNECT.
Task<Outcome> open_tunnel(Tcp::socket& socket, const Url& proxy, const Url& target, const Limit& limit) {
  const std::string what = "proxy CONNECT to " + target.authority();
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target.authority(), 11};
  req.set(bhttp::field::host, target.authority());
  // One of the two is enough: a user name with an empty password is still sent.
  if (!proxy.username.empty() || !proxy.password.empty()) {
    req.set(bhttp::field::proxy_authorization, basic_credentials(proxy));
  }
  bool to = false;
  auto [wec, written] = co_await timed(bhttp::async_write(socket, req, asio::deferred), limit, to);
  if (to) co_return error(limit.message());
  if (wec) co_return error(what + ": " + wec.message());

  beast::flat_buffer buffer(kReadBufferLimit);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.skip(true);  // a reply to CONNECT has no body
  auto [rec, read] =
      co_await timed(bhttp::async_read_header(socket, buffer, parser, asio::deferred), limit, to);
  if (to) co_return error(limit.message());
  if (rec) co_return error(what + ": " + rec.message());
  const auto& head = parser.get();
  // Any 2xx opens the tunnel, not 200 alone.
  if (head.result_int() < 200 || head.result_int() > 299) {
    co_return error(what + ": proxy answered HTTP " + std::to_string(head.result_int()) + " " +
                    std::string(head.reason()));
  }
  // The TLS handshake reads from the socket directly, so nothing may be left over here.
  if (buffer.size() != 0) co_return error(what + ": unexpected data after the proxy's reply");
  co_return Outcome{};
}

// Has to run before the handshake, which sends the server name and applies the verification set
// here.
Outcome prepare_tls(TlsStream& tls, const std::string& name, bool skip_verify) {
  SSL* ssl = tls.native_handle();
  error_code ec;
  asio::ip::make_address(name, ec);
  const bool is_ip = !ec;
  // Server Name Indication carries host names only, never addresses.
  if (!is_ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left in it could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return error("TLS: server name \"" + name + "\" refused");
  }
  // The server name has been set by now, so it is still sent; neither the certificate chain nor
  // the name is checked.
  if (skip_verify) {
    tls.set_verify_mode(asio::ssl::verify_none);
    return {};
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  // Owned by the SSL object, so it is not freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int ok = 0;
  if (is_ip) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // A wildcard must be a whole label: *.example.com can match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (ok != 1) {
    ERR_clear_error();
    return error("TLS: server name \"" + name + "\" cannot be verified");
  }
  return {};
}

}  // namespace

// The order is fixed: TCP to the first hop, then the tunnel, then TLS with the target through it.
// A failure at any step drops what was opened so far.
Task<Result<std::unique_ptr<Connection>>> open_connection(const Dial& dial, asio::any_io_executor ex) {
  const Url& url = dial.url;
  const Url& first_hop = dial.proxy ? *dial.proxy : url;
  const std::string_view label = dial.proxy ? "proxy " : "";
  auto socket = co_await connect_tcp(ex, first_hop, label, dial.limit);
  if (!socket) co_return socket.error();
  // Set before the tunnel and the handshake, so that a path dying during either is noticed too.
  watch_path(socket->native_handle(), dial.dead_path_limit);
  if (dial.proxy && dial.tunnel) {
    auto tunnel = co_await open_tunnel(*socket, *dial.proxy, url, dial.limit);
    if (!tunnel) co_return tunnel.error();
  }
  auto conn = std::make_unique<Connection>(dial.tls, std::move(socket).value());
  conn->context = &asio::query(ex, asio::execution::context);
  // Kept because Connection::write() lifts the limit for a request body and restore_limit() needs
  // the value to set it again.
  conn->dead_path_limit = dial.dead_path_limit;
  if (url.https) {
    // The socket is moved out first: emplace destroys the variant's current member, which would
    // close it.
    Tcp::socket plain = std::move(std::get<Tcp::socket>(conn->stream));
    auto& tls = conn->stream.emplace<TlsStream>(std::move(plain), *conn->tls);
    // An override changes the name sent and verified, not the address dialled.
    const std::string& name = dial.server_name.empty() ? url.host : dial.server_name;
    if (auto ready = prepare_tls(tls, name, dial.insecure_skip_verify); !ready) co_return ready.error();
    if (dial.offer_h2) {
      // Each protocol follows its length in bytes, in order of preference: 2 for h2, 8 for
      // http/1.1, 12 bytes in all.
      static const unsigned char kBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      // Unlike most OpenSSL calls, this one returns 0 on success.
      if (SSL_set_alpn_protos(tls.native_handle(), kBoth, sizeof kBoth) != 0) co_return error("TLS: cannot set ALPN");
    }
    bool to = false;
    auto [ec] =
        co_await timed(tls.async_handshake(asio::ssl::stream_base::client, asio::deferred), dial.limit, to);
    if (to) co_return conn->fail(dial.limit.message());
    if (ec) {
      std::string message = "TLS handshake with " + url.authority() + ": " + ec.message();
      // Adds the certificate's own fault, such as an expired date; the result stays X509_V_OK when
      // the handshake failed for another reason.
      if (long verify = SSL_get_verify_result(tls.native_handle()); verify != X509_V_OK) {
        message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return conn->fail(std::move(message));
    }
    const unsigned char* chosen = nullptr;
    unsigned chosen_size = 0;
    // Points into the SSL object, without a terminating zero. If the server chose nothing, the
    // size is 0 and the connection speaks HTTP/1.1.
    SSL_get0_alpn_selected(tls.native_handle(), &chosen, &chosen_size);
    conn->h2 = dial.offer_h2 && std::string_view(reinterpret_cast<const char*>(chosen), chosen_size) == "h2";
  }
  co_return std::move(conn);
}

}  // namespace tolvane::http::detail
