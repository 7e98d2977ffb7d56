/*
 * Translates between gRPC-Web clients and an inner plain gRPC service, and seals messages for
 * sessions that have keys. A request first goes through plan_body, which settles from its head
 * alone whether the body is worth reading and how large it may be; handle then refuses it, answers
 * it directly or forwards it. Forwarded bodies are unsealed whole before the inner call, while
 * replies are relayed frame by frame through SealedBody, which ends them with a trailer frame
 * carrying the gRPC status. The routing tests in plan_body and in handle and its helpers have to
 * agree.
 */
#include "front/grpcweb.h"

#include <exception>

#include "front/local_token.h"
#include "util/text.h"
#include "wire/seal.h"

namespace tolvane::front::grpcweb {
namespace {

// One flag byte, then the payload length as four bytes, highest first: 00 00 00 01 02 announces
// flag 0 and 258 bytes.
constexpr std::size_t kPrefixSize = 5;

// Header names compare without regard to case. Only ASCII letters are folded, so the result does
// not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- Frames ----

struct FrameView {
  std::uint8_t flag;
  // Points into the buffer that was cut, so it must be used or copied before that buffer is
  // changed or moved.
  std::string_view payload;
};

struct Cut {
  std::vector<FrameView> frames;
  std::size_t consumed = 0;  // bytes of whole frames at the front
};

// The whole frames at the front of `bytes`, as views into it.
Cut cut_frames(std::string_view bytes) {
  // Stops at the first incomplete frame and leaves it uncounted. With 12 bytes whose first prefix
  // announces 3, one frame of 8 bytes is cut; the 4 bytes left are too few for a prefix, so
  // consumed stays 8.
  Cut cut;
  while (bytes.size() - cut.consumed >= kPrefixSize) {
    // Read as unsigned, since a plain char of 0x80 or more may be negative and would spoil the
    // shifts below.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + cut.consumed);
    std::uint64_t length = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
                           (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
    // Compares by subtraction: the loop condition guarantees a whole prefix here, so the left side
    // cannot wrap below zero.
    if (bytes.size() - cut.consumed - kPrefixSize < length) break;
    cut.frames.push_back({p[0], bytes.substr(cut.consumed + kPrefixSize, length)});
    cut.consumed += kPrefixSize + length;
  }
  return cut;
}

void append_frame(std::string& out, std::uint8_t flag, std::string_view payload) {
  // Checked before the cast below, which would silently cut a longer size to its low 32 bits.
  if (payload.size() > kMaxFramePayload) throw std::length_error("frame payload too long");
  auto n = static_cast<std::uint32_t>(payload.size());
  char prefix[kPrefixSize] = {static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(prefix, kPrefixSize);
  out.append(payload);
}

// The sealed form of one reply message, or nothing when it cannot be sealed (a client key
// that is not usable, a failed random source, a result too long to frame).
std::optional<std::string> seal_message(std::string_view client_pub, std::string_view payload) {
  try {
    seal::SealResult<seal::Envelope> envelope = seal::seal(client_pub, payload);
    if (!envelope) return std::nullopt;
    std::string bytes = seal::envelope_to_bytes(*envelope);
    // Applies append_frame's own limit beforehand, so an oversized envelope becomes a refused
    // message in relay_frames instead of an exception there.
    if (bytes.empty() || bytes.size() > kMaxFramePayload) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The frames of one inner chunk as one output chunk: trailer frames as they are, messages
// sealed to `client_pub` when there is one. False when a message could not be sealed; `out`
// then holds the frames before it.
bool relay_frames(const std::vector<FrameView>& frames, const std::optional<std::string>& client_pub,
                  std::string& out) {
  for (const FrameView& frame : frames) {
    if ((frame.flag & kTrailerFlag) != 0) {
      append_frame(out, frame.flag, frame.payload);
      continue;
    }
    // Dereferences client_pub without a test: a caller with message frames must supply a key.
    // Relay::take comes here only when it has one.
    std::optional<std::string> sealed = seal_message(*client_pub, frame.payload);
    if (!sealed) return false;
    append_frame(out, 0, *sealed);
  }
  return true;
}

// Puts a dispatch response body behind the InnerBody interface, which is all that Relay knows of
// its source. It owns the body, so resetting Relay's inner_ destroys it too.
class ResponseFrames final : public InnerBody {
 public:
  explicit ResponseFrames(dispatch::ResponseBody body) : body_(std::move(body)) {}
  Task<Result<dispatch::Frame>> next_frame() override {
    co_return Result<dispatch::Frame>(co_await body_.next_frame());
  }
  std::optional<dispatch::Frame> try_frame() override { return body_.try_frame(); }

 private:
  dispatch::ResponseBody body_;
};

// ---- Requests ----

// The request target in origin form: an absolute target ("https://host/path?q") loses its
// scheme and authority; any other target stays as received.
std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  std::size_t scheme_end = target.find("://");
  // A target such as "*" has no scheme and is passed through.
  if (scheme_end == std::string_view::npos) return std::string(target);
  std::string_view rest = target.substr(scheme_end + 3);
  std::size_t at = rest.find_first_of("/?");
  if (at == std::string_view::npos) return "/";
  if (rest[at] == '/') return std::string(rest.substr(at));
  return "/" + std::string(rest.substr(at));
}

// Returns an owned copy, so the value outlives a later move of the request or its headers.
std::optional<std::string> header_copy(const Headers& headers, std::string_view lower_name) {
  std::optional<std::string_view> value = wire::first_header(headers, lower_name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Carries neither CORS headers nor a body, so a browser page on another origin cannot read the
// refusal.
ServerResponse forbidden() {
  ServerResponse response;
  response.status = 403;
  return response;
}

}  // namespace

// ---- Host and origin rules, CORS ----

bool host_allowed(std::string_view host) {
  // The port is ignored and the rest is compared byte for byte: "localhost:8080" gives "localhost"
  // and "[::1]:8080" gives "::1". An IPv6 address needs its brackets, because without them the cut
  // at the first colon leaves "::1" empty.
  std::string_view text = util::trim(host);
  std::string_view name;
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    name = text.substr(0, text.find(']'));
  } else {
    name = text.substr(0, text.find(':'));
  }
  return name == "::1" || name == "localhost" || name == "127.0.0.1" || name == kPublicEngineHost;
}

// The whole origin has to match an entry exactly, scheme and any port included.
bool origin_allowed(std::string_view origin) {
  for (std::string_view allowed : kHostedUiOrigins) {
    if (origin == allowed) return true;
  }
  return false;
}

// Leaves exactly one header of this name. The first match keeps its place and spelling and takes
// the new value, later matches are erased, and a name not found is appended: setting "a" to 9 in
// a:1, b:2, A:3 gives a:9, b:2.
void set_header(Headers& headers, std::string_view name, std::string value) {
  // The end iterator stands for "no match yet". It stays comparable because nothing is erased
  // until a match has been found.
  auto first = headers.end();
  for (auto it = headers.begin(); it != headers.end();) {
    if (!same_name(it->first, name)) {
      ++it;
    } else if (first == headers.end()) {
      it->second = std::move(value);
      first = it++;
    } else {
      it = headers.erase(it);
    }
  }
  if (first == headers.end()) headers.emplace_back(std::string(name), std::move(value));
}

// Does nothing without an allowed origin. The headers are set, not appended, so values already in
// an inner reply are replaced; browsers reject a reply with two allow-origin values.
void apply_cors(Headers& headers, const std::optional<std::string>& origin) {
  if (!origin || !origin_allowed(*origin)) return;
  set_header(headers, "access-control-allow-origin", *origin);
  // The reply names one particular origin, so a cache must not reuse it for a request from
  // another.
  set_header(headers, "vary", "Origin");
  set_header(headers, "access-control-allow-headers",
             "content-type,x-grpc-web,x-tolvane-local-token,x-tolvane-session,x-user-agent,grpc-timeout");
  set_header(headers, "access-control-allow-methods", "POST,GET,OPTIONS");
  // Without this, a page's script cannot read the two status headers of a cross-origin reply.
  set_header(headers, "access-control-expose-headers", "grpc-status,grpc-message");
  set_header(headers, "access-control-allow-private-network", "true");
}

// ---- Framing ----

std::string frame_bytes(std::uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(kPrefixSize + payload.size());
  append_frame(out, flag, payload);
  return out;
}

std::vector<WireFrame> take_frames(std::string& buffer) {
  // The cut frames are views into the buffer, so their payloads are copied out before the erase.
  // An incomplete frame stays at the front for a later call, once more bytes have been appended.
  Cut cut = cut_frames(buffer);
  std::vector<WireFrame> frames;
  frames.reserve(cut.frames.size());
  for (const FrameView& frame : cut.frames) frames.push_back({frame.flag, std::string(frame.payload)});
  buffer.erase(0, cut.consumed);
  return frames;
}

// All or nothing: one frame that cannot be parsed or opened discards the whole result, as does a
// body without a whole frame. Opened messages are framed again with flag 0 and their plain length,
// and bytes of an incomplete last frame are not carried over.
std::optional<std::string> unseal_frames(std::string_view body, std::string_view engine_secret) {
  Cut cut = cut_frames(body);
  if (cut.frames.empty()) return std::nullopt;
  std::string out;
  for (const FrameView& frame : cut.frames) {
    if ((frame.flag & kTrailerFlag) != 0) {
      append_frame(out, frame.flag, frame.payload);
      continue;
    }
    seal::SealResult<seal::Envelope> envelope = seal::envelope_from_bytes(frame.payload);
    if (!envelope) return std::nullopt;
    seal::SealResult<std::string> plain = seal::open(engine_secret, *envelope);
    if (!plain) return std::nullopt;
    append_frame(out, 0, *plain);
  }
  return out;
}

// A gRPC call that ends without a message may carry its status in the response headers. Copying it
// here lets the final trailer frame report it as well. The first header of each name counts, and
// the names are written in lower case, the spelling encode_trailer_frame looks for.
std::optional<Headers> seed_trailers(const Headers& response_headers) {
  Headers seed;
  for (std::string_view name : {"grpc-status", "grpc-message"}) {
    for (const auto& [header, value] : response_headers) {
      if (same_name(header, name)) {
        seed.emplace_back(std::string(name), value);
        break;
      }
    }
  }
  if (seed.empty()) return std::nullopt;
  return seed;
}

// Values from the section win over those already held: a seeded grpc-status of 0 followed by a
// section with 5 ends as 5.
Headers merge_trailers(std::optional<Headers> trailers, const Headers& section) {
  Headers merged = trailers ? std::move(*trailers) : Headers();
  for (const auto& [name, value] : section) set_header(merged, name, value);
  return merged;
}

std::string encode_trailer_frame(const std::optional<Headers>& trailers) {
  std::string text;
  if (trailers) {
    for (const auto& [name, value] : *trailers) {
      // A value that is not fit for a header loses its whole line; the other lines still go out.
      if (!wire::header_value_ok(value)) continue;
      text.append(name).append(": ").append(value).append("\r\n");
    }
  }
  // With no trailers at all, the text is this one line of 16 bytes, which makes a frame of 21.
  if (text.find("grpc-status") == std::string::npos) text.append("grpc-status: 0\r\n");
  return frame_bytes(kTrailerFlag, text);
}

// Gives the largest envelope payload expected for a plain message of message_limit bytes, so that
// plan_body does not turn away a sealed message whose plain text is within the limit.
std::uint64_t sealed_payload_bound(std::uint64_t message_limit) {
  constexpr std::uint64_t kTag = 16;
  constexpr std::uint64_t kKeyText = 44;    // 32 bytes in base64
  constexpr std::uint64_t kNonceText = 16;  // 12 bytes in base64
  constexpr std::uint64_t kSlack = 64 * 1024;
  // {"v":1,"alg":"...","epk":"...","n":"...","ct":"..."}
  const std::uint64_t fixed = std::string_view(R"({"v":,"alg":"","epk":"","n":"","ct":""})").size() +
                              std::to_string(seal::kVersion).size() + seal::kAlgorithm.size() + kKeyText +
                              kNonceText;
  // Base64 turns each started group of 3 bytes into 4 characters, and adding 2 rounds the division
  // up. A limit of 100 plus the 16-byte tag is 116 bytes, so 39 groups and 156 characters.
  const std::uint64_t ciphertext = 4 * ((message_limit + kTag + 2) / 3);
  return fixed + ciphertext + kSlack;
}

// ---- Response bodies ----

std::unique_ptr<InnerBody> inner_body(dispatch::ResponseBody body) {
  return std::make_unique<ResponseFrames>(std::move(body));
}

// The trailers passed in are only a starting point that later sections are merged over. Without a
// client_pub, messages are relayed unsealed.
SealedBody::Relay::Relay(std::unique_ptr<InnerBody> inner, std::optional<Headers> trailers,
                         std::optional<std::string> client_pub)
    : trailers_(std::move(trailers)), client_pub_(std::move(client_pub)), inner_(std::move(inner)) {}

void SealedBody::Relay::end_unsealable() {
  // Replaces whatever trailers were collected, so the client sees an internal error and not the
  // inner call's own status.
  trailers_ = dispatch::status_headers(status(StatusCode::internal, "reply could not be sealed"));
  // Makes the next call for a chunk skip the polling loop and send the trailer frame.
  inner_done_ = true;
  inner_.reset();  // a stream behind it stops producing
  // Swapping with an empty string gives the memory back, which clear() need not do. Views cut from
  // the buffer are dead from here on.
  std::string().swap(buffer_);
}

// Returns a chunk to send, or nullopt when this frame yields none and the caller should go on
// polling. Data may split gRPC frames anywhere, so bytes gather in buffer_ until a frame is whole.
std::optional<std::string> SealedBody::Relay::take(dispatch::Frame frame) {
  if (auto* data = std::get_if<dispatch::Data>(&frame)) {
    if (buffer_.empty()) {
      buffer_ = std::move(data->bytes);
    } else {
      buffer_.append(data->bytes);
    }
    // The cut holds views into buffer_, so sealing has to finish before the buffer is moved,
    // erased or released below.
    Cut cut = cut_frames(buffer_);
    if (cut.frames.empty()) return std::nullopt;
    std::string out;
    if (!client_pub_) {
      // Nothing to seal: the whole frames leave exactly as they came.
      if (cut.consumed == buffer_.size()) {
        out = std::move(buffer_);
        buffer_.clear();
        return out;
      }
      out.assign(buffer_, 0, cut.consumed);
    } else if (!relay_frames(cut.frames, client_pub_, out)) {
      end_unsealable();
      // Messages sealed before the failing one are still delivered; the error trailer follows with
      // the next chunk.
      if (out.empty()) return std::nullopt;
      return out;
    }
    buffer_.erase(0, cut.consumed);
    return out;
  }
  if (auto* section = std::get_if<dispatch::Trailers>(&frame)) {
    // Trailers do not end the stream by themselves. They are held back, because the trailer frame
    // has to be the last thing in the body.
    trailers_ = merge_trailers(std::move(trailers_), section->headers);
    return std::nullopt;
  }
  // Any other kind of frame marks the end of the inner body, which is released at once.
  inner_done_ = true;
  inner_.reset();
  return std::nullopt;
}

std::optional<std::string> SealedBody::Relay::end_chunk() {
  // The first call gives the trailer frame, and every later one gives nullopt, which tells the
  // reader that the body is over.
  if (trailer_sent_) return std::nullopt;
  trailer_sent_ = true;
  std::string().swap(buffer_);  // an incomplete last frame is dropped
  return encode_trailer_frame(trailers_);
}

Task<Result<std::optional<std::string>>> SealedBody::Relay::next_chunk() {
  using Chunk = Result<std::optional<std::string>>;
  // Loops because a polled frame may produce nothing, such as a part of a message or a trailer
  // section. An inner error is handed on as it is, without a trailer frame.
  while (!inner_done_) {
    Result<dispatch::Frame> polled = co_await inner_->next_frame();
    if (!polled) co_return Chunk(std::move(polled.error()));
    if (std::optional<std::string> out = take(std::move(*polled))) co_return Chunk(std::move(out));
  }
  co_return Chunk(end_chunk());
}

// Two levels of empty: an outer nullopt means that nothing is ready yet, while a Result holding
// nullopt means that the body has ended.
std::optional<Result<std::optional<std::string>>> SealedBody::Relay::try_chunk() {
  using Chunk = Result<std::optional<std::string>>;
  while (!inner_done_) {
    std::optional<dispatch::Frame> frame = inner_->try_frame();
    if (!frame) return std::nullopt;
    if (std::optional<std::string> out = take(std::move(*frame))) return Chunk(std::move(out));
  }
  return Chunk(end_chunk());
}

std::optional<std::string> SealedBody::Fixed::take() {
  std::optional<std::string> taken = std::move(bytes);
  // Moving from an optional leaves it engaged, so without the reset the next call would not see
  // that the bytes are gone.
  bytes.reset();
  // An empty text counts as the end of the body, not as an empty chunk.
  if (taken && taken->empty()) taken.reset();
  return taken;
}

Task<Result<std::optional<std::string>>> SealedBody::next_chunk() {
  if (auto* relay = std::get_if<Relay>(&form_)) co_return co_await relay->next_chunk();
  co_return Result<std::optional<std::string>>(std::get<Fixed>(form_).take());
}

std::optional<Result<std::optional<std::string>>> SealedBody::try_chunk() {
  if (auto* relay = std::get_if<Relay>(&form_)) return relay->try_chunk();
  return Result<std::optional<std::string>>(std::get<Fixed>(form_).take());
}

// ---- The service ----

BodyPlan GrpcWebService::plan_body(const ServerRequest& head) const {
  // Only plans and never answers: a request turned down here gets its reply from handle, which
  // runs the checks on host, origin, method and path again. Every early return leaves keep false,
  // since that reply does not depend on the body.
  BodyPlan plan;
  plan.keep = false;
  const std::optional<std::string> origin = header_copy(head.headers, "origin");
  const std::optional<std::string> host = head.authority ? head.authority : header_copy(head.headers, "host");
  if (host && !host_allowed(*host)) return plan;
  if (origin && !origin_allowed(*origin)) return plan;
  if (head.method == "OPTIONS") return plan;
  const std::string uri = origin_form(head.target);
  const std::string_view path = dispatch::request_path(uri);
  if (head.method == "GET" && path == kHandshakePath) return plan;
  // The inner service answers these before it reads a message.
  if (local_token::token_refusal(head.headers, handshake_token_)) return plan;
  if (!dispatch::find_method(path)) return plan;
  if (dispatch::check_request_encoding(head.headers)) return plan;

  plan.keep = true;
  std::uint64_t payload = dispatch::DEFAULT_REQUEST_SIZE_LIMIT;
  // The inner service refuses a first frame of any flag but 0 before its length. A sealed
  // call's frames are opened first, and an opened one becomes flag 0: only a flag with the
  // trailer bit, which opening leaves as it is, is sure to be refused.
  plan.refused_flag_bits = 0xFF;
  // The method name is what follows the last "/"; without a slash, npos + 1 wraps to 0 and the
  // whole path is taken. The test matches the one in forward, so the larger limit is granted just
  // where forward looks for session keys.
  if (path.substr(path.rfind('/') + 1) != "CreateSession") {
    if (std::optional<std::string_view> session = wire::first_header(head.headers, kSessionHeader);
        session && !session->empty() && seals_.get(*session)) {
      // An envelope is longer than the message inside it, so the plain limit would refuse sealed
      // messages that are within bounds once opened.
      payload = sealed_payload_bound(payload);
      plan.refused_flag_bits = kTrailerFlag;
    }
  }
  plan.frame_limit = payload;
  // Room for one frame, prefix included: a payload limit of 1000 gives 1005.
  plan.limit = kPrefixSize + payload;
  return plan;
}

Task<bool> GrpcWebService::peer_may_read_token(const ServerRequest& request) const {
  // Uses the verdict that came with the request when there is one. Holding the shared pointer here
  // keeps it alive while the check is awaited.
  const std::shared_ptr<peer::Verdict> verdict =
      request.peer_verdict ? request.peer_verdict : std::make_shared<peer::Verdict>();
  co_return co_await verdict->get(peer_check_, request.peer, request.local);
}

Task<ServerResponse> GrpcWebService::call(ServerRequest request) const {
  // Origin and host are copied out before the request is moved into handle. The authority takes
  // precedence over the Host header.
  std::optional<std::string> origin = header_copy(request.headers, "origin");
  std::optional<std::string> host =
      request.authority ? request.authority : header_copy(request.headers, "host");
  return handle(*this, std::move(request), std::move(origin), std::move(host));
}

namespace {

// The front's own answers that need nothing but the request: refusals and preflights;
// nothing for a request that goes on.
std::optional<ServerResponse> own_answer(const ServerRequest& request, const std::optional<std::string>& origin,
                                         const std::optional<std::string>& host) {
  // Host and origin are judged before the method, so a preflight from an origin that is not
  // allowed gets 403, not 204. A request lacking either header passes that check.
  if (host && !host_allowed(*host)) return forbidden();
  if (origin && !origin_allowed(*origin)) return forbidden();

  if (request.method == "OPTIONS") {
    ServerResponse response;
    response.status = 204;
    apply_cors(response.headers, origin);
    return response;
  }

  return std::nullopt;
}

// Wraps a finished reply as a task, so that handle can return the same type on every route. The
// reply is taken by value and lives in the coroutine.
Task<ServerResponse> ready(ServerResponse response) { co_return response; }

// The handshake route: the token, for a peer that may read it.
Task<ServerResponse> handshake(GrpcWebService service, ServerRequest request, std::optional<std::string> origin) {
  // Arguments are taken by value because the coroutine may still be waiting here after handle has
  // returned.
  if (!co_await service.peer_may_read_token(request)) co_return forbidden();
  ServerResponse response;
  apply_cors(response.headers, origin);
  response.headers.emplace_back("content-type", "text/plain");
  // The token is sent as bare text, with no gRPC frame and no trailer frame.
  response.body = std::make_unique<SealedBody>(SealedBody::Fixed{service.handshake_token()});
  co_return response;
}

// GCC 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete and calls them mismatched; both are Asio's and belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The general path: the request goes on to the intercepted service as plain gRPC, and its
// reply comes back as gRPC-Web.
Task<ServerResponse> forward(GrpcWebService service, ServerRequest request, std::string uri, std::string path,
                             std::optional<std::string> origin) {
  std::optional<wire::SessionKeys> keys;
  if (std::string_view(path).substr(path.rfind('/') + 1) != "CreateSession") {
    // This view points into request.headers and must not be used once they are moved into
    // inner_request. A missing header is looked up as an empty session.
    std::string_view session = wire::first_header(request.headers, kSessionHeader).value_or("");
    keys = service.seals().get(session);
  }

  // A body that could not be read goes on empty; the call then fails for want of a message.
  // One refused before it was read goes on as the prefix that decided it, which the inner
  // service refuses as it refuses that frame at the start of any body: for its flag, or for a
  // length beyond the message limit.
  std::string body = request.body_ok ? std::move(request.body) : std::string();
  if (request.oversize) {
    const std::uint64_t announced = std::min<std::uint64_t>(request.oversize->length, kMaxFramePayload);
    // Framing an empty payload gives the five prefix bytes with length 0; the loop then writes the
    // announced length over it, highest byte first. For 5,000,000 the four bytes are 00 4C 4B 40.
    body = frame_bytes(request.oversize->flag, {});
    for (int i = 0; i < 4; ++i) body[1 + i] = static_cast<char>(announced >> (24 - 8 * i));
  }
  // A bare prefix built above that announces a length over 0 holds no whole frame, so
  // unseal_frames returns nullopt and the prefix reaches the inner service unchanged.
  if (keys) {
    if (std::optional<std::string> opened = unseal_frames(body, keys->engine_secret))
      body = std::move(*opened);
  }

  dispatch::HttpRequest inner_request{
      std::move(request.method), std::move(uri), std::move(request.headers), {}, std::move(body)};
  set_header(inner_request.headers, "content-type", std::string(kGrpcContentType));
  dispatch::HttpResponse inner_response = co_await service.inner()(std::move(inner_request));

  // Has to read the headers before they are moved into the response below.
  std::optional<Headers> trailers = seed_trailers(inner_response.headers);
  ServerResponse response;
  response.status = inner_response.status;
  response.headers = std::move(inner_response.headers);
  set_header(response.headers, "content-type", std::string(kGrpcWebContentType));
  std::optional<std::string> client_pub;
  if (keys) client_pub = std::move(keys->client_pub);
  // The body is not read here. The relay pulls and seals inner frames only as its chunks are asked
  // for, so a streaming reply starts before the inner call has finished.
  response.body = std::make_unique<SealedBody>(SealedBody::Relay(inner_body(std::move(inner_response.body)),
                                                                 std::move(trailers), std::move(client_pub)));
  // Comes after the inner headers are in place, so that the front's CORS values replace any of
  // theirs.
  apply_cors(response.headers, origin);
  co_return response;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Task<ServerResponse> handle(GrpcWebService service, ServerRequest request, std::optional<std::string> origin,
                            std::optional<std::string> host) {
  std::string uri = origin_form(request.target);
  // An owned string, because uri is moved into forward along with it.
  std::string path(dispatch::request_path(uri));
  // Refusals and preflights come first, so neither the handshake nor the inner service sees a
  // request with a refused host or origin.
  if (std::optional<ServerResponse> answer = own_answer(request, origin, host)) return ready(std::move(*answer));
  if (request.method == "GET" && path == kHandshakePath)
    return handshake(std::move(service), std::move(request), std::move(origin));
  return forward(std::move(service), std::move(request), std::move(uri), std::move(path), std::move(origin));
}

}  // namespace tolvane::front::grpcweb
