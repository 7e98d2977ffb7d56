// The HTTP/1.1 and HTTP/2 server of the engine's port, over TLS. It knows nothing of
// gRPC: every request goes, with its body collected whole, to one handler, and the
// handler's response body is sent as it is produced.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/asio.h"
#include "util/result.h"
#include "wire/call.h"

namespace tolvane::front {

using wire::Headers;

// Bodies beyond this are not collected: the request reaches the handler with body_ok false
// and an empty body.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

struct ServerRequest {
  std::string method;
  std::string target;                    // the request target as received (":path" on HTTP/2)
  std::optional<std::string> authority;  // ":authority", or the authority of an absolute target
  Headers headers;                       // names in lower case, arrival order; no pseudo-headers
  std::string body;
  bool body_ok = true;  // false: reading the body failed or was cut off
  bool http2 = false;
  // The TCP endpoints of the connection (the handshake route checks who is asking).
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
};

// A response body, pulled by the server one chunk at a time; the server asks for the next
// chunk only when it can send it. An error abandons the response (the stream is reset, or
// the HTTP/1.1 connection closed).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk; nullopt at the end of the body.
  virtual Task<Result<std::optional<std::string>>> next_chunk() = 0;
  // What next_chunk would give without waiting; nothing when it would wait. What is ready
  // goes out together (a body that is ready whole, with the head, in one write).
  virtual std::optional<Result<std::optional<std::string>>> try_chunk() { return std::nullopt; }
};

struct ServerResponse {
  unsigned status = 200;
  Headers headers;
  std::unique_ptr<BodySource> body;  // null: an empty body
};

// Called once per request, on the task that serves it. When the client goes away (stream
// reset, connection closed) the call is cancelled through Asio's cancellation of the task and
// the response body, if any, is destroyed. The requests of one HTTP/2 connection run at the
// same time, each on a strand of its own, and connections may be served on several threads,
// so the handler is called from several threads.
using RequestHandler = std::function<Task<ServerResponse>(ServerRequest)>;

// Serves one accepted connection: TLS handshake, then HTTP/2 when the client opens with the
// HTTP/2 preface and HTTP/1.1 otherwise (the ALPN result does not decide). Ends silently when
// the connection ends or fails.
Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler);

}  // namespace tolvane::front
