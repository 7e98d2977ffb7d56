// Pieces shared by the HTTP/1.1 and HTTP/2 halves of the server; not for other modules.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>
#include <string_view>

#include "front/http_server.h"

namespace tolvane::front::detail {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// What every request of a connection carries about the connection itself.
struct ConnectionInfo {
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
};

// Both run on the connection's strand over a finished TLS handshake; `opening` holds the
// bytes already read to tell the protocols apart. Both end quietly, closing the socket.
Task<void> serve_http1(TlsStream& stream, std::string opening, const RequestHandler& handler,
                       const ConnectionInfo& info);
Task<void> serve_http2(TlsStream& stream, std::string opening, const RequestHandler& handler,
                       const ConnectionInfo& info);

// What the HTTP/1.1 side makes of the bytes a client sends on a new connection: its first
// request, or the status it refuses the request with, or neither while the bytes end before
// the request does.
struct Http1Reading {
  std::optional<ServerRequest> request;
  std::optional<unsigned> refusal;
};
Http1Reading read_http1_request(std::string_view bytes);

// Sends close_notify when `notify` (without waiting for the peer's), then closes the socket.
Task<void> close_tls(TlsStream& stream, bool notify);

std::string to_lower(std::string_view text);

// What take_ready found after the chunks it appended.
enum class Ready {
  more,    // the next chunk needs a wait
  end,     // the body has ended
  failed,  // the body failed: the response is abandoned after what was taken
};

// Appends to `out` every chunk of `body` that is ready without waiting.
Ready take_ready(BodySource& body, std::string& out);

// Response headers that the server sends on the handler's behalf: a name that is a token and
// a value without control bytes but TAB, and not one of the headers that frame the message or
// belong to the connection, which are the server's own.
bool is_sendable_header(std::string_view name, std::string_view value);

}  // namespace tolvane::front::detail
