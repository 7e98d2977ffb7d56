// The HTTP/1.1 connection: writing a request, reading the reply head and its body piece by
// piece, and the body that hands a connection read to its end back to the pool.
#include "http/client_internal.h"
#include "http/dead_path.h"

namespace tolvane::http::detail {

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;

// The connection ended under a request: closed (a server's idle close crossing the request on
// the wire), reset (the same close with the request unread in the server's buffer, whose kernel
// then resets), or its path found dead by TCP (which names the last ICMP error it had, if any).
bool connection_lost(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::timed_out ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

// A connection lost before any byte of the answer does not tell whether the server had the
// request (a proxy may have passed it on, an acknowledgement may have been lost on a dying
// path): only a request that changes nothing there goes again after one.
bool is_safe(std::string_view method) { return method == "GET" || method == "HEAD"; }

// A body read from an HTTP/1.1 connection, which goes back to its pool once the body has
// been read to the end.
struct H1Body final : Body {
  H1Body(std::unique_ptr<Connection> c, std::weak_ptr<Pool> p, std::string k)
      : conn(std::move(c)), pool(std::move(p)), key(std::move(k)) {
    if (conn->parser->is_done()) release();
  }
  ~H1Body() override {
    if (conn) conn->close();
  }

  Task<Result<std::string>> next_piece() override {
    if (failed) co_return *failed;
    if (!conn) co_return std::string();
    auto piece = co_await conn->next_piece();
    if (piece && piece->empty()) release();
    co_return piece;
  }
  std::optional<std::uint64_t> announced_length() const override {
    if (!conn || conn->failed || conn->parser->is_done()) return std::nullopt;
    if (auto length = conn->parser->content_length()) return *length;
    return std::nullopt;
  }
  Error fail(std::string message) override {
    failed = conn ? conn->fail(std::move(message)) : error(std::move(message));
    return *failed;
  }
  bool has_failed() const override { return failed || (conn && conn->failed); }

  void release() {
    auto p = pool.lock();
    if (p && conn->reusable()) {
      p->put_idle(key, std::move(conn));
    } else {
      conn->close();
    }
    conn.reset();
  }

  std::unique_ptr<Connection> conn;  // null once given back
  std::weak_ptr<Pool> pool;
  std::string key;
  std::optional<Error> failed;
};

}  // namespace

void Connection::restore_limit() {
  if (!limit_lifted) return;
  limit_lifted = false;
  limit_unacknowledged(fd(), dead_path_limit);
}

template <class Message>
Task<Result<void>> Connection::write(Message& message) {
  const Limit limit = io_limit("write");
  // A live server may read a body late, its window closed meanwhile; the request's own limits
  // bound the writing, and await_upload_taken() sets the dead-path limit again.
  if (dead_path_limit.count() > 0 && message.body().size() > 0) {
    limit_unacknowledged(fd(), Duration(0));
    limit_lifted = true;
  }
  bool to = false;
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return timed(bhttp::async_write(s, message, asio::deferred), limit, to); }, stream);
  if (to) co_return fail(limit.message());
  if (ec) {
    const std::string why = "send request: " + ec.message();
    if (ec == asio::error::operation_aborted) co_return fail(why);
    // Not one byte written: the server never had it. Otherwise it may have answered before
    // taking the whole body and closed; the caller reads that answer before anything else.
    if (n == 0) {
      unanswered = true;
      co_return fail(why);
    }
    partly_written = true;
    co_return error(why);
  }
  co_return Outcome{};
}

Task<Outcome> Connection::await_upload_taken() {
  if (!limit_lifted) co_return Outcome{};
  auto& socket = std::visit([](auto& s) -> Tcp::socket::lowest_layer_type& { return s.lowest_layer(); }, stream);
  // Polled: the kernel tells of no moment when the window has taken the last byte.
  constexpr Duration kLook = std::chrono::milliseconds(100);
  asio::steady_timer tick(socket.get_executor());
  const Limit limit = io_limit("read");
  while (unsent_bytes_wait(fd()) && buffer.size() == 0) {
    const auto next = Clock::now() + kLook;
    tick.expires_at(limit.at ? std::min(*limit.at, next) : next);
    auto [order, readable, ticked] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(Tcp::socket::wait_read, asio::deferred),
                                                         tick.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
    if (order[0] == 0) break;  // the answer begins
    if (limit.at && Clock::now() >= *limit.at) co_return fail(limit.message());
  }
  restore_limit();
  co_return Outcome{};
}

Task<Outcome> Connection::read_head(bool head_request) {
  bool interim = false;  // an interim reply came: the server has the request
  for (int replies = 0;; ++replies) {
    if (replies > kMaxInterimReplies) {
      co_return fail("read response head: more than " + std::to_string(kMaxInterimReplies) + " interim replies");
    }
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) parser->skip(true);
    const Limit limit = io_limit("read");
    bool to = false;
    auto [ec, n] = co_await std::visit(
        [&](auto& s) {
          return timed(bhttp::async_read_header(s, buffer, *parser, asio::deferred), limit, to);
        },
        stream);
    if (to) co_return fail(limit.message());
    if (ec) {
      if (!interim && !parser->got_some()) unanswered = safe && connection_lost(ec);
      co_return fail("read response head: " + ec.message());
    }
    const unsigned status = parser->get().result_int();
    // Interim replies (100 Continue and the like) come before the real one.
    if (status >= 100 && status < 200 && status != 101) {
      interim = true;
      continue;
    }
    co_return Outcome{};
  }
}

Task<Result<std::string>> Connection::next_piece() {
  if (failed) co_return *failed;
  if (parser->is_done()) co_return std::string();
  std::string out(kPieceSize, '\0');
  for (;;) {
    auto& body = parser->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    const Limit limit = io_limit("read");
    bool to = false;
    auto [ec, n] = co_await std::visit(
        [&](auto& s) {
          return timed(bhttp::async_read_some(s, buffer, *parser, asio::deferred), limit, to);
        },
        stream);
    const std::size_t got = out.size() - parser->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    // A TLS peer that closes without close_notify ends a body that runs until the close.
    if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) parser->put_eof(ec);
    if (to) co_return fail(limit.message());
    // The buffer holds only what the parser takes whole: a chunk line or the trailer section.
    if (ec == bhttp::error::buffer_overflow) {
      co_return fail("read body: a chunk line or the trailer section exceeds " + std::to_string(kReadBufferLimit) +
                     " bytes");
    }
    if (ec) co_return fail("read body: " + ec.message());
    if (got > 0) {
      out.resize(got);
      co_return out;
    }
    if (parser->is_done()) co_return std::string();
  }
}

Task<Result<Reply>> exchange_h1(std::unique_ptr<Connection> conn, const bhttp::request<bhttp::string_body>& req,
                                bool head, Limit total, Duration read_timeout, std::weak_ptr<Pool> pool,
                                std::string key, bool& unanswered) {
  conn->total = std::move(total);
  conn->read_timeout = read_timeout;
  conn->safe = is_safe(req.method_string());
  unanswered = false;
  auto sent = co_await conn->write(req);
  if (sent) sent = co_await conn->await_upload_taken();
  if (sent) {
    sent = co_await conn->read_head(head);
  } else if (conn->partly_written) {
    // A server that answers before it has read the whole body (a 413, or one that acts at once)
    // and closes fails the write; its answer, already here, is the outcome. Without one the
    // write's failure is, and the request goes again only if it is safe and nothing came back.
    conn->restore_limit();
    if (auto answered = co_await conn->read_head(head)) sent = answered;
  }
  if (!sent) {
    unanswered = conn->unanswered;
    co_return sent.error();
  }
  const auto& reply = conn->parser->get();
  Headers headers;
  for (const auto& field : reply)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  Reply out{reply.result_int(), std::string(reply.reason()), std::move(headers), nullptr};
  out.body = std::make_unique<H1Body>(std::move(conn), std::move(pool), std::move(key));
  co_return out;
}

}  // namespace tolvane::http::detail
