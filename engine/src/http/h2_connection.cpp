// The HTTP/2 connection: one TLS connection carrying many requests as streams, with flow
// control, the server's stream limit, GOAWAY, the idle close and the PING that finds a silent
// server; and the body read from one stream.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "http/client_internal.h"
#include "util/hop.h"

namespace tolvane::http::detail {

// The stream window is what a stream may hold that its reader has not taken: it is reopened
// only as the reader takes data, so a stalled reader holds the server back. The connection
// window is reopened as data arrives, so one stalled stream never stops the others.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kH2WriteBatch = 64 * 1024;

// One request on an HTTP/2 connection. Everything here belongs to the connection's strand.
struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& strand) : wake(strand, Clock::time_point::max()) {}

  std::int32_t id = 0;
  std::string body;  // the request body, sent from body_offset on
  std::size_t body_offset = 0;
  unsigned status = 0;
  Headers headers;
  std::size_t header_bytes = 0;  // of the current head, and then of the trailer section
  int interim_replies = 0;
  std::optional<std::uint64_t> length;
  bool head_done = false;
  std::string data;      // arrived, not yet taken: its part of the window stays closed
  bool ended = false;    // the whole body has arrived
  bool closed = false;   // gone from the session
  bool counted = true;   // holds one of the connection's stream slots
  bool sent = false;     // its request head has gone out
  bool retry = false;    // the server never saw it: it may go again on another connection
  std::optional<std::uint32_t> reset_here;  // the code of a reset this end sent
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

namespace {

Error no_room() { return error("send request: the server allows no more concurrent streams"); }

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

}  // namespace

bool H2Connection::start() {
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

bool H2Connection::try_reserve() {
  std::uint32_t n = reserved_.load();
  do {
    if (!usable_.load() || !settings_known_.load() || n >= max_streams_.load()) return false;
  } while (!reserved_.compare_exchange_weak(n, n + 1));
  return true;
}

void H2Connection::give_back() {
  asio::post(strand_, [self = shared_from_this()] { self->drop_slot(); });
}

Task<void> H2Connection::run(std::shared_ptr<H2Connection> self) {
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
                 self->silent_                               ? "the server stopped answering (no reply to a PING)"
                 : self->read_error_ == asio::error::timed_out ? self->read_error_.message()
                                                             : "the connection to the server was closed");
  }
}

// The server closed or reset the connection and the read loop has not seen it yet: a kept
// connection that a proxy or the server dropped while idle. A stream put on it would be
// written after the close, so the server never had it; asking the kernel first lets it go on
// another connection instead of failing with the close.
bool H2Connection::server_left() {
  const int fd = conn_->fd();
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  // Without a poll event for the peer's close: a readable socket whose next read gives nothing.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  return (p.revents & POLLIN) != 0 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

Task<H2Opened> H2Connection::open(std::shared_ptr<H2Stream> s, H2Slot slot, Headers fields, Limit limit) {
  slot.pass();
  co_await asio::this_coro::throw_if_cancelled(false);
  H2Opened out;
  if (!ended_ && usable_ && server_left()) usable_ = false;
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
  if (!has_room()) {
    // nghttp2 would hold its head until a stream closes, which may be never (a watch, a
    // followed log, a limit of 0): it goes on another connection.
    release(*s);
    out.failure = no_room();
    out.retry = true;
    co_return out;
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

Task<Result<std::string>> H2Connection::take(std::shared_ptr<H2Stream> s, Limit limit) {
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

void H2Connection::reset(const std::shared_ptr<H2Stream>& s) {
  if (!s->failure) s->failure = error("read body: the response was closed");
  if (ended_ || s->closed || s->id == 0) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
  if (!s->sent) {
    // Its head was still queued: the reset drops it, and no close of the stream will come.
    streams_.erase(s->id);
    finish(*s, false, "");
    return;
  }
  wake_writer();
}

void H2Connection::orphan() {
  asio::post(strand_, [self = shared_from_this()] {
    self->orphaned_ = true;
    self->idle_timer_.cancel();
  });
}

std::shared_ptr<H2Stream> H2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void H2Connection::release(H2Stream& s) {
  if (!s.counted) return;
  s.counted = false;
  drop_slot();
}

void H2Connection::drop_slot() {
  if (--reserved_ == 0) idle_timer_.expires_after(orphaned_ ? Duration(0) : idle_limit_);
}

void H2Connection::finish(H2Stream& s, bool retry, const std::string& why) {
  s.closed = true;
  if (!s.ended && !s.failure) {
    s.retry = retry;
    s.failure = error((s.head_done ? "read body: " : "read response head: ") + why);
  }
  release(s);
  s.wake.cancel();
}

bool H2Connection::has_room() const {
  return streams_.size() < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

void H2Connection::take_back_unsent(std::size_t room, const Error& why) {
  std::vector<std::int32_t> unsent;
  for (const auto& [id, stream] : streams_) {
    if (!stream->sent) unsent.push_back(id);
  }
  std::sort(unsent.begin(), unsent.end());
  for (std::size_t i = room; i < unsent.size(); ++i) {
    auto s = std::move(streams_.at(unsent[i]));
    streams_.erase(unsent[i]);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);  // drops the head
    s->failure = why;
    s->retry = true;
    finish(*s, true, "");
  }
}

template <class Ready>
Task<Outcome> H2Connection::wait_for(const std::shared_ptr<H2Stream>& s, Ready ready, const Limit& limit,
                                     const char* what) {
  // Looked at before what is ready: a server whose data is always there must not keep a
  // cancelled or timed-out reader going.
  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return error(std::string(what) + error_code(asio::error::operation_aborted).message());
    }
    if (limit.at && Clock::now() >= *limit.at) co_return error(limit.message());
    if (ready()) co_return Outcome{};
    if (ended_) co_return error(std::string(what) + "the connection to the server was closed");
    bool to = false;
    (void)co_await timed(s->wake.async_wait(asio::deferred), limit, to);
    if (to) co_return error(limit.message());
  }
}

Task<void> H2Connection::read_loop() {
  auto& tls = std::get<TlsStream>(conn_->stream);
  std::vector<std::uint8_t> buf(32 * 1024);
  try {
    for (;;) {
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        read_error_ = ec;
        co_return;
      }
      last_read_ = Clock::now();
      const auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      wake_writer();
      if (rv < 0) co_return;
    }
  } catch (const std::exception&) {
    // cancelled: another loop ended the connection
  }
}

Task<void> H2Connection::write_loop() {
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

Task<void> H2Connection::idle_loop() {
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

Task<void> H2Connection::health_loop() {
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

ssize_t H2Connection::send_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& s = *static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, s.body.size() - s.body_offset);
  std::memcpy(buf, s.body.data() + s.body_offset, n);
  s.body_offset += n;
  if (s.body_offset == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                            std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                            std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = from(user).find(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += name_size + value_size;
  if (s->header_bytes > kHeaderLimit) {
    s->failure = error(s->head_done ? "read body: the trailer section exceeds " + std::to_string(kHeaderLimit) + " bytes"
                                    : "read response head: header fields too large");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->head_done) return 0;  // trailers are counted, then dropped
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

int H2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                                const std::uint8_t* data, std::size_t size, void* user) {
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

int H2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = from(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        const std::uint32_t max = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        c.max_streams_ = max;
        if (max == 0) c.usable_ = false;  // no new request can ever open a stream here
        c.settings_known_ = true;
        c.dial_turn_.reset();
        const auto sent = static_cast<std::size_t>(
            std::count_if(c.streams_.begin(), c.streams_.end(), [](const auto& e) { return e.second->sent; }));
        c.take_back_unsent(max > sent ? max - sent : 0, no_room());
      }
      return 0;
    case NGHTTP2_GOAWAY:
      c.usable_ = false;
      c.goaway_last_ = frame->goaway.last_stream_id;
      for (auto& [id, s] : c.streams_) {
        if (id > c.goaway_last_) s->retry = true;
      }
      c.take_back_unsent(0, error("send request: the server is closing the connection"));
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
      if (++s->interim_replies > kMaxInterimReplies) {
        s->failure = error("read response head: more than " + std::to_string(kMaxInterimReplies) + " interim replies");
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
        s->wake.cancel();
        return 0;
      }
      s->status = 0;
      s->headers.clear();
      s->length.reset();
      s->header_bytes = 0;
    } else {
      s->head_done = true;
      s->header_bytes = 0;
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->ended = true;
    // The answer is whole while our side is still open (an upload the server holds back and
    // may never read): the stream is reset, so that its slot comes back.
    if (nghttp2_session_get_stream_local_close(session, s->id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    }
  }
  s->wake.cancel();
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto s = from(user).find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) s->sent = true;
  // nghttp2 resets a stream by itself when the server breaks the protocol on it (data beyond
  // its content-length, say): its close then tells of this end's reset, not the server's.
  if (frame->hd.type == NGHTTP2_RST_STREAM) s->reset_here = frame->rst_stream.error_code;
  return 0;
}

int H2Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& c = from(user);
  auto s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  c.streams_.erase(frame->hd.stream_id);
  c.finish(*s, true, nghttp2_strerror(lib_error));
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& c = from(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  // A server that answers without ever sending its settings: the others dial their own.
  c.dial_turn_.reset();
  const bool refused = code == NGHTTP2_REFUSED_STREAM || id > c.goaway_last_ || s->retry;
  std::string why = s->reset_here ? "the server broke the protocol and this client reset the stream (" +
                                        std::string(nghttp2_http2_strerror(*s->reset_here)) + ")"
                                  : "the server reset the stream (" + std::string(nghttp2_http2_strerror(code)) + ")";
  c.finish(*s, refused, why);
  return 0;
}

Task<Result<Reply>> exchange_h2(H2Slot slot, Headers fields, std::string body, bool head, Limit total,
                                Duration read_timeout, bool& retry) {
  std::shared_ptr<H2Connection> conn = slot.connection();
  auto stream = std::make_shared<H2Stream>(conn->strand());
  stream->body = std::move(body);
  const Limit head_limit = earliest(limit_after(read_timeout, "read"), total);
  const asio::any_io_executor strand = conn->strand();
  auto opening = conn->open(stream, std::move(slot), std::move(fields), head_limit);
  H2Opened opened = co_await util::hop(strand, std::move(opening));
  retry = opened.retry;
  if (opened.failure) co_return std::move(*opened.failure);
  Reply out{opened.status, std::string(bhttp::obsolete_reason(bhttp::int_to_status(opened.status))),
            std::move(opened.headers), nullptr};
  // A reply to HEAD, and a 204 or 304, has no body, whatever length it names.
  const bool bodiless = head || opened.status == 204 || opened.status == 304;
  out.body = std::make_unique<H2Body>(std::move(conn), std::move(stream), std::move(total), read_timeout,
                                              bodiless ? std::nullopt : opened.length);
  co_return out;
}

}  // namespace tolvane::http::detail
