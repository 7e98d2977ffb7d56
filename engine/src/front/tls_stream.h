// TLS for the front's connections, with OpenSSL working on the socket itself: an idle
// connection keeps no buffers of its own, only OpenSSL's state (whose record buffers are given
// back while empty). The stream offers what the front uses of asio::ssl::stream, with the same
// results and errors: a close_notify ends the stream with eof, a socket that ends without one
// with stream_truncated.
//
// One read and one write may be under way together; everything runs on the connection's
// strand, never on two threads at once. A read or write waits with socket.async_wait when
// OpenSSL needs the socket; cancelling that wait (per operation, or socket.cancel()) completes
// the operation with operation_aborted, and what OpenSSL holds stays for the next read.
//
// Whatever the peer sends, the work and memory it can cost are bounded: one turn of an
// operation reads at most a budget from the socket and then goes on in a turn of its own, so
// that records which never give data (key updates) cannot hold the thread; handshake messages
// after the handshake are allowed only as a legitimate peer sends them (key updates in
// proportion to the data, never a renegotiation), past that the stream ends; and while the
// socket has not taken a bound of what OpenSSL wrote, nothing more is read, so a peer that does
// not read cannot make the stream queue OpenSSL's answers to what it sends.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/asio.h"

namespace tolvane::front {

// What one TLS stream may cost whatever its peer sends.
struct TlsStreamBounds {
  // Bytes one turn of an operation reads from the socket at most: a few records' worth.
  std::size_t read_budget = 64 * 1024;
  // Encrypted bytes the socket has not taken past which nothing more is read.
  std::size_t backlog = 64 * 1024;
  // Handshake messages the peer may send after the handshake (key updates): a burst of
  // `key_updates`, and one more for every `key_update_volume` bytes of records taken; one past
  // that ends the stream. A legitimate peer updates its keys after a large volume, so only a
  // flood of them without data is cut. A renegotiation attempt ends the stream at once.
  unsigned key_updates = 32;
  std::size_t key_update_volume = 1024 * 1024;
};

class TlsStream {
 public:
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;
  using native_handle_type = SSL*;
  using error_code = boost::system::error_code;

  using Bounds = TlsStreamBounds;

  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context, Bounds bounds = {});
  ~TlsStream();
  // OpenSSL keeps a pointer to the stream: it stays where it was made.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_; }

  // Signature void(error_code).
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return start<Handshake, void(error_code)>(Handshake{type}, std::forward<Token>(token));
  }
  // Signature void(error_code). Sends close_notify and, unless the peer's is marked as
  // received already, waits for it.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<Shutdown, void(error_code)>(Shutdown{}, std::forward<Token>(token));
  }
  // Signature void(error_code, std::size_t).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<Read<Buffers>, void(error_code, std::size_t)>(Read<Buffers>{buffers}, std::forward<Token>(token));
  }
  // Signature void(error_code, std::size_t). Sizes `buffer` to `size` only once OpenSSL holds
  // data to give, and empties it whenever it waits for the peer: a connection whose peer says
  // nothing, or holds back part of a record, holds no read buffer.
  template <class Token>
  auto async_read_some(std::vector<unsigned char>& buffer, std::size_t size, Token&& token) {
    return start<ReadInto, void(error_code, std::size_t)>(ReadInto{&buffer, size}, std::forward<Token>(token));
  }
  // Whether a read would complete without waiting for the socket: OpenSSL holds bytes it took
  // from it, or the stream has met its end or a failure that the next read reports.
  bool read_ready() const;
  // Signature void(error_code, std::size_t). Completes once the bytes it took are on the
  // socket, so a writer is held back by a peer that does not read.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<Write<Buffers>, void(error_code, std::size_t)>(Write<Buffers>{buffers},
                                                                std::forward<Token>(token));
  }

 private:
  // again: the operation goes on in a new turn (its read budget spent, or the backlog it
  // waited on just taken).
  enum class Want { nothing, read, write, again };
  struct Step {
    Want want = Want::nothing;
    error_code ec;
    std::size_t bytes = 0;
  };

  // The steps of each operation: each runs OpenSSL once more until it no longer waits.
  struct Handshake {
    asio::ssl::stream_base::handshake_type type;
    bool begun = false;
    bool waited = false;
    Step operator()(TlsStream& s) {
      // A server waits for the client's first bytes before OpenSSL starts: it would take its
      // handshake buffers at once and hold them while the client says nothing.
      if (type == asio::ssl::stream_base::server && !waited) {
        waited = true;
        return {Want::read, {}, 0};
      }
      return s.handshake_step(type, begun);
    }
    void finish(TlsStream&) {}
  };
  struct Shutdown {
    Step operator()(TlsStream& s) { return s.shutdown_step(); }
    void finish(TlsStream&) {}
  };
  template <class Buffers>
  struct Read {
    Buffers buffers;
    Step operator()(TlsStream& s) { return s.read_step(first_buffer(buffers)); }
    void finish(TlsStream&) {}
  };
  struct ReadInto {
    std::vector<unsigned char>* buffer;
    std::size_t size;
    Step operator()(TlsStream& s) {
      if (auto waiting = s.peek_step()) {
        std::vector<unsigned char>().swap(*buffer);
        return *waiting;
      }
      if (buffer->size() != size) buffer->resize(size);
      return s.read_step(asio::buffer(*buffer));
    }
    void finish(TlsStream&) {}
  };
  template <class Buffers>
  struct Write {
    Buffers buffers;
    std::size_t written = 0;
    bool begun = false;
    Step operator()(TlsStream& s) {
      if (!begun) {
        begun = true;
        s.writing_ = true;
      }
      unsigned char storage[kGather];
      return s.write_step(gather(buffers, storage), written);
    }
    void finish(TlsStream& s) {
      if (begun) s.writing_ = false;
    }
  };

  template <class Steps, class Signature>
  class Op {
   public:
    Op(TlsStream& stream, Steps steps) : stream_(stream), steps_(std::move(steps)) {}

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      switch (state_) {
        case State::fresh:
          self.reset_cancellation_state(asio::enable_total_cancellation());
          break;
        case State::posted:
          return finish(self, result_);
        case State::waiting:
          if (ec) return finish(self, Step{Want::nothing, ec, result_.bytes});
          break;
        case State::again:
          // Cancelled between two turns: nothing is lost, what OpenSSL holds stays.
          if (self.cancelled() != asio::cancellation_type::none) {
            return finish(self, Step{Want::nothing, asio::error::operation_aborted, result_.bytes});
          }
          break;
      }
      stream_.new_turn();
      Step step = steps_(stream_);
      if (step.want == Want::nothing) {
        if (state_ == State::fresh) {
          // Done without waiting: the handler must not run inside the initiating call.
          result_ = step;
          state_ = State::posted;
          asio::post(std::move(self));
          return;
        }
        return finish(self, step);
      }
      result_.bytes = step.bytes;
      if (step.want == Want::again) {
        // Posted rather than waiting for readiness: what is left may already sit in the socket,
        // and the post lets the thread serve its other connections first.
        state_ = State::again;
        asio::post(std::move(self));
        return;
      }
      state_ = State::waiting;
      stream_.socket_.async_wait(step.want == Want::read ? asio::socket_base::wait_read
                                                         : asio::socket_base::wait_write,
                                 std::move(self));
    }

   private:
    enum class State { fresh, waiting, posted, again };

    template <class Self>
    void finish(Self& self, const Step& step) {
      steps_.finish(stream_);
      if constexpr (std::is_same_v<Signature, void(error_code)>) {
        self.complete(step.ec);
      } else {
        self.complete(step.ec, step.bytes);
      }
    }

    TlsStream& stream_;
    Steps steps_;
    State state_ = State::fresh;
    Step result_;
  };

  template <class Steps, class Signature, class Token>
  auto start(Steps steps, Token&& token) {
    return asio::async_compose<Token, Signature>(Op<Steps, Signature>(*this, std::move(steps)), token, socket_);
  }

  // Small buffers are written together, as one record, up to this many bytes.
  static constexpr std::size_t kGather = 8192;

  template <class Buffers>
  static asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <class Buffers>
  static asio::const_buffer gather(const Buffers& buffers, unsigned char (&storage)[kGather]) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    asio::const_buffer first(*it);
    auto next = it;
    ++next;
    if (first.size() >= kGather || next == end) return first;
    std::size_t used = 0;
    for (; it != end && used < kGather; ++it) {
      used += asio::buffer_copy(asio::buffer(storage + used, kGather - used), asio::const_buffer(*it));
    }
    return asio::const_buffer(storage, used);
  }

  Step handshake_step(asio::ssl::stream_base::handshake_type type, bool& begun);
  Step shutdown_step();
  Step read_step(asio::mutable_buffer buffer);
  // None once OpenSSL holds data to give; else the step to take first (a wait, or the end).
  std::optional<Step> peek_step();
  // What a read reports before it calls OpenSSL: the stream's end, met already.
  std::optional<Step> ended() const;
  Step write_step(asio::const_buffer buffer, std::size_t& written);

  // What OpenSSL's failure `ret` of the last call means, as asio::ssl::stream reports it.
  error_code failure(int ret);
  // The step after an OpenSSL call that returned `ret` unfinished: a wait for the socket, or
  // the failure.
  Step unfinished(int ret);
  // Sends from data[sent] on what the socket takes without waiting; 0, or the socket's error.
  int send_now(const char* data, std::size_t size, std::size_t& sent);
  // Sends what it can of the backlog without waiting.
  enum class Flush { done, pending, failed };
  Flush flush();
  // OpenSSL wants more from the socket: a wait, or the end when the socket has ended.
  Step waiting_to_read();
  // The step to take for the backlog before going on: none when it has gone out.
  std::optional<Step> flushed();
  // An OpenSSL call that returned `ret` while filling a read's buffer stopped there: an end or
  // failure is kept for the next read, since OpenSSL has taken it and the socket may show
  // nothing more.
  void keep_end(int ret);
  // The OpenSSL call to come starts with a clean slate of errors.
  void begin_call();
  // A turn of an operation begins: a fresh read budget.
  void new_turn();
  // Watches what the peer sends after the handshake (OpenSSL's message callback).
  static void on_message(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                         void* arg);
  void record_taken(unsigned char type, std::size_t length);
  void handshake_message(unsigned char type);
  // Ends the stream for what the peer sent: the reads that follow fail with `reason` (an
  // OpenSSL reason code); OpenSSL goes on only through what it holds already.
  void cut(int reason);

  friend struct SocketBio;

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  Bounds bounds_;
  // Encrypted bytes the socket did not take yet. OpenSSL's own writes always succeed, so it
  // never waits to be handed the same bytes again: a write cancelled half done leaves the stream
  // whole for what follows (the rest of its record goes out first), and OpenSSL's write buffer
  // is given back after every write. Empty, it holds no memory.
  std::string backlog_;
  bool writing_ = false;
  bool eof_ = false;  // the socket has ended
  int sys_error_ = 0;  // the socket's error in the last call
  int flush_error_ = 0;
  std::size_t budget_left_ = 0;  // of this turn's reads
  bool budget_spent_ = false;  // the last call stopped for the budget
  bool backed_up_ = false;  // the last call stopped for the backlog
  bool established_ = false;  // the handshake is done
  int cut_reason_ = 0;  // the stream was ended for what the peer sent
  std::optional<error_code> kept_;  // an end met while filling a read's buffer
  std::uint64_t volume_ = 0;  // bytes of records taken since the handshake
  std::uint64_t post_handshake_messages_ = 0;
};

}  // namespace tolvane::front
