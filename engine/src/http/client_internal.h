// What the parts of the HTTP client share, and nothing outside http/ includes: the string
// checks, time limits, the connection a dial makes, the HTTP/2 connection's face, the pool,
// and the configuration behind a Client. Each part keeps the rest of its code to its own file.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "http/client.h"
#include "util/async_mutex.h"
#include "util/line_buffer.h"

namespace tolvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace detail {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What an HTTP/1.1 connection holds of the server's bytes that it has not handed out: a head,
// or a chunk line and the trailer section, which the parser takes only whole. The head has its
// own limit below this; past it, a chunk line or trailer that never ends fails the read.
constexpr std::size_t kReadBufferLimit = 2 * kHeaderLimit;
// Interim replies (100 Continue, 103 Early Hints) before the real one: a server that sends
// them without end never answers.
constexpr int kMaxInterimReplies = 8;

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

inline std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

inline bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

inline bool is_host_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

inline std::string format_duration(Duration d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A proxy URL as the environment or the options give it: the scheme may be left out, and
// only http:// is taken.
Result<Url> parse_proxy_url(std::string_view text);

// The Proxy-Authorization value for the proxy's userinfo.
std::string basic_credentials(const Url& proxy);

// A point in time by which an operation must have finished, and what to call it when it has not.
struct Limit {
  std::optional<Clock::time_point> at;
  std::string what;
  Duration after{0};

  std::string message() const { return what + " timed out after " + format_duration(after); }
};

inline Limit limit_after(Duration d, std::string what) {
  if (d.count() <= 0) return {};
  return Limit{Clock::now() + d, std::move(what), d};
}

inline Limit earliest(const Limit& a, const Limit& b) {
  if (!a.at) return b;
  if (!b.at) return a;
  return *a.at <= *b.at ? a : b;
}

template <class Op>
using OpResult = typename decltype(std::declval<Op>()(asio::as_tuple(asio::use_awaitable)))::value_type;

// Runs one asynchronous operation, cancelling it when the limit passes first. The
// caller's own cancellation reaches the operation either way. `timed_out` is set only
// when the limit ended the operation or had passed by the time it completed.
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
  // An operation that cannot be stopped because the server always has bytes ready completes
  // even when the limit cancelled it: past the limit it ends all the same.
  timed_out = (timer_first && !timer_ec && std::get<0>(result)) || Clock::now() >= *limit.at;
  co_return result;
}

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

  util::LineBuffer pending;  // read but not yet handed out
};

// One connection: the stream, the parser of the current reply.
struct Connection {
  Connection(std::shared_ptr<asio::ssl::context> context, Tcp::socket socket)
      : tls(std::move(context)), stream(std::in_place_type<Tcp::socket>, std::move(socket)) {
    // Beast sizes each read by the buffer's free capacity (512 bytes when empty): a large list
    // would take thousands of small reads.
    buffer.reserve(64 * 1024);
    buffer.max_size(kReadBufferLimit);
  }

  std::shared_ptr<asio::ssl::context> tls;  // declared first: the stream needs it until destroyed
  std::variant<Tcp::socket, TlsStream> stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  Limit total;
  Duration read_timeout{0};
  bool safe = true;  // the request changes nothing on the server
  std::optional<Error> failed;
  // The request may go again on a new connection, once: not one byte of it could be written, so
  // the server never had it; or it is safe and the connection ended before any byte of an answer (on a kept
  // connection, the server's idle close crossing it, as a close or a reset, or a path that died
  // without a word). Whether the server had it is not known then, so nothing else goes again.
  bool unanswered = false;
  // Part of the request was written before the writing failed: the server may have answered
  // already (before taking the whole body), but the connection serves nothing after.
  bool partly_written = false;
  bool h2 = false;  // the server chose HTTP/2 in the TLS handshake
  // TCP's limit on unacknowledged data; off while a body waits in our send queue for the
  // server's window.
  Duration dead_path_limit{0};
  bool limit_lifted = false;  // for the body being written or waiting for the window
  asio::execution_context* context = nullptr;  // what the socket belongs to
  Clock::time_point idle_since{};

  // Ready for another request: the reply was read to its end and the server keeps the
  // connection open.
  bool reusable() const {
    return !failed && !partly_written && parser && parser->is_done() && parser->keep_alive() &&
           buffer.size() == 0;
  }

  void restore_limit();

  Limit io_limit(const char* what) const { return earliest(limit_after(read_timeout, what), total); }

  int fd() {
    return std::visit([](auto& s) { return s.lowest_layer().native_handle(); }, stream);
  }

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

  // The HTTP/1.1 exchange on this connection.
  template <class Message>
  Task<Result<void>> write(Message& message);
  // After a body: the dead-path limit comes back once the server's window has taken all of it
  // (what is left is only acknowledgements in flight) or its answer begins.
  Task<Outcome> await_upload_taken();
  Task<Outcome> read_head(bool head_request);
  // The next bytes of the body; empty at its end.
  Task<Result<std::string>> next_piece();
};

// Checks what the caller may set on a request; tells whether it names its own Host.
Outcome check_request(const Request& request, bool& has_host);

// How one connection is made.
struct Dial {
  Url url;
  std::optional<Url> proxy;
  bool tunnel = false;  // CONNECT through the proxy instead of sending it the request
  std::shared_ptr<asio::ssl::context> tls;
  std::string server_name;  // empty: the URL host
  bool insecure_skip_verify = false;
  bool offer_h2 = false;  // ALPN offers HTTP/2 before HTTP/1.1
  Duration dead_path_limit{0};  // a kept connection: TCP finds a dead path within this
  Limit limit;  // name look-up, TCP connect, the tunnel and the TLS handshake together
};

// TCP, the proxy tunnel and the TLS handshake. The streams are bound to `ex`.
Task<Result<std::unique_ptr<Connection>>> open_connection(const Dial& dial, asio::any_io_executor ex);

// ---- kept connections ----

// Streams assumed allowed until the server's settings say otherwise (the protocol's advice).
constexpr std::uint32_t kAssumedMaxStreams = 100;

struct H2Stream;
struct H2Opened;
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
  bool start();

  // Before run(). Others waiting to dial this server wait on until the server's settings
  // arrive: only then is it known whether this connection has room for them.
  void hold_dial_turn(util::AsyncMutex::Guard turn) { dial_turn_ = std::move(turn); }

  // From any thread: takes one stream slot when the connection is open, its server's settings
  // are known, and it has room.
  bool try_reserve();
  bool usable() const { return usable_.load(); }

  // From any thread: gives back a slot that no stream took (its caller went first).
  void give_back();

  // Runs the connection until it ends; the task owns it.
  static Task<void> run(std::shared_ptr<H2Connection> self);

  // On the strand: sends the request and waits for the head of the reply. The stream takes
  // over the slot.
  Task<H2Opened> open(std::shared_ptr<H2Stream> s, H2Slot slot, Headers fields, Limit limit);

  // On the strand: the next piece of the body, reopening the window by what is taken.
  Task<Result<std::string>> take(std::shared_ptr<H2Stream> s, Limit limit);

  // On the strand: the reader has gone; the server stops sending.
  void reset(const std::shared_ptr<H2Stream>& s);

  // From any thread: the connection's pool has gone; it closes once nothing uses it.
  void orphan();

 private:
  static H2Connection& from(void* user) { return *static_cast<H2Connection*>(user); }

  std::shared_ptr<H2Stream> find(std::int32_t id);

  void wake_writer() { writer_wake_.cancel(); }

  // Gives back the stream's slot.
  void release(H2Stream& s);
  // The last slot given back starts the idle clock.
  void drop_slot();

  void finish(H2Stream& s, bool retry, const std::string& why);

  // Whether a stream submitted now goes out at once: nghttp2 holds back heads beyond the
  // server's limit of concurrent streams.
  bool has_room() const;
  bool server_left();
  // Streams whose heads nghttp2 still holds beyond `room` new ones: the server's limit fell
  // below what was submitted, or a GOAWAY lets no new stream open. They would wait for a slot
  // that may never come, so they are taken back (failing with `why`, to go again elsewhere).
  void take_back_unsent(std::size_t room, const Error& why);

  template <class Ready>
  Task<Outcome> wait_for(const std::shared_ptr<H2Stream>& s, Ready ready, const Limit& limit, const char* what);

  Task<void> read_loop();
  Task<void> write_loop();
  // Ends the connection once it has had no stream for the idle limit (or at once when its
  // pool has gone).
  Task<void> idle_loop();
  // Ends the connection when its server has gone silent while requests wait on it: after
  // health_.quiet without a frame a PING goes out, and any frame back within health_.answer
  // (its ACK or anything else) proves the server there.
  Task<void> health_loop();

  // ---- session callbacks (on the strand, inside mem_recv and mem_send) ----

  static ssize_t send_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                       std::uint8_t, void* user);
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t size, void* user);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);

  const asio::any_io_executor strand_;
  const std::unique_ptr<Connection> conn_;
  const Duration idle_limit_;
  const H2Health health_;
  asio::steady_timer health_timer_;
  Clock::time_point last_read_ = Clock::now();
  std::optional<Clock::time_point> ping_sent_;
  bool silent_ = false;  // ended for want of an answer to its PING
  error_code read_error_;  // what ended the reading, if anything did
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

// The connections of one Client, by server (scheme, host, port) and proxy; the TLS
// configuration is the Client's own. Thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Duration idle_limit, std::size_t max_idle, H2Health health)
      : idle_limit_(idle_limit), max_idle_(max_idle), health_(health) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Duration idle_limit() const { return idle_limit_; }
  H2Health health() const { return health_; }

  // A kept HTTP/1.1 connection that the server has not closed meanwhile, or null.
  std::unique_ptr<Connection> take_idle(const std::string& key);

  // Keeps a connection whose reply was read to its end; closes any other.
  void put_idle(const std::string& key, std::unique_ptr<Connection> conn);

  // Closes the idle connections whose sockets belong to `context`, which shuts down.
  void drop_context(asio::execution_context* context);

  // A stream slot of an open HTTP/2 connection, taken for the caller, or none.
  H2Slot take_h2(const std::string& key);

  void add_h2(const std::string& key, const std::shared_ptr<H2Connection>& c);

  // Whether the server is known to answer without HTTP/2.
  bool speaks_h1_only(const std::string& key);
  void learn_h1_only(const std::string& key);

  // New connections to a server that may speak HTTP/2 are made one at a time, so that
  // requests arriving together share the first one instead of each making its own.
  std::shared_ptr<util::AsyncMutex> dial_lock(const std::string& key, std::uint64_t& failures);
  // A dial that failed while the caller waited for its turn: the caller takes that failure
  // rather than waiting a full connect time of its own.
  std::optional<Error> failed_since(const std::string& key, std::uint64_t failures);
  void dial_ended(const std::string& key, const Outcome& outcome);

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
  static bool quiet(Connection& conn);

  void sweep(std::deque<std::unique_ptr<Connection>>& idle, std::vector<std::unique_ptr<Connection>>& dead);

  const Duration idle_limit_;
  const std::size_t max_idle_;
  const H2Health health_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::set<asio::execution_context*> contexts_;  // those whose IdleShutdown knows this pool
};

// A reply head with the body still to read.
struct Reply {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::unique_ptr<Body> body;
};

// One request on an HTTP/1.1 connection. `unanswered`: it failed before the server answered.
Task<Result<Reply>> exchange_h1(std::unique_ptr<Connection> conn, const bhttp::request<bhttp::string_body>& req,
                                bool head, Limit total, Duration read_timeout, std::weak_ptr<Pool> pool,
                                std::string key, bool& unanswered);

// One request as a stream of an HTTP/2 connection. `retry`: the server never saw it.
Task<Result<Reply>> exchange_h2(H2Slot slot, Headers fields, std::string body, bool head, Limit total,
                                Duration read_timeout, bool& retry);

}  // namespace detail

struct Client::State {
  std::shared_ptr<asio::ssl::context> tls;
  std::string server_name;
  bool insecure_skip_verify = false;
  std::optional<Url> proxy;  // the explicit proxy
  Duration connect_timeout{0};
  Duration total_timeout{0};
  Duration read_timeout{0};
  Duration dead_path_limit{0};
  std::shared_ptr<detail::Pool> pool;
};

}  // namespace tolvane::http
