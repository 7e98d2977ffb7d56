// The connection task: TLS handshake, then HTTP/2 or HTTP/1.1 chosen by the first bytes.
#include "front/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <utility>

#include "front/http_server_internal.h"
#include "state/panic.h"
#include "util/hop.h"
#include "util/strand.h"
#include "wire/headers.h"

namespace tolvane::front {
namespace detail {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads until the bytes either hold the whole HTTP/2 preface or stop matching it.
// nullopt: the connection ended first.
Task<std::optional<std::string>> read_opening(TlsStream& stream) {
  std::string opening;
  char buf[512];
  while (opening.size() < kPreface.size() && kPreface.starts_with(opening)) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    opening.append(buf, n);
  }
  co_return opening;
}

Task<void> serve_on_strand(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                           RequestHandler handler) {
  ConnectionInfo info;
  boost::system::error_code ec;
  info.peer = socket.remote_endpoint(ec);
  info.local = socket.local_endpoint(ec);
  if (!tls) co_return;  // the socket closes with this frame
  TlsStream stream(std::move(socket), *tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    stream.next_layer().close(ec);
    co_return;
  }
  auto opening = co_await read_opening(stream);
  if (!opening) {
    stream.next_layer().close(ec);
    co_return;
  }
  if (opening->starts_with(kPreface)) {
    co_await serve_http2(stream, std::move(*opening), handler, info);
  } else {
    co_await serve_http1(stream, std::move(*opening), handler, info);
  }
}

}  // namespace

Task<void> close_tls(TlsStream& stream, bool notify) {
  boost::system::error_code ec;
  if (notify) {
    // Marking the peer's close_notify as received makes the shutdown send ours and finish,
    // instead of waiting for an answer that may never come.
    SSL_set_shutdown(stream.native_handle(),
                     SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  // Header names are ASCII; the engine runs in the C locale, where only A-Z change.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Ready take_ready(BodySource& body, std::string& out) {
  for (;;) {
    std::optional<Result<std::optional<std::string>>> chunk = body.try_chunk();
    if (!chunk) return Ready::more;
    if (!chunk->ok()) return Ready::failed;
    if (!chunk->value()) return Ready::end;
    if (out.empty()) {
      out = std::move(*chunk->value());
    } else {
      out.append(*chunk->value());
    }
  }
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  static constexpr std::string_view kServerOwned[] = {
      "connection", "content-length", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade"};
  for (std::string_view owned : kServerOwned) {
    if (wire::header_name_is(name, owned)) return false;
  }
  return true;
}

}  // namespace detail

Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler) {
  // One strand per connection: the TLS stream and the HTTP/2 session are not thread-safe.
  const asio::any_io_executor strand = util::make_strand(socket.get_executor());
  try {
    co_await util::hop(strand, detail::serve_on_strand(std::move(socket), std::move(tls), std::move(handler)));
  } catch (...) {
    // A connection's failure concerns nobody else; only one that is not I/O is recorded.
    panic::record_unexpected(std::current_exception());
  }
}

}  // namespace tolvane::front
