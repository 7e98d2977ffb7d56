// The front's TLS stream against a client whose every byte the test controls: an OpenSSL
// client on memory BIOs, whose records the test sends on a plain socket whole, halved, or not
// at all. Server and client run on one thread.
#include "front/tls_stream.h"
#include "self_signed.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>


namespace tolvane::front {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using error_code = boost::system::error_code;

std::string pattern(std::size_t size, std::size_t salt = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + salt + i / 4093) & 0xff);
  return out;
}

std::shared_ptr<asio::ssl::context> server_context() {
  auto ctx = test_tls::self_signed_server();
  // No session tickets: a client that closes with bytes unread would reset the connection
  // instead of ending it.
  SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
  // As the front's own context is.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

// A client of one TLS version (1.3 unless asked) whose records go out only when the test
// sends them.
class Client {
 public:
  explicit Client(tcp::socket socket, int version = TLS1_3_VERSION) : socket_(std::move(socket)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    // The one suite seal_by_hand() knows.
    if (version == TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256");
    ssl_ = SSL_new(ctx_);
    out_ = BIO_new(BIO_s_mem());
    in_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_; }

  // `count` key updates as records, not sent; `requested`: each asks the server for its own.
  std::string key_updates(int count, bool requested) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1 ||
          SSL_do_handshake(ssl_) != 1) {
        throw std::runtime_error("client key update");
      }
      out += take();
    }
    return out;
  }

  // A TLS 1.2 record of any type with `plain` sealed under the session's keys, as OpenSSL's
  // client would never send (a second ClientHello, say), not sent. The client must have sent
  // nothing since its handshake but such records.
  std::string seal_by_hand(unsigned char type, std::string_view plain) {
    if (hand_keys_.empty()) hand_keys_ = key_block();
    const auto* key = reinterpret_cast<const unsigned char*>(hand_keys_.data());
    unsigned char nonce[12];
    std::memcpy(nonce, key + 32, 4);  // the client's implicit part
    unsigned char aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = nonce[4 + i] = static_cast<unsigned char>(hand_sequence_ >> (56 - 8 * i));
    ++hand_sequence_;
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<unsigned char>(plain.size() >> 8);
    aad[12] = static_cast<unsigned char>(plain.size());
    std::string sealed(plain.size(), '\0');
    unsigned char tag[16];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
                    EVP_EncryptUpdate(c, nullptr, &n, aad, sizeof aad) == 1 &&
                    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(c, tag, &n) == 1 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw std::runtime_error("sealing by hand");
    const std::size_t length = 8 + plain.size() + 16;
    std::string out{static_cast<char>(type), 3, 3, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    out.append(reinterpret_cast<const char*>(aad), 8);
    out += sealed;
    out.append(reinterpret_cast<const char*>(tag), 16);
    return out;
  }

  // The bytes OpenSSL has written and the test not yet sent.
  std::string take() {
    std::string out;
    take_into(out);
    return out;
  }
  // The same, added to `out` (whose room is used again: no fresh memory per round).
  void take_into(std::string& out) {
    const std::size_t had = out.size();
    out.resize(had + static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (out.size() > had) BIO_read(out_, out.data() + had, static_cast<int>(out.size() - had));
  }
  // `plain` as records, not sent.
  std::string seal(std::string_view plain) {
    std::string out;
    seal_into(plain, out);
    return out;
  }
  void seal_into(std::string_view plain, std::string& out) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) {
      throw std::runtime_error("client SSL_write");
    }
    take_into(out);
  }
  Task<void> send(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  Task<void> handshake() {
    for (;;) {
      const int ret = SSL_do_handshake(ssl_);
      co_await send(take());
      if (ret == 1) co_return;
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ || !co_await receive()) {
        throw std::runtime_error("client handshake");
      }
    }
  }

  // Plaintext until `size` bytes have come or the stream ends; answers what the server asks
  // on the way (a key update).
  Task<std::string> read(std::size_t size) {
    std::string out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < size) {
      const int ret = SSL_read(ssl_, buf.data(), static_cast<int>(std::min(buf.size(), size - out.size())));
      if (ret > 0) {
        out.append(buf.data(), static_cast<std::size_t>(ret));
        continue;
      }
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) break;
      co_await send(take());
      if (!co_await receive()) break;
    }
    co_return out;
  }

 private:
  Task<bool> receive() {
    char buf[16 * 1024];
    error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    BIO_write(in_, buf, static_cast<int>(n));
    co_return true;
  }

  // TLS 1.2's key block for AES-128-GCM: the two write keys, then the two implicit nonces.
  std::string key_block() {
    unsigned char master[48];
    const std::size_t master_size = SSL_SESSION_get_master_key(SSL_get_session(ssl_), master, sizeof master);
    std::string seed = "key expansion";
    unsigned char random[32];
    SSL_get_server_random(ssl_, random, sizeof random);
    seed.append(reinterpret_cast<const char*>(random), sizeof random);
    SSL_get_client_random(ssl_, random, sizeof random);
    seed.append(reinterpret_cast<const char*>(random), sizeof random);
    std::string block(40, '\0');
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = kctx && EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(block.data()), block.size(), params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    if (!ok) throw std::runtime_error("TLS 1.2 key block");
    return block;
  }

  tcp::socket socket_;
  std::string hand_keys_;
  std::uint64_t hand_sequence_ = 1;  // the Finished went out under the same keys
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// A connected pair on loopback, handshaken.
struct Pair {
  std::shared_ptr<asio::ssl::context> ctx = server_context();
  std::unique_ptr<TlsStream> server;
  std::unique_ptr<Client> client;
};

Task<std::unique_ptr<Pair>> connected(TlsStream::Bounds bounds = {}, int version = TLS1_3_VERSION) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = std::make_unique<Pair>();
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client_socket(ex);
  co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  pair->server = std::make_unique<TlsStream>(std::move(accepted), *pair->ctx, bounds);
  pair->client = std::make_unique<Client>(std::move(client_socket), version);
  co_await (pair->server->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable) &&
            pair->client->handshake());
  co_return pair;
}

// Runs one test to its end on this thread; a test still running after two minutes has hung,
// and fails instead of hanging the run.
void drive(Task<void> task) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  io.run_for(std::chrono::minutes(2));
  ASSERT_TRUE(finished) << "the test hung";
  if (failure) std::rethrow_exception(failure);
}

// Lets the other work queued on this thread run until `done` holds.
Task<void> until(const std::function<bool()>& done) {
  auto ex = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(ex, asio::use_awaitable);
}

// Reads from the server until `size` bytes have come.
Task<std::string> server_read(TlsStream& server, std::size_t size, std::size_t chunk = 64 * 1024) {
  std::string out;
  std::vector<char> buf(chunk);
  while (out.size() < size) {
    const std::size_t n = co_await server.async_read_some(asio::buffer(buf), asio::use_awaitable);
    out.append(buf.data(), n);
  }
  co_return out;
}

// Bytes that have come on the socket and that nobody has read yet.
std::size_t unread(tcp::socket& socket) {
  int n = 0;
  if (::ioctl(socket.native_handle(), FIONREAD, &n) != 0) throw std::runtime_error("FIONREAD");
  return static_cast<std::size_t>(n);
}

// Encrypted bytes the stream holds that its socket has not taken.
std::size_t backlog(TlsStream& stream) { return static_cast<std::size_t>(BIO_wpending(SSL_get_wbio(stream.native_handle()))); }

Task<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Outcome {
  bool done = false;
  error_code ec;
  std::size_t bytes = 0;
  auto handler() {
    return [this](error_code e, std::size_t n) {
      done = true;
      ec = e;
      bytes = n;
    };
  }
};

TEST(TlsStream, AReadCancelledMidRecordLosesNothing) {
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                    asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    drive([type]() -> Task<void> {
      auto pair = co_await connected();
      const std::string first = pattern(3000, 1);
      const std::string second = pattern(9000, 2);
      const std::string sealed = pair->client->seal(first);
      const std::string record = pair->client->seal(second);
      // The first record whole and half of the second, then a small read, which leaves
      // decrypted bytes of the first inside OpenSSL.
      co_await pair->client->send(sealed + record.substr(0, record.size() / 2));
      std::string got = co_await server_read(*pair->server, 100, 100);

      std::string rest = co_await server_read(*pair->server, first.size() - got.size(), 64 * 1024);
      got += rest;
      EXPECT_EQ(got, first);

      // Now only half a record is there: the read waits, and is cancelled.
      asio::cancellation_signal signal;
      Outcome cancelled;
      std::vector<char> buf(64 * 1024);
      pair->server->async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(signal.slot(), cancelled.handler()));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_FALSE(cancelled.done);
      signal.emit(type);
      co_await until([&] { return cancelled.done; });
      EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
      EXPECT_EQ(cancelled.bytes, 0u);

      co_await pair->client->send(record.substr(record.size() / 2));
      EXPECT_EQ(co_await server_read(*pair->server, second.size()), second);
    }());
  }
}

TEST(TlsStream, TheEndOfTheStreamIsReportedAsAsioSslStreamReportsIt) {
  struct Case {
    const char* name;
    void (*end)(Client&);
    error_code expected;
    bool whole = true;
  };
  const Case cases[] = {
      {"close_notify, then the socket closes",
       [](Client& c) {
         SSL_shutdown(c.ssl());
         const std::string notify = c.take();
         asio::write(c.socket(), asio::buffer(notify));
         c.socket().close();
       },
       asio::error::eof},
      {"close_notify, the socket left open",
       [](Client& c) {
         SSL_shutdown(c.ssl());
         asio::write(c.socket(), asio::buffer(c.take()));
       },
       asio::error::eof},
      {"the socket closes without close_notify",
       [](Client& c) { c.socket().close(); }, asio::ssl::error::stream_truncated},
      {"the socket is reset",
       [](Client& c) {
         c.socket().set_option(asio::socket_base::linger(true, 0));
         c.socket().close();
       },
       asio::error::connection_reset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive([&c]() -> Task<void> {
      auto pair = co_await connected();
      const std::string data = pattern(5000);
      co_await pair->client->send(pair->client->seal(data));
      c.end(*pair->client);
      std::string got;
      std::vector<char> buf(1024);
      error_code ec;
      while (!ec) {
        const std::size_t n =
            co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        got.append(buf.data(), n);
      }
      // The data before the end comes whole first; a reset may drop what the peer had not
      // sent yet.
      if (c.whole) {
        EXPECT_EQ(got, data);
      }
      EXPECT_EQ(ec, c.expected) << ec.message();
    }());
  }
}

// An end that arrives in the same segment as data is taken by the read that fills its buffer
// with the data. The stream keeps it and shows it as ready, and the next read reports it,
// though the socket stays open and will show nothing more.
TEST(TlsStream, AnEndBehindDataIsKeptForTheNextRead) {
  struct Case {
    const char* name;
    int version;
    bool clean;  // close_notify; else a record that does not decrypt
  };
  const Case cases[] = {
      {"TLS 1.3, close_notify", TLS1_3_VERSION, true},
      {"TLS 1.2, close_notify", TLS1_2_VERSION, true},
      {"TLS 1.3, a record that does not decrypt", TLS1_3_VERSION, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive([&c]() -> Task<void> {
      auto pair = co_await connected({}, c.version);
      const std::string data = pattern(5000, 11);
      std::string bytes = pair->client->seal(data);
      if (c.clean) {
        SSL_shutdown(pair->client->ssl());
        bytes += pair->client->take();
      } else {
        std::string bad = pair->client->seal(pattern(100, 12));
        bad.back() = static_cast<char>(bad.back() ^ 1);
        bytes += bad;
      }
      co_await pair->client->send(bytes);
      tcp::socket& socket = pair->server->next_layer();
      for (int i = 0; i < 2000 && unread(socket) < bytes.size(); ++i) co_await pause(std::chrono::milliseconds(1));

      std::vector<char> buf(64 * 1024);
      error_code ec;
      const std::size_t n =
          co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string(buf.data(), n), data);
      EXPECT_EQ(unread(socket), 0u);
      EXPECT_TRUE(pair->server->read_ready());
      // Both kinds of read report it.
      co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      std::vector<unsigned char> sized;
      error_code sized_ec;
      co_await pair->server->async_read_some(sized, 1024, asio::redirect_error(asio::use_awaitable, sized_ec));
      for (const error_code& got : {ec, sized_ec}) {
        if (c.clean) {
          EXPECT_EQ(got, asio::error::eof) << got.message();
        } else {
          EXPECT_EQ(got.category(), asio::error::get_ssl_category()) << got.message();
        }
      }
    }());
  }
}

// A read into a buffer the stream sizes holds none while it waits: not while the peer says
// nothing, nor while it holds back part of a record, nor behind records that give no data.
TEST(TlsStream, AReadHoldsNoBufferWhileItWaits) {
  struct Case {
    const char* name;
    bool key_update;  // one comes first
    bool half;        // half of the record comes before the wait
  };
  const Case cases[] = {
      {"nothing sent", false, false},
      {"half a record", false, true},
      {"a key update, then half a record", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive([&c]() -> Task<void> {
      auto pair = co_await connected();
      const std::string data = pattern(3000, 13);
      std::string first = c.key_update ? pair->client->key_updates(1, false) : std::string();
      const std::string record = pair->client->seal(data);
      const std::size_t held = c.half ? record.size() / 2 : 0;
      first += record.substr(0, held);
      if (!first.empty()) co_await pair->client->send(first);
      tcp::socket& socket = pair->server->next_layer();
      for (int i = 0; i < 2000 && unread(socket) < first.size(); ++i) co_await pause(std::chrono::milliseconds(1));

      std::vector<unsigned char> buf;
      Outcome read;
      pair->server->async_read_some(buf, 64 * 1024, read.handler());
      co_await pause(std::chrono::milliseconds(50));
      EXPECT_FALSE(read.done);
      EXPECT_EQ(unread(socket), 0u) << "what came was taken";
      EXPECT_EQ(buf.capacity(), 0u);

      co_await pair->client->send(record.substr(held));
      co_await until([&] { return read.done; });
      EXPECT_FALSE(read.ec) << read.ec.message();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(read.bytes)), data);

      // The next read, with nothing to give, lets the buffer go again.
      Outcome next;
      pair->server->async_read_some(buf, 64 * 1024, next.handler());
      co_await pause(std::chrono::milliseconds(50));
      EXPECT_FALSE(next.done);
      EXPECT_EQ(buf.capacity(), 0u);
      error_code ignored;
      pair->server->next_layer().cancel(ignored);
      co_await until([&] { return next.done; });
    }());
  }
}

// Renegotiation attempts end the stream at the first: OpenSSL would answer each with a warning
// and go on, at many times the cost of data, for as long as the peer sends them. What came
// before is still read.
TEST(TlsStream, ARenegotiationAttemptEndsTheStreamAtTheFirst) {
  drive([]() -> Task<void> {
    auto pair = co_await connected({}, TLS1_2_VERSION);
    // The data, sealed by hand too, shows the hand-made records are right.
    const std::string data = pattern(100, 14);
    std::string records = pair->client->seal_by_hand(SSL3_RT_APPLICATION_DATA, data);
    // A minimal ClientHello: its type is all the server looks at before it refuses.
    std::string hello = {SSL3_MT_CLIENT_HELLO, 0, 0, 41, 3, 3};
    hello.append(32, '\x5a');
    hello += std::string("\x00\x00\x02\xc0\x2b\x01\x00", 7);
    const int attempts = 20000;
    for (int i = 0; i < attempts; ++i) records += pair->client->seal_by_hand(SSL3_RT_HANDSHAKE, hello);

    std::string got;
    error_code ec;
    auto client_sends = [&]() -> Task<void> {
      error_code ignored;
      co_await asio::async_write(pair->client->socket(), asio::buffer(records),
                                 asio::redirect_error(asio::use_awaitable, ignored));
    };
    std::size_t unread_at_end = 0;
    auto server_reads = [&]() -> Task<void> {
      std::vector<char> buf(1024);
      while (!ec) {
        const std::size_t n =
            co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        got.append(buf.data(), n);
      }
      unread_at_end = unread(pair->server->next_layer());
      error_code ignored;
      pair->server->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    };
    auto limit = [&]() -> Task<void> { co_await pause(std::chrono::seconds(20)); };
    auto which = co_await ((client_sends() && server_reads()) || limit());
    if (which.index() != 0) {
      ADD_FAILURE() << "the stream did not end";
      co_return;
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_NO_RENEGOTIATION) << ec.message();
    // Ended at once, not after answering them all.
    EXPECT_GT(unread_at_end, 0u);
  }());
}

// Sends `rounds` of `chunk` each followed by a key update, while the server reads; the server
// reads until the data is whole or the stream ends. What the server read, and how it ended.
struct Updated {
  std::size_t bytes = 0;
  bool intact = true;  // every byte read was the one sent
  error_code ec;
};
Task<Updated> send_with_key_updates(Pair& pair, const std::string& chunk, int rounds) {
  Updated out;
  const std::size_t total = chunk.size() * static_cast<std::size_t>(rounds);
  auto client_sends = [&]() -> Task<void> {
    std::string records;
    for (int i = 0; i < rounds; ++i) {
      records.clear();
      pair.client->seal_into(chunk, records);
      records += pair.client->key_updates(1, false);
      error_code ec;
      co_await asio::async_write(pair.client->socket(), asio::buffer(records), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  auto server_reads = [&]() -> Task<void> {
    std::vector<char> buf(64 * 1024);
    while (out.bytes < total) {
      const std::size_t n =
          co_await pair.server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, out.ec));
      for (std::size_t i = 0; i < n;) {
        const std::size_t at = (out.bytes + i) % chunk.size();
        const std::size_t span = std::min(n - i, chunk.size() - at);
        if (std::memcmp(buf.data() + i, chunk.data() + at, span) != 0) out.intact = false;
        i += span;
      }
      out.bytes += n;
      if (out.ec) break;
    }
    // A client cut off must not wait on a socket nobody reads.
    error_code ignored;
    pair.server->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  };
  co_await (client_sends() && server_reads());
  co_return out;
}

// Key updates are allowed in proportion to the data, whatever the pace: one past the burst for
// each volume taken. Updates sent more often than that are cut once the burst is spent.
TEST(TlsStream, KeyUpdatesAreAllowedInProportionToTheData) {
  struct Case {
    const char* name;
    std::size_t between;  // bytes of data before each key update
    bool cut;
  };
  TlsStream::Bounds bounds;
  bounds.key_update_volume = 64 * 1024;
  const Case cases[] = {
      {"one per volume", 64 * 1024, false},
      {"one per quarter of the volume", 16 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive([&c, bounds]() -> Task<void> {
      auto pair = co_await connected(bounds);
      const int rounds = 200;
      const Updated got = co_await send_with_key_updates(*pair, pattern(c.between, 15), rounds);
      EXPECT_TRUE(got.intact);
      if (c.cut) {
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(got.ec.value())), SSL_R_TOO_MANY_KEY_UPDATES)
            << got.ec.message();
        // Cut once the burst and what a quarter volume each earns are spent: about 43 rounds.
        EXPECT_GE(got.bytes, c.between * bounds.key_updates);
        EXPECT_LT(got.bytes, c.between * rounds);
      } else {
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.bytes, c.between * rounds);
      }
    }());
  }
}

// With the stream's own bounds, a client sending well over 1 GiB as fast as it can, with a key
// update after every 16 MiB, is never cut.
TEST(TlsStream, AKeyUpdateAfterEvery16MiBIsNeverCut) {
  drive([]() -> Task<void> {
    auto pair = co_await connected();
    const int rounds = 72;  // 1.125 GiB
    const std::string chunk = pattern(16 * 1024 * 1024, 16);
    const Updated got = co_await send_with_key_updates(*pair, chunk, rounds);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.bytes, chunk.size() * rounds);
    EXPECT_TRUE(got.intact);
  }());
}

// A write the peer holds back and a read under way together; the peer asks for a key update
// meanwhile, which the server's next write answers.
TEST(TlsStream, AReadAndAWriteGoOnTogether) {
  drive([]() -> Task<void> {
    auto pair = co_await connected();
    const std::string big = pattern(32 * 1024 * 1024, 3);
    const std::string ping = pattern(1000, 4);
    std::string read_by_server;
    auto server_writes = [&]() -> Task<void> {
      co_await asio::async_write(*pair->server, asio::buffer(big), asio::use_awaitable);
    };
    auto server_reads = [&]() -> Task<void> { read_by_server = co_await server_read(*pair->server, ping.size()); };
    std::string read_by_client;
    auto client_side = [&]() -> Task<void> {
      read_by_client = co_await pair->client->read(1024 * 1024);
      SSL_key_update(pair->client->ssl(), SSL_KEY_UPDATE_REQUESTED);
      co_await pair->client->send(pair->client->seal(ping));
      read_by_client += co_await pair->client->read(big.size() - read_by_client.size());
    };
    co_await (server_writes() && server_reads() && client_side());
    EXPECT_EQ(read_by_server, ping);
    EXPECT_TRUE(read_by_client == big) << "the client read " << read_by_client.size() << " bytes, not as sent";
  }());
}

// A write cancelled while the peer holds it back reports what the stream took, and all of that
// reaches the peer, before what a later write sends: the stream stays whole.
TEST(TlsStream, AWriteCancelledHalfDoneLeavesTheStreamWhole) {
  drive([]() -> Task<void> {
    auto pair = co_await connected();
    const std::string big = pattern(32 * 1024 * 1024, 5);
    const std::string tail = pattern(20000, 6);
    asio::cancellation_signal signal;
    Outcome cut;
    asio::async_write(*pair->server, asio::buffer(big), asio::bind_cancellation_slot(signal.slot(), cut.handler()));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(cut.done);
    signal.emit(asio::cancellation_type::terminal);
    co_await until([&] { return cut.done; });
    EXPECT_EQ(cut.ec, asio::error::operation_aborted);
    EXPECT_LT(cut.bytes, big.size());

    std::string got;
    auto client_reads = [&]() -> Task<void> { got = co_await pair->client->read(cut.bytes + tail.size()); };
    auto server_writes = [&]() -> Task<void> {
      co_await asio::async_write(*pair->server, asio::buffer(tail), asio::use_awaitable);
    };
    co_await (client_reads() && server_writes());
    EXPECT_TRUE(got == big.substr(0, cut.bytes) + tail) << "the client read " << got.size() << " bytes, not as sent";
  }());
}

// What the watchdog does to a connection that is out of time: the socket is shut down and
// cancelled. A read waiting for the peer and a write the peer holds back both end, with an
// error, and so do the reads and writes that come after.
TEST(TlsStream, ASocketShutDownEndsEveryOperation) {
  drive([]() -> Task<void> {
    auto pair = co_await connected();
    const std::string big = pattern(32 * 1024 * 1024);
    std::vector<char> buf(1024);
    Outcome read;
    Outcome write;
    pair->server->async_read_some(asio::buffer(buf), read.handler());
    asio::async_write(*pair->server, asio::buffer(big), write.handler());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(read.done);
    EXPECT_FALSE(write.done);

    error_code ignored;
    pair->server->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    pair->server->next_layer().cancel(ignored);
    co_await until([&] { return read.done && write.done; });
    EXPECT_TRUE(read.ec);
    EXPECT_TRUE(write.ec);
    EXPECT_LT(write.bytes, big.size());

    Outcome later_read;
    Outcome later_write;
    pair->server->async_read_some(asio::buffer(buf), later_read.handler());
    co_await until([&] { return later_read.done; });
    pair->server->async_write_some(asio::buffer(big.data(), 100), later_write.handler());
    co_await until([&] { return later_write.done; });
    EXPECT_TRUE(later_read.ec);
    EXPECT_TRUE(later_write.ec);
  }());
}

// Records that give no data (key updates) are read a budget at a time: a read that finds more
// of them than its budget leaves the rest in the socket and lets the thread's other work run
// before it goes on; the data behind them comes whole.
TEST(TlsStream, OneTurnOfAReadTakesAtMostItsBudgetFromTheSocket) {
  drive([]() -> Task<void> {
    TlsStream::Bounds bounds;
    bounds.read_budget = 4096;
    bounds.key_updates = 1'000'000;
    auto pair = co_await connected(bounds);
    const std::string data = pattern(100, 7);
    std::string records = pair->client->key_updates(1500, false);
    records += pair->client->seal(data);
    co_await pair->client->send(records);
    tcp::socket& socket = pair->server->next_layer();
    for (int i = 0; i < 2000 && unread(socket) < records.size(); ++i) co_await pause(std::chrono::milliseconds(1));
    EXPECT_EQ(unread(socket), records.size());

    std::vector<char> buf(1024);
    Outcome read;
    pair->server->async_read_some(asio::buffer(buf), read.handler());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Two turns have run (the first at once, the next queued before this one): without the
    // budget the first would have taken everything.
    EXPECT_FALSE(read.done);
    EXPECT_GT(unread(socket), 0u);
    while (!read.done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(std::string(buf.data(), read.bytes), data);
    EXPECT_EQ(unread(socket), 0u);
  }());
}

// A peer that updates its keys faster than any legitimate one is cut off; up to the bound it is
// served.
TEST(TlsStream, KeyUpdatesPastTheBoundEndTheStream) {
  const TlsStream::Bounds bounds;
  for (const unsigned count : {bounds.key_updates, bounds.key_updates + 1}) {
    SCOPED_TRACE(count);
    drive([count, bounds]() -> Task<void> {
      auto pair = co_await connected();
      const std::string data = pattern(100, 8);
      std::string records = pair->client->key_updates(static_cast<int>(count), true);
      records += pair->client->seal(data);
      co_await pair->client->send(records);
      // What came before the end may still be read; then the stream ends, and stays ended.
      std::string got;
      std::vector<char> buf(1024);
      error_code ec;
      for (int i = 0; i < 3 && !ec; ++i) {
        const std::size_t n =
            co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        got.append(buf.data(), n);
        if (count <= bounds.key_updates && got == data) break;
      }
      if (count <= bounds.key_updates) {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(got, data);
      } else {
        EXPECT_EQ(ec.category(), asio::error::get_ssl_category());
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_TOO_MANY_KEY_UPDATES) << ec.message();
        co_await pair->server->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_TOO_MANY_KEY_UPDATES) << ec.message();
      }
    }());
  }
}

// A peer that does not read and asks for key updates: the answers OpenSSL owes it wait behind a
// write the peer holds back, and past the bound the stream reads nothing more, so they cannot
// pile up. Once the peer reads, everything goes on and nothing is lost.
TEST(TlsStream, PastTheBacklogBoundNothingMoreIsRead) {
  drive([]() -> Task<void> {
    TlsStream::Bounds bounds;
    bounds.backlog = 16 * 1024;
    bounds.key_updates = 1'000'000;
    auto pair = co_await connected(bounds);
    // Small socket buffers: the write below soon waits on the client.
    pair->server->next_layer().set_option(asio::socket_base::send_buffer_size(8192));
    pair->client->socket().set_option(asio::socket_base::receive_buffer_size(8192));
    const std::string big = pattern(2 * 1024 * 1024, 9);
    Outcome write;
    asio::async_write(*pair->server, asio::buffer(big), write.handler());
    co_await pause(std::chrono::milliseconds(200));
    EXPECT_FALSE(write.done);

    // Each asks for an answer of about the same size: some 80 KiB of answers owed.
    const std::string data = pattern(100, 10);
    std::string records = pair->client->key_updates(3000, true);
    records += pair->client->seal(data);
    std::vector<char> buf(1024);
    Outcome read;
    pair->server->async_read_some(asio::buffer(buf), read.handler());
    co_await pair->client->send(records);
    co_await pause(std::chrono::milliseconds(300));
    EXPECT_FALSE(read.done);
    // The bound, and what OpenSSL answered from the records it held already.
    EXPECT_LT(backlog(*pair->server), bounds.backlog + 32 * 1024);
    EXPECT_GT(unread(pair->server->next_layer()), 0u);

    std::string got;
    auto client_reads = [&]() -> Task<void> { got = co_await pair->client->read(big.size()); };
    co_await (client_reads() && until([&] { return read.done && write.done; }));
    EXPECT_FALSE(write.ec) << write.ec.message();
    EXPECT_TRUE(got == big) << "the client read " << got.size() << " bytes, not as sent";
    EXPECT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(std::string(buf.data(), read.bytes), data);
  }());
}

}  // namespace
}  // namespace tolvane::front
