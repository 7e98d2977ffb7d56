// The gRPC-Web front: the one HTTP service behind the engine's port. It keeps foreign hosts
// and web origins out, answers CORS preflights and the handshake route, and turns every other
// request into a plain gRPC call on the intercepted service, relaying the reply as gRPC-Web
// (messages, then one trailer frame, all in the body). Calls of a sealed session have their
// request messages opened and their reply messages sealed, one message at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/reply.h"
#include "dispatch/service.h"
#include "front/http_server.h"
#include "front/peer.h"
#include "util/asio.h"
#include "util/result.h"
#include "wire/call.h"
#include "wire/seal_registry.h"

namespace tolvane::front::grpcweb {

inline constexpr std::string_view kHandshakePath = "/tolvane/handshake";
inline constexpr std::string_view kSessionHeader = "x-tolvane-session";
inline constexpr std::string_view kGrpcWebContentType = "application/grpc-web+proto";
inline constexpr std::string_view kGrpcContentType = "application/grpc";

// Bit of a frame's flag byte that marks a trailer frame.
inline constexpr std::uint8_t kTrailerFlag = 0x80;

namespace detail {
// Splits the comma-separated origin list of the build; anything but three https origins
// without a trailing '/' stops the build.
constexpr std::array<std::string_view, 3> split_origins(std::string_view list) {
  std::array<std::string_view, 3> out{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    if (count == out.size()) throw std::invalid_argument("more than three hosted UI origins");
    std::string_view origin = list.substr(start, i - start);
    if (!origin.starts_with("https://") || origin.size() == 8 || origin.ends_with('/')) {
      throw std::invalid_argument("a hosted UI origin is not an https origin");
    }
    out[count++] = origin;
    start = i + 1;
  }
  if (count != out.size()) throw std::invalid_argument("fewer than three hosted UI origins");
  return out;
}
}  // namespace detail

// The public host name that leads to the loopback listener.
inline constexpr std::string_view kPublicEngineHost = TOLVANE_PUBLIC_ENGINE_HOST;
// The origins of the hosted browser interface: the only web origins let in.
inline constexpr std::array<std::string_view, 3> kHostedUiOrigins =
    detail::split_origins(TOLVANE_HOSTED_UI_ORIGINS);

// ---- Host and origin rules, CORS ---------------------------------------------------------

// The Host (or URI authority) allow-list: white space trimmed, a bracketed IPv6 literal
// unwrapped or a port dropped, then "::1", "localhost", "127.0.0.1" or the public engine host,
// byte for byte.
bool host_allowed(std::string_view host);

// The Origin allow-list: exactly one of the hosted UI origins, byte for byte.
bool origin_allowed(std::string_view origin);

// Sets the six CORS headers, each replacing any value of its name, when `origin` is present
// and allowed; nothing otherwise.
void apply_cors(Headers& headers, const std::optional<std::string>& origin);

// Sets `name` to `value`: the first header of that name takes the value in place, later ones
// go; a header that is missing is appended.
void set_header(Headers& headers, std::string_view name, std::string value);

// ---- Framing -------------------------------------------------------------------------------

struct WireFrame {
  std::uint8_t flag = 0;
  std::string payload;

  bool operator==(const WireFrame&) const = default;
};

// The largest payload a frame's length field can announce.
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFu;

// The frame: flag, 32-bit big-endian payload length, payload; built in one allocation.
// The payload must not exceed kMaxFramePayload (std::length_error).
std::string frame_bytes(std::uint8_t flag, std::string_view payload);

// Removes every whole frame from the front of `buffer` and gives them in order; the bytes of
// an incomplete last frame stay.
std::vector<WireFrame> take_frames(std::string& buffer);

// Opens the sealed messages of a request body with the session's engine secret: trailer
// frames stay as they are, every other frame must hold an envelope that opens, and becomes a
// plain frame of its plaintext. Nothing when the body holds no whole frame or any frame does
// not open; bytes after the last whole frame are dropped.
std::optional<std::string> unseal_frames(std::string_view body, std::string_view engine_secret);

// "grpc-status" and "grpc-message" (first values) of a trailers-only response head, in that
// order; nothing when neither is there.
std::optional<Headers> seed_trailers(const Headers& response_headers);

// `trailers` (or an empty map) with every header of `section` set in turn: a name keeps the
// place where it first appeared and takes the last value given to it.
Headers merge_trailers(std::optional<Headers> trailers, const Headers& section);

// The trailer frame: flag 0x80 and one "name: value\r\n" line per header whose value passes
// the header byte rule, plus "grpc-status: 0" when no line mentions "grpc-status".
std::string encode_trailer_frame(const std::optional<Headers>& trailers);

// The most bytes the frame payload of a sealed request message of up to `message_limit`
// bytes takes: its envelope in compact JSON (fixed members, the ciphertext with its 16-byte tag
// in padded base64), plus room for white space or another member order.
std::uint64_t sealed_payload_bound(std::uint64_t message_limit);

// ---- Response bodies -----------------------------------------------------------------------

// What the relay reads: the inner gRPC reply body, chunk by chunk.
class InnerBody {
 public:
  virtual ~InnerBody() = default;
  // A data chunk, a trailer section, or the end; an error abandons the reply.
  virtual Task<Result<dispatch::Frame>> next_frame() = 0;
  // What next_frame would give without waiting; nothing when it would wait.
  virtual std::optional<dispatch::Frame> try_frame() { return std::nullopt; }
};

// The body of a response of the route table.
std::unique_ptr<InnerBody> inner_body(dispatch::ResponseBody body);

// The front's response body. Fixed carries the front's own answers; Relay turns the inner
// reply into gRPC-Web, sealing each message to the session's client key when there is one.
// The status always travels in the body's last frame, never as HTTP trailers.
class SealedBody final : public BodySource {
 public:
  struct Fixed {
    std::optional<std::string> bytes;

    // The bytes once (nothing when empty), then nothing.
    std::optional<std::string> take();
  };

  class Relay {
   public:
    // `client_pub` absent: the messages go out as they are.
    Relay(std::unique_ptr<InnerBody> inner, std::optional<Headers> trailers,
          std::optional<std::string> client_pub);

    // One output chunk per inner chunk that completes at least one frame, then the trailer
    // frame, then the end. A message that cannot be sealed ends the reply with status 13
    // instead: it and every later message are never sent in the clear.
    Task<Result<std::optional<std::string>>> next_chunk();
    // What next_chunk would give without waiting; nothing when it would wait.
    std::optional<Result<std::optional<std::string>>> try_chunk();

   private:
    // Takes one frame of the inner reply; the output chunk it completes, if any.
    std::optional<std::string> take(dispatch::Frame frame);
    // Once the inner reply has ended: the trailer frame, then the end.
    std::optional<std::string> end_chunk();
    // Ends the reply with status 13 in place of a message that could not be sealed.
    void end_unsealable();

    std::optional<Headers> trailers_;
    std::optional<std::string> client_pub_;
    std::unique_ptr<InnerBody> inner_;
    std::string buffer_;
    bool inner_done_ = false;
    bool trailer_sent_ = false;
  };

  explicit SealedBody(Fixed fixed) : form_(std::move(fixed)) {}
  explicit SealedBody(Relay relay) : form_(std::move(relay)) {}

  Task<Result<std::optional<std::string>>> next_chunk() override;
  std::optional<Result<std::optional<std::string>>> try_chunk() override;

 private:
  std::variant<Fixed, Relay> form_;
};

// ---- Who may fetch the handshake token -----------------------------------------------------

using Endpoint = peer::Endpoint;

// Decides whether the peer of a connection may read the handshake token (see peer::Check).
using PeerCheck = peer::Check;

// ---- The service ---------------------------------------------------------------------------

class GrpcWebService {
 public:
  // The inner call: a complete plain gRPC request in, the route table's response out.
  using Inner = std::function<Task<dispatch::HttpResponse>(dispatch::HttpRequest)>;

  // `inner` is the intercepted service (anything with `Task<HttpResponse> call(HttpRequest)
  // const` that may go before the call ends, as KubernetesService and InterceptedService).
  template <class Service>
  GrpcWebService(Service inner, std::string handshake_token, wire::SealRegistry seals,
                 PeerCheck peer_check = peer::is_own_user)
      : inner_(std::make_shared<const Inner>([service = std::move(inner)](dispatch::HttpRequest request) {
          return service.call(std::move(request));
        })),
        handshake_token_(std::move(handshake_token)),
        seals_(std::move(seals)),
        peer_check_(std::make_shared<const PeerCheck>(std::move(peer_check))) {}

  // Answers one request; never fails. The request works on its own copy of the service, so
  // the service may go before the response is complete.
  Task<ServerResponse> call(ServerRequest request) const;
  Task<ServerResponse> operator()(ServerRequest request) const { return call(std::move(request)); }

  // What becomes of a request's body, decided from its head alone, with the checks of `call`
  // and of the inner service in their order: a request that is answered whatever its body
  // holds (refused Host or Origin, a preflight, the handshake route, a missing or wrong local
  // token, a path outside the route table, a refused message encoding) does not keep it; any
  // other keeps one frame whose payload stays within the message limit (for a call of a
  // sealed session, within the sealed size of a message at the limit), and refuses at once a
  // first frame whose flag the inner service refuses whatever follows. The inner service's
  // local token must be this service's handshake token.
  BodyPlan plan_body(const ServerRequest& head) const;

  const Inner& inner() const { return *inner_; }
  const std::string& handshake_token() const { return handshake_token_; }
  const wire::SealRegistry& seals() const { return seals_; }
  // Whether the peer of the request's connection may read the handshake token: decided once
  // per connection (see peer::Verdict), or for a request without one on its own.
  Task<bool> peer_may_read_token(const ServerRequest& request) const;

 private:
  std::shared_ptr<const Inner> inner_;
  std::string handshake_token_;
  wire::SealRegistry seals_;
  std::shared_ptr<const PeerCheck> peer_check_;
};

// The request handling behind GrpcWebService::call, given the Origin and Host values taken
// from the request (each absent when missing or not within the header byte rule).
Task<ServerResponse> handle(GrpcWebService service, ServerRequest request, std::optional<std::string> origin,
                            std::optional<std::string> host);

}  // namespace tolvane::front::grpcweb
