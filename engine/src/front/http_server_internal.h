// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the server; not for other modules.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "front/http_server.h"
#include "front/tls_stream.h"

namespace tolvane::front::detail {

using TlsStream = front::TlsStream;

// What every request of a connection carries about the connection itself.
struct ConnectionInfo {
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
  std::shared_ptr<peer::Verdict> peer_verdict;
};

// The time limit of a connection: one deadline at a time, kept by one timer per connection
// that wakes at the deadline or after `sweep` at the latest and looks again. Setting a limit
// only writes the deadline, so the protocol code can move it as often as it likes; a sweep no
// longer than the shortest limit means a deadline set between two looks is never overshot.
// A limit of the stalling kind runs from the last `progress()`: when the timer wakes and
// progress moved the deadline, it sleeps again until exactly the new one. All on the
// connection's strand.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(const asio::any_io_executor& strand, std::chrono::milliseconds sweep)
      : timer_(strand), sweep_(sweep) {}

  // The connection must reach its next step within `limit` from now.
  void limit(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    stall_ = {};
    kept_ = false;
  }
  // As limit(), unless the deadline already set comes sooner.
  void limit_within(std::chrono::milliseconds limit) {
    deadline_ = std::min(deadline_, Clock::now() + limit);
    stall_ = {};
    kept_ = false;
  }
  // The connection must make progress at least once every `limit`.
  void stall(std::chrono::milliseconds limit) {
    progress_at_ = Clock::now();
    deadline_ = progress_at_ + limit;
    stall_ = limit;
    kept_ = false;
  }
  // A deadline the connection keeps itself (limits of its own parts, as HTTP/2 streams): when
  // it passes, `stalled` is asked first. Setting it again is a plain write.
  void keep(Clock::time_point deadline) {
    deadline_ = deadline;
    stall_ = {};
    kept_ = true;
  }
  // No limit until the next one is set.
  void lift() {
    deadline_ = Clock::time_point::max();
    stall_ = {};
    kept_ = false;
  }
  // Pushes a stall limit back; nothing under other limits.
  void progress() {
    if (stall_.count() > 0) progress_at_ = Clock::now();
  }

  // Called when a kept deadline passes, before anything else: true when it dealt with it and
  // the connection goes on, with the next limit set.
  std::function<bool()> stalled;
  // Called once when a deadline passes; the connection then has `grace` to end before `fail`
  // is called. Without `expire` the deadline calls `fail` at once.
  std::function<void()> expire;
  std::function<void()> fail;
  std::chrono::milliseconds grace{1000};

  bool expired() const { return fired_; }

  // Runs until cancelled.
  Task<void> run();

 private:
  // When the watchdog next looks: at the deadline, or after one sweep when that comes first.
  static Clock::time_point next_look(Clock::time_point deadline, Clock::time_point now,
                                     std::chrono::milliseconds sweep) {
    return deadline <= now + sweep ? deadline : now + sweep;
  }

  // Looks once, at `now`: true when the connection has run out of time.
  bool overdue(Clock::time_point now);

  asio::steady_timer timer_;
  std::chrono::milliseconds sweep_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds stall_{};
  Clock::time_point progress_at_{};
  bool kept_ = false;
  bool fired_ = false;
};

// What one connection is served with.
struct Serving {
  const RequestHandler& handler;
  const HeadCheck& check;
  const TimeLimits& limits;
  Watchdog& watchdog;
  ConnectionInfo info;
  ConnectionCap::Seat* seat = nullptr;  // null: no cap
};

// One call of a connection as the cap sees it: begun when made with a seat, ended by end() or
// when destroyed, whichever comes first.
class CallTurn {
 public:
  explicit CallTurn(ConnectionCap::Seat* seat) : seat_(seat) {
    if (seat_) seat_->call_began();
  }
  ~CallTurn() { end(); }
  CallTurn(const CallTurn&) = delete;
  CallTurn& operator=(const CallTurn&) = delete;
  void end() {
    if (seat_) std::exchange(seat_, nullptr)->call_ended();
  }

 private:
  ConnectionCap::Seat* seat_;
};

// Both run on the connection's strand over a finished TLS handshake; `opening` holds the
// bytes already read to tell the protocols apart. Both end quietly, closing the socket.
Task<void> serve_http1(TlsStream& stream, std::string opening, const Serving& serving);
Task<void> serve_http2(TlsStream& stream, std::string opening, const Serving& serving);

// Appends `data` to a kept body within `plan`; false when the body is refused (see
// body_oversize): `oversize` is then set and the body emptied.
bool take_body(std::string& body, const BodyPlan& plan, std::string_view data,
               std::optional<FramePrefix>& oversize);

// The status an HTTP/1.1 request with these transfer codings (the Transfer-Encoding values,
// joined by commas) is refused with: 400 unless "chunked" comes last and only there, 501 for
// a coding under the chunks (the server decodes none); nothing when they pass.
std::optional<unsigned> transfer_coding_refusal(std::string_view codings, unsigned version);

// What the HTTP/1.1 side makes of the bytes a client sends on a new connection: its first
// request, or the status it refuses the request with, or neither while the bytes end before
// the request does.
struct Http1Reading {
  std::optional<ServerRequest> request;
  std::optional<unsigned> refusal;
};
Http1Reading read_http1_request(std::string_view bytes);

// Sends close_notify when `notify` (without waiting for the peer's), then closes the socket.
Task<void> close_tls(TlsStream& stream, bool notify);

std::string to_lower(std::string_view text);

// What take_ready found after the chunks it appended.
enum class Ready {
  more,    // the next chunk needs a wait
  end,     // the body has ended
  failed,  // the body failed: the response is abandoned after what was taken
};

// Appends to `out` every chunk of `body` that is ready without waiting.
Ready take_ready(BodySource& body, std::string& out);

// Response headers that the server sends on the handler's behalf: a name that is a token and
// a value without control bytes but TAB, and not one of the headers that frame the message or
// belong to the connection, which are the server's own.
bool is_sendable_header(std::string_view name, std::string_view value);

}  // namespace tolvane::front::detail
