// The connection task: TLS handshake, then HTTP/2 or HTTP/1.1 chosen by the first bytes.
#include "front/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "front/http_server_internal.h"
#include "front/peer.h"
#include "state/panic.h"
#include "util/hop.h"
#include "util/strand.h"
#include "wire/headers.h"

namespace tolvane::front {
namespace detail {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads until the bytes either hold the whole HTTP/2 preface or stop matching it.
// nullopt: the connection ended first.
Task<std::optional<std::string>> read_opening(TlsStream& stream) {
  std::string opening;
  char buf[512];
  while (opening.size() < kPreface.size() && kPreface.starts_with(opening)) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    opening.append(buf, n);
  }
  co_return opening;
}

Task<void> serve_tls(TlsStream& stream, const RequestHandler& handler, const ConnectionOptions& options,
                     Watchdog& watchdog, ConnectionInfo info, ConnectionCap::Seat* seat) {
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    stream.next_layer().close(ec);
    co_return;
  }
  watchdog.limit(options.limits.first_request);
  auto opening = co_await read_opening(stream);
  if (!opening) {
    stream.next_layer().close(ec);
    co_return;
  }
  const Serving serving{handler, options.check, options.limits, watchdog, std::move(info), seat};
  if (opening->starts_with(kPreface)) {
    co_await serve_http2(stream, std::move(*opening), serving);
  } else {
    co_await serve_http1(stream, std::move(*opening), serving);
  }
}

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete and calls them mismatched; both are Asio's and belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

Task<void> serve_on_strand(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                           RequestHandler handler, ConnectionOptions options) {
  using namespace asio::experimental::awaitable_operators;
  ConnectionInfo info;
  boost::system::error_code ec;
  info.peer = socket.remote_endpoint(ec);
  info.local = socket.local_endpoint(ec);
  info.peer_verdict = std::make_shared<peer::Verdict>();
  if (!tls) co_return;  // the socket closes with this frame
  TlsStream stream(std::move(socket), *tls);
  const TimeLimits& limits = options.limits;
  // The watchdog looks at least as often as the shortest limit, so that a deadline set
  // between two looks, never sooner than that from then, is never overshot.
  const auto sweep = std::max(std::chrono::milliseconds(10), std::min({limits.handshake, limits.first_request,
                                                                       limits.request_stall, limits.idle}));
  // The executor goes into a local first: GCC 12 mishandles temporaries beside a co_await.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  Watchdog watchdog(strand, sweep);
  watchdog.fail = [&stream] {
    // The connection's pending reads and writes fail; its task then ends as for a client that
    // went away.
    boost::system::error_code ignored;
    stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream.next_layer().cancel(ignored);
  };
  watchdog.limit(limits.handshake);
  // Evicted to make room under the cap: the eviction comes from another thread and is carried
  // out here, on the strand, unless a call began meanwhile. `evicting` is cleared, on the
  // strand too, before the watchdog goes.
  std::shared_ptr<ConnectionCap::Seat> seat;
  auto evicting = std::make_shared<std::function<void()>>();
  if (options.cap) {
    seat = options.cap->join([strand, evicting] {
      asio::post(strand, [evicting] {
        if (*evicting) (*evicting)();
      });
    });
    *evicting = [&watchdog, &seat] {
      if (!seat->in_call() && watchdog.fail) watchdog.fail();
    };
  }
  struct Disarm {
    std::function<void()>& evict;
    ~Disarm() { evict = nullptr; }
  } disarm{*evicting};
  co_await (serve_tls(stream, handler, options, watchdog, info, seat.get()) || watchdog.run());
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::chrono::milliseconds limit_from_env([[maybe_unused]] const char* name, std::chrono::milliseconds value) {
#ifdef TOLVANE_TEST_HOOKS
  if (const char* ms = std::getenv(name); ms != nullptr && *ms != '\0')
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  return value;
}

}  // namespace

bool Watchdog::overdue(Clock::time_point now) {
  if (now < deadline_) return false;
  if (stall_.count() > 0 && progress_at_ + stall_ > now) {
    deadline_ = progress_at_ + stall_;
    return false;
  }
  return true;
}

Task<void> Watchdog::run() {
  Clock::time_point failing = Clock::time_point::max();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!fired_ && overdue(now) && !(kept_ && stalled && stalled())) {
      fired_ = true;
      if (expire) {
        expire();
        // The grace counts from the end of expire, so the connection gets all of it.
        failing = Clock::now() + grace;
      } else if (fail) {
        fail();
      }
    } else if (fired_ && now >= failing) {
      failing = Clock::time_point::max();
      if (fail) fail();
    }
    timer_.expires_at(next_look(fired_ ? failing : deadline_, now, sweep_));
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled: the connection has ended
  }
}

bool take_body(std::string& body, const BodyPlan& plan, std::string_view data,
               std::optional<FramePrefix>& oversize) {
  const std::uint64_t kept = body.size();
  const bool had_prefix = kept >= 5;
  const std::uint64_t room = plan.limit > kept ? plan.limit - kept : 0;
  if (data.size() > room) {
    body.append(data.substr(0, static_cast<std::size_t>(room)));
    oversize = body_oversize(plan, body, kept + data.size(), std::nullopt);
    std::string().swap(body);
    return false;
  }
  body.append(data);
  if (!had_prefix && body.size() >= 5) {
    if (auto over = body_oversize(plan, body, body.size(), std::nullopt)) {
      oversize = over;
      std::string().swap(body);
      return false;
    }
  }
  return true;
}

Task<void> close_tls(TlsStream& stream, bool notify) {
  boost::system::error_code ec;
  if (notify) {
    // Marking the peer's close_notify as received makes the shutdown send ours and finish,
    // instead of waiting for an answer that may never come.
    SSL_set_shutdown(stream.native_handle(),
                     SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  // Header names are ASCII; the engine runs in the C locale, where only A-Z change.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Ready take_ready(BodySource& body, std::string& out) {
  for (;;) {
    std::optional<Result<std::optional<std::string>>> chunk = body.try_chunk();
    if (!chunk) return Ready::more;
    if (!chunk->ok()) return Ready::failed;
    if (!chunk->value()) return Ready::end;
    if (out.empty()) {
      out = std::move(*chunk->value());
    } else {
      out.append(*chunk->value());
    }
  }
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  static constexpr std::string_view kServerOwned[] = {
      "connection", "content-length", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade"};
  for (std::string_view owned : kServerOwned) {
    if (wire::header_name_is(name, owned)) return false;
  }
  return true;
}

}  // namespace detail

TimeLimits time_limits() {
  TimeLimits limits;
  limits.handshake = detail::limit_from_env("TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS", kHandshakeTimeout);
  limits.first_request = detail::limit_from_env("TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS", kFirstRequestTimeout);
  limits.request_stall = detail::limit_from_env("TOLVANE_TEST_REQUEST_STALL_TIMEOUT_MS", kRequestStallTimeout);
  limits.idle = detail::limit_from_env("TOLVANE_TEST_IDLE_TIMEOUT_MS", kIdleTimeout);
  return limits;
}

std::size_t connection_cap() {
#ifdef TOLVANE_TEST_HOOKS
  if (const char* n = std::getenv("TOLVANE_TEST_CONNECTION_CAP"); n != nullptr && *n != '\0')
    return static_cast<std::size_t>(std::strtoull(n, nullptr, 10));
#endif
  return kConnectionCap;
}

// Two lists in the order of their last use, oldest at the head: connections that never had a
// call, and those that had one.
struct ConnectionCap::State {
  static constexpr int kNever = 0;
  static constexpr int kUsed = 1;

  explicit State(std::size_t cap) : cap(cap) {}

  void link(Seat& seat, int list) {
    seat.list_ = list;
    seat.prev_ = tail[list];
    seat.next_ = nullptr;
    (tail[list] ? tail[list]->next_ : head[list]) = &seat;
    tail[list] = &seat;
    ++count;
  }

  void unlink(Seat& seat) {
    if (seat.list_ < 0) return;
    const int list = seat.list_;
    (seat.prev_ ? seat.prev_->next_ : head[list]) = seat.next_;
    (seat.next_ ? seat.next_->prev_ : tail[list]) = seat.prev_;
    seat.list_ = -1;
    seat.prev_ = seat.next_ = nullptr;
    --count;
  }

  mutable std::mutex mutex;
  const std::size_t cap;
  Seat* head[2] = {nullptr, nullptr};
  Seat* tail[2] = {nullptr, nullptr};
  std::size_t count = 0;
};

ConnectionCap::ConnectionCap(std::size_t cap) : state_(std::make_shared<State>(cap)) {}

std::shared_ptr<ConnectionCap::Seat> ConnectionCap::join(std::function<void()> evict) {
  auto seat = std::make_shared<Seat>(state_, std::move(evict));
  std::vector<std::shared_ptr<Seat>> evicted;
  {
    std::lock_guard lock(state_->mutex);
    while (state_->count > 0 && state_->count >= state_->cap) {
      Seat* victim = state_->head[State::kNever] ? state_->head[State::kNever] : state_->head[State::kUsed];
      state_->unlink(*victim);
      // A seat whose connection is ending already waits for this lock to leave; it needs no push.
      if (auto held = victim->weak_from_this().lock()) evicted.push_back(std::move(held));
    }
    state_->link(*seat, State::kNever);
  }
  for (const auto& victim : evicted) {
    if (victim->evict_) victim->evict_();
  }
  return seat;
}

std::size_t ConnectionCap::counted() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

ConnectionCap::Seat::Seat(std::shared_ptr<State> state, std::function<void()> evict)
    : state_(std::move(state)), evict_(std::move(evict)) {}

ConnectionCap::Seat::~Seat() {
  std::lock_guard lock(state_->mutex);
  state_->unlink(*this);
}

void ConnectionCap::Seat::call_began() {
  if (calls_++ > 0) return;
  std::lock_guard lock(state_->mutex);
  state_->unlink(*this);
}

void ConnectionCap::Seat::call_ended() {
  if (calls_ == 0 || --calls_ > 0) return;
  std::lock_guard lock(state_->mutex);
  state_->unlink(*this);
  state_->link(*this, State::kUsed);
}

std::optional<FramePrefix> body_oversize(const BodyPlan& plan, std::string_view start, std::uint64_t kept,
                                         std::optional<std::uint64_t> announced) {
  constexpr std::uint64_t kPrefix = 5;
  if (start.size() >= kPrefix) {
    const auto* p = reinterpret_cast<const unsigned char*>(start.data());
    const std::uint64_t length = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
                                 (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
    if ((p[0] & plan.refused_flag_bits) != 0 || length > plan.frame_limit) return FramePrefix{p[0], length};
  }
  const std::uint64_t size = std::max(kept, announced.value_or(0));
  if (size > plan.limit) return FramePrefix{0, size > kPrefix ? size - kPrefix : 0};
  return std::nullopt;
}

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler) {
  return serve_connection(std::move(socket), std::move(tls), std::move(handler), ConnectionOptions{});
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler, ConnectionOptions options) {
  // One strand per connection: the TLS stream and the HTTP/2 session are not thread-safe.
  const asio::any_io_executor strand = util::make_strand(socket.get_executor());
  try {
    co_await util::hop(strand, detail::serve_on_strand(std::move(socket), std::move(tls), std::move(handler),
                                                       std::move(options)));
  } catch (...) {
    // A connection's failure concerns nobody else; only one that is not I/O is recorded.
    panic::record_unexpected(std::current_exception());
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tolvane::front
