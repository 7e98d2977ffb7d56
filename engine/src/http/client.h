// The engine's one outgoing HTTP client: plain or TLS, direct or through a proxy, with
// time-outs, and with bodies read whole or streamed piece by piece.
//
// Connections are kept and reused by every copy of a Client: over TLS a server that offers
// HTTP/2 carries all requests as streams of one connection, any other gets an HTTP/1.1
// keep-alive pool. A Response holds its connection (HTTP/1.1) or its stream (HTTP/2) until
// its body has been read to the end, then the connection serves the next request; a
// Response dropped earlier closes its connection (HTTP/1.1) or resets its stream (HTTP/2).
// Every wait honours the caller's cancellation (co_spawn with a cancellation slot,
// asio::bind_cancellation_slot, or awaitable operators racing a timer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/asio.h"
#include "util/result.h"

namespace tolvane::http {

namespace detail {
struct Body;
struct WebSocketState;
}

using Duration = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An http or https URL taken apart.
struct Url {
  bool https = false;
  std::string host;  // lower-case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string target;    // path and query, at least "/"; the fragment is dropped
  std::string username;  // userinfo, percent-decoded (used for proxy URLs)
  std::string password;

  // "host:port", with brackets around an IPv6 literal.
  std::string authority() const;
  // Like authority(), without the port when it is the scheme's default (the Host header).
  std::string host_header() const;
};

// Accepts "http://" and "https://" URLs only. Refuses spaces, control bytes and non-ASCII
// bytes anywhere, an empty host and a bad port. The error text never repeats the userinfo.
Result<Url> parse_url(std::string_view text);

struct TlsOptions {
  std::string ca_pem;           // non-empty: trust only these roots instead of the system's
  std::string client_cert_pem;  // with client_key_pem: the certificate (chain) to present
  std::string client_key_pem;
  std::string server_name;            // non-empty: the name sent as SNI and verified instead of the URL host
  bool insecure_skip_verify = false;  // no chain and no name check
};

// How long a kept connection may stay unused before it is closed: shorter than the idle
// limits of the load balancers commonly in front of API servers would make a reuse race
// their close more often; longer keeps sockets of servers nobody asks any more.
inline constexpr Duration kConnectionIdleLimit = std::chrono::seconds(90);
// Idle HTTP/1.1 connections kept per server: enough for a burst of parallel requests (a
// discovery fans out a dozen) to find warm connections, few enough to bound the sockets a
// server that does not speak HTTP/2 keeps open for us. HTTP/2 needs no such cap: all
// requests share one connection.
inline constexpr std::size_t kMaxIdleConnectionsPerServer = 32;
// A kept HTTP/2 connection with requests on it that has heard nothing from its server for
// kPingAfterQuiet sends a PING; with no frame back within kPingTimeout the server is taken for
// gone without a word (a network change, a sleep, a dropped VPN) and the connection is closed,
// instead of every request on it waiting out its read time-out.
inline constexpr Duration kPingAfterQuiet = std::chrono::seconds(15);
inline constexpr Duration kPingTimeout = std::chrono::seconds(15);
// A connection to the API server whose network path died without a word fails within about
// kDeadPathLimit, over HTTP/1.1 as over HTTP/2: TCP keep-alive probes find it while the
// connection is idle (the first after half the limit of silence), and sent data left
// unacknowledged for the limit ends it while a request awaits its answer (not while an
// HTTP/1.1 body is written or waits for the server's window: a live server may read it late).
// Neither cuts a slow answer: a live server's kernel answers the probes and acknowledges the
// request at once, however long its answer takes. About the time a new connection had to find the same path dead.
inline constexpr Duration kDeadPathLimit = std::chrono::seconds(30);

// Zero turns a time-out off.
struct ClientOptions {
  TlsOptions tls;
  // Non-empty: every request goes through this proxy ("http://[user:pass@]host:port"),
  // whatever the proxy environment variables and NO_PROXY say.
  std::string proxy_url;
  // Name look-up, TCP connect, the proxy tunnel and the TLS handshake together.
  Duration connect_timeout = std::chrono::seconds(30);
  // From the start of the request to the end of the body.
  Duration total_timeout{0};
  // Each single wait for the server while writing the request and reading the reply;
  // restarts with every read. Leave it off for long-lived streams.
  Duration read_timeout{0};
  Duration idle_limit = kConnectionIdleLimit;
  std::size_t max_idle = kMaxIdleConnectionsPerServer;
  Duration ping_after_quiet = kPingAfterQuiet;  // zero: no PING
  Duration ping_timeout = kPingTimeout;
  Duration dead_path_limit = kDeadPathLimit;  // zero: no probes and no limit
};

// Not an aggregate on purpose: GCC 12 miscompiles brace-initialised aggregate temporaries
// inside co_await expressions (their strings are copied bitwise), and a request is most
// often built right in `co_await client.send(...)`.
struct Request {
  Request() = default;
  Request(std::string method, std::string url, Headers headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in order; Host is added unless given; Content-Length and
                    // Transfer-Encoding are the client's own and refused here
  std::string body;
  // Unset: the client's. Zero: none (a watch or a followed log sets read_timeout to zero).
  std::optional<Duration> total_timeout;
  std::optional<Duration> read_timeout;
};

// The reply head, and the body still on the wire. Use it from one task at a time.
// Destroying it (or close()) before the end of the body closes the connection (HTTP/1.1)
// or resets the stream (HTTP/2); a failed or cancelled read does too.
class Response {
 public:
  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The whole body; fails without reading further once it would exceed max_bytes.
  Task<Result<std::string>> read_all(std::size_t max_bytes);
  // The next piece of the body as it arrives; empty at the end of the body.
  Task<Result<std::string>> read_some();
  // The next line without its "\n" (a "\r" before it stays); a last line without "\n" is
  // returned too; nullopt at the end. Fails on a line longer than max_line bytes, after which
  // line_too_long() holds: the server's fault, told apart from a lost connection.
  Task<Result<std::optional<std::string>>> read_line(std::size_t max_line = kMaxLine);
  bool line_too_long() const { return line_too_long_; }

  void close();

 private:
  friend class Client;
  Response(unsigned status, std::string reason, Headers headers, std::unique_ptr<detail::Body> body);

  unsigned status_ = 0;
  std::string reason_;
  Headers headers_;
  std::unique_ptr<detail::Body> body_;
  bool line_too_long_ = false;
};

// A WebSocket opening that failed. When the server answered without switching protocols,
// `status`, `headers` and `body` are its answer (a 401, a 403 with a JSON Status, ...);
// otherwise `status` is 0 and `message` names the transport failure.
struct UpgradeError : Error {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// An open WebSocket, message by message. Ping and pong frames are answered inside while a
// receive() waits; a close frame from the server is answered and ends receive() with nullopt.
// Safe for one receiving task and any number of sending tasks on any threads: every
// operation runs on the socket's own strand and sends are queued one at a time. No read
// time-out: the socket may stay quiet for as long as the server likes. A cancelled operation
// closes the socket (a half-read or half-written frame cannot be resumed). Destroying the
// handle closes the socket at once, without a closing handshake.
class WebSocket {
 public:
  // Larger messages fail the read and close the socket.
  static constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

  struct Message {
    std::string data;
    bool binary = true;
  };

  // A close frame's code and reason.
  struct CloseReason {
    std::uint16_t code = 0;
    std::string reason;
  };

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The subprotocol the server chose; empty when it chose none.
  const std::string& protocol() const;

  // Sends one binary (or text) message.
  Task<Outcome> send(std::string data, bool binary = true);
  // The next whole message; nullopt once the server has closed the socket with a close frame.
  Task<Result<std::optional<Message>>> receive();
  // The server's close frame, once receive() has given nullopt.
  std::optional<CloseReason> close_reason() const;
  // The closing handshake (limited to a few seconds), then the socket is closed. Safe to
  // call more than once and while another task waits in receive().
  Task<void> close();

 private:
  friend class Client;
  explicit WebSocket(std::shared_ptr<detail::WebSocketState> state);
  std::shared_ptr<detail::WebSocketState> state_;
};

// A shareable handle to a prepared configuration (TLS context, proxy, time-outs) and to its
// connections; copies share both. Idle connections close after ClientOptions::idle_limit, and
// at most ClientOptions::max_idle idle HTTP/1.1 connections are kept per server (and proxy). A request
// on a kept connection is sent once more on a new connection when the server never had it (not
// one byte of it could be written; over HTTP/2 a stream the server refused or never saw), and a
// GET or HEAD also when the connection ended before any byte of answer (closed, reset, or its
// path found dead). Any other method is sent once: the server may have had it. An answer that
// came before the whole body was written (the server closing on the rest) is returned.
class Client {
 public:
  // Fails on unreadable PEM data, a key that does not match its certificate, or a bad proxy URL.
  static Result<Client> create(ClientOptions options = {});

  // Sends the request and reads the reply head. Header names must be tokens and header
  // values must hold no control byte but TAB; such requests fail before anything is sent.
  // The returned task holds its own share of the configuration: the Client may go first.
  Task<Result<Response>> send(Request request) const;

  // Opens a WebSocket with a GET of the request's URL (https or http) on a new HTTP/1.1
  // connection of its own, never kept; through a proxy the connection is always a CONNECT tunnel. `protocols` are offered
  // in this order as Sec-WebSocket-Protocol; a server that picks one not offered is refused.
  // The request's headers go with the handshake; its body must be empty. The handshake is
  // bounded by the request's (or the client's) read and total time-outs; the open socket is not.
  Task<Result<WebSocket, UpgradeError>> websocket(Request request,
                                                  std::vector<std::string> protocols = {}) const;

 private:
  struct State;
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static Task<Result<Response>> exchange(std::shared_ptr<const State> state, Request request);
  static Task<Result<WebSocket, UpgradeError>> upgrade(std::shared_ptr<const State> state, Request request,
                                                       std::vector<std::string> protocols);
  std::shared_ptr<const State> state_;
};

// The proxy a request to `target` goes through: `explicit_proxy` when non-empty, else
// HTTPS_PROXY/https_proxy (https) or HTTP_PROXY/http_proxy (http) unless NO_PROXY/no_proxy
// matches. Reads the environment on every call. nullopt: connect directly.
Result<std::optional<Url>> proxy_for(const Url& target, std::string_view explicit_proxy);

// NO_PROXY matching: a comma-separated list of "*", domain names (matching the name and its
// subdomains, with or without a leading "." or "*."), IP addresses, and any of these with
// ":port" to match that port only. Case-insensitive; no name look-up.
bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace tolvane::http
