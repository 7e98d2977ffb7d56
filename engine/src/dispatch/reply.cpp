/*
 * Turns the outcome of a call into response headers and a body that is pulled piece by piece.
 * build_reply answers a status with headers alone and wraps any other outcome's source in a
 * ReplyBody, which frames messages into one buffer. The waiting and the non-waiting pull both go
 * through take, so they share that buffer, the held status and the end flag. A status from the
 * source waits until buffered messages are out, while a message refused for its size discards
 * them.
 */
#include "dispatch/reply.h"

#include <array>

#include "dispatch/request.h"
#include "wire/messages.h"

namespace tolvane::dispatch {
namespace {

constexpr std::size_t PREFIX_SIZE = 5;

// Bytes that travel unescaped in "grpc-message".
constexpr std::array<bool, 256> unreserved_bytes() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  // '%' is left out, so a literal one becomes "%25" and cannot be mistaken for an escape.
  for (char c : std::string_view("!$&'()*+,-./:;=@[\\]^_|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> UNRESERVED = unreserved_bytes();

// Names that the status and the head set themselves; metadata never carries them.
bool is_reserved(std::string_view name) {
  for (std::string_view reserved :
       {"te", "user-agent", "content-type", "grpc-message", "grpc-message-type", "grpc-status"}) {
    if (header_name_is(name, reserved)) return true;
  }
  return false;
}

void append_unreserved(Headers& out, const Headers& metadata) {
  for (const auto& [name, value] : metadata) {
    if (!is_reserved(name)) out.emplace_back(name, value);
  }
}

Task<Frame> ended_body() { co_return End{}; }

}  // namespace

std::string encode_status_message(std::string_view message) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (char ch : message) {
    // Where char is signed, a byte such as 0xC3 would otherwise index the table with a negative
    // number. It comes out as "%C3", and a space (0x20) as "%20".
    auto byte = static_cast<unsigned char>(ch);
    if (UNRESERVED[byte]) {
      out += ch;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

Headers status_headers(const Status& status) {
  Headers headers;
  append_unreserved(headers, status.metadata);
  headers.emplace_back("grpc-status", std::to_string(static_cast<unsigned>(status.code)));
  if (!status.message.empty()) headers.emplace_back("grpc-message", encode_status_message(status.message));
  return headers;
}

std::optional<Status> check_reply_length(std::uint64_t payload_size,
                                         std::optional<std::uint64_t> reply_size_limit) {
  // The configured limit is tested first, so a payload over both limits reports out_of_range. A
  // payload of exactly the limit passes.
  if (reply_size_limit && payload_size > *reply_size_limit) {
    return status(StatusCode::out_of_range,
                  "Error, encoded message length too large: found " + std::to_string(payload_size) +
                      " bytes, the limit is: " + std::to_string(*reply_size_limit) + " bytes");
  }
  if (payload_size > MAX_FRAME_PAYLOAD) {
    return status(StatusCode::resource_exhausted, "Cannot return body with more than 4GB of data but got " +
                                                      std::to_string(payload_size) + " bytes");
  }
  return std::nullopt;
}

// The buffer must already hold the prefix, or the unsigned subtraction wraps. The length is
// written high byte first: a 300-byte payload (0x12C) gets the prefix 00 00 00 01 2C, whose
// leading zero marks it uncompressed. On refusal the encoded bytes stay in the buffer for the
// caller to drop.
std::optional<Status> frame_message(std::string& buffer, std::size_t prefix_at,
                                    std::optional<std::uint64_t> reply_size_limit) {
  std::uint64_t n = buffer.size() - prefix_at - PREFIX_SIZE;
  if (auto refused = check_reply_length(n, reply_size_limit)) return refused;
  buffer[prefix_at] = 0;
  for (std::size_t i = 0; i < 4; ++i)
    buffer[prefix_at + 1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return std::nullopt;
}

ReplyBody::ReplyBody(std::unique_ptr<ReplySource> source, std::optional<std::uint64_t> reply_size_limit)
    : source_(std::move(source)), reply_size_limit_(reply_size_limit) {}

std::optional<Status> ReplyBody::append(const google::protobuf::Message& message) {
  // The first message of a chunk takes the room it needs (a unary reply is one message); a
  // second one gives the chunk its room for more.
  if (!buffer_.empty() && buffer_.capacity() < REPLY_BUFFER_SIZE) buffer_.reserve(REPLY_BUFFER_SIZE);
  std::size_t prefix_at = buffer_.size();
  // The length is known only after encoding, so zeros hold the prefix's place until frame_message
  // fills it.
  buffer_.append(PREFIX_SIZE, '\0');
  messages::encode_message(message, buffer_);
  return frame_message(buffer_, prefix_at, reply_size_limit_);
}

std::optional<ReplySource::Pull> ReplyBody::pull_ready() {
  // A released source has nothing but its end.
  if (!source_) return std::optional<ReplySource::Pull>(std::in_place, std::in_place_type<End>);
  return source_->try_next();
}

Frame ReplyBody::take_chunk() {
  // The chunk takes the buffer's storage as it is; nothing is copied.
  Frame chunk(Data{std::move(buffer_)});
  // A moved-from string has unspecified content, and the other methods rely on empty() to tell
  // whether anything is waiting.
  buffer_.clear();
  return chunk;
}

Frame ReplyBody::finish(const Status& status) {
  ended_ = true;
  return Trailers{status_headers(status)};
}

std::optional<Frame> ReplyBody::take(ReplySource::Pull pulled) {
  if (auto* message = std::get_if<const google::protobuf::Message*>(&pulled)) {
    if (std::optional<Status> refused = append(**message)) {
      // Drops the refused message and any unsent ones before it; the swap also frees the storage,
      // which clear() would keep.
      std::string().swap(buffer_);
      return finish(*refused);
    }
    // With 10,005-byte frames, three make 30,015 bytes and pulling goes on; the fourth makes
    // 40,020 and the chunk leaves.
    if (buffer_.size() >= CHUNK_THRESHOLD) return take_chunk();
    return std::nullopt;
  }
  if (auto* error = std::get_if<Status>(&pulled)) {
    if (buffer_.empty()) return finish(*error);
    // One pull returns one frame, so the chunk goes first and the next try_frame turns the held
    // status into trailers.
    held_ = std::move(*error);
    return take_chunk();
  }
  // The end: whatever the source owns goes now, before anything is handed on.
  source_.reset();
  // The trailers follow on the next pull, when pull_ready reports the end again for the released
  // source.
  if (!buffer_.empty()) return take_chunk();
  return finish(Status::ok());
}

std::optional<Frame> ReplyBody::try_frame() {
  if (ended_) return End{};
  if (held_) {
    Status held = std::move(*held_);
    held_.reset();
    return finish(held);
  }
  for (;;) {
    std::optional<ReplySource::Pull> pulled = pull_ready();
    if (!pulled) {
      // Nothing more is ready, so what is buffered leaves now instead of waiting for a slow
      // source.
      if (!buffer_.empty()) return take_chunk();
      return std::nullopt;
    }
    if (std::optional<Frame> frame = take(std::move(*pulled))) return frame;
  }
}

Task<Frame> ReplyBody::next_frame() {
  for (;;) {
    if (std::optional<Frame> frame = try_frame()) co_return std::move(*frame);
    // Here the buffer is empty and source_ is set, since a released source makes try_frame return
    // a frame. A message that arrives is buffered, and the loop then gathers whatever else is
    // ready.
    ReplySource::Pull pulled = co_await source_->next();
    if (std::optional<Frame> frame = take(std::move(pulled))) co_return std::move(*frame);
  }
}

std::optional<Frame> ResponseBody::try_frame() {
  if (!reply_) return End{};
  return reply_->try_frame();
}

Task<Frame> ResponseBody::next_frame() {
  // Not a coroutine itself: it passes on a task made elsewhere, so no extra coroutine frame is
  // needed.
  if (!reply_) return ended_body();
  return reply_->next_frame();
}

HttpResponse status_response(const Status& status) {
  HttpResponse response;
  response.headers.emplace_back("content-type", "application/grpc");
  Headers carried = status_headers(status);
  for (auto& header : carried) response.headers.push_back(std::move(header));
  return response;
}

HttpResponse build_reply(CallOutcome outcome, std::optional<std::uint64_t> reply_size_limit) {
  if (auto* failed = std::get_if<Status>(&outcome)) return status_response(*failed);
  auto& reply = std::get<ReplyOutcome>(outcome);
  HttpResponse response;
  // The head carries no "grpc-status": the result is not known yet and comes in the body's
  // trailers.
  append_unreserved(response.headers, reply.metadata);
  response.headers.emplace_back("content-type", "application/grpc");
  response.body = ResponseBody(std::make_unique<ReplyBody>(std::move(reply.source), reply_size_limit));
  return response;
}

}  // namespace tolvane::dispatch
