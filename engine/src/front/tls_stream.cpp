#include "front/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <algorithm>
#include <stdexcept>

namespace tolvane::front {

// The BIO between OpenSSL and the socket: reads straight from the socket, writes straight to
// it and keeps in the stream's backlog whatever the socket does not take.
struct SocketBio {
  static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& s = stream(bio);
    if (s.cut_reason_ != 0) {
      s.sys_error_ = EPROTO;
      return -1;
    }
    // Shown to OpenSSL as a read to retry; the operation goes on in a later turn, or once the
    // socket has taken the backlog.
    if (s.backlog_.size() >= s.bounds_.backlog) {
      s.backed_up_ = true;
      BIO_set_retry_read(bio);
      return -1;
    }
    if (s.budget_left_ == 0) {
      s.budget_spent_ = true;
      BIO_set_retry_read(bio);
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(s.socket_.native_handle(), data, static_cast<std::size_t>(size), 0);
      if (n > 0) {
        s.budget_left_ -= std::min(s.budget_left_, static_cast<std::size_t>(n));
        return static_cast<int>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // Shown to OpenSSL as a read to retry, not as an end: OpenSSL would fail the session
        // and send the peer an alert, where the write side may still have something to say.
        // The operation reports the end itself.
        s.eof_ = true;
        BIO_set_retry_read(bio);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_read(bio);
      } else {
        s.sys_error_ = errno;
      }
      return -1;
    }
  }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& s = stream(bio);
    const auto total = static_cast<std::size_t>(size);
    std::size_t sent = 0;
    if (s.backlog_.empty()) {
      if (const int error = s.send_now(data, total, sent)) {
        s.sys_error_ = error;
        return -1;
      }
    }
    s.backlog_.append(data + sent, total - sent);
    return size;
  }

  static long ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // the backlog goes out with the operation under way
      case BIO_CTRL_WPENDING:
        return static_cast<long>(stream(bio).backlog_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvane socket");
      if (m == nullptr || BIO_meth_set_read(m, &read) != 1 || BIO_meth_set_write(m, &write) != 1 ||
          BIO_meth_set_ctrl(m, &ctrl) != 1 || BIO_meth_set_create(m, &create) != 1) {
        throw std::runtime_error("TLS socket BIO");
      }
      return m;
    }();
    return made;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context, Bounds bounds)
    : socket_(std::move(socket)), bounds_(bounds) {
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ ? BIO_new(SocketBio::method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::runtime_error("TLS session");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A read takes from the socket whatever has arrived, several records at a time; what it
  // holds beyond the record it returns shows in SSL_has_pending.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_msg_callback(ssl_, &TlsStream::on_message);
  SSL_set_msg_callback_arg(ssl_, this);
  if (socket_.is_open()) socket_.non_blocking(true);
}

void TlsStream::on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (write_p != 0) return;
  auto& s = *static_cast<TlsStream*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HEADER && len >= SSL3_RT_HEADER_LENGTH) {
    s.record_taken(bytes[0], static_cast<std::size_t>(bytes[3]) << 8 | bytes[4]);
  } else if (content_type == SSL3_RT_HANDSHAKE && len > 0) {
    s.handshake_message(bytes[0]);
  }
}

void TlsStream::record_taken(unsigned char type, std::size_t length) {
  if (!established_) return;
  volume_ += length;
  // A handshake record in the clear after the handshake can only be a renegotiation attempt
  // (TLS 1.3 hides its own in application records). OpenSSL would answer each with a warning
  // and go on, at many times the cost of data, for as long as the peer likes.
  if (type == SSL3_RT_HANDSHAKE) cut(SSL_R_NO_RENEGOTIATION);
}

void TlsStream::handshake_message(unsigned char type) {
  if (!established_) return;
  if (type == SSL3_MT_CLIENT_HELLO) return cut(SSL_R_NO_RENEGOTIATION);
  // Key updates, or anything else OpenSSL lets through: none gives data.
  const std::uint64_t allowed = bounds_.key_updates + volume_ / std::max<std::size_t>(bounds_.key_update_volume, 1);
  if (++post_handshake_messages_ > allowed) cut(SSL_R_TOO_MANY_KEY_UPDATES);
}

void TlsStream::cut(int reason) {
  if (cut_reason_ == 0) cut_reason_ = reason;
}

bool TlsStream::read_ready() const {
  return cut_reason_ != 0 || kept_ || eof_ || SSL_has_pending(ssl_) == 1;
}

void TlsStream::new_turn() {
  budget_left_ = bounds_.read_budget;
  budget_spent_ = false;
  backed_up_ = false;
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::begin_call() {
  ERR_clear_error();
  sys_error_ = 0;
}

int TlsStream::send_now(const char* data, std::size_t size, std::size_t& sent) {
  while (sent < size) {
    const ssize_t n = ::send(socket_.native_handle(), data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    break;
  }
  return 0;
}

TlsStream::Flush TlsStream::flush() {
  std::size_t sent = 0;
  if (const int error = send_now(backlog_.data(), backlog_.size(), sent)) {
    flush_error_ = error;
    std::string().swap(backlog_);  // the socket has failed: nothing more will go out
    return Flush::failed;
  }
  if (sent == backlog_.size()) {
    std::string().swap(backlog_);
    return Flush::done;
  }
  backlog_.erase(0, sent);
  return Flush::pending;
}

boost::system::error_code TlsStream::failure(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  const unsigned long queued = ERR_peek_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (queued != 0 && kind == SSL_ERROR_SSL) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  if (sys_error_ != 0) return error_code(sys_error_, boost::system::system_category());
  if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

TlsStream::Step TlsStream::waiting_to_read() {
  if (!eof_) return {Want::read, {}, 0};
  ERR_clear_error();
  // Only a close_notify ends the stream cleanly; the socket ending alone may have cut it.
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return {Want::nothing, asio::error::eof, 0};
  return {Want::nothing, asio::ssl::error::stream_truncated, 0};
}

TlsStream::Step TlsStream::unfinished(int ret) {
  if (cut_reason_ != 0) return *ended();
  const int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_WANT_READ) {
    if (backed_up_) {
      // The socket must take the backlog before anything more is read.
      if (auto waiting = flushed()) return *waiting;
      return {Want::again, {}, 0};
    }
    if (budget_spent_) return {Want::again, {}, 0};
    return waiting_to_read();
  }
  if (kind == SSL_ERROR_WANT_WRITE) return {Want::write, {}, 0};
  return {Want::nothing, failure(ret), 0};
}

std::optional<TlsStream::Step> TlsStream::flushed() {
  switch (flush()) {
    case Flush::done:
      return std::nullopt;
    case Flush::pending:
      return Step{Want::write, {}, 0};
    case Flush::failed:
      break;
  }
  return Step{Want::nothing, error_code(flush_error_, boost::system::system_category()), 0};
}

TlsStream::Step TlsStream::handshake_step(asio::ssl::stream_base::handshake_type type, bool& begun) {
  if (auto waiting = flushed()) return *waiting;
  if (!begun) {
    begun = true;
    if (type == asio::ssl::stream_base::server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  begin_call();
  const int ret = SSL_do_handshake(ssl_);
  // What OpenSSL wrote must reach the peer before anything is awaited from it.
  if (ret == 1) {
    established_ = true;
    return flushed().value_or(Step{});
  }
  if (auto waiting = flushed()) return *waiting;
  return unfinished(ret);
}

TlsStream::Step TlsStream::shutdown_step() {
  if (auto waiting = flushed()) return *waiting;
  begin_call();
  int ret = SSL_shutdown(ssl_);
  // 0: ours is sent; a second call waits for the peer's.
  if (ret == 0) ret = SSL_shutdown(ssl_);
  if (ret == 1) return flushed().value_or(Step{});
  if (auto waiting = flushed()) return *waiting;
  return unfinished(ret);
}

std::optional<TlsStream::Step> TlsStream::ended() const {
  if (cut_reason_ != 0) {
    ERR_clear_error();
    return Step{Want::nothing,
                error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, cut_reason_)), asio::error::get_ssl_category()), 0};
  }
  if (kept_) return Step{Want::nothing, *kept_, 0};
  return std::nullopt;
}

void TlsStream::keep_end(int ret) {
  const int kind = SSL_get_error(ssl_, ret);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) return;
  kept_ = failure(ret);
}

std::optional<TlsStream::Step> TlsStream::peek_step() {
  if (auto end = ended()) return end;
  if (SSL_pending(ssl_) > 0) return std::nullopt;
  if (backlog_.size() >= bounds_.backlog) {
    if (auto waiting = flushed()) return *waiting;
  }
  begin_call();
  unsigned char byte = 0;
  const int ret = SSL_peek(ssl_, &byte, 1);
  if (ret > 0) return std::nullopt;
  if (!writing_) {
    if (auto waiting = flushed()) return *waiting;
  }
  return unfinished(ret);
}

TlsStream::Step TlsStream::read_step(asio::mutable_buffer buffer) {
  if (auto end = ended()) return *end;
  if (buffer.size() == 0) return {};
  if (backlog_.size() >= bounds_.backlog) {
    if (auto waiting = flushed()) return *waiting;
  }
  begin_call();
  const int ret = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  if (ret > 0) {
    // Records already taken from the socket fill the rest of the buffer; the first that
    // cannot (an end, a record not whole yet) shows again on the next read.
    auto* data = static_cast<unsigned char*>(buffer.data());
    std::size_t got = static_cast<std::size_t>(ret);
    while (got < buffer.size() && SSL_has_pending(ssl_) == 1) {
      const int more = SSL_read(ssl_, data + got, static_cast<int>(std::min<std::size_t>(buffer.size() - got, INT_MAX)));
      if (more <= 0) {
        keep_end(more);
        break;
      }
      got += static_cast<std::size_t>(more);
    }
    begin_call();
    // Bytes a read had to send (a key update) go out with the next write or read.
    if (!writing_) flush();
    return {Want::nothing, {}, got};
  }
  // Without a write under way, the read sends what it wrote itself before it waits.
  if (!writing_) {
    if (auto waiting = flushed()) return *waiting;
  }
  return unfinished(ret);
}

TlsStream::Step TlsStream::write_step(asio::const_buffer buffer, std::size_t& written) {
  if (auto waiting = flushed()) {
    waiting->bytes = written;
    return *waiting;
  }
  if (written > 0 || buffer.size() == 0) return {Want::nothing, {}, written};
  const auto* data = static_cast<const unsigned char*>(buffer.data());
  // One record per SSL_write; the next follows while the socket takes them.
  while (written < buffer.size()) {
    begin_call();
    const int ret = SSL_write(ssl_, data + written, static_cast<int>(std::min<std::size_t>(buffer.size() - written, INT_MAX)));
    if (ret > 0) {
      written += static_cast<std::size_t>(ret);
      if (!backlog_.empty()) return {Want::write, {}, written};
      continue;
    }
    // What was taken is reported; the failure shows again on the next write.
    if (written > 0) break;
    return unfinished(ret);
  }
  return {Want::nothing, {}, written};
}

}  // namespace tolvane::front
