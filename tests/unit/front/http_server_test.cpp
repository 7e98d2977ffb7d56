// The HTTP/1.1 and HTTP/2 server over TLS against real clients on loopback: Beast for
// HTTP/1.1 and an nghttp2 client session for HTTP/2, with a throwaway self-signed
// certificate. The server runs on four threads; each client runs on the test's thread.
#include "front/http_server.h"
#include "front/http_server_internal.h"
#include "self_signed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "wire/headers.h"

namespace tolvane::front {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ::testing::Contains;
using ::testing::Pair;
using error_code = boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;
namespace beast = boost::beast;
namespace http = beast::http;

// 5 MiB is 320 chunks of kBigChunk, about eighty times the 65535-byte window the slow reader in
// the flow-control test starts with, so that response cannot slip out in one go.
constexpr std::size_t kBigSize = 5 * 1024 * 1024;
constexpr std::size_t kBigChunk = 16 * 1024;
// Must stay at or below the number of concurrent streams the server announces, which another test
// expects to be 200. The /gather handlers wait for one another, so streams held back beyond that
// number would keep the rest waiting forever.
constexpr int kGathered = 50;

// ---- small helpers ----

Task<void> sleep_for(std::chrono::milliseconds d) {
  // The timer runs on the awaiting coroutine's own executor, so the same helper serves handlers on
  // the server's threads and scenarios on the test's thread. Cancelling the caller ends the wait
  // with an operation_aborted exception.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until `done` holds or the limit passes; the result says which.
Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // limit. The predicate runs on the caller's executor; scenarios poll an H2Client this way
  // without a lock, since the client's callbacks run on that same single thread.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep_for(2ms);
  }
  co_return true;
}

// The first term repeats every 256 bytes; the second moves the sequence on by one every 4093, so
// blocks that are swapped, lost or repeated show up in a comparison. Bytes 0 and 256 are both 0,
// but byte 4096 is 1 and byte 16384, the start of the second big chunk, is 4.
char pattern_byte(std::size_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xff); }

// 307200 bytes, between four and five times the 65535-byte window an HTTP/2 client here starts
// with.
constexpr std::size_t kReadyBig = 300 * 1024;

// Depends on the absolute position alone, so pieces join up: pattern(10) + pattern(5, 10) equals
// pattern(15). BigSource builds its chunks that way, and the tests compare the result with one
// pattern() of the whole size.
std::string pattern(std::size_t size, std::size_t from = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(from + i);
  return out;
}

// ---- what the handlers saw ----

class Probe {
 public:
  // Called from handlers and bodies on the server's threads while the test's thread looks events
  // up, hence the lock.
  void note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Events pile up until clear(). A test that runs several cases against one probe has to clear it
  // between them, or an event from an earlier case satisfies the later one.
  bool seen(std::string_view event) const {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  // Stores a copy, so the caller may go on to move parts out of its request, as the /echo route
  // does with the body.
  void keep(const ServerRequest& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  // Hands out a copy taken under the lock, so a test can iterate over it while handlers are still
  // adding requests.
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Resets the two recorded lists only. The gate and the counters keep their values, which is why
  // tests that use the gate close it themselves before each round.
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    requests_.clear();
  }

  // Atomic rather than under the mutex: a server thread polls it every 2 ms in GateSource while
  // the test's thread, or a helper thread, sets it.
  std::atomic<bool> gate_open{false};
  std::atomic<int> gathered{0};
  std::atomic<std::size_t> pulled{0};  // bytes the big body has handed out

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<ServerRequest> requests_;
};

// ---- response bodies ----

// Chunks handed out in turn, each after an optional pause.
class ChunkSource : public BodySource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks, std::chrono::milliseconds pause = 0ms)
      : chunks_(std::move(chunks)), pause_(pause) {}

  Task<Result<std::optional<std::string>>> next_chunk() override {
    // The pause comes before the end as well as before each chunk. The five /ticks chunks at 20 ms
    // therefore take six pauses, about 120 ms, until the body ends.
    if (pause_ > 0ms) co_await sleep_for(pause_);
    if (next_ == chunks_.size()) co_return std::optional<std::string>(std::nullopt);
    // The chunk is moved out, so a source can be read through once. After the last chunk next_
    // stays at the size and further calls keep reporting the end.
    co_return std::optional<std::string>(std::move(chunks_[next_++]));
  }

 private:
  std::vector<std::string> chunks_;
  std::chrono::milliseconds pause_;
  std::size_t next_ = 0;
};

// "first\n", then "second\n" only once the test opens the gate.
class GateSource : public BodySource {
 public:
  explicit GateSource(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  Task<Result<std::optional<std::string>>> next_chunk() override {
    // The step advances before anything is awaited, so the call that waits on the gate already
    // counts as the second one and the call after it reports the end.
    switch (step_++) {
      case 0:
        co_return std::optional<std::string>("first\n");
      case 1:
        while (!probe_->gate_open) co_await sleep_for(2ms);
        co_return std::optional<std::string>("second\n");
      default:
        co_return std::optional<std::string>(std::nullopt);
    }
  }

 private:
  std::shared_ptr<Probe> probe_;
  int step_ = 0;
};

// Waits for its first chunk forever, and tells how that ends.
class StallSource : public BodySource {
 public:
  explicit StallSource(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  // Tells the test that the server has let go of the body. A cancelled call must not only stop
  // waiting but also release what it held, and the cancellation cases wait for this event too.
  ~StallSource() override { probe_->note("body-destroyed"); }

  Task<Result<std::optional<std::string>>> next_chunk() override {
    probe_->note("body-wait");
    try {
      // An expiry at the end of the clock's range is never reached in practice, so the wait ends
      // through cancellation, which arrives below as operation_aborted.
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) probe_->note("body-aborted");
      // Rethrown so that the cancellation carries on into the server's coroutine. Swallowing it
      // would reach the end below and make an aborted body look like one that finished.
      throw;
    }
    co_return std::optional<std::string>(std::nullopt);
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// "partial", then a failure.
class FailSource : public BodySource {
 public:
  Task<Result<std::optional<std::string>>> next_chunk() override {
    // The failure is returned as a value in the Result, not thrown. The chunk handed out before it
    // has already gone to the server, so the client is expected to see "partial" and then a broken
    // response.
    if (sent_) co_return error("broken body");
    sent_ = true;
    co_return std::optional<std::string>("partial");
  }

 private:
  bool sent_ = false;
};

// `size` patterned bytes (kBigSize unless told) in chunks of kBigChunk, counting what it hands
// out.
class BigSource : public BodySource {
 public:
  explicit BigSource(std::shared_ptr<Probe> probe, std::size_t size = kBigSize)
      : probe_(std::move(probe)), size_(size) {}

  Task<Result<std::optional<std::string>>> next_chunk() override {
    // Tested before the subtraction below, and offset_ never passes size_, so the remaining length
    // cannot wrap around even for the /endless size.
    if (offset_ == size_) co_return std::optional<std::string>(std::nullopt);
    const std::size_t n = std::min(kBigChunk, size_ - offset_);
    std::string chunk = pattern(n, offset_);
    offset_ += n;
    // Counted when the server asks for the chunk, not when it is sent. The flow-control test
    // compares this number with what the client's window allows to find out how much the server
    // reads ahead.
    probe_->pulled += n;
    co_return std::optional<std::string>(std::move(chunk));
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Steps handed out in turn; a step marked ready is also given by try_chunk, the others only
// by next_chunk (at once: the chunk before may not have gone out yet). A step without text is
// the end; `fail` ends the body with an error after its steps.
class ReadySource : public BodySource {
 public:
  struct Step {
    // An end can be a step of its own, so a case can choose whether the end is known at once or
    // must be waited for. When the steps run out without one, take() supplies the end or the
    // failure.
    std::optional<std::string> chunk;  // nothing: the end
    bool ready = true;
  };

  ReadySource(std::vector<Step> steps, bool fail) : steps_(std::move(steps)), fail_(fail) {}

  // Ignores the ready mark: it always has the next step, even one try_chunk declined a moment
  // before.
  Task<Result<std::optional<std::string>>> next_chunk() override { co_return take(); }
  std::optional<Result<std::optional<std::string>>> try_chunk() override {
    // The two empty results differ. An empty outer optional means nothing is at hand and
    // next_chunk must be awaited; an empty optional inside the Result is the end of the body. Past
    // the last step this falls through to take(), so the end or the failure is reported as ready.
    if (next_ < steps_.size() && !steps_[next_].ready) return std::nullopt;
    return take();
  }

 private:
  // Shared by both ways of reading, so they advance the same position and a chunk is given out
  // once, whichever call gets it. For /ready-fail the order is "part", "ial", then the error.
  Result<std::optional<std::string>> take() {
    if (next_ == steps_.size()) {
      if (fail_) return error("broken body");
      return std::optional<std::string>();
    }
    return steps_[next_++].chunk;
  }

  std::vector<Step> steps_;
  bool fail_;
  std::size_t next_ = 0;
};

// ---- the handler table ----

std::string path_of(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// The parameters are taken by value so that the coroutine's frame owns them. It may still be
// suspended long after the lambda call that started it has returned.
Task<ServerResponse> route(std::shared_ptr<Probe> probe, ServerRequest request) {
  const std::string path = path_of(request.target);
  ServerResponse response;
  if (path == "/echo") {
    // Has to come before the body is moved into the response below, or the probe would record an
    // empty body.
    probe->keep(request);
    // The names are in mixed case on purpose: HTTP/1.1 is expected to relay them as written,
    // HTTP/2 in lower case.
    response.headers = {{"Content-Type", "text/plain"}, {"X-Echo", request.method}};
    response.body = std::make_unique<ChunkSource>(std::vector<std::string>{std::move(request.body)});
  } else if (path == "/empty") {
    // The body pointer stays null, which the server is to treat as a response without a body
    // rather than as an empty stream.
    response.headers = {{"x-empty", "1"}};
  } else if (path == "/ticks") {
    response.body = std::make_unique<ChunkSource>(
        std::vector<std::string>{"tick 0\n", "tick 1\n", "tick 2\n", "tick 3\n", "tick 4\n"}, 20ms);
  } else if (path == "/gate") {
    response.body = std::make_unique<GateSource>(probe);
  } else if (path == "/stall-handler") {
    // Noted before the wait begins; the cancellation test leaves only after it has seen this
    // event, so the call is known to have reached its handler.
    probe->note("handler-start");
    try {
      asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) probe->note("handler-aborted");
      // Passes the cancellation on; without it the handler would go on to return an ordinary
      // response for a call that has been abandoned.
      throw;
    }
  } else if (path == "/stall-body") {
    response.body = std::make_unique<StallSource>(probe);
  } else if (path == "/fail") {
    response.body = std::make_unique<FailSource>();
  } else if (path == "/ready") {
    // The end is a ready step too, so the server can learn the whole body, end included, from
    // try_chunk without waiting. The test of the single write depends on that.
    response.body = std::make_unique<ReadySource>(
        std::vector<ReadySource::Step>{{"one "}, {"two "}, {"three"}, {std::nullopt}}, false);
  } else if (path == "/ready-then-wait") {
    // Mixes both ways of reading: "one " is ready, "two " has to be awaited, "three" is ready
    // again and the end has to be awaited. A server that lost track between the two calls would
    // drop or reorder text.
    response.body = std::make_unique<ReadySource>(
        std::vector<ReadySource::Step>{{"one "}, {"two ", false}, {"three"}, {std::nullopt, false}}, false);
  } else if (path == "/ready-big-then-wait") {
    // More than an HTTP/2 client's first window: the start is still being sent when the rest comes.
    response.body = std::make_unique<ReadySource>(
        std::vector<ReadySource::Step>{{pattern(kReadyBig)}, {"tail", false}, {std::nullopt, false}}, false);
  } else if (path == "/ready-fail") {
    // There is no end step, so after "part" and "ial" the next read gives the failure. Both pieces
    // are ready, which lets the failure turn up while earlier chunks are still being gathered.
    response.body = std::make_unique<ReadySource>(std::vector<ReadySource::Step>{{"part"}, {"ial"}}, true);
  } else if (path == "/big") {
    response.body = std::make_unique<BigSource>(probe);
  } else if (path == "/huge") {
    // More than the socket buffers on both sides hold: a client that does not read blocks it.
    response.body = std::make_unique<BigSource>(probe, 48 * 1024 * 1024);
  } else if (path == "/endless") {
    // The largest size there is, so the body has no practical end and the response finishes only
    // when one side gives up.
    response.body = std::make_unique<BigSource>(probe, std::numeric_limits<std::size_t>::max());
  } else if (path == "/gather") {
    // Answers only once kGathered calls are in their handlers at the same time.
    ++probe->gathered;
    while (probe->gathered < kGathered) co_await sleep_for(2ms);
    // The count is never lowered, so once the last handler has arrived the condition holds for
    // each of them and all go on to answer.
    response.body = std::make_unique<ChunkSource>(std::vector<std::string>{"gathered"});
  } else {
    response.status = 404;
  }
  co_return response;
}

// ---- the server's certificate ----

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                unsigned in_size, void*) {
  // Each name follows its length in one byte: 2 and "h2", 8 and "http/1.1", 12 bytes in all, with
  // sizeof less one leaving out the literal's terminating zero. The array is static because the
  // selected name may point into it after the callback has returned.
  static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list comes first and its order decides, so a client that offers both gets h2.
  if (SSL_select_next_proto(&selected, out_size, kOffered, sizeof(kOffered) - 1, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    // No common protocol: the handshake goes on without ALPN instead of failing. Clients that send
    // no ALPN at all never get here.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<asio::ssl::context> make_server_tls() {
  auto tls = test_tls::self_signed_server();
  SSL_CTX_set_alpn_select_cb(tls->native_handle(), &select_alpn, nullptr);
  return tls;
}

// ---- clients ----

struct ClientTls {
  explicit ClientTls(const asio::any_io_executor& ex)
      : ctx(asio::ssl::context::tls_client), stream(ex, ctx) {}
  // Declared before the stream, which is built from it; members are constructed in this order and
  // destroyed in reverse.
  asio::ssl::context ctx;  // no verification: the certificate is not what is tested here
  TlsStream stream;
};

// Empty when nothing was negotiated. The name OpenSSL returns is not zero-terminated, so it is
// copied by its length.
std::string alpn_of(TlsStream& stream) {
  const unsigned char* data = nullptr;
  unsigned size = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &data, &size);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A minimal HTTP/2 client on nghttp2. drive() does its reading and writing until cancelled.
class H2Client {
 public:
  struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
    // Together with `closed` this tells a complete response from an abandoned one: a stream that
    // was reset is closed but has end_stream false.
    bool end_stream = false;     // END_STREAM arrived
    bool ended_on_data = false;  // ... on a DATA frame
    bool closed = false;
    // The code the stream was closed with; 0 is NO_ERROR. It means something only once `closed` is
    // set.
    std::uint32_t error_code = 0;
  };

  // manual_window: the window grows only through consume(), as a slow reader's would.
  H2Client(TlsStream& stream, bool manual_window)
      : stream_(stream), wake_(stream.get_executor(), asio::steady_timer::time_point::max()) {
    // wake_ is used as a signal, not as a clock: it never expires, and cancelling it gets
    // write_loop to look for new output.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Turns off nghttp2's own WINDOW_UPDATE frames for received data. Unless consume() is called,
    // the server gets no further than the first 65535 bytes on the connection.
    if (manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
    // The callbacks receive `this` as their user pointer, so the client has to stay at the same
    // address for as long as its session lives. The session takes what it needs from the callbacks
    // and options, which can be deleted right after.
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // Queues the SETTINGS frame that must open the client's side; nghttp2 puts the connection
    // preface in front of it. No settings are given, so the protocol defaults hold, among them the
    // initial window of 65535 bytes.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Both loops finish by waiting forever, even after the connection has ended, so this does not
  // complete by itself. A scenario can thus go on checking ended() and the replies after the
  // server has closed; driven() cancels the loops when the scenario is over.
  Task<void> drive() { co_await (read_loop() && write_loop()); }

  // `finish` false: the body's end never comes, as from a client that stalled its upload.
  std::int32_t request(std::string method, std::string path, Headers headers = {},
                       std::optional<std::string> body = std::nullopt, bool finish = true) {
    // The pseudo-headers come first, as HTTP/2 requires, and the caller's headers follow them.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost:1"}, {":path", path}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    // The entries point into the strings in `fields`, so they are built only after the last
    // insertion, which could have moved the strings. nghttp2 copies names and values on
    // submission, so `fields` need not outlive this call.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (body) {
      // nghttp2 keeps the pointer to the Upload for as long as the body is being sent. Each one is
      // allocated on its own, so a growing vector does not move it.
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0, finish}));
      provider.source.ptr = uploads_.back().get();
      provider.read_callback = &read_upload;
    }
    // Without a provider the request ends on its HEADERS frame. With one, the stream stays open on
    // the client's side until read_upload reports the end.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                   body ? &provider : nullptr, nullptr);
    replies_[id];
    if (body) uploads_by_id_[id] = uploads_.back().get();
    // Gets write_loop to send what was just queued. If the loop is busy writing instead, the
    // cancel has no effect and none is needed, because it collects output again before it next
    // waits.
    wake_.cancel();
    return id;
  }

  // More of an unfinished upload; `last` ends it.
  void upload_more(std::int32_t id, std::string data, bool last = false) {
    Upload& upload = *uploads_by_id_.at(id);
    upload.data += data;
    upload.finish = last;
    // An upload that ran dry has been deferred by nghttp2 and is not asked for again until it is
    // resumed, so appending the data alone would send nothing. Resuming it also lets a bare `last`
    // through.
    nghttp2_session_resume_data(session_, id);
    wake_.cancel();
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    wake_.cancel();
  }

  // Says goodbye: GOAWAY, after which the server is to finish its streams and close.
  void go_away() {
    // The last stream ID is 0 because the client has processed no streams opened by the server.
    // Streams already running may still finish.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    wake_.cancel();
  }

  // Gives n bytes back to both the stream's and the connection's window; nghttp2 decides when that
  // is worth a WINDOW_UPDATE. The wake lets write_loop send one if it was queued.
  void consume(std::int32_t id, std::size_t n) {
    nghttp2_session_consume(session_, id, n);
    wake_.cancel();
  }

  // The reference stays valid while other requests are added, since map entries do not move.
  // Scenarios keep it and watch the same Reply fill up.
  Reply& reply(std::int32_t id) { return replies_[id]; }
  bool ended() const { return ended_; }
  // A GOAWAY has come, with this error code.
  std::optional<std::uint32_t> goaway() const {
    return goaway_ ? std::optional<std::uint32_t>(goaway_error_) : std::nullopt;
  }
  std::uint32_t server_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }
  // What the server's connection window lets the client send.
  std::int32_t send_window() const { return nghttp2_session_get_remote_window_size(session_); }

 private:
  struct Upload {
    std::string data;
    // How much of `data` nghttp2 has taken. The data sent so far is kept, so upload_more can
    // append without touching this.
    std::size_t offset;
    bool finish;
  };

  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                       void* user) {
    auto& r = self(user).replies_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_size);
    std::string v(reinterpret_cast<const char*>(value), value_size);
    // The status goes into its own field, so the header list holds no pseudo-header when a test
    // searches it.
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    self(user).replies_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user).goaway_ = true;
      self(user).goaway_error_ = frame->goaway.error_code;
    }
    // A response can end on either frame type. Recording which one lets the tests tell a response
    // without a body, ended on HEADERS, from a stream whose last DATA frame carried the end.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto& r = self(user).replies_[frame->hd.stream_id];
      r.end_stream = true;
      r.ended_on_data = frame->hd.type == NGHTTP2_DATA;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& r = self(user).replies_[id];
    r.closed = true;
    r.error_code = code;
    return 0;
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload.data.size() - upload.offset);
    // Says that no data is available yet, as opposed to the end. An upload of "abc" with finish
    // false gives its three bytes on the first call and is deferred on the second, leaving the
    // stream open.
    if (n == 0 && !upload.finish) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, upload.data.data() + upload.offset, n);
    upload.offset += n;
    // Set along with the last bytes, so the final DATA frame carries END_STREAM. An empty finished
    // upload gets here with n at 0 and sends an empty DATA frame with the flag.
    if (upload.offset == upload.data.size() && upload.finish) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Task<void> wait_forever() {
    asio::steady_timer forever(stream_.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

  Task<void> read_loop() {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // An error or end from the stream and bytes that nghttp2 rejects are handled alike: the
      // client's reading is over.
      if (ec || nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
      // What was just read may have queued something to send, such as a SETTINGS acknowledgement
      // or a window update.
      wake_.cancel();
    }
    ended_ = true;
    co_await wait_forever();
  }

  Task<void> write_loop() {
    for (;;) {
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        // The pointer nghttp2 returns is good only until the next call on the session, so the
        // bytes are copied. Gathering everything pending also sends several small frames in one
        // write.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      error_code ec;
      if (!out.empty()) {
        co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // More may have been queued while the write was under way, and a wake during that time had
        // no waiter to reach, so the output is collected again before waiting.
        continue;
      }
      // Reached only when nothing is pending, with no suspension in between, so on this single
      // thread a wake cannot be missed. The error is ignored because being cancelled is the normal
      // way to be woken.
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ended_ = true;
    co_await wait_forever();
  }

  TlsStream& stream_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<std::int32_t, Upload*> uploads_by_id_;
  bool ended_ = false;
  bool goaway_ = false;
  std::uint32_t goaway_error_ = 0;
};

// Runs `scenario` while the client does its I/O; the scenario's failure is passed on.
Task<void> driven(H2Client& client, Task<void> scenario) {
  std::exception_ptr failure;
  // The exception is caught here because the || below waits for the first operation to succeed. A
  // scenario that threw would leave it waiting for drive(), which never finishes; as it is, the
  // scenario always counts as done and its failure is rethrown once the client's I/O has stopped.
  auto guarded = [&]() -> Task<void> {
    try {
      co_await std::move(scenario);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  co_await (client.drive() || guarded());
  if (failure) std::rethrow_exception(failure);
}

using H1Response = http::response<http::string_body>;

// The buffer belongs to the caller because a read may take in bytes past this response. Later
// exchanges on the same connection must use the same buffer or lose them.
Task<H1Response> h1_exchange(TlsStream& stream, beast::flat_buffer& buffer,
                             http::request<http::string_body> request) {
  // Sets the headers that describe the body, such as Content-Length, from what the body holds.
  request.prepare_payload();
  co_await http::async_write(stream, request, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  // Beast's parsers refuse bodies over a default size; the tests choose the sizes here, so the
  // limit is lifted.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

http::request<http::string_body> h1_request(http::verb verb, std::string target, std::string body = {},
                                            unsigned version = 11) {
  http::request<http::string_body> request(verb, target, version);
  request.set(http::field::host, "localhost");
  request.body() = std::move(body);
  return request;
}

// True when the server has closed the connection: the next read fails instead of waiting.
Task<bool> h1_closed(TlsStream& stream, beast::flat_buffer& buffer) {
  // There is no time limit here; if the server keeps the connection open, the limit in client()
  // ends the wait. A byte that does arrive gives false and is not kept in the buffer.
  error_code ec;
  co_await stream.async_read_some(buffer.prepare(1), asio::redirect_error(asio::use_awaitable, ec));
  co_return static_cast<bool>(ec);
}

enum class Protocol { h1, h2 };

const char* name_of(Protocol p) { return p == Protocol::h1 ? "HTTP/1.1" : "HTTP/2"; }

struct Fetched {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// ---- the fixture ----

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = make_server_tls();
    // Port 0 lets the system pick a free one, which is read back on the next line for the clients
    // to use.
    acceptor_.emplace(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    // Spawned before the threads start, so the io_context already has work; run() returns at once
    // when there is none.
    asio::co_spawn(server_io_, accept_loop(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { server_io_.run(); });
  }

  void TearDown() override {
    // Every client has gone by now; so must every connection task.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The count drops when a connection's coroutine has completed, so waiting for zero proves that
    // none is left hanging. The wait is bounded, so a stuck connection turns into a failed
    // expectation instead of a test that never ends.
    while (open_connections_ > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(open_connections_.load(), 0) << "a connection task outlived its client";
    // Stopping and joining come before the acceptor is destroyed, since accept_loop is still
    // waiting on it and must not run on another thread meanwhile.
    server_io_.stop();
    for (auto& t : threads_) t.join();
    acceptor_.reset();
  }

  Task<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Raised before the connection is spawned, so TearDown cannot read zero between the accept
      // and the start. The completion handler lowers it again whether the coroutine returned or
      // threw.
      ++open_connections_;
      auto probe = probe_;
      // The handler holds its own reference to the probe and hands another to route(), so handlers
      // and bodies do not depend on the fixture's member.
      RequestHandler handler = [probe](ServerRequest request) { return route(probe, std::move(request)); };
      // The options are read anew for each accepted connection, so set_options() affects
      // connections made after it and leaves earlier ones as they were.
      asio::co_spawn(server_io_, serve_connection(std::move(socket), tls_, std::move(handler), options()),
                     [this](std::exception_ptr) { --open_connections_; });
    }
  }

  // Runs a client task on the test's thread; a task still running after `limit` fails the test.
  void client(Task<void> task, std::chrono::seconds limit = 60s) {
    // The tests pass a coroutine made from a temporary lambda with reference captures. That holds
    // because this function returns only after client_io_ has run dry, and the lambda lives until
    // the end of the calling expression.
    bool timed_out = false;
    std::exception_ptr failure;
    asio::co_spawn(
        client_io_,
        [&]() -> Task<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          // The first to finish cancels the other; index 1 means the timer won and the task was
          // cut off.
          auto which = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
          timed_out = which.index() == 1;
        },
        [&](std::exception_ptr e) { failure = e; });
    // An io_context that has run out of work stays stopped, and later calls to run() would return
    // immediately. One test calls client() many times, so it is restarted each time.
    client_io_.restart();
    client_io_.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_FALSE(timed_out) << "the client did not finish in time";
  }

  // Offers both protocols in ALPN. (Not a default argument: GCC 12 cannot keep an initializer
  // list alive across co_await.)
  // A GET over HTTP/1.1 whose body fails after "partial": the connection must close before
  // the last chunk, so that the client cannot take the body for whole.
  void expect_h1_body_cut_after_partial(const char* path) {
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      auto request = h1_request(http::verb::get, path);
      co_await http::async_write(conn->stream, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      error_code ec;
      // The error goes into ec rather than being thrown, so the parser can still be asked for the
      // part of the body it had read.
      co_await http::async_read(conn->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_TRUE(ec) << "an unfinished chunked body must not read as complete";
      EXPECT_EQ(parser.get().body(), "partial");
    }());
  }

  Task<std::unique_ptr<ClientTls>> connect() {
    std::vector<std::string> both;
    both.push_back("h2");
    both.push_back("http/1.1");
    return connect(std::move(both));
  }

  Task<std::unique_ptr<ClientTls>> connect(std::vector<std::string> alpn) {
    // On the heap so that its address stays fixed: an H2Client keeps a reference to the stream
    // inside it.
    auto c = std::make_unique<ClientTls>(co_await asio::this_coro::executor);
    co_await c->stream.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                                  asio::use_awaitable);
    if (!alpn.empty()) {
      std::string wire;
      // The list in wire form, each name behind a one-byte length: "h2" and "http/1.1" give 12
      // bytes. It has to be set before the handshake, where it is sent. An empty list leaves ALPN
      // out altogether.
      for (const auto& p : alpn) wire.append(1, static_cast<char>(p.size())).append(p);
      SSL_set_alpn_protos(c->stream.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    co_await c->stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return c;
  }

  // One request on a connection of its own.
  Task<Fetched> fetch(Protocol protocol, std::string method, std::string target, Headers headers = {},
                      std::string body = {}) {
    auto c = co_await connect();
    Fetched out;
    if (protocol == Protocol::h1) {
      http::request<http::string_body> request(http::string_to_verb(method), target, 11);
      request.set(http::field::host, "localhost");
      // insert() keeps repeated names, where set() would replace the first; the test with two
      // x-twice headers needs both to go out.
      for (const auto& [n, v] : headers) request.insert(n, v);
      request.body() = std::move(body);
      beast::flat_buffer buffer;
      H1Response response = co_await h1_exchange(c->stream, buffer, std::move(request));
      out.status = response.result_int();
      for (const auto& field : response) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      out.body = std::move(response.body());
      co_return out;
    }
    H2Client h2(c->stream, false);
    std::optional<std::string> upload;
    // A POST gets an upload even when its body is empty, so its end comes on a DATA frame. Other
    // methods without a body end on HEADERS.
    if (method == "POST" || !body.empty()) upload = std::move(body);
    co_await driven(
        h2, h2_fetch(h2, std::move(method), std::move(target), std::move(headers), std::move(upload), out));
    co_return out;
  }

  static Task<void> h2_fetch(H2Client& h2, std::string method, std::string target, Headers headers,
                             std::optional<std::string> body, Fetched& out) {
    const auto id = h2.request(method, target, headers, std::move(body));
    EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }, 60s));
    auto& r = h2.reply(id);
    // Closed alone is not enough, since a reset closes the stream as well; the code must be zero
    // for the response to count as complete.
    EXPECT_EQ(r.error_code, 0u);
    out.status = static_cast<unsigned>(r.status);
    out.headers = r.headers;
    out.body = r.body;
  }

  ConnectionOptions options() {
    // accept_loop reads the options on a server thread while the test's thread may be setting
    // them, hence the lock and the copy.
    std::lock_guard lock(options_mu_);
    return options_;
  }
  void set_options(ConnectionOptions options) {
    std::lock_guard lock(options_mu_);
    options_ = std::move(options);
  }

  std::optional<ServerRequest> last_request() {
    // The /echo route records a request before it produces its response, so once the client has
    // the answer the request is sure to be here.
    auto all = probe_->requests();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  const std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::mutex options_mu_;
  ConnectionOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context server_io_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<int> open_connections_{0};
  std::uint16_t port_ = 0;
  asio::io_context client_io_;
};

// ---- requests and responses ----

TEST_F(HttpServerTest, HandsTheRequestToTheHandlerAndRelaysItsResponse) {
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    Fetched got;
    client([&]() -> Task<void> {
      // Three things are tested at once: a name in mixed case, which the handler must see in lower
      // case, and a repeated name, of which both values must arrive.
      Headers headers = {{"X-Mixed-Case", "Value"}, {"x-twice", "a"}, {"x-twice", "b"}};
      got = co_await fetch(protocol, "POST", "/echo?x=1", std::move(headers), "hello");
    }());
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "hello");
    if (protocol == Protocol::h2) {
      EXPECT_THAT(got.headers, Contains(Pair("x-echo", "POST")))
          << "HTTP/2 header names go out in lower case";
      EXPECT_THAT(got.headers, Contains(Pair("content-type", "text/plain")));
    } else {
      EXPECT_THAT(got.headers, Contains(Pair("X-Echo", "POST")));
      // The handler's body comes as a stream with no length given, so over HTTP/1.1 it goes out
      // chunked.
      EXPECT_THAT(got.headers, Contains(Pair("Transfer-Encoding", "chunked")));
    }

    auto seen = last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/echo?x=1");
    EXPECT_EQ(seen->body, "hello");
    EXPECT_TRUE(seen->body_ok);
    EXPECT_EQ(seen->http2, protocol == Protocol::h2);
    EXPECT_THAT(seen->headers, Contains(Pair("x-mixed-case", "Value")));
    EXPECT_THAT(seen->headers, Contains(Pair("x-twice", "a")));
    EXPECT_THAT(seen->headers, Contains(Pair("x-twice", "b")));
    // Pseudo-headers must not leak into the handler's header list; their contents arrive through
    // method, target and authority instead.
    for (const auto& [name, value] : seen->headers) EXPECT_NE(name.front(), ':') << name;
    if (protocol == Protocol::h2) {
      EXPECT_EQ(seen->authority, "localhost:1");
    } else {
      EXPECT_EQ(seen->authority, std::nullopt) << "an origin-form target has no authority";
      EXPECT_THAT(seen->headers, Contains(Pair("host", "localhost")));
    }
    EXPECT_TRUE(seen->peer.address().is_loopback());
    EXPECT_NE(seen->peer.port(), 0);
    EXPECT_EQ(seen->local.port(), port_);
  }
}

TEST_F(HttpServerTest, Http1AbsoluteTargetGivesTheAuthority) {
  client([&]() -> Task<void> {
    auto c = co_await connect();
    beast::flat_buffer buffer;
    H1Response r = co_await h1_exchange(c->stream, buffer,
                                        h1_request(http::verb::get, "https://example.test:8443/echo?q"));
    EXPECT_EQ(r.result_int(), 200u);
  }());
  auto seen = last_request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "https://example.test:8443/echo?q");
  // Taken from the target, not from the Host header, which h1_request sets to "localhost".
  EXPECT_EQ(seen->authority, "example.test:8443");
}

TEST_F(HttpServerTest, BodilessResponses) {
  // A null body: Content-Length 0 / END_STREAM on HEADERS. HEAD: the head without the body.
  struct Case {
    Protocol protocol;
    std::string method;
    std::string target;
  };
  for (const Case& c : {Case{Protocol::h1, "GET", "/empty"}, Case{Protocol::h1, "HEAD", "/ticks"},
                        Case{Protocol::h2, "GET", "/empty"}, Case{Protocol::h2, "HEAD", "/ticks"}}) {
    SCOPED_TRACE(std::string(name_of(c.protocol)) + " " + c.method + " " + c.target);
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      if (c.protocol == Protocol::h1) {
        beast::flat_buffer buffer;
        auto request = h1_request(http::string_to_verb(c.method), c.target);
        request.prepare_payload();
        co_await http::async_write(conn->stream, request, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        // The answer to a HEAD may describe a body that never follows. Without this the parser
        // would wait for it until the time limit.
        parser.skip(c.method == "HEAD");
        co_await http::async_read(conn->stream, buffer, parser, asio::use_awaitable);
        EXPECT_EQ(parser.get().result_int(), 200u);
        EXPECT_EQ(parser.get().body(), "");
        if (c.method == "GET") {
          EXPECT_EQ(parser.get()[http::field::content_length], "0");
        }
        // The connection stays usable.
        H1Response again =
            co_await h1_exchange(conn->stream, buffer, h1_request(http::verb::post, "/echo", "x"));
        EXPECT_EQ(again.body(), "x");
        co_return;
      }
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        const auto id = h2.request(c.method, c.target);
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
        auto& r = h2.reply(id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(r.end_stream);
        // The end came on the HEADERS frame, with no empty DATA frame after it.
        EXPECT_FALSE(r.ended_on_data);
        EXPECT_EQ(r.error_code, 0u);
      };
      co_await driven(h2, scenario());
    }());
  }
}

// ---- choosing the protocol ----

TEST_F(HttpServerTest, FirstBytesChooseTheProtocolNotAlpn) {
  struct Case {
    const char* name;
    std::vector<std::string> offer;
    bool speak_h2;
    const char* negotiated;
  };
  const Case cases[] = {
      {"http/1.1 offered, preface sent", {"http/1.1"}, true, "http/1.1"},
      {"h2 negotiated, HTTP/1.1 spoken", {"h2"}, false, "h2"},
      {"both offered, preface sent", {"h2", "http/1.1"}, true, "h2"},
      {"no ALPN, HTTP/1.1 spoken", {}, false, ""},
      {"no ALPN, preface sent", {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no negotiation can give, so an unset result differs from the empty string that
    // stands for no ALPN.
    std::string negotiated = "?";
    unsigned status = 0;
    client([&]() -> Task<void> {
      auto conn = co_await connect(c.offer);
      negotiated = alpn_of(conn->stream);
      if (!c.speak_h2) {
        beast::flat_buffer buffer;
        H1Response r = co_await h1_exchange(conn->stream, buffer, h1_request(http::verb::get, "/echo"));
        status = r.result_int();
        co_return;
      }
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        const auto id = h2.request("GET", "/echo");
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
        status = static_cast<unsigned>(h2.reply(id).status);
      };
      co_await driven(h2, scenario());
    }());
    EXPECT_EQ(negotiated, c.negotiated);
    EXPECT_EQ(status, 200u);
    auto seen = last_request();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->http2, c.speak_h2);
  }
}

TEST_F(HttpServerTest, PlainTextClientIsClosedWithoutAnAnswer) {
  std::string received;
  bool closed = false;
  client([&]() -> Task<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                  asio::use_awaitable);
    const std::string request = "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    char buf[4096];
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      received.append(buf, n);
      if (ec) break;
    }
    closed = true;
  }());
  EXPECT_TRUE(closed);
  // The server may send something as the handshake fails, so the bytes received need not be empty;
  // they just must not hold an HTTP answer.
  EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
  EXPECT_TRUE(probe_->requests().empty());
}

// ---- request bodies ----

TEST_F(HttpServerTest, LargeRequestBodyIsCollectedWhole) {
  // 6 MiB and 7 bytes: more than the 1 MiB window the server announces on HTTP/2, so it must keep
  // reopening the window, and not a multiple of any chunk size used here.
  const std::string body = pattern(6 * 1024 * 1024 + 7);
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    Fetched got;
    client([&]() -> Task<void> { got = co_await fetch(protocol, "POST", "/echo", {}, body); }());
    auto seen = last_request();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->body_ok);
    EXPECT_EQ(seen->body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of both strings.
    EXPECT_TRUE(seen->body == body);
    EXPECT_TRUE(got.body == body);
  }
}

TEST_F(HttpServerTest, OverLimitBodyReachesTheHandlerEmptyAndNotOk) {
  // One byte over, the smallest body that the limit refuses.
  const std::string body(kMaxRequestBody + 1, 'z');
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      if (protocol == Protocol::h1) {
        beast::flat_buffer buffer;
        H1Response r =
            co_await h1_exchange(conn->stream, buffer, h1_request(http::verb::post, "/echo", body));
        EXPECT_EQ(r.result_int(), 200u);
        EXPECT_EQ(r[http::field::connection], "close");
        EXPECT_TRUE(co_await h1_closed(conn->stream, buffer)) << "the connection closes after the answer";
        co_return;
      }
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        const auto id = h2.request("POST", "/echo", {}, body);
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }, 60s));
        EXPECT_EQ(h2.reply(id).status, 200);
        // The stream alone is affected.
        const auto next = h2.request("POST", "/echo", {}, std::string("after"));
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(next).closed; }));
        EXPECT_EQ(h2.reply(next).body, "after");
      };
      co_await driven(h2, scenario());
    }());
    auto all = probe_->requests();
    // Searched for by its flag, because on HTTP/2 the later "after" request was recorded as well.
    auto over = std::find_if(all.begin(), all.end(), [](const ServerRequest& r) { return !r.body_ok; });
    ASSERT_NE(over, all.end());
    EXPECT_EQ(over->body, "");
    EXPECT_EQ(over->http2, protocol == Protocol::h2);
    // Without this the search in the HTTP/2 round would find the HTTP/1.1 request first.
    probe_->clear();
  }
}

// ---- response bodies ----

TEST_F(HttpServerTest, StreamChunksArriveBeforeTheStreamEnds) {
  // The body's second chunk waits for a gate that the test opens only after the first chunk
  // has reached it: a server that buffered the stream would never deliver either.
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    probe_->gate_open = false;
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      if (protocol == Protocol::h1) {
        beast::flat_buffer buffer;
        auto request = h1_request(http::verb::get, "/gate");
        co_await http::async_write(conn->stream, request, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        // Reads piece by piece and stops as soon as the first line is there. A read of the whole
        // message would wait for the end, which needs the gate that is opened only below.
        while (parser.get().body().find('\n') == std::string::npos) {
          co_await http::async_read_some(conn->stream, buffer, parser, asio::use_awaitable);
        }
        EXPECT_EQ(parser.get().body(), "first\n");
        EXPECT_FALSE(parser.is_done());
        probe_->gate_open = true;
        co_await http::async_read(conn->stream, buffer, parser, asio::use_awaitable);
        EXPECT_EQ(parser.get().body(), "first\nsecond\n");
        co_return;
      }
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        const auto id = h2.request("GET", "/gate");
        auto& r = h2.reply(id);
        EXPECT_TRUE(co_await eventually([&] { return r.body == "first\n"; }));
        // Checked while the gate is still closed, so the first chunk is known to have arrived on a
        // stream that is not finished.
        EXPECT_FALSE(r.end_stream);
        probe_->gate_open = true;
        EXPECT_TRUE(co_await eventually([&] { return r.closed; }));
        EXPECT_EQ(r.body, "first\nsecond\n");
        EXPECT_TRUE(r.ended_on_data) << "END_STREAM rides on the last DATA frame";
        EXPECT_EQ(r.error_code, 0u);
      };
      co_await driven(h2, scenario());
    }());
  }
}

TEST_F(HttpServerTest, Http1SendsEachBodyChunkAsAChunk) {
  int chunks = 0;
  std::string body;
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    beast::flat_buffer buffer;
    auto request = h1_request(http::verb::get, "/ticks");
    co_await http::async_write(conn->stream, request, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    // The parser reports the closing chunk of size 0 too, which is not counted; the five ticks
    // therefore give 5. The callback is a named variable because the parser keeps a reference to
    // it.
    auto count = [&](std::uint64_t size, beast::string_view, error_code&) { chunks += size > 0; };
    parser.on_chunk_header(count);
    co_await http::async_read(conn->stream, buffer, parser, asio::use_awaitable);
    EXPECT_EQ(parser.get()[http::field::transfer_encoding], "chunked");
    body = parser.get().body();
  }());
  EXPECT_EQ(chunks, 5);
  EXPECT_EQ(body, "tick 0\ntick 1\ntick 2\ntick 3\ntick 4\n");
}

TEST_F(HttpServerTest, ReadyChunksGoOutTogetherAndInOrder) {
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    for (const char* path : {"/ready", "/ready-then-wait"}) {
      SCOPED_TRACE(std::string(name_of(protocol)) + " " + path);
      Fetched got;
      client([&]() -> Task<void> { got = co_await fetch(protocol, "GET", path); }());
      EXPECT_EQ(got.status, 200u);
      EXPECT_EQ(got.body, "one two three");
    }
    SCOPED_TRACE(name_of(protocol));
    Fetched got;
    client([&]() -> Task<void> { got = co_await fetch(protocol, "GET", "/ready-big-then-wait"); }());
    // 307200 patterned bytes and the four of "tail". The size is checked first, so a lost piece
    // shows as a number and not just as a mismatch.
    EXPECT_EQ(got.body.size(), kReadyBig + 4);
    EXPECT_TRUE(got.body == pattern(kReadyBig) + "tail");
  }
  // A body that is ready whole leaves with its head in one write: one TLS record holds the
  // whole response, the last chunk included.
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    auto request = h1_request(http::verb::get, "/ready");
    co_await http::async_write(conn->stream, request, asio::use_awaitable);
    char buf[16 * 1024];
    const std::size_t n = co_await conn->stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
    const std::string_view first(buf, n);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    // The three steps are joined into one chunk: 4 + 4 + 5 bytes are 13, hexadecimal d. The
    // zero-size chunk behind it shows that the end went out in the same record.
    EXPECT_TRUE(first.ends_with("\r\n\r\nd\r\none two three\r\n0\r\n\r\n")) << first;
  }());
}

TEST_F(HttpServerTest, ReadyChunksBeforeAFailureAreSentThenTheResponseAbandoned) {
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto id = h2.request("GET", "/ready-fail");
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
      EXPECT_EQ(h2.reply(id).body, "partial");
      EXPECT_FALSE(h2.reply(id).end_stream);
      // The stream must end with a reset, not with END_STREAM, so that the client can tell that
      // "partial" is not the whole body.
      EXPECT_EQ(h2.reply(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
    };
    co_await driven(h2, scenario());
  }());
  expect_h1_body_cut_after_partial("/ready-fail");
}

TEST_F(HttpServerTest, Http1KeepAliveFollowsTheRequest) {
  struct Case {
    const char* name;
    unsigned version;
    const char* connection;  // the request's Connection header, if any
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1", 11, nullptr, true},
      {"HTTP/1.1 Connection: close", 11, "close", false},
      {"HTTP/1.0", 10, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      beast::flat_buffer buffer;
      auto request = h1_request(http::verb::get, "/ticks", {}, c.version);
      if (c.connection) request.set(http::field::connection, c.connection);
      H1Response r = co_await h1_exchange(conn->stream, buffer, std::move(request));
      EXPECT_EQ(r.body(), "tick 0\ntick 1\ntick 2\ntick 3\ntick 4\n");
      if (c.version == 10) {
        // HTTP/1.0 has no chunked coding, so the end of the body is marked by the connection
        // closing, which is also why that case does not stay open.
        EXPECT_EQ(r[http::field::transfer_encoding], "") << "no chunks for HTTP/1.0";
      }
      if (!c.stays_open) {
        EXPECT_TRUE(co_await h1_closed(conn->stream, buffer));
        co_return;
      }
      H1Response again =
          co_await h1_exchange(conn->stream, buffer, h1_request(http::verb::post, "/echo", "again"));
      EXPECT_EQ(again.body(), "again");
    }());
  }
}

TEST_F(HttpServerTest, ConnectionEndsWhenTheClientLeavesRightAfterAResponse) {
  // The client's close races with the server's turn to the next request; whichever wins, the
  // connection task must end (the fixture checks that every one has).
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    for (int i = 0; i < 20; ++i) {
      client([&]() -> Task<void> { co_await fetch(protocol, "GET", "/ticks"); }());
    }
  }
}

TEST_F(HttpServerTest, Http1PipelinedRequestsAreAnsweredInOrder) {
  // The second request arrives while the first response is still streaming, so the server
  // reads it while it watches for the client going away; it must keep those bytes.
  probe_->gate_open = false;
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    beast::flat_buffer buffer;
    auto first = h1_request(http::verb::get, "/gate");
    co_await http::async_write(conn->stream, first, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    while (parser.get().body().empty()) {
      co_await http::async_read_some(conn->stream, buffer, parser, asio::use_awaitable);
    }
    const std::string second = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\ntwo";
    co_await asio::async_write(conn->stream, asio::buffer(second), asio::use_awaitable);
    // Gives the server time to take in the second request while the first response still waits on
    // its gate. Without the pause it might read it only afterwards, and the case in question would
    // not be tried.
    co_await sleep_for(50ms);
    probe_->gate_open = true;
    co_await http::async_read(conn->stream, buffer, parser, asio::use_awaitable);
    EXPECT_EQ(parser.get().body(), "first\nsecond\n");
    H1Response r;
    // Continues with the same buffer, which may already hold the start of the second response.
    co_await http::async_read(conn->stream, buffer, r, asio::use_awaitable);
    EXPECT_EQ(r.body(), "two");
  }());
}

TEST_F(HttpServerTest, BadHttp1RequestsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"malformed request line", "GET /echo HTTP/x.y\r\n\r\n", 400},
      {"headers over 16 KiB",
       "GET /echo HTTP/1.1\r\nHost: l\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      co_await asio::async_write(conn->stream, asio::buffer(c.request), asio::use_awaitable);
      beast::flat_buffer buffer;
      H1Response r;
      co_await http::async_read(conn->stream, buffer, r, asio::use_awaitable);
      EXPECT_EQ(r.result_int(), c.status);
      EXPECT_TRUE(co_await h1_closed(conn->stream, buffer));
    }());
  }
  // Both requests name /echo, which records what it receives, so an empty list shows that they
  // were answered without the handler.
  EXPECT_TRUE(probe_->requests().empty());
}

TEST(Http1Reading, ReadsARequestOrRefusesItOrWaitsForMore) {
  // Works on bytes alone, without a connection. There are three outcomes: a request, a refusal
  // with its status, or neither, which means that the bytes so far are a valid beginning and more
  // must be read.
  const auto full = detail::read_http1_request(
      "POST https://localhost:1234/a?b HTTP/1.1\r\nHost: x\r\nX-Thing: A b\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(full.request.has_value());
  EXPECT_EQ(full.request->method, "POST");
  EXPECT_EQ(full.request->target, "https://localhost:1234/a?b");
  EXPECT_EQ(full.request->authority, "localhost:1234");
  EXPECT_THAT(full.request->headers, Contains(Pair("x-thing", "A b")));
  EXPECT_EQ(full.request->body, "abc");

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<unsigned> refusal;
  };
  const Case cases[] = {
      {"head cut short", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", std::nullopt},
      {"malformed request line", "GET /echo HTTP/x.y\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"headers over 16 KiB", "GET / HTTP/1.1\r\nx-big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reading = detail::read_http1_request(c.bytes);
    EXPECT_FALSE(reading.request.has_value());
    // An empty refusal is the point of the first two cases: a message cut short is not an error
    // yet, whereas two differing lengths can never become valid.
    EXPECT_EQ(reading.refusal, c.refusal);
  }
}

TEST_F(HttpServerTest, Http2OversizedHeaderListIsRefused) {
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      // The header alone exceeds the 16384 bytes the server announces for a header list. The
      // refusal has to stay with this stream, as the next request shows.
      const auto id = h2.request("GET", "/echo", {{"x-big", std::string(20000, 'a')}});
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
      EXPECT_EQ(h2.reply(id).status, 431);
      const auto next = h2.request("POST", "/echo", {}, std::string("fine"));
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(next).closed; }));
      EXPECT_EQ(h2.reply(next).body, "fine");
    };
    co_await driven(h2, scenario());
  }());
  auto all = probe_->requests();
  // Only the second request reached the handler; the oversized one was answered with 431 before
  // it.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "fine");
}

TEST_F(HttpServerTest, BodyErrorAbandonsTheResponse) {
  // HTTP/2: the stream is reset and the connection goes on.
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto id = h2.request("GET", "/fail");
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
      EXPECT_EQ(h2.reply(id).body, "partial");
      EXPECT_FALSE(h2.reply(id).end_stream);
      EXPECT_EQ(h2.reply(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
      const auto next = h2.request("POST", "/echo", {}, std::string("still here"));
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(next).closed; }));
      EXPECT_EQ(h2.reply(next).body, "still here");
    };
    co_await driven(h2, scenario());
  }());
  // HTTP/1.1: the connection closes before the last chunk.
  expect_h1_body_cut_after_partial("/fail");
}

// ---- the client going away ----

TEST_F(HttpServerTest, ClientGoingAwayCancelsTheCall) {
  enum class Leave { reset_stream, close_connection };
  struct Case {
    const char* name;
    Protocol protocol;
    const char* target;
    Leave leave;
    std::vector<const char*> wait_for;  // the server is waiting once these are seen
    std::vector<const char*> expect;    // ... and these follow the client's leaving
  };
  const Case cases[] = {
      {"HTTP/2 reset while the handler waits",
       Protocol::h2,
       "/stall-handler",
       Leave::reset_stream,
       {"handler-start"},
       {"handler-aborted"}},
      {"HTTP/2 reset while the body waits",
       Protocol::h2,
       "/stall-body",
       Leave::reset_stream,
       {"body-wait"},
       {"body-aborted", "body-destroyed"}},
      {"HTTP/2 connection closed while the handler waits",
       Protocol::h2,
       "/stall-handler",
       Leave::close_connection,
       {"handler-start"},
       {"handler-aborted"}},
      {"HTTP/2 connection closed while the body waits",
       Protocol::h2,
       "/stall-body",
       Leave::close_connection,
       {"body-wait"},
       {"body-aborted", "body-destroyed"}},
      {"HTTP/1.1 connection closed while the handler waits",
       Protocol::h1,
       "/stall-handler",
       Leave::close_connection,
       {"handler-start"},
       {"handler-aborted"}},
      {"HTTP/1.1 connection closed while the body waits",
       Protocol::h1,
       "/stall-body",
       Leave::close_connection,
       {"body-wait"},
       {"body-aborted", "body-destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share event names, so what an earlier one left behind would satisfy this one's
    // wait at once.
    probe_->clear();
    auto all_seen = [this](const std::vector<const char*>& events) {
      // The returned predicate holds copies of the probe pointer and the names, so it does not
      // depend on the arguments of all_seen, which are gone by the time it is polled.
      return [probe = probe_, events] {
        for (const char* e : events) {
          if (!probe->seen(e)) return false;
        }
        return true;
      };
    };
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      if (c.protocol == Protocol::h1) {
        auto request = h1_request(http::verb::get, c.target);
        co_await http::async_write(conn->stream, request, asio::use_awaitable);
        EXPECT_TRUE(co_await eventually(all_seen(c.wait_for)));
        // Closes the TCP socket without a TLS goodbye, as a client that vanishes would. The
        // polling that follows needs only the executor, not the connection.
        conn->stream.next_layer().close();
        EXPECT_TRUE(co_await eventually(all_seen(c.expect)));
        co_return;
      }
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        const auto id = h2.request("GET", c.target);
        EXPECT_TRUE(co_await eventually(all_seen(c.wait_for)));
        if (c.leave == Leave::reset_stream) {
          h2.reset(id);
          EXPECT_TRUE(co_await eventually(all_seen(c.expect)));
          // Only that stream is gone.
          const auto next = h2.request("POST", "/echo", {}, std::string("next"));
          EXPECT_TRUE(co_await eventually([&] { return h2.reply(next).closed; }));
          EXPECT_EQ(h2.reply(next).body, "next");
        } else {
          conn->stream.next_layer().close();
          EXPECT_TRUE(co_await eventually(all_seen(c.expect)));
        }
      };
      co_await driven(h2, scenario());
    }());
  }
}

// ---- many streams and flow control ----

TEST_F(HttpServerTest, Http2AnnouncesItsLimits) {
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      // A complete exchange first: the response comes after the server's SETTINGS, so the values
      // read below are the announced ones and not the defaults.
      const auto id = h2.request("GET", "/empty");
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
      EXPECT_EQ(h2.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 200u);
      EXPECT_EQ(h2.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1048576u);
      EXPECT_EQ(h2.server_setting(NGHTTP2_SETTINGS_MAX_FRAME_SIZE), 16384u);
      EXPECT_EQ(h2.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 16384u);
      // SETTINGS governs only the windows of streams; the connection's own starts at 65535 and
      // grows through WINDOW_UPDATE alone. The request had no body, so nothing has been taken from
      // it.
      EXPECT_EQ(h2.send_window(), 1048576) << "the connection window is raised to match";
    };
    co_await driven(h2, scenario());
  }());
}

TEST_F(HttpServerTest, Http2GoawayEndsTheConnectionOnceItsStreamsAreDone) {
  probe_->gate_open = false;
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto id = h2.request("GET", "/gate");
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).body == "first\n"; }));
      h2.go_away();
      // Long enough for a server that closed as soon as it saw the GOAWAY to be caught by the
      // check below.
      co_await sleep_for(50ms);
      EXPECT_FALSE(h2.ended()) << "a stream is still open";
      probe_->gate_open = true;
      EXPECT_TRUE(co_await eventually([&] { return h2.ended(); }))
          << "the server closes after the last stream";
      EXPECT_EQ(h2.reply(id).body, "first\nsecond\n");
    };
    co_await driven(h2, scenario());
  }());
}

TEST_F(HttpServerTest, FiftyConcurrentStreamsOnOneConnection) {
  // Each handler answers only once all fifty are running, so they must run side by side.
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    H2Client h2(conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      std::vector<std::int32_t> ids;
      // All requests are queued before the first wait. Waiting for one before sending the next
      // would block, since no handler answers until the fiftieth has started.
      for (int i = 0; i < kGathered; ++i) ids.push_back(h2.request("GET", "/gather"));
      EXPECT_TRUE(co_await eventually([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return h2.reply(id).closed; });
      }));
      for (std::int32_t id : ids) {
        EXPECT_EQ(h2.reply(id).status, 200);
        EXPECT_EQ(h2.reply(id).body, "gathered");
        EXPECT_EQ(h2.reply(id).error_code, 0u);
      }
    };
    co_await driven(h2, scenario());
  }());
  // The probe is new for each test, so the count starts at zero and must come out at exactly one
  // per stream.
  EXPECT_EQ(probe_->gathered.load(), kGathered);
}

TEST_F(HttpServerTest, FlowControlHoldsBackALargeResponseForASlowReader) {
  constexpr std::size_t kDefaultWindow = 65535;  // the client's, stream and connection alike
  std::size_t worst_excess = 0;                  // body bytes pulled beyond what the client allowed
  client(
      [&]() -> Task<void> {
        auto conn = co_await connect();
        H2Client h2(conn->stream, true);
        auto scenario = [&]() -> Task<void> {
          const auto id = h2.request("GET", "/big");
          auto& r = h2.reply(id);
          EXPECT_TRUE(co_await eventually([&] { return r.body.size() >= kDefaultWindow; }));
          // Leaves time for bytes beyond the window to turn up; none may, because nothing has been
          // consumed yet.
          co_await sleep_for(300ms);
          EXPECT_EQ(r.body.size(), kDefaultWindow) << "nothing beyond the window";
          std::size_t consumed = 0;
          auto excess = [&] {
            // How far the server has read ahead of the client. With nothing consumed the client
            // allows 65535 bytes; if five chunks, 81920 bytes, have been pulled, the excess is
            // 16385. The comparison before the subtraction keeps the unsigned difference from
            // wrapping.
            const std::size_t pulled = probe_->pulled;
            const std::size_t allowed = consumed + kDefaultWindow;
            worst_excess = std::max(worst_excess, pulled > allowed ? pulled - allowed : 0);
          };
          excess();
          while (!r.closed) {
            // Reads a little at a time, and only what has arrived.
            if (r.body.size() > consumed) {
              // At most 24 KiB per round and never more than has arrived, so the window reopens in
              // steps and 5 MiB take at least 214 rounds.
              const std::size_t n = std::min<std::size_t>(r.body.size() - consumed, 24 * 1024);
              h2.consume(id, n);
              consumed += n;
            }
            co_await sleep_for(1ms);
            excess();
          }
          EXPECT_EQ(r.error_code, 0u);
          EXPECT_EQ(r.body.size(), kBigSize);
          EXPECT_TRUE(r.body == pattern(kBigSize)) << "the body arrives whole and in order";
        };
        co_await driven(h2, scenario());
      }(),
      120s);
  // The server holds at most one chunk beyond what the window lets it send.
  EXPECT_LE(worst_excess, 2 * kBigChunk);
}

// ---- time limits and early answers ----

ConnectionOptions short_limits(std::chrono::milliseconds limit) {
  ConnectionOptions options;
  options.limits = TimeLimits{limit, limit, limit, limit};
  return options;
}

// Reads until the stream ends; true when it does within `limit`.
template <class Stream>
Task<bool> ends_within(Stream& stream, std::chrono::milliseconds limit) {
  auto drain = [&]() -> Task<void> {
    char buf[4096];
    for (;;) {
      error_code ec;
      // What arrives is dropped, and a clean end and an error count the same. Callers must not
      // need the data, nor read from this stream afterwards.
      co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (drain() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

// Writes `bytes` one at a time, `pause` apart.
Task<void> trickle(TlsStream& stream, std::string bytes, std::chrono::milliseconds pause) {
  for (char c : bytes) {
    error_code ec;
    // The loop variable lives in the coroutine's frame, so its address stays good while the write
    // is suspended. A write error ends the trickle quietly, since being cut off is what several
    // callers expect.
    co_await asio::async_write(stream, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await sleep_for(pause);
  }
}

// Takes the bytes by value, so that text put together in the call is kept in the frame until the
// write is done.
Task<void> write_all(TlsStream& stream, std::string bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

Task<H1Response> read_h1(TlsStream& stream, beast::flat_buffer& buffer) {
  http::response_parser<http::string_body> parser;
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

// Five bytes: a zero, then the length with its highest byte first. A length of 1000 gives 00 00 00
// 03 E8.
std::string length_prefix(std::uint32_t length) {
  std::string p(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((length >> shift) & 0xFF);
  return p;
}

TEST_F(HttpServerTest, TimeLimitsEndConnectionsThatStall) {
  set_options(short_limits(300ms));
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port_);
  client([&]() -> Task<void> {
    tcp::socket raw(co_await asio::this_coro::executor);
    co_await raw.async_connect(server, asio::use_awaitable);
    EXPECT_TRUE(co_await ends_within(raw, 5s)) << "a connection that sends nothing";
  }());
  client([&]() -> Task<void> {
    tcp::socket raw(co_await asio::this_coro::executor);
    co_await raw.async_connect(server, asio::use_awaitable);
    // The start of a ClientHello record, and no more.
    co_await asio::async_write(raw, asio::buffer(std::string("\x16\x03\x01\x02\x00", 5)), asio::use_awaitable);
    EXPECT_TRUE(co_await ends_within(raw, 5s)) << "a handshake stopped half-way";
  }());
  client([&]() -> Task<void> {
    auto c = co_await connect();
    EXPECT_TRUE(co_await ends_within(c->stream, 5s)) << "silence after the handshake";
  }());
  client([&]() -> Task<void> {
    auto c = co_await connect();
    // A head that keeps coming, a byte every 50 ms, is still cut at its limit.
    const std::string head = "GET /echo HTTP/1.1\r\nHost: localhost\r\nx-slow: " + std::string(400, 'a');
    const auto start = std::chrono::steady_clock::now();
    // The head is 445 bytes, over 22 seconds at this pace, and each gap of 50 ms is far below the
    // 300 ms limit. A limit that started again with each byte would never strike; index 1 shows
    // that the server ended the connection first.
    auto which = co_await (trickle(c->stream, head, 50ms) || ends_within(c->stream, 10s));
    EXPECT_EQ(which.index(), 1u) << "the head was never cut";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }());
  client([&]() -> Task<void> {
    auto c = co_await connect();
    // Announces ten bytes and sends three, so the server is left waiting in the middle of a body.
    co_await write_all(c->stream, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(co_await ends_within(c->stream, 5s)) << "a body shorter than its length";
  }());
  client([&]() -> Task<void> {
    auto c = co_await connect();
    beast::flat_buffer buffer;
    H1Response r = co_await h1_exchange(c->stream, buffer, h1_request(http::verb::post, "/echo", "one"));
    EXPECT_EQ(r.body(), "one");
    EXPECT_TRUE(co_await ends_within(c->stream, 5s)) << "an idle keep-alive connection";
  }());
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "HTTP/2 idle after a request" : "HTTP/2 preface, then silence");
    client([&]() -> Task<void> {
      auto c = co_await connect();
      H2Client h2(c->stream, false);
      auto scenario = [&]() -> Task<void> {
        if (after_a_request) {
          const auto id = h2.request("POST", "/echo", {}, std::string("one"));
          EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
          EXPECT_EQ(h2.reply(id).body, "one");
        }
        EXPECT_TRUE(co_await eventually([&] { return h2.ended(); }, 5s));
        // An idle connection is closed in an orderly way: the GOAWAY carries NO_ERROR, so the
        // client does not take the end for a fault of its own.
        EXPECT_EQ(h2.goaway(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR)) << "a GOAWAY before the end";
      };
      co_await driven(h2, scenario());
    }());
  }
}

TEST_F(HttpServerTest, TheStallLimitCutsATrickledFirstHeadToo) {
  ConnectionOptions options;
  // Only the third limit is short. The head never finishes, so a cut within 5 seconds can come
  // from that one alone, the other three being 10 seconds.
  options.limits = TimeLimits{10s, 10s, 300ms, 10s};
  set_options(std::move(options));
  client([&]() -> Task<void> {
    auto c = co_await connect();
    const std::string head = "GET /echo HTTP/1.1\r\nHost: localhost\r\nx-slow: " + std::string(400, 'a');
    const auto start = std::chrono::steady_clock::now();
    auto which = co_await (trickle(c->stream, head, 50ms) || ends_within(c->stream, 15s));
    EXPECT_EQ(which.index(), 1u) << "the head was never cut";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "cut by the first request's limit, not the stall limit";
  }());
}

TEST_F(HttpServerTest, TimeLimitsNeverCutACallInProgress) {
  set_options(short_limits(200ms));
  for (Protocol protocol : {Protocol::h1, Protocol::h2}) {
    SCOPED_TRACE(name_of(protocol));
    probe_->gate_open = false;
    // Opened from a thread of its own, because client() keeps the test's thread busy until the
    // response is complete. The gate opens after 1200 ms, six times each limit.
    std::thread opener([this] {
      std::this_thread::sleep_for(1200ms);
      probe_->gate_open = true;
    });
    Fetched got;
    client([&]() -> Task<void> { got = co_await fetch(protocol, "GET", "/gate"); }());
    opener.join();
    EXPECT_EQ(got.body, "first\nsecond\n") << "a response that waits longer than every limit";
  }
  // A body that keeps arriving, slower than the limit allows for all of it.
  client([&]() -> Task<void> {
    auto c = co_await connect();
    co_await write_all(c->stream, "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
    // Ten bytes 100 ms apart take about a second, five times the 200 ms limit, yet no single gap
    // reaches it. The limit on a body must therefore run from the last byte received and not from
    // the start.
    co_await trickle(c->stream, "0123456789", 100ms);
    beast::flat_buffer buffer;
    H1Response r = co_await read_h1(c->stream, buffer);
    EXPECT_EQ(r.body(), "0123456789");
  }());
}

// On HTTP/2 a stalled upload beside a call being answered costs only its own stream.
TEST_F(HttpServerTest, AStalledHttp2UploadIsResetAloneWhileACallIsAnswered) {
  set_options(short_limits(300ms));
  probe_->gate_open = false;
  client([&]() -> Task<void> {
    auto c = co_await connect();
    H2Client h2(c->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto call = h2.request("GET", "/gate");
      // Sends "abc" and leaves the stream open, so it stalls while the call beside it is still
      // being answered.
      const auto upload = h2.request("POST", "/echo", {}, std::string("abc"), false);
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(upload).closed; }, 5s));
      EXPECT_EQ(h2.reply(upload).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      // Twice the limit, so a server that also applied it to the call, or to the connection as a
      // whole, would have acted by now.
      co_await sleep_for(600ms);
      EXPECT_FALSE(h2.reply(call).closed) << "the call beside it goes on";
      EXPECT_FALSE(h2.goaway());
      probe_->gate_open = true;
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(call).closed; }));
      EXPECT_EQ(h2.reply(call).body, "first\nsecond\n");
      const auto next = h2.request("POST", "/echo", {}, std::string("one"));
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(next).closed; }));
      EXPECT_EQ(h2.reply(next).body, "one") << "the connection still serves";
      // A stalled upload alone ends the connection, as any stall does.
      h2.request("POST", "/echo", {}, std::string("abc"), false);
      EXPECT_TRUE(co_await eventually([&] { return h2.ended(); }, 5s));
      EXPECT_EQ(h2.goaway(), std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    };
    co_await driven(h2, scenario());
  }());
}

// Each stalled upload is reset at its own limit, counted from its own last byte, however
// another upload beside it keeps trickling.
TEST_F(HttpServerTest, EachStalledHttp2UploadIsResetAtItsOwnLimit) {
  set_options(short_limits(400ms));
  client([&]() -> Task<void> {
    auto c = co_await connect();
    H2Client h2(c->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto start = std::chrono::steady_clock::now();
      const auto trickled = h2.request("POST", "/echo", {}, std::string("t"), false);
      const auto first = h2.request("POST", "/echo", {}, std::string("abc"), false);
      std::optional<std::int32_t> second;
      std::map<std::int32_t, std::chrono::milliseconds> closed_at;
      std::string sent = "t";
      while (std::chrono::steady_clock::now() - start < 1500ms) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Starts about 200 ms after the first upload. With a limit of 400 ms the two resets are
        // due near 400 and 600 ms, far enough apart to tell separate limits from a shared one.
        if (!second && now >= 200ms) second = h2.request("POST", "/echo", {}, std::string("abc"), false);
        // Until the second upload exists this looks at the first one twice, which does no harm,
        // since a time is recorded only once for each stream.
        for (auto id : {first, second.value_or(first)}) {
          if (h2.reply(id).closed && !closed_at.count(id)) closed_at[id] = now;
        }
        // Keeps one byte per 100 ms going: at 250 ms the target is 2 + 1 = 3 bytes, counting the
        // one sent with the request. A round that comes late is made up for in the rounds after
        // it.
        if (sent.size() < static_cast<std::size_t>(now / 100ms) + 1) {
          h2.upload_more(trickled, "t");
          sent += "t";
        }
        co_await sleep_for(5ms);
      }
      EXPECT_TRUE(second && closed_at.count(first) && closed_at.count(*second)) << "each stalled upload is reset";
      // The checks below dereference `second` and look up both times, so they make sense only when
      // both resets were seen.
      if (!second || !closed_at.count(first) || !closed_at.count(*second)) co_return;
      EXPECT_EQ(h2.reply(first).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_EQ(h2.reply(*second).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_GE(closed_at[first], 390ms);
      EXPECT_LT(closed_at[first], 700ms);
      EXPECT_GE(closed_at[*second], 590ms) << "its limit runs from its own start";
      EXPECT_LT(closed_at[*second], 900ms);
      EXPECT_FALSE(h2.reply(trickled).closed) << "the trickle goes on";
      EXPECT_FALSE(h2.goaway());
      // Finishing the trickled upload shows that it was untouched: the echo must hold each byte
      // sent, in order, and the final mark.
      h2.upload_more(trickled, "!", true);
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(trickled).closed; }));
      EXPECT_EQ(h2.reply(trickled).body, sent + "!");
    };
    co_await driven(h2, scenario());
  }());
}

// The front's own answers do not lift the limits: one the client does not take is cut at the
// stall limit (its stream reset, or its HTTP/1.1 connection closed), while a call's answer that
// waits on the client is never cut.
TEST_F(HttpServerTest, AnOwnAnswerTheClientDoesNotTakeIsCut) {
  ConnectionOptions options = short_limits(300ms);
  options.check = [](const ServerRequest& head) {
    BodyPlan plan;
    // Requests with an x-refuse header do not keep their body. The tests below use this to have
    // one request to /endless answered as the front's own and another, to the same path, as a
    // call.
    plan.keep = !wire::first_header(head.headers, "x-refuse");
    return plan;
  };
  set_options(std::move(options));
  const Headers refused = {{"x-refuse", "1"}};

  // HTTP/2, with a window that never reopens: both answers wait on the client.
  client([&]() -> Task<void> {
    auto c = co_await connect();
    // Nothing is ever consumed, so the 65535 bytes of the connection's window are shared by both
    // streams and then gone for good.
    H2Client h2(c->stream, true);
    auto scenario = [&]() -> Task<void> {
      const auto call = h2.request("GET", "/endless");
      const auto own = h2.request("GET", "/endless", refused);
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(own).closed; }, 5s));
      EXPECT_EQ(h2.reply(own).error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      co_await sleep_for(1000ms);
      EXPECT_FALSE(h2.reply(call).closed) << "a call waiting on its reader is not cut";
      EXPECT_FALSE(h2.goaway());
      // The response has no end and no limit cuts it, so the client has to end the stream itself.
      h2.reset(call);
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(call).closed; }));
    };
    co_await driven(h2, scenario());
  }());

  // HTTP/1.1, a client that does not read.
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "HTTP/1.1 own answer" : "HTTP/1.1 call");
    client([&]() -> Task<void> {
      auto c = co_await connect();
      co_await write_all(c->stream, std::string("GET /endless HTTP/1.1\r\nHost: localhost\r\n") +
                                        (own ? "x-refuse: 1\r\n" : "") + "\r\n");
      // Five times the limit without reading. The endless body fills the socket buffers in that
      // time and the server's write blocks.
      co_await sleep_for(1500ms);
      // The own answer has been cut, so the stream ends once what was buffered has been read. The
      // call goes on sending as soon as it is read from again, so it is still running after 3
      // seconds.
      EXPECT_EQ(co_await ends_within(c->stream, 3s), own);
    }());
  }
}

// HTTP/1.1: a client that blocks the answer's write, then sends the start of a TLS record,
// has its connection ended once the answer is through, whatever read is pending.
TEST_F(HttpServerTest, APartialRecordAfterABlockedWriteDoesNotKeepTheConnection) {
  set_options(short_limits(300ms));
  client([&]() -> Task<void> {
    auto c = co_await connect();
    co_await write_all(c->stream, "GET /huge HTTP/1.1\r\nHost: localhost\r\n\r\n");
    co_await sleep_for(500ms);
    // Written straight to the TCP socket, past the TLS layer. A record header has five bytes and
    // these are three, so the server's pending read has input but can never complete a record from
    // it.
    co_await asio::async_write(c->stream.next_layer(), asio::buffer(std::string("\x17\x03\x03")),
                               asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read(c->stream, buffer, parser, asio::use_awaitable);
    EXPECT_EQ(parser.get().body().size(), 48u * 1024 * 1024) << "the answer itself is whole";
    EXPECT_TRUE(co_await ends_within(c->stream, 5s));
  }());
}

// With the cap reached, a newcomer costs the connection that has gone longest without a call,
// those that never had one first; a connection with a call in progress is neither counted nor
// cut.
TEST_F(HttpServerTest, TheCapEvictsTheConnectionLongestWithoutACall) {
  ConnectionOptions options;
  options.cap = std::make_shared<ConnectionCap>(2);
  set_options(std::move(options));
  client([&]() -> Task<void> {
    beast::flat_buffer buffer;
    auto used = co_await connect();
    H1Response r = co_await h1_exchange(used->stream, buffer, h1_request(http::verb::post, "/echo", "one"));
    EXPECT_EQ(r.body(), "one");
    // `used` and `silent` fill the cap of two. The next connection is one too many and pushes out
    // `silent`, which never had a call; the one after that pushes out `newcomer` for the same
    // reason.
    auto silent = co_await connect();
    auto newcomer = co_await connect();
    EXPECT_TRUE(co_await ends_within(silent->stream, 5s)) << "the one that never had a call goes";
    auto another = co_await connect();
    EXPECT_TRUE(co_await ends_within(newcomer->stream, 5s)) << "before one that had a call";
    // The oldest connection is still served, so age alone does not decide.
    r = co_await h1_exchange(used->stream, buffer, h1_request(http::verb::post, "/echo", "two"));
    EXPECT_EQ(r.body(), "two");

    // A call in progress on each protocol; the crowd that follows never reaches them.
    probe_->gate_open = false;
    auto h2_conn = co_await connect();
    H2Client h2(h2_conn->stream, false);
    auto scenario = [&]() -> Task<void> {
      const auto watch = h2.request("GET", "/gate");
      auto call = [&]() -> Task<void> {
        co_await http::async_write(used->stream, h1_request(http::verb::get, "/gate"), asio::use_awaitable);
        H1Response gated = co_await read_h1(used->stream, buffer);
        EXPECT_EQ(gated.body(), "first\nsecond\n");
      };
      auto crowd = [&]() -> Task<void> {
        // Lets both calls reach their handlers first; a connection is spared only while a call is
        // in progress on it.
        co_await sleep_for(200ms);
        std::vector<std::unique_ptr<ClientTls>> crowd;
        // The two busy connections take up no places, so four newcomers compete for two and the
        // first two of them have to go.
        for (int i = 0; i < 4; ++i) crowd.push_back(co_await connect());
        EXPECT_TRUE(co_await ends_within(another->stream, 5s));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await ends_within(crowd[i]->stream, 5s)) << i;
        EXPECT_FALSE(h2.reply(watch).closed);
        // Opened only after the evictions have been seen, so both calls were in progress the whole
        // time. Their full bodies then show that neither was cut.
        probe_->gate_open = true;
      };
      co_await (call() && crowd());
      EXPECT_TRUE(co_await eventually([&] { return h2.reply(watch).closed; }));
      EXPECT_EQ(h2.reply(watch).body, "first\nsecond\n");
    };
    co_await driven(h2, scenario());
  }());
}

TEST_F(HttpServerTest, BodiesNotKeptAreAnsweredBeforeTheyArrive) {
  ConnectionOptions options;
  options.check = [](const ServerRequest& head) {
    BodyPlan plan;
    plan.keep = !wire::first_header(head.headers, "x-refuse");
    // 105 is the five-byte prefix and a frame of 100, so a frame of the largest permitted size
    // just fits the whole-body limit.
    plan.limit = 105;
    plan.frame_limit = 100;
    return plan;
  };
  set_options(std::move(options));
  const std::string next = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nnext";

  // HTTP/1.1: answered after the head; what follows of the body is dropped and the connection
  // goes on.
  struct Case {
    const char* name;
    std::string head;
    std::size_t length;
    std::optional<FramePrefix> oversize;
  };
  const Case cases[] = {
      {"body not kept", "x-refuse: 1\r\nContent-Length: 100000\r\n", 100000, std::nullopt},
      {"length over the limit", "Content-Length: 2000\r\n", 2000, FramePrefix{0, 1995}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->clear();
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      // Sends the head and the first six bytes of the body, five of prefix and an "x", and then
      // waits. The answer has to come although the rest has not been sent.
      co_await write_all(conn->stream, "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n" +
                                           length_prefix(1) + "x");
      beast::flat_buffer buffer;
      H1Response first = co_await read_h1(conn->stream, buffer);
      EXPECT_EQ(first.result_int(), 200u);
      EXPECT_EQ(first.body(), "");
      EXPECT_TRUE(first.keep_alive());
      // The remaining length minus six bytes, with the next request right behind. The server must
      // drop exactly that many: one too few or too many would spoil the head of the next request.
      co_await write_all(conn->stream, std::string(c.length - 6, 'z') + next);
      H1Response second = co_await read_h1(conn->stream, buffer);
      EXPECT_EQ(second.body(), "next");
    }());
    auto seen = probe_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].oversize, c.oversize);
    // A body that is not kept by choice still counts as ok; one that was too large does not.
    EXPECT_EQ(seen[0].body_ok, !c.oversize);
  }

  // HTTP/1.1: a frame announcing more than the limit, in a chunked body.
  probe_->clear();
  client([&]() -> Task<void> {
    auto conn = co_await connect();
    // The chunk holds just the prefix, which announces 1000 bytes; none of them follow. The server
    // has to judge by the announcement.
    co_await write_all(conn->stream,
                       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
                           length_prefix(1000) + "\r\n");
    beast::flat_buffer buffer;
    H1Response r = co_await read_h1(conn->stream, buffer);
    EXPECT_EQ(r.result_int(), 200u);
    // Here the connection does not go on, unlike the cases above, where Content-Length told how
    // much was left to drop.
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(co_await h1_closed(conn->stream, buffer));
  }());
  ASSERT_EQ(probe_->requests().size(), 1u);
  EXPECT_EQ(probe_->requests()[0].oversize, (FramePrefix{0, 1000}));

  // HTTP/2: answered, then the stream is reset with NO_ERROR; the connection goes on.
  struct Stream2 {
    const char* name;
    Headers headers;
    std::string body;
    std::optional<std::uint64_t> oversize;  // the length it announced
  };
  const Stream2 streams[] = {
      {"body not kept", {{"x-refuse", "1"}}, std::string(3 * 1024 * 1024, 'z'), std::nullopt},
      {"frame over the limit", {}, length_prefix(1000) + std::string(3 * 1024 * 1024, 'z'), 1000},
      {"length over the limit", {{"content-length", "2000"}}, std::string(2000, 'z'), 1995},
      // What it announced is what had come when it passed the limit: at least the limit.
      {"body growing over the limit", {}, length_prefix(10) + std::string(3000, 'z'), std::nullopt},
  };
  for (const Stream2& c : streams) {
    SCOPED_TRACE(std::string("HTTP/2 ") + c.name);
    probe_->clear();
    client([&]() -> Task<void> {
      auto conn = co_await connect();
      H2Client h2(conn->stream, false);
      auto scenario = [&]() -> Task<void> {
        // The 3 MiB bodies exceed the 1 MiB window the server announces, so they cannot have been
        // sent in full unless the server gave out more.
        const auto id = h2.request("POST", "/echo", c.headers, c.body);
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(id).closed; }));
        EXPECT_EQ(h2.reply(id).status, 200);
        EXPECT_EQ(h2.reply(id).body, "");
        EXPECT_EQ(h2.reply(id).error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
        const auto after = h2.request("POST", "/echo", {}, length_prefix(5) + "after");
        EXPECT_TRUE(co_await eventually([&] { return h2.reply(after).closed; }));
        EXPECT_EQ(h2.reply(after).body, length_prefix(5) + "after");
      };
      co_await driven(h2, scenario());
    }());
    auto seen = probe_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "");
    // The last case has neither headers nor a fixed expected length. For it the comparison below
    // is with the value itself and always holds, which leaves the check that the length is above
    // 100.
    if (c.oversize || c.headers.empty()) {
      ASSERT_TRUE(seen[0].oversize);
      EXPECT_EQ(seen[0].oversize->flag, 0u);
      EXPECT_EQ(seen[0].oversize->length, c.oversize.value_or(seen[0].oversize->length));
      EXPECT_GT(seen[0].oversize->length, 100u);
    } else {
      EXPECT_FALSE(seen[0].oversize);
    }
  }
}

TEST_F(HttpServerTest, Http2ConnectionErrorSendsItsGoawayBeforeTheEnd) {
  // A DATA frame on stream 0 is a connection error; the client closes its side right after it,
  // so the server's reading ends before its writer has had a turn.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A bare nine-byte frame header: length 0, type 4 for SETTINGS, no flags, stream 0. The size is
  // passed explicitly because a string built from the literal alone would stop at the first zero
  // byte.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string data_on_zero = std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00", 9) + "abcd";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    client([&]() -> Task<void> {
      auto c = co_await connect();
      co_await write_all(c->stream, preface + settings + data_on_zero);
      error_code ec;
      // Closes only the sending side of TCP, so the server's reading ends while its GOAWAY can
      // still be received.
      c->stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
      std::string got;
      char buf[4096];
      for (;;) {
        const std::size_t n =
            co_await c->stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        got.append(buf, n);
        if (ec) break;
      }
      std::optional<std::uint32_t> goaway;
      // Walks over the frames: nine bytes of header, of which the first three are the payload's
      // length, then the payload. In a GOAWAY that is the last stream ID at 9 to 12 and the error
      // code at 13 to 16, hence the demand for eight bytes. A frame cut short ends the walk.
      for (std::size_t at = 0; at + 9 <= got.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(got.data() + at);
        const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
        if (p[3] == NGHTTP2_GOAWAY && at + 9 + length <= got.size() && length >= 8) {
          goaway = (std::uint32_t{p[13]} << 24) | (std::uint32_t{p[14]} << 16) | (std::uint32_t{p[15]} << 8) | p[16];
        }
        at += 9 + length;
      }
      EXPECT_EQ(goaway, std::optional<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    }());
  }
}

// ---- a client on raw OpenSSL ----

// A blocking TLS client on a plain socket, so the test decides which bytes share a TCP
// segment: once corked, records go to a memory BIO and leave in one send().
class RawTlsClient {
 public:
  RawTlsClient(std::uint16_t port, int tls_version, const char* alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());  // no verification: the certificate is not tested here
    // The same lowest and highest version pin the connection to one, and handshake() checks that
    // it was the one used. The end of a connection is tested separately for TLS 1.2 and 1.3.
    SSL_CTX_set_min_proto_version(ctx_, tls_version);
    SSL_CTX_set_max_proto_version(ctx_, tls_version);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds every blocking read, so a server that never answers fails the test, not hangs it.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is remembered rather than reported here, since a constructor cannot return
    // it; handshake() then gives false.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const std::string wire = std::string(1, static_cast<char>(std::strlen(alpn))) + alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  ~RawTlsClient() {
    // Frees the BIOs along with the SSL object, held_ included. The socket is not closed by that,
    // so it is closed separately.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool handshake() {
    return connected_ && SSL_connect(ssl_) == 1 && SSL_version(ssl_) == SSL_CTX_get_max_proto_version(ctx_);
  }

  // Plaintext from the server, or empty once it ends or fails.
  std::string read() {
    char buf[4096];
    // Blocks until a record has arrived or the receive timeout set in the constructor has passed;
    // both a timeout and the end give an empty string.
    const int n = SSL_read(ssl_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  bool write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // From here on, records are held until send_held().
  void cork() {
    held_ = BIO_new(BIO_s_mem());
    // Ownership goes to ssl_, and the socket's BIO is released as the write side. Records are
    // still encrypted at once but stay in memory, in the order they were written.
    SSL_set0_wbio(ssl_, held_);  // the socket stays the read BIO
  }

  // Our close_notify, held with what was written before it (0: sent, the server's not yet seen).
  bool close_notify() { return SSL_shutdown(ssl_) == 0 && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0; }

  // Everything held, in one send() on the socket, whose sending side stays open.
  bool send_held() {
    char* data = nullptr;
    // Gives a pointer into the BIO and takes nothing out of it, so a second call would send the
    // same bytes again.
    const long size = BIO_get_mem_data(held_, &data);
    return size > 0 && ::send(fd_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL) == size;
  }

  // Time until the server ends TCP (an end or a reset), reading and dropping whatever comes
  // first; nullopt when it has not within `limit`.
  std::optional<std::chrono::steady_clock::duration> time_to_end(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Neither a timeout nor an interrupted poll is taken as an answer; the loop goes back to the
      // deadline, which decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      // Reads the socket directly, so records from the server are thrown away undecrypted. The TLS
      // session is of no further use after this.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return std::chrono::steady_clock::now() - start;
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* held_ = nullptr;  // owned by ssl_
  int fd_ = -1;
  bool connected_ = false;
};

// HTTP/2 frames from the server until its SETTINGS (not an ack); false if none comes.
bool read_server_settings(RawTlsClient& c) {
  std::string got;
  for (;;) {
    // Starts again from the first byte after each read, because a frame may be split between two
    // of them. The header is enough to recognise a SETTINGS frame; its payload need not have
    // arrived.
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(got.data() + at);
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (p[3] == NGHTTP2_SETTINGS && (p[4] & NGHTTP2_FLAG_ACK) == 0) return true;
      at += 9 + length;
    }
    const std::string more = c.read();
    if (more.empty()) return false;
    got += more;
  }
}

// A client whose last data and close_notify arrive in one segment, its TCP left open: the
// server must see the end behind the data at once, not wait for a socket that stays silent
// until a time limit. The limits are set well beyond the wait so only the end can close it.
TEST_F(HttpServerTest, ACloseNotifyBehindDataInOneSegmentEndsTheConnection) {
  ConnectionOptions options;
  options.limits = TimeLimits{60s, 60s, 60s, 60s};
  set_options(std::move(options));
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string settings_ack("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
  enum class Kind { h2_opening, h2_ack_after_opening, h1_request };
  struct Case {
    const char* name;
    int tls_version;
    Kind kind;
  };
  const Case cases[] = {
      {"TLS 1.2, HTTP/2 preface and SETTINGS, then the end", TLS1_2_VERSION, Kind::h2_opening},
      {"TLS 1.3, HTTP/2 preface and SETTINGS, then the end", TLS1_3_VERSION, Kind::h2_opening},
      {"TLS 1.2, HTTP/2 SETTINGS ack after the opening, then the end", TLS1_2_VERSION,
       Kind::h2_ack_after_opening},
      {"TLS 1.3, HTTP/2 SETTINGS ack after the opening, then the end", TLS1_3_VERSION,
       Kind::h2_ack_after_opening},
      {"TLS 1.2, an HTTP/1.1 request, then the end", TLS1_2_VERSION, Kind::h1_request},
      {"TLS 1.3, an HTTP/1.1 request, then the end", TLS1_3_VERSION, Kind::h1_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsClient client(port_, c.tls_version, c.kind == Kind::h1_request ? "http/1.1" : "h2");
    ASSERT_TRUE(client.handshake());
    switch (c.kind) {
      case Kind::h2_opening:
        client.cork();
        ASSERT_TRUE(client.write(preface + settings));
        break;
      case Kind::h2_ack_after_opening:
        ASSERT_TRUE(client.write(preface + settings));
        // Waits until the server has answered the opening, so that it is already in its normal
        // reading when the acknowledgement and the end arrive together.
        ASSERT_TRUE(read_server_settings(client));
        client.cork();
        ASSERT_TRUE(client.write(settings_ack));
        break;
      case Kind::h1_request:
        client.cork();
        ASSERT_TRUE(client.write("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        break;
    }
    // The order matters: corked first, then the last data, then the close_notify, then one send.
    // Anything written before the cork would leave in a segment of its own.
    ASSERT_TRUE(client.close_notify());
    ASSERT_TRUE(client.send_held());
    const auto ended = client.time_to_end(10s);
    EXPECT_TRUE(ended) << "the server kept the connection past 10 s";
    if (ended) {
      // Far below the 60-second limits, so a pass means that the server noticed the end itself.
      EXPECT_LT(*ended, 5s);
    }
  }
}

}  // namespace
}  // namespace tolvane::front
