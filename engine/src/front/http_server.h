// The HTTP/1.1 and HTTP/2 server of the engine's port, over TLS. It knows nothing of
// gRPC: every request goes, with its body collected whole, to one handler, and the
// handler's response body is sent as it is produced.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "util/result.h"
#include "wire/call.h"

namespace tolvane::front {
namespace peer {
class Verdict;  // front/peer.h
}

using wire::Headers;

// Bodies beyond this are not collected: the request reaches the handler with body_ok false
// and an empty body. It is also the most an HTTP/1.1 connection reads and drops of a body it
// does not keep before it closes instead.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

// Time limits of a connection. None of them applies while a request is being answered: a
// followed log, a watch or a client that reads slowly keeps its connection as long as it likes.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{20'000};
// From the end of the handshake to the whole head of the first request (the HTTP/2 preface and
// the first request's headers, or an HTTP/1.1 request head).
inline constexpr std::chrono::milliseconds kFirstRequestTimeout{30'000};
// An HTTP/1.1 request head not whole within this of its first byte, or a request body (either
// version) from which nothing arrives for this long.
inline constexpr std::chrono::milliseconds kRequestStallTimeout{30'000};
// A connection with no request in progress and no open stream.
inline constexpr std::chrono::milliseconds kIdleTimeout{300'000};

struct TimeLimits {
  std::chrono::milliseconds handshake = kHandshakeTimeout;
  std::chrono::milliseconds first_request = kFirstRequestTimeout;
  std::chrono::milliseconds request_stall = kRequestStallTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
};

// The most client connections without a call in progress (a request that passed the token
// check, from its head to the end of its answer) the engine keeps. A UI uses a handful; the
// rest of a thousand leaves room for pools and tabs. A connection with a call in progress does
// not count and is never cut for the cap.
inline constexpr std::size_t kConnectionCap = 1000;

// The limits the engine runs with: the constants above, or in builds with test hooks the
// values in milliseconds of TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS, TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS,
// TOLVANE_TEST_REQUEST_STALL_TIMEOUT_MS and TOLVANE_TEST_IDLE_TIMEOUT_MS where set.
TimeLimits time_limits();

// kConnectionCap, or in builds with test hooks the value of TOLVANE_TEST_CONNECTION_CAP where set.
std::size_t connection_cap();

// The client connections without a call in progress, held within a cap: when a newcomer
// arrives with the cap reached, the connection that has gone longest without a call is
// evicted, those that never had one first (the oldest of them first). Every step is O(1) and
// thread-safe, so connections served on different threads share one.
class ConnectionCap {
 public:
  class Seat;

  explicit ConnectionCap(std::size_t cap);

  // A place for a new connection, counted at once. Each connection evicted to make room for
  // it stops being counted and has its `evict` called, on this thread with no lock held.
  std::shared_ptr<Seat> join(std::function<void()> evict);

  // How many connections are counted now.
  std::size_t counted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One connection's place under the cap; it leaves the count when destroyed.
class ConnectionCap::Seat : public std::enable_shared_from_this<Seat> {
 public:
  Seat(std::shared_ptr<State> state, std::function<void()> evict);
  ~Seat();
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // On the connection's strand: a call began or ended. While one is in progress the connection
  // is not counted; when the last ends it counts again as the one used most recently.
  void call_began();
  void call_ended();
  bool in_call() const { return calls_ > 0; }

 private:
  friend class ConnectionCap;
  std::shared_ptr<State> state_;
  std::function<void()> evict_;
  std::size_t calls_ = 0;  // on the connection's strand
  // Under the state's lock: the list the seat is on and its neighbours there.
  int list_ = -1;
  Seat* prev_ = nullptr;
  Seat* next_ = nullptr;
};

// The length prefix that opens a request body: a flag byte, then a 32-bit big-endian payload
// length. A length taken from a body's size may go beyond 32 bits.
struct FramePrefix {
  std::uint8_t flag = 0;
  std::uint64_t length = 0;

  bool operator==(const FramePrefix&) const = default;
};

struct ServerRequest {
  std::string method;
  std::string target;                    // the request target as received (":path" on HTTP/2)
  std::optional<std::string> authority;  // ":authority", or the authority of an absolute target
  Headers headers;                       // names in lower case, arrival order; no pseudo-headers
  std::string body;
  bool body_ok = true;  // false: reading the body failed or was cut off
  // Set when the body was refused before it was read whole (see BodyPlan): the length prefix
  // at its start, or for a body refused for its size alone a flag of 0 and that size less the
  // prefix. The body is then empty and body_ok false.
  std::optional<FramePrefix> oversize;
  bool http2 = false;
  // The TCP endpoints of the connection (the handshake route checks who is asking).
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
  // Whether the peer may read the handshake token, shared by the connection's requests so that
  // it is decided once per connection; null in a request made outside a connection.
  std::shared_ptr<peer::Verdict> peer_verdict;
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

// What the server does with a request's body, decided from the request's head before any of
// the body is read.
struct BodyPlan {
  // False: the answer does not depend on the body. The request goes to the handler at once
  // with an empty body, and what the client sends of the body is dropped as it comes.
  bool keep = true;
  // The most body bytes kept. A body announced (Content-Length) or grown beyond this is refused
  // for its size: the request goes to the handler at once with `oversize` set.
  std::uint64_t limit = kMaxRequestBody;
  // The largest payload the length prefix at the body's start (a flag byte, then a 32-bit
  // big-endian length) may announce; one that announces more is refused for its size as soon
  // as its five bytes are in.
  std::uint64_t frame_limit = UINT64_MAX;
  // A body whose prefix has a flag byte with any of these bits set is refused as soon as its
  // five bytes are in, whatever its length: the answer to such a frame does not depend on the
  // rest. The flag is read before the length, as a decoder of the frames reads it.
  std::uint8_t refused_flag_bits = 0;
};

// Decides a request's BodyPlan from its head (body empty). Called on the connection's strand.
using HeadCheck = std::function<BodyPlan(const ServerRequest& head)>;

// What a body that has `kept` bytes so far, `announced` in total when the client said so,
// and starts with `start`, is refused for under `plan` (see ServerRequest::oversize): a
// prefix with a refused flag, else a prefix announcing more than the frame limit, else a size
// past the limit; nothing while it keeps within them.
std::optional<FramePrefix> body_oversize(const BodyPlan& plan, std::string_view start, std::uint64_t kept,
                                         std::optional<std::uint64_t> announced);

struct ConnectionOptions {
  HeadCheck check;  // empty: every body is kept up to kMaxRequestBody
  TimeLimits limits = time_limits();
  // Shared by the connections of one listener; null: no cap. A request counts as a call when
  // its body is kept (see BodyPlan::keep): the front's own answers do not.
  std::shared_ptr<ConnectionCap> cap;
};

// Serves one accepted connection: TLS handshake, then HTTP/2 when the client opens with the
// HTTP/2 preface and HTTP/1.1 otherwise (the ALPN result does not decide). Ends silently when
// the connection ends or fails.
Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler);
Task<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                            RequestHandler handler, ConnectionOptions options);

}  // namespace tolvane::front
