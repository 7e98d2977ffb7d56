// HTTP/1.1 on Beast: the requests of a connection one after another, each body collected
// whole within its plan (or answered without it), each response body sent chunk by chunk as
// the handler produces it. Every piece the parser holds whole is bounded.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <variant>

#include "front/http_server_internal.h"

namespace tolvane::front::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The whole request head: request line and header lines, each bounded by it too.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// The read buffer never grows beyond this. What the parser must hold whole besides the head,
// a chunk-size line with its extensions and the trailer section, is bounded by it: past it the
// request is refused with 400. It stays under the 64 KiB a header field may hold, so no field
// a client sends can overflow the parser's field store.
constexpr std::size_t kReadBufferLimit = 32 * 1024;
// Bytes of a pipelined next request taken in while a response is under way, to notice the
// client going away; beyond this the connection is left unread until the response ends.
constexpr std::size_t kWatchLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 4096;
// What a connection closing behind an early answer reads and drops at most: a body of
// kMaxRequestBody bytes with its TLS records around it.
constexpr std::uint64_t kLingerLimit = kMaxRequestBody + kMaxRequestBody / 64;

// A request body kept within its plan. Past the plan's bounds the body is refused: reading
// stops with body_limit and `oversize` says why. A body in `discard` mode is read and dropped,
// up to kMaxRequestBody bytes.
struct CappedBody {
  struct value_type {
    std::string data;
    BodyPlan plan;
    bool discard = false;
    std::uint64_t dropped = 0;
    std::optional<std::uint64_t> announced;  // Content-Length
    std::optional<FramePrefix> oversize;
    Watchdog* watchdog = nullptr;  // told of each piece of body that arrives
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.announced = *length;
      if (!body_.discard && length && *length <= body_.plan.limit) {
        body_.data.reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      if (body_.watchdog) body_.watchdog->progress();
      if (body_.discard) {
        body_.dropped += n;
        if (body_.dropped > kMaxRequestBody) ec = http::error::body_limit;
        return n;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (!take_body(body_.data, body_.plan, std::string_view(static_cast<const char*>(b.data()), b.size()),
                       body_.oversize))
          break;
      }
      if (body_.oversize) {
        std::string().swap(body_.data);
        ec = http::error::body_limit;
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<CappedBody>;
using Head = http::response<http::empty_body>;

void set_limits(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // CappedBody keeps what fits
}

// The authority of an absolute target ("https://host:port/path"), or of the target of CONNECT.
std::optional<std::string> authority_of(std::string_view method, std::string_view target) {
  if (method == "CONNECT") return std::string(target);
  const auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = target.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view rest = target.substr(colon + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The request as far as its head goes; the body comes later.
ServerRequest head_of(const http::request<CappedBody>& message, const ConnectionInfo& info) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.authority = authority_of(request.method, request.target);
  for (const auto& field : message) {
    request.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
  }
  request.http2 = false;
  request.peer = info.peer;
  request.local = info.local;
  request.peer_verdict = info.peer_verdict;
  return request;
}

// The answer to a request that could not be read, or nothing when the client simply went away.
std::optional<http::status> refusal_for(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
}

// The refusal of a head whose framing the server does not take: a transfer coding other than
// one final "chunked".
std::optional<http::status> framing_refusal(const http::request<CappedBody>& message) {
  std::string codings;
  bool present = false;
  for (const auto& field : message) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (present) codings.push_back(',');
    codings.append(field.value());
    present = true;
  }
  if (!present) return std::nullopt;
  if (auto status = transfer_coding_refusal(codings, message.version())) return static_cast<http::status>(*status);
  return std::nullopt;
}

// The head as it goes on the wire.
std::string head_bytes(Head& head) {
  std::string out;
  http::response_serializer<http::empty_body> serializer{head};
  serializer.split(true);
  error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(asio::buffer_size(buffers));
    });
  }
  return out;
}

// Appends `data` to `out` as the body goes on the wire: one chunk (as it is for HTTP/1.0),
// and the last chunk after it when the body ends.
void append_body(std::string& out, std::string_view data, bool end, bool http10) {
  if (http10) {
    out.append(data);
    return;
  }
  if (!data.empty()) {
    char size[2 * sizeof(std::size_t)];
    auto [at, ec] = std::to_chars(std::begin(size), std::end(size), data.size(), 16);
    out.append(size, at).append("\r\n").append(data).append("\r\n");
  }
  if (end) out.append("0\r\n\r\n");
}

class Http1Connection {
 public:
  Http1Connection(TlsStream& stream, const Serving& serving)
      : stream_(stream), serving_(serving), handler_(serving.handler), info_(serving.info), buffer_(kReadBufferLimit) {}

  Task<void> run(std::string opening) {
    auto space = buffer_.prepare(opening.size());
    std::memcpy(space.data(), opening.data(), opening.size());
    buffer_.commit(opening.size());
    bool notify = co_await serve_requests();
    if (notify && linger_) {
      co_await linger();
      co_return;
    }
    co_await close_tls(stream_, notify);
  }

 private:
  Watchdog& watchdog() { return serving_.watchdog; }
  const TimeLimits& limits() { return serving_.limits; }

  // Serves requests until the connection is to close; true when the peer may still read.
  Task<bool> serve_requests() {
    using namespace asio::experimental::awaitable_operators;
    bool first = true;  // the first request's head also runs under the limit set before it
    while (!peer_gone_) {
      error_code ec;
      if (!first) {
        if (buffer_.size() == 0) {
          // Idle until the next request begins.
          watchdog().limit(limits().idle);
          const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return false;
          buffer_.commit(n);
        }
        watchdog().limit(limits().request_stall);
      } else {
        // The head has begun with the opening bytes; it also keeps the first request's limit.
        watchdog().limit_within(limits().request_stall);
      }
      first = false;
      Parser parser;
      set_limits(parser);
      co_await http::async_read_header(stream_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      std::optional<http::status> refusal;
      if (ec) {
        refusal = refusal_for(ec);
        if (!refusal) co_return false;
      } else {
        refusal = framing_refusal(parser.get());
      }
      if (refusal) co_return co_await refuse(*refusal);

      const bool http10 = parser.get().version() < 11;
      const bool expects_continue =
          !http10 && beast::iequals(parser.get()[http::field::expect], "100-continue");
      ServerRequest request = head_of(parser.get(), info_);
      const BodyPlan plan = serving_.check ? serving_.check(request) : BodyPlan{};
      // A kept body means the request passed the token check: a call, which the cap spares.
      CallTurn call(plan.keep ? serving_.seat : nullptr);
      bool keep_alive = parser.keep_alive() && !http10;
      CappedBody::value_type& body = parser.get().body();
      body.plan = plan;
      body.watchdog = &watchdog();

      // A body not to be kept, or refused for its size already, is answered before it is read.
      bool early = false;
      if (!parser.is_done()) {
        const auto announced = parser.content_length();
        if (!plan.keep) {
          early = true;
        } else if (auto over = body_oversize(plan, {}, 0, announced ? std::optional(*announced) : std::nullopt)) {
          early = true;
          request.oversize = over;
          request.body_ok = false;
        }
        if (early) {
          // What follows is read and dropped, up to kMaxRequestBody bytes; a longer body, or one
          // the client waits to be asked for, ends the connection after the answer.
          if (expects_continue || (announced && *announced > kMaxRequestBody)) keep_alive = false;
        } else {
          if (expects_continue) {
            Head interim{http::status::continue_, 11};
            co_await http::async_write(stream_, interim, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
          }
          watchdog().stall(limits().request_stall);
          co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec == http::error::body_limit && body.oversize) {
            // Refused for its size part way: answered now, without the rest.
            request.oversize = body.oversize;
            request.body_ok = false;
            keep_alive = false;
            early = true;
          } else if (ec) {
            refusal = refusal_for(ec);
            if (!refusal) co_return false;
            co_return co_await refuse(*refusal);
          } else {
            request.body = std::move(body.data);
          }
        }
      }

      // The front's own answers (refusals, and a body refused for its size) keep a stall limit:
      // one the client does not take ends the connection. A call's answer has none.
      const bool own = !plan.keep || request.oversize.has_value();
      auto outcome = co_await (respond(std::move(request), keep_alive, http10, own, call) || watch_peer());
      if (outcome.index() == 1 || peer_gone_) co_return false;  // the client went away
      const bool answered = std::get<0>(outcome);
      if (early && !parser.is_done()) {
        if (!answered || !keep_alive) {
          // Closing while the client still sends would reset the connection and could lose the
          // answer on its way: the rest is drained first.
          linger_ = answered;
          co_return answered;
        }
        body.discard = true;
        watchdog().stall(limits().request_stall);
        co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        continue;
      }
      if (!answered || !keep_alive) co_return true;
    }
    co_return false;
  }

  // Answers a request that cannot be read with `status`; the connection then closes.
  Task<bool> refuse(http::status status) {
    Head answer{status, 11};
    answer.keep_alive(false);
    answer.content_length(0);
    error_code ec;
    watchdog().stall(limits().request_stall);
    co_await http::async_write(stream_, answer, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Ends the connection after an answer that left part of the request unread: close_notify and
  // the end of our side go out, then what the client still sends is read and dropped until it
  // ends, stalls or passes kLingerLimit bytes.
  Task<void> linger() {
    error_code ec;
    watchdog().stall(limits().request_stall);
    SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    auto& socket = stream_.next_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::vector<char> sink(16 * 1024);
    std::uint64_t drained = 0;
    while (drained <= kLingerLimit) {
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
      watchdog().progress();
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  // Answers the request under its limit (see serve_requests); false when the answer was
  // abandoned. As soon as the answer ends, whatever the peer watch is still reading, the
  // connection is bounded again: it has kRequestStallTimeout to reach its next step.
  Task<bool> respond(ServerRequest request, bool keep_alive, bool http10, bool own, CallTurn& call) {
    if (own) {
      watchdog().stall(limits().request_stall);
    } else {
      watchdog().lift();
    }
    const bool answered = co_await answer(std::move(request), keep_alive, http10);
    call.end();
    watchdog().limit(limits().request_stall);
    co_return answered;
  }

  // Runs the handler and sends its response; false when the response was abandoned. Each
  // write carries everything that is ready: a body that is ready whole goes out with the head
  // and the last chunk in one write; each write the client takes is progress.
  Task<bool> answer(ServerRequest request, bool keep_alive, bool http10) {
    try {
      const bool head_only = request.method == "HEAD";
      ServerResponse response = co_await handler_(std::move(request));
      Head head;
      head.version(11);
      head.result(response.status);
      for (const auto& [name, value] : response.headers) {
        if (is_sendable_header(name, value)) head.insert(name, value);
      }
      head.keep_alive(keep_alive);
      error_code ec;
      if (!response.body) {
        head.content_length(0);
        co_await http::async_write(stream_, head, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
      }
      // An HTTP/1.0 client knows no chunks: its body ends where the connection does.
      if (!http10) head.chunked(true);
      std::string out = head_bytes(head);
      if (head_only) {
        co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
      }
      std::string data;
      Ready ready = take_ready(*response.body, data);
      for (;;) {
        append_body(out, data, ready == Ready::end, http10);
        if (!out.empty()) {
          co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return false;
          watchdog().progress();
        }
        if (ready != Ready::more) co_return ready == Ready::end;
        out.clear();
        data.clear();
        auto chunk = co_await response.body->next_chunk();
        if (!chunk.ok()) co_return false;
        if (!chunk->has_value()) {
          ready = Ready::end;
          continue;
        }
        data = std::move(**chunk);
        ready = take_ready(*response.body, data);
      }
    } catch (const std::exception&) {
      // Cancelled because the client went away, or a fault of the handler: either way the
      // response is abandoned.
      co_return false;
    }
  }

  // Ends when the client closes the connection or it fails, setting peer_gone_; the bytes of a
  // pipelined request are kept for the next round. The wait is a peek at the socket, so its
  // cancellation loses nothing; what has arrived is then read without cancellation, since a
  // cancelled TLS read may have swallowed the end of the stream (and a socket read after its
  // end would wait for ever). Bytes OpenSSL holds already are read at once instead.
  Task<void> watch_peer() {
    try {
      for (;;) {
        if (buffer_.size() >= kWatchLimit) {
          asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await idle.async_wait(asio::use_awaitable);
        }
        error_code ec;
        if (stream_.read_ready()) {
          // OpenSSL holds bytes already (it reads ahead), or an end it met, which a peek at the
          // socket would not see. The stream's reads lose nothing when cancelled, so this one
          // may be.
          const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(4096),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
          if (ec == asio::error::operation_aborted) co_return;
          buffer_.commit(n);
          if (ec) {
            peer_gone_ = true;
            co_return;
          }
          continue;
        }
        char byte = 0;
        co_await stream_.next_layer().async_receive(asio::buffer(&byte, 1),
                                                    asio::ip::tcp::socket::message_peek,
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (!ec) {
          const std::size_t n = co_await stream_.async_read_some(
              buffer_.prepare(4096),
              asio::bind_cancellation_slot(asio::cancellation_slot(),
                                           asio::redirect_error(asio::use_awaitable, ec)));
          buffer_.commit(n);
        }
        if (ec) {
          peer_gone_ = true;
          co_return;
        }
      }
    } catch (const std::exception&) {
      // cancelled: the response ended first
    }
  }

  TlsStream& stream_;
  const Serving& serving_;
  const RequestHandler& handler_;
  const ConnectionInfo& info_;
  beast::flat_buffer buffer_;
  bool peer_gone_ = false;  // the client has closed (its socket must not be read again)
  bool linger_ = false;     // the connection ends with linger()
};

}  // namespace

Task<void> serve_http1(TlsStream& stream, std::string opening, const Serving& serving) {
  Http1Connection connection(stream, serving);
  co_await connection.run(std::move(opening));
}

std::optional<unsigned> transfer_coding_refusal(std::string_view codings, unsigned version) {
  constexpr unsigned kBadRequest = 400;
  constexpr unsigned kNotImplemented = 501;
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
  if (version < 11) return kBadRequest;
  std::vector<std::string> names;
  while (!codings.empty()) {
    const std::size_t comma = codings.find(',');
    std::string_view item = codings.substr(0, comma);
    codings.remove_prefix(comma == std::string_view::npos ? codings.size() : comma + 1);
    item = item.substr(0, item.find(';'));  // parameters
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) names.push_back(to_lower(item));
  }
  if (names.empty() || names.back() != "chunked") return kBadRequest;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "chunked") return kBadRequest;  // chunked twice
  }
  // Any coding under the chunks is one this server does not decode.
  if (names.size() > 1) return kNotImplemented;
  return std::nullopt;
}

Http1Reading read_http1_request(std::string_view bytes) {
  Http1Reading out;
  Parser parser;
  set_limits(parser);
  beast::flat_buffer buffer(kReadBufferLimit);
  bool head_checked = false;
  error_code ec;
  // As the connection reads: into a buffer that never grows beyond its limit, the parser
  // taking whole pieces from it.
  while (!parser.is_done()) {
    const std::size_t room = buffer.max_size() - buffer.size();
    const std::size_t take = std::min(room, bytes.size());
    if (take > 0) {
      auto space = buffer.prepare(take);
      std::memcpy(space.data(), bytes.data(), take);
      buffer.commit(take);
      bytes.remove_prefix(take);
    }
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      if (buffer.size() == buffer.max_size()) {
        out.refusal = static_cast<unsigned>(http::status::bad_request);
        return out;
      }
      if (bytes.empty()) return out;  // the request goes on beyond these bytes
      ec = {};
      continue;
    }
    if (ec == http::error::body_limit && parser.get().body().oversize) {
      ServerRequest request = head_of(parser.get(), ConnectionInfo{});
      request.oversize = parser.get().body().oversize;
      request.body_ok = false;
      out.request = std::move(request);
      return out;
    }
    if (ec) {
      if (auto refusal = refusal_for(ec)) out.refusal = static_cast<unsigned>(*refusal);
      return out;
    }
    if (parser.is_header_done() && !head_checked) {
      head_checked = true;
      if (auto refusal = framing_refusal(parser.get())) {
        out.refusal = static_cast<unsigned>(*refusal);
        return out;
      }
      parser.eager(true);
    }
    if (used == 0 && bytes.empty() && !parser.is_done()) return out;
  }
  ServerRequest request = head_of(parser.get(), ConnectionInfo{});
  request.body = std::move(parser.get().body().data);
  request.body_ok = !parser.get().body().oversize;
  out.request = std::move(request);
  return out;
}

}  // namespace tolvane::front::detail
