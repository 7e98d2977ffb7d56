// HTTP/1.1 on Beast: the requests of a connection one after another, each body collected
// whole, each response body sent chunk by chunk as the handler produces it.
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

constexpr std::size_t kHeaderLimit = 16 * 1024;
// Bytes of a pipelined next request taken in while a response is under way, to notice the
// client going away; beyond this the connection is left unread until the response ends.
constexpr std::size_t kWatchLimit = 64 * 1024;

// A request body kept up to kMaxRequestBody bytes; the rest of a longer body is read and
// dropped, so that the reply still reaches a client that sends all of it first.
struct CappedBody {
  struct value_type {
    std::string data;
    bool overflow = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length && *length > kMaxRequestBody) {
        body_.overflow = true;
      } else if (length) {
        body_.data.reserve(static_cast<std::size_t>(*length));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      if (body_.overflow) return n;
      if (body_.data.size() + n > kMaxRequestBody) {
        body_.overflow = true;
        std::string().swap(body_.data);
        return n;
      }
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.data.append(static_cast<const char*>(b.data()), b.size());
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

ServerRequest to_server_request(http::request<CappedBody>&& message, const ConnectionInfo& info) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.authority = authority_of(request.method, request.target);
  for (const auto& field : message) {
    request.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
  }
  request.body_ok = !message.body().overflow;
  request.body = std::move(message.body().data);
  request.http2 = false;
  request.peer = info.peer;
  request.local = info.local;
  return request;
}

// The answer to a request that could not be read, or nothing when the client simply went away.
std::optional<http::status> refusal_for(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  return http::status::bad_request;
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
  Http1Connection(TlsStream& stream, const RequestHandler& handler, const ConnectionInfo& info)
      : stream_(stream), handler_(handler), info_(info) {}

  Task<void> run(std::string opening) {
    auto space = buffer_.prepare(opening.size());
    std::memcpy(space.data(), opening.data(), opening.size());
    buffer_.commit(opening.size());
    bool notify = co_await serve_requests();
    co_await close_tls(stream_, notify);
  }

 private:
  // Serves requests until the connection is to close; true when the peer may still read.
  Task<bool> serve_requests() {
    using namespace asio::experimental::awaitable_operators;
    while (!peer_gone_) {
      Parser parser;
      set_limits(parser);
      error_code ec;
      co_await http::async_read_header(stream_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && parser.get().version() >= 11 &&
          beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        Head interim{http::status::continue_, 11};
        co_await http::async_write(stream_, interim, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && !parser.is_done()) {
        co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        auto refusal = refusal_for(ec);
        if (!refusal) co_return false;
        Head answer{*refusal, 11};
        answer.keep_alive(false);
        answer.content_length(0);
        co_await http::async_write(stream_, answer, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
      }

      const bool http10 = parser.get().version() < 11;
      const bool keep_alive = parser.keep_alive() && !http10 && !parser.get().body().overflow;
      ServerRequest request = to_server_request(parser.release(), info_);
      auto outcome = co_await (respond(std::move(request), keep_alive, http10) || watch_peer());
      if (outcome.index() == 1 || peer_gone_) co_return false;  // the client went away
      if (!std::get<0>(outcome) || !keep_alive) co_return true;
    }
    co_return false;
  }

  // Runs the handler and sends its response; false when the response was abandoned. Each
  // write carries everything that is ready: a body that is ready whole goes out with the head
  // and the last chunk in one write.
  Task<bool> respond(ServerRequest request, bool keep_alive, bool http10) {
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
  // end would wait for ever).
  Task<void> watch_peer() {
    try {
      for (;;) {
        if (buffer_.size() >= kWatchLimit) {
          asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await idle.async_wait(asio::use_awaitable);
        }
        char byte = 0;
        error_code ec;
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
  const RequestHandler& handler_;
  const ConnectionInfo& info_;
  beast::flat_buffer buffer_;
  bool peer_gone_ = false;  // the client has closed (its socket must not be read again)
};

}  // namespace

Task<void> serve_http1(TlsStream& stream, std::string opening, const RequestHandler& handler,
                       const ConnectionInfo& info) {
  Http1Connection connection(stream, handler, info);
  co_await connection.run(std::move(opening));
}

Http1Reading read_http1_request(std::string_view bytes) {
  Http1Reading out;
  Parser parser;
  set_limits(parser);
  parser.eager(true);
  error_code ec;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) return out;  // the request goes on beyond these bytes
    if (ec) {
      if (auto refusal = refusal_for(ec)) out.refusal = static_cast<unsigned>(*refusal);
      return out;
    }
    if (used == 0) return out;
  }
  out.request = to_server_request(parser.release(), ConnectionInfo{});
  return out;
}

}  // namespace tolvane::front::detail
