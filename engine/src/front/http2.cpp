// HTTP/2 on libnghttp2: the session lives on the connection's strand, which also reads and
// writes the socket. Every request runs as its own task on that same strand, so that handing
// a reply chunk to the session is a plain call: no hop per step, and a reset of the stream
// cancels the task on the strand it runs on.
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/intrusive/list.hpp>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "front/http_server_internal.h"
#include "state/panic.h"

namespace tolvane::front::detail {
namespace {

using boost::system::error_code;

constexpr std::uint32_t kMaxConcurrentStreams = 200;
constexpr std::int32_t kInitialWindow = 1024 * 1024;
constexpr std::uint32_t kMaxFrameSize = 16 * 1024;
constexpr std::uint32_t kMaxHeaderList = 16 * 1024;
constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// What a header costs against the header list limit besides its name and value.
constexpr std::size_t kHeaderOverhead = 32;

// What a stream's stall limit runs on: its request body arriving, or the front's own answer
// to it being taken by the client.
enum class Watch { none, body, answer };

struct Stream {
  Stream(std::int32_t id, const asio::any_io_executor& connection)
      : id(id), demand(connection, asio::steady_timer::time_point::max()) {}

  const std::int32_t id;

  // Everything here belongs to the connection's strand.
  asio::cancellation_signal cancel;  // stops the stream's task
  bool task_done = false;
  ServerRequest request;
  BodyPlan plan;
  bool counted = false;    // its request's headers are in: a request in progress
  bool receiving = false;  // its request's body is still coming
  bool drop = false;       // its body is not kept: what comes of it is dropped
  bool own = false;        // the front answers it itself (refused, or its body too large)
  bool call = false;       // a call in progress: its request passed the token check
  Watch watch = Watch::none;
  Watchdog::Clock::time_point moved{};  // the last progress of what is watched
  boost::intrusive::list_member_hook<> watch_hook;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool dispatched = false;  // the request is complete and has been answered or handed on
  bool task_running = false;
  bool closed = false;  // closed by the session, or the connection ended
  bool response_complete = false;
  // The one chunk of the response body waiting for the session to take it.
  std::string pending;
  std::size_t offset = 0;
  bool last = false;  // the body ends after `pending`: the task has handed over all of it
  // Wakes a waiting push() when `pending` is taken or the stream closes.
  asio::steady_timer demand;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // `strand` is the connection's strand, the executor this object is used on.
  Http2Connection(TlsStream& stream, asio::any_io_executor strand, const Serving& serving)
      : stream_(stream),
        strand_(std::move(strand)),
        handler_(serving.handler),
        check_(serving.check),
        limits_(serving.limits),
        watchdog_(serving.watchdog),
        info_(serving.info),
        seat_(serving.seat),
        writer_wake_(strand_, asio::steady_timer::time_point::max()),
        tasks_done_(strand_, asio::steady_timer::time_point::max()) {}

  ~Http2Connection() { nghttp2_session_del(session_); }

  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  Task<void> run(std::string opening) {
    using namespace asio::experimental::awaitable_operators;
    if (start_session()) {
      // Out of time, the session says goodbye first: GOAWAY, then the socket closes.
      watchdog_.expire = [this] {
        if (ended_) return;
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        wake_writer();
      };
      watchdog_.stalled = [this] { return reset_stalled(); };
      co_await (read_loop(std::move(opening)) || write_loop());
      watchdog_.expire = nullptr;
      watchdog_.stalled = nullptr;
      // A write cut off part way leaves the TLS stream unusable; a failed one too.
      if (!finished_ && !writing_ && !write_failed_) co_await flush();
    }
    ended_ = true;
    auto open = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : open) {
      unwatch(*stream);
      end_call(*stream);
      stop_stream(stream);
    }
    co_await close_tls(stream_, finished_);
    // The tasks of the streams have been told to stop; the connection ends with the last one.
    while (live_tasks_ > 0) {
      error_code ec;
      co_await tasks_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  static Http2Connection& from(void* user) { return *static_cast<Http2Connection*>(user); }

  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kInitialWindow)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return false;
    // The connection window starts at 65,535 whatever the settings say; raise it to match.
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kInitialWindow) == 0;
  }

  // ---- socket I/O ----

  bool feed(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    wake_writer();
    return rv >= 0;
  }

  // When the reading ended first (the peer closed its side, or the session failed on what it
  // sent): what the session queued for the peer, its GOAWAY above all, goes out before the
  // socket closes.
  Task<void> flush() {
    std::string out;
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) co_return;
    watchdog_.limit(limits_.request_stall);
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  }

  // ---- limits ----

  // The connection's time limit follows its streams. While a request body is coming or the
  // front's own answer waits on the client, each such stream has the stall limit from its own
  // last progress, and the connection's deadline is the soonest of them: the list of watched
  // streams is kept in the order of their last progress. Otherwise: none while a call is
  // answered, the stall limit as a plain deadline while streams only wait to close, the idle
  // limit with none open.
  void track_limits() {
    if (ended_) return;
    if (!watched_.empty()) {
      phase_ = Phase::watching;
      watchdog_.keep(watched_.front().moved + limits_.request_stall);
      return;
    }
    const Phase phase = calls_ > 0 ? Phase::busy : requests_ > 0 ? Phase::settling : Phase::idle;
    if (phase == phase_) return;
    phase_ = phase;
    switch (phase) {
      case Phase::busy:
        watchdog_.lift();
        break;
      case Phase::settling:
        watchdog_.limit(limits_.request_stall);
        break;
      case Phase::idle:
        watchdog_.limit(limits_.idle);
        break;
      case Phase::first:
      case Phase::watching:
        break;
    }
  }

  // Watches `kind` of progress on `stream` from now on.
  void watch(Stream& stream, Watch kind) {
    unwatch(stream);
    stream.watch = kind;
    stream.moved = Watchdog::Clock::now();
    watched_.push_back(stream);
  }

  void unwatch(Stream& stream) {
    if (stream.watch == Watch::none) return;
    watched_.erase(watched_.iterator_to(stream));
    stream.watch = Watch::none;
  }

  // What the stream waits on has moved: its stall limit starts again.
  void moved(Stream& stream) {
    stream.moved = Watchdog::Clock::now();
    watched_.splice(watched_.end(), watched_, watched_.iterator_to(stream));
  }

  // Watched streams made no progress for the stall limit: each is reset on its own (RST_STREAM
  // CANCEL), whatever the others do. When they are all the connection has, the connection
  // itself ends, as any stalled connection does.
  bool reset_stalled() {
    if (ended_ || watched_.empty()) return false;
    const auto cutoff = Watchdog::Clock::now() - limits_.request_stall;
    std::size_t stalled = 0;
    for (const Stream& stream : watched_) {
      if (stream.moved > cutoff) break;
      ++stalled;
    }
    if (stalled > 0 && stalled >= requests_) return false;
    while (!watched_.empty() && watched_.front().moved <= cutoff) {
      Stream& stream = watched_.front();
      unwatch(stream);
      // Not a call in progress any more, even while the reset waits to go out.
      end_call(stream);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    }
    track_limits();
    wake_writer();
    return true;
  }

  void begin_call(Stream& stream) {
    if (stream.call) return;
    stream.call = true;
    ++calls_;
    if (seat_) seat_->call_began();
  }

  void end_call(Stream& stream) {
    if (!stream.call) return;
    stream.call = false;
    --calls_;
    if (seat_) seat_->call_ended();
  }

  // The request's headers are in: whether the front answers it itself or it is a call, and
  // when its body is still to come, what to do with the body. A body not kept is dropped as it
  // comes, and the request answered at once.
  void plan_request(const std::shared_ptr<Stream>& stream, bool ends) {
    if (stream->headers_too_large) {
      stream->own = true;
    } else {
      stream->plan = check_ ? check_(stream->request) : BodyPlan{};
      if (!stream->plan.keep) {
        stream->own = true;
      } else if (!ends) {
        if (auto over = body_oversize(stream->plan, {}, 0, content_length(stream->request.headers))) {
          stream->request.oversize = over;
          stream->request.body_ok = false;
          stream->own = true;
        }
      }
    }
    if (!stream->own) begin_call(*stream);
    if (ends) return;
    stream->receiving = true;
    if (stream->own) {
      stream->drop = true;
      dispatch(stream);
    } else {
      watch(*stream, Watch::body);
    }
  }

  static std::optional<std::uint64_t> content_length(const Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      return n;
    }
    return std::nullopt;
  }

  Task<void> read_loop(std::string opening) {
    try {
      if (!feed(reinterpret_cast<const std::uint8_t*>(opening.data()), opening.size())) co_return;
      // The stream sizes the buffer only once it has data to give and empties it whenever it
      // waits: an idle connection, or one whose peer holds back part of a record, holds none.
      std::vector<unsigned char> buf;
      for (;;) {
        error_code ec;
        const std::size_t n =
            co_await stream_.async_read_some(buf, kReadBuffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !feed(buf.data(), n)) co_return;
      }
    } catch (const std::exception&) {
      // cancelled: the writer has finished the connection
    }
  }

  Task<void> write_loop() {
    try {
      std::string out;
      for (;;) {
        out.clear();
        while (out.size() < kWriteBatch) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) co_return;
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        error_code ec;
        if (!out.empty()) {
          writing_ = true;
          co_await asio::async_write(stream_, asio::buffer(out),
                                     asio::redirect_error(asio::use_awaitable, ec));
          writing_ = false;
          if (ec) {
            write_failed_ = true;
            co_return;
          }
          continue;
        }
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
          finished_ = true;
          co_return;
        }
        co_await writer_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } catch (const std::exception&) {
      // cancelled: the reader has seen the connection end
    }
  }

  // The writer looks at the session again before it next sleeps, so a wake-up is never lost.
  void wake_writer() { writer_wake_.cancel(); }

  // ---- session callbacks (on the connection's strand, inside mem_recv and mem_send) ----

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (!is_request_headers(frame)) return 0;
    try {
      auto& c = from(user);
      auto stream = std::make_shared<Stream>(frame->hd.stream_id, c.strand_);
      stream->request.http2 = true;
      stream->request.peer = c.info_.peer;
      stream->request.local = c.info_.local;
      stream->request.peer_verdict = c.info_.peer_verdict;
      c.streams_[frame->hd.stream_id] = std::move(stream);
      return 0;
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                       std::uint8_t, void* user) {
    if (!is_request_headers(frame)) return 0;  // trailers are dropped
    try {
      auto stream = from(user).find(frame->hd.stream_id);
      if (!stream || stream->headers_too_large) return 0;
      stream->header_bytes += name_size + value_size + kHeaderOverhead;
      if (stream->header_bytes > kMaxHeaderList) {
        stream->headers_too_large = true;
        stream->request.headers.clear();
        return 0;
      }
      const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
      std::string value(reinterpret_cast<const char*>(value_data), value_size);
      ServerRequest& request = stream->request;
      if (name == ":method") {
        request.method = std::move(value);
      } else if (name == ":path") {
        request.target = std::move(value);
      } else if (name == ":authority") {
        request.authority = std::move(value);
      } else if (!name.starts_with(':')) {
        request.headers.emplace_back(to_lower(name), std::move(value));
      }
      return 0;
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t size, void* user) {
    try {
      auto& c = from(user);
      auto stream = c.find(id);
      if (!stream || stream->drop || !stream->request.body_ok) return 0;
      if (stream->watch == Watch::body) c.moved(*stream);
      ServerRequest& request = stream->request;
      if (!take_body(request.body, stream->plan, std::string_view(reinterpret_cast<const char*>(data), size),
                     request.oversize)) {
        // Refused for its size: answered now; the rest is dropped.
        request.body_ok = false;
        stream->drop = true;
        stream->own = true;
        c.end_call(*stream);
        if (!stream->dispatched) c.dispatch(stream);
      }
      return 0;
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    try {
      auto& c = from(user);
      auto stream = c.find(frame->hd.stream_id);
      if (!stream) return 0;
      const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (is_request_headers(frame) && !stream->counted) {
        stream->counted = true;
        ++c.requests_;
        c.plan_request(stream, ends);
      }
      if (ends) {
        stream->receiving = false;
        if (!stream->dispatched) c.dispatch(stream);
      }
      c.track_limits();
      return 0;
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // Each frame of the front's own answer that goes out is progress, and its last ends the
  // watch. A response that went out whole before its request's body ended, for a body not
  // kept: the client is asked to stop sending it.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& c = from(user);
    auto stream = c.find(frame->hd.stream_id);
    if (!stream) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (stream->watch == Watch::answer) {
      if (ends) {
        c.unwatch(*stream);
      } else {
        c.moved(*stream);
      }
      c.track_limits();
    }
    if (ends && stream->drop && stream->receiving) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& c = from(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto stream = std::move(it->second);
    c.streams_.erase(it);
    c.unwatch(*stream);
    c.end_call(*stream);
    if (stream->counted) --c.requests_;
    c.stop_stream(stream);
    c.track_limits();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (stream.offset < stream.pending.size()) {
      const std::size_t n = std::min(length, stream.pending.size() - stream.offset);
      std::memcpy(buf, stream.pending.data() + stream.offset, n);
      stream.offset += n;
      if (stream.offset == stream.pending.size()) {
        stream.pending.clear();
        stream.offset = 0;
        stream.demand.cancel();
        if (stream.last) {
          // The end goes in the frame of the last bytes.
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          stream.response_complete = true;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (stream.last) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.response_complete = true;
      stream.demand.cancel();
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;  // until the task brings the next chunk
  }

  // ---- streams ----

  void dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    if (stream->own) {
      watch(*stream, Watch::answer);
    } else {
      unwatch(*stream);
    }
    if (stream->headers_too_large) {
      const char status[] = "431";
      nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(status)), 7, 3, NGHTTP2_NV_FLAG_NONE};
      if (nghttp2_submit_response(session_, stream->id, &nv, 1, nullptr) == 0)
        stream->response_complete = true;
      return;
    }
    auto connection = shared_from_this();
    // On this strand, like the session: the task's cancellation is emitted where it runs, so
    // co_spawn's forwarding of it is a plain call.
    asio::co_spawn(
        strand_, run_stream(connection, stream, std::move(stream->request)),
        asio::bind_cancellation_slot(stream->cancel.slot(), [connection, stream](std::exception_ptr failure) {
          panic::record_unexpected(failure);
          stream->task_done = true;
          asio::post(connection->strand_, [connection, stream] { connection->task_ended(stream); });
        }));
    // Counted only once started; its end is reported through this strand, so never before this.
    stream->task_running = true;
    ++live_tasks_;
  }

  // The stream is closed for good: wake what waits on it and stop its task if the response
  // is still under way. The cancellation is posted, not emitted here inside a session callback.
  void stop_stream(const std::shared_ptr<Stream>& stream) {
    stream->closed = true;
    stream->demand.cancel();
    if (stream->task_running && !stream->response_complete) {
      asio::post(strand_, [stream] {
        if (!stream->task_done) stream->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }

  void task_ended(const std::shared_ptr<Stream>& stream) {
    stream->task_running = false;
    if (--live_tasks_ == 0) tasks_done_.cancel();
    if (ended_ || stream->closed || stream->response_complete || stream->last) return;
    // The handler or its body failed before the response was whole.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
  }

  // ---- steps of a stream's task ----

  // Submits the head, with the start of the body (`data`, and `last` when that is all of it)
  // when there is one; a start that is not all of it is waited for as push() waits.
  Task<bool> submit(std::shared_ptr<Stream> stream, unsigned status, Headers headers, bool has_body,
                    std::string data, bool last) {
    if (ended_ || stream->closed) co_return false;
    const std::string status_text = std::to_string(status);
    std::vector<std::string> names;
    names.reserve(headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size() + 1);
    auto add = [&nva](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status_text);
    for (const auto& [name, value] : headers) {
      if (!is_sendable_header(name, value)) continue;
      names.push_back(to_lower(name));
      add(names.back(), value);
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &read_body;
    stream->pending = std::move(data);
    stream->offset = 0;
    stream->last = has_body && last;
    if (nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(),
                                has_body ? &provider : nullptr) != 0) {
      co_return false;
    }
    if (!has_body) stream->response_complete = true;
    wake_writer();
    co_return co_await taken(stream);
  }

  // Hands one chunk (and with `last` the end of the body) to the session. A chunk that is not
  // the last is waited for until the session has taken it, so that a stream never holds more
  // than one chunk; the last one the session sends on its own. False when the stream is gone.
  Task<bool> push(std::shared_ptr<Stream> stream, std::string data, bool last) {
    if (ended_ || stream->closed) co_return false;
    stream->pending = std::move(data);
    stream->offset = 0;
    stream->last = last;
    nghttp2_session_resume_data(session_, stream->id);
    wake_writer();
    co_return co_await taken(stream);
  }

  // Waits until the session has taken the stream's chunk, unless it is the last one (the
  // session sends that on its own); false when the stream is gone.
  static Task<bool> taken(std::shared_ptr<Stream> stream) {
    while (!stream->last && !stream->closed && !stream->pending.empty()) {
      error_code ec;
      co_await stream->demand.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !stream->closed;
  }

  // GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
  // operator delete and calls them mismatched; both are Asio's and belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

  // Runs the handler and hands its response over, each step carrying everything that is
  // ready: a body that is ready whole goes with the head.
  static Task<void> run_stream(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Stream> stream,
                               ServerRequest request) {
    // A stream reset before its task began costs nothing more.
    if (stream->closed) co_return;
    const bool head_only = request.method == "HEAD";
    ServerResponse response = co_await connection->handler_(std::move(request));
    if (head_only) response.body.reset();
    const bool has_body = response.body != nullptr;
    std::string data;
    Ready ready = has_body ? take_ready(*response.body, data) : Ready::end;
    std::string first = ready == Ready::failed ? std::string() : std::move(data);
    const bool submitted = co_await connection->submit(stream, response.status, std::move(response.headers),
                                                       has_body, std::move(first), ready == Ready::end);
    if (!submitted) co_return;
    while (ready != Ready::end) {
      if (ready == Ready::more) {
        data.clear();
        auto chunk = co_await response.body->next_chunk();
        if (!chunk.ok()) co_return;  // the connection resets the unfinished stream
        if (!chunk->has_value()) {
          ready = Ready::end;
        } else {
          data = std::move(**chunk);
          ready = take_ready(*response.body, data);
          if (data.empty() && ready == Ready::more) continue;
        }
      }
      // What a failed body had goes out before the stream is reset.
      const bool taken = co_await connection->push(stream, std::move(data), ready == Ready::end);
      if (!taken || ready == Ready::failed) co_return;
    }
  }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  TlsStream& stream_;
  asio::any_io_executor strand_;
  enum class Phase { first, watching, busy, settling, idle };
  using WatchList = boost::intrusive::list<
      Stream, boost::intrusive::member_hook<Stream, boost::intrusive::list_member_hook<>, &Stream::watch_hook>>;

  const RequestHandler handler_;
  const HeadCheck check_;
  const TimeLimits limits_;
  Watchdog& watchdog_;
  const ConnectionInfo info_;
  ConnectionCap::Seat* const seat_;
  std::size_t requests_ = 0;  // streams whose request headers are in
  std::size_t calls_ = 0;     // of them, calls in progress
  WatchList watched_;         // by their last progress, oldest first
  Phase phase_ = Phase::first;
  bool writing_ = false;       // the writer is inside a write
  bool write_failed_ = false;  // a write to the socket failed
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;  // open in the session
  asio::steady_timer writer_wake_;
  asio::steady_timer tasks_done_;
  std::size_t live_tasks_ = 0;
  bool ended_ = false;     // the socket is done with; the session is no longer driven
  bool finished_ = false;  // the session ended by the protocol (GOAWAY and no open streams)
};

}  // namespace

Task<void> serve_http2(TlsStream& stream, std::string opening, const Serving& serving) {
  // The executor goes into a local first: GCC 12 mishandles temporaries beside a co_await.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Http2Connection>(stream, strand, serving);
  co_await connection->run(std::move(opening));
}

}  // namespace tolvane::front::detail
