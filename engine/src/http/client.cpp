// The request: checking it, building its HTTP/1.1 or HTTP/2 head, taking a kept connection or
// dialing one (one dial at a time to a server that may speak HTTP/2), and sending it once more
// when a kept connection's server never saw it; the Response that reads its body; and the
// Client's prepared TLS configuration.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "http/client_internal.h"
#include "util/strand.h"

namespace tolvane::http {

using detail::basic_credentials;
using detail::check_request;
using detail::Dial;
using detail::earliest;
using detail::exchange_h1;
using detail::exchange_h2;
using detail::iequals;
using detail::is_host_char;
using detail::Limit;
using detail::limit_after;
using detail::lowered;
using detail::open_connection;
using detail::parse_proxy_url;
using detail::trim_ascii;

namespace detail {

// Checks what the caller may set on a request; tells whether it names its own Host.
Outcome check_request(const Request& request, bool& has_host) {
  // Runs before anything is dialed, so a malformed request costs no connection. The first bad
  // field ends the check, and has_host is complete only on success.
  if (!is_token(request.method)) return error("invalid HTTP method");
  has_host = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return error("invalid header name");
    if (!is_field_value(value)) return error("invalid value for header \"" + name + "\"");
    // The length is taken from request.body when the head is built. A second length or a transfer
    // coding from the caller could contradict it and make the server misjudge where the body ends.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) {
      return error("header \"" + name + "\" is set by the client itself");
    }
    has_host = has_host || iequals(name, "host");
  }
  return {};
}

}  // namespace detail

namespace {

// OpenSSL takes -1 as a failed callback, so reading an encrypted key ends in an error that create
// reports.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// Waits for the turn to dial within `limit`; nothing when the limit passed first.
Task<std::optional<util::AsyncMutex::Guard>> take_turn(util::AsyncMutex& lock, const Limit& limit) {
  using namespace asio::experimental::awaitable_operators;
  // A limit without a time point means waiting for as long as the turn takes.
  if (!limit.at) co_return co_await lock.lock();
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit.at);
  // The operator cancels whichever side loses. Index 1 is the timer; otherwise the guard moves to
  // the caller, who then holds the turn.
  auto first = co_await (lock.lock() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Which kept connections a request may use: the server and the way to it.
std::string pool_key(const Url& url, const std::optional<Url>& proxy) {
  // The proxy's credentials are part of the key, so a connection opened under one proxy login is
  // not reused under another. A direct connection has no "via" part and stays apart from proxied
  // ones.
  std::string key = (url.https ? "https://" : "http://") + url.authority();
  if (proxy) key += " via " + proxy->username + ":" + proxy->password + "@" + proxy->authority();
  return key;
}

// Header fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool connection_specific(std::string_view name) {
  // The host is on this list because HTTP/2 carries it as :authority, which exchange fills from
  // the caller's Host field when there is one.
  for (std::string_view n : {"host", "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
                             "te", "proxy-authorization"}) {
    if (iequals(name, n)) return true;
  }
  return false;
}

}  // namespace

// ---- Response ----

Response::Response(unsigned status, std::string reason, Headers headers, std::unique_ptr<detail::Body> body)
    : status_(status), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}
// Defaulted here and not in the class, because destroying the body through its unique_ptr needs
// the complete type, which this file has.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return status_; }
const std::string& Response::reason() const { return reason_; }
const Headers& Response::headers() const { return headers_; }

// Finds the first field of that name, whatever its case; repeated fields must be read through
// headers(). The view points into this Response and must not outlive its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::close() {
  // A body that has already failed keeps its first error, and a Response without a body is left
  // alone.
  if (body_ && !body_->has_failed()) body_->fail("read body: the response was closed");
}

Task<Result<std::string>> Response::read_some() {
  if (!body_) co_return error("read body: no connection");
  // Bytes that read_line fetched but did not use come first, or the caller would see the body out
  // of order. An empty piece from next_piece marks the end of the body.
  if (!body_->pending.empty()) co_return body_->pending.take_rest();
  co_return co_await body_->next_piece();
}

Task<Result<std::string>> Response::read_all(std::size_t max_bytes) {
  if (!body_) co_return error("read body: no connection");
  auto& c = *body_;
  const std::string too_big = "read body: the body exceeds " + std::to_string(max_bytes) + " bytes";
  // An announced length over the limit fails at once, before any more of the body is read.
  if (auto length = c.announced_length(); length && *length > max_bytes) co_return c.fail(too_big);
  std::string all = c.pending.take_rest();
  for (;;) {
    // Checked for the leftover bytes as well as after each piece, so memory passes the limit by
    // one piece at most. With a limit of 10, pieces of 5 and 4 bytes pass as 9, and a further 3
    // make 12 and fail.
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
  for (;;) {
    if (std::optional<std::string_view> line = c.pending.next_line()) {
      // A line of exactly max_line bytes is still accepted.
      if (line->size() > max_line) break;
      co_return std::optional<std::string>(std::string(*line));
    }
    // No complete line is waiting here, so the unfinished one is already too long; stopping now
    // keeps a server that sends no line break from filling memory.
    if (c.pending.size() > max_line) break;
    auto piece = co_await c.next_piece();
    if (!piece) co_return piece.error();
    if (piece->empty()) {
      // An empty optional means the body has ended. Text left without a final line break is handed
      // out as a last line first, and the call after that returns the empty optional.
      if (c.pending.empty()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(c.pending.take_rest());
    }
    c.pending.append(std::move(*piece));
  }
  // Tells this failure apart from other read errors; the fail call then ends the body, so the rest
  // of the long line is not taken for a new one.
  line_too_long_ = true;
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
  // Held while the store loads, so clients created at the same moment wait for one load and share
  // its result.
  std::lock_guard lock(mu);
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_set_default_paths(store) != 1) {
    // Errors left in the thread's OpenSSL queue could be mistaken for the failure of a later TLS
    // call. The failed store is not remembered, so the next client tries to load it again.
    ERR_clear_error();
    X509_STORE_free(store);
    return nullptr;
  }
  stores.emplace(std::move(key), store);  // kept for the life of the process
  return store;
}

// ---- Client ----

Result<Client> Client::create(ClientOptions options) {
  auto state = std::make_shared<State>();
  state->pool = std::make_shared<detail::Pool>(options.idle_limit, options.max_idle,
                                               detail::H2Health{options.ping_after_quiet, options.ping_timeout});
  state->server_name = options.tls.server_name;
  state->insecure_skip_verify = options.tls.insecure_skip_verify;
  state->connect_timeout = options.connect_timeout;
  state->total_timeout = options.total_timeout;
  state->read_timeout = options.read_timeout;
  state->dead_path_limit = options.dead_path_limit;
  // A blank setting leaves state->proxy empty, and exchange then looks up the environment's proxy
  // for each request.
  if (!trim_ascii(options.proxy_url).empty()) {
    auto proxy = parse_proxy_url(options.proxy_url);
    if (!proxy) return proxy.error();
    state->proxy = std::move(proxy).value();
  }
  // An IP address is accepted as it parses; any other name must consist of host characters. An
  // empty name means none was set and skips the check.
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
  // Each protocol name follows its length in one byte, so 8 stands before the eight characters of
  // http/1.1. Unlike most OpenSSL calls, this one returns 0 on success.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) return error("TLS: cannot set ALPN");
  ctx->set_verify_mode(options.tls.insecure_skip_verify ? asio::ssl::verify_none : asio::ssl::verify_peer);

  error_code ec;
  if (options.tls.ca_pem.empty()) {
    X509_STORE* roots = system_roots();
    if (roots == nullptr) return error("TLS: cannot load the system trust roots");
    // The set1 form takes a reference of its own, so freeing this context leaves the shared store
    // alive. The store serves other clients too and must not be changed through this context.
    SSL_CTX_set1_cert_store(native, roots);
  } else {
    // The caller's authorities take the place of the system roots, which are not loaded on this
    // path.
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

// The coroutine gets its own share of the state, so a request under way does not depend on this
// Client staying alive.
Task<Result<Response>> Client::send(Request request) const { return exchange(state_, std::move(request)); }

Task<Result<Response>> Client::exchange(std::shared_ptr<const State> state, Request request) {
  auto url = parse_url(request.url);
  if (!url) co_return url.error();
  bool has_host = false;
  if (auto checked = check_request(request, has_host); !checked) co_return checked.error();
  // A proxy fixed in the options wins; the environment is asked only when there is none.
  std::optional<Url> proxy = state->proxy;
  if (!proxy) {
    auto from_env = proxy_for(*url, {});
    if (!from_env) co_return from_env.error();
    proxy = std::move(from_env).value();
  }

  const Duration total = request.total_timeout.value_or(state->total_timeout);
  // The total time starts here, before any waiting for a turn, and both attempts draw on it.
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
  dial.dead_path_limit = state->dead_path_limit;
  // Counted from when the request starts to look for a new connection, each time it does.
  const auto connect_limit = [&] {
    // The earlier of the two limits applies. With 10 seconds to connect and 15 in total, a dial
    // begun at second 8 must end at 15, not 18.
    return earliest(limit_after(state->connect_timeout, "connect to " + url->authority()), total_limit);
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;

  const bool head = request.method == "HEAD";
  // A POST, PUT or PATCH with an empty body still announces a length of 0, while a GET without a
  // body announces none.
  const bool needs_length = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
  std::string authority = url->host_header();
  Headers fields;  // the HTTP/2 head, made when needed
  if (url->https) {
    for (const auto& [name, value] : request.headers) {
      if (iequals(name, "host")) authority = value;
    }
    // HTTP/2 wants the pseudo-header fields before all others and field names in lower case.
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
  // A proxy that forwards plain HTTP needs the whole URL to know the server. Through a tunnel, or
  // without a proxy, the path alone is sent.
  req.target(proxy && !url->https ? "http://" + url->host_header() + url->target : url->target);
  req.version(11);
  if (!has_host) req.set(bhttp::field::host, url->host_header());
  // Using insert keeps repeated fields, where set would leave only the last one.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // Only a plain HTTP request is read by the proxy itself. An https request goes through the
  // tunnel to the server, which must not receive the proxy's credentials.
  if (proxy && !url->https && (!proxy->username.empty() || !proxy->password.empty())) {
    req.set(bhttp::field::proxy_authorization, basic_credentials(*proxy));
  }
  req.body() = request.body;
  if (needs_length) req.content_length(req.body().size());

  detail::Pool& pool = *state->pool;
  const std::string key = pool_key(*url, proxy);
  std::optional<Error> last;
  // A request that a kept connection's server never saw, or a GET or HEAD whose kept connection
  // ended before the answer began, goes once more, on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    detail::H2Slot h2;
    std::unique_ptr<detail::Connection> h1;
    bool reused = true;
    if (url->https) h2 = pool.take_h2(key);
    // The second attempt skips the idle connections, since another of them may have gone stale as
    // well.
    if (!h2 && attempt == 0) h1 = pool.take_idle(key);
    if (!h2 && !h1) {
      reused = false;
      std::optional<util::AsyncMutex::Guard> turn;
      // Requests to a server known to speak only HTTP/1.1 need a connection each, so they dial
      // side by side without a turn.
      if (url->https && !pool.speaks_h1_only(key)) {
        std::uint64_t failures = 0;
        auto lock = pool.dial_lock(key, failures);
        const Limit wait = connect_limit();
        turn = co_await take_turn(*lock, wait);
        if (!turn) co_return error(wait.message());
        // If a dial failed while this request waited, its error is shared. Otherwise five requests
        // to a dead server would each wait out a full connect timeout, one after the other.
        if (auto failed = pool.failed_since(key, failures)) co_return std::move(*failed);
        // The previous holder of the turn may have changed the picture: a server found to speak
        // only HTTP/1.1 needs no turn, and a session it opened can be used without dialing.
        if (pool.speaks_h1_only(key)) {
          turn.reset();
        } else if ((h2 = pool.take_h2(key))) {
          turn.reset();
          reused = true;
        }
      }
      if (!h2) {
        // A dial that would start with the request's own time spent is the request's end, not
        // a failure of the server's.
        if (total_limit.at && Clock::now() >= *total_limit.at) co_return error(total_limit.message());
        dial.limit = connect_limit();
        auto opened = co_await open_connection(dial, ex);
        if (turn) {
          // A dial that its own request ended (cancelled, or out of its own time) says nothing
          // about the server: the next request waiting for the turn dials anew.
          auto cs = co_await asio::this_coro::cancellation_state;
          const bool ended_by_request = !opened && (cs.cancelled() != asio::cancellation_type::none ||
                                                    (total_limit.at && Clock::now() >= *total_limit.at));
          // Recorded while the turn is still held, so the next waiter finds the result as soon as
          // it gets in.
          if (!ended_by_request) pool.dial_ended(key, opened ? Outcome{} : Outcome(opened.error()));
        }
        if (!opened) co_return opened.error();
        std::unique_ptr<detail::Connection> conn = std::move(opened).value();
        if (conn->h2) {
          // Several requests may share the session, so its work runs on one strand and needs no
          // other ordering between them.
          const asio::any_io_executor strand = util::make_strand(ex);
          auto made =
              std::make_shared<detail::H2Connection>(strand, std::move(conn), pool.idle_limit(), pool.health());
          if (!made->start()) co_return error("HTTP/2: the session cannot start");
          // The turn passes to the connection instead of ending here, so waiters are not let in
          // before add_h2 has made the session findable.
          if (turn) made->hold_dial_turn(std::move(*turn));
          pool.add_h2(key, made);
          asio::co_spawn(strand, detail::H2Connection::run(made), asio::detached);
          h2 = detail::H2Slot(std::move(made));  // the slot its maker holds
        } else {
          // Learned before the turn ends with this block, so the waiters see it and stop queueing.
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
      // For HTTP/2 the exchange alone decides on a repeat; whether the session was reused plays no
      // part.
      if (!retry) co_return std::move(reply).error();
      last = std::move(reply).error();
      continue;
    }
    bool unanswered = false;
    auto reply = co_await exchange_h1(std::move(h1), req, head, total_limit, read_timeout, state->pool, key,
                                      unanswered);
    if (reply) co_return Response(reply->status, std::move(reply->reason), std::move(reply->headers),
                                  std::move(reply->body));
    // A failure on a freshly dialed connection is final. The second attempt over HTTP/1.1 always
    // uses such a connection, so it ends here at the latest.
    if (!reused || !unanswered) co_return std::move(reply).error();
    last = std::move(reply).error();
  }
  // Reached only when the second attempt, too, was an HTTP/2 exchange that asked for a repeat, so
  // last is set.
  co_return std::move(*last);
}

}  // namespace tolvane::http
