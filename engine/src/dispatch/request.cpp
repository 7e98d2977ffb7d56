/*
 * Turns the collected body of a gRPC call into one decoded message, or into the status that
 * refuses the call. read_request checks the encoding header first and then drives a RequestDecoder
 * over the body: the first frame fills the caller's message, and later frames go into a scratch
 * message only to prove that they decode. The decoder holds a view that shrinks from the front as
 * frames are taken, so the body must outlive it and frames are read strictly in order.
 */
#include "dispatch/request.h"

#include <cstdint>
#include <memory>

#include "util/text.h"
#include "wire/messages.h"

namespace tolvane::dispatch {
namespace {

constexpr std::size_t PREFIX_SIZE = 5;

// The refused value as the client wrote it, or its bytes in decimal ("[255, 65]") when it is
// not text.
std::string describe_encoding(std::string_view value) {
  if (util::is_utf8(value)) return std::string(value);
  std::string out = "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast keeps a byte such as 0xFF at 255; where char is signed it would print as -1.
    out += std::to_string(static_cast<unsigned char>(value[i]));
  }
  out += ']';
  return out;
}

// Most significant byte first: 00 00 01 02 gives 258. The caller must pass at least four bytes,
// since the index is not checked.
std::uint32_t read_be32(std::string_view bytes) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

Status unexpected_eof() { return status(StatusCode::internal, "Unexpected EOF decoding stream."); }

}  // namespace

std::optional<Status> check_request_encoding(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, "grpc-encoding")) continue;
    if (value == "identity") return std::nullopt;
    Status refusal =
        status(StatusCode::unimplemented,
               "Content is compressed with `" + describe_encoding(value) + "` which isn't supported");
    refusal.metadata.emplace_back("grpc-accept-encoding", "identity");
    return refusal;
  }
  return std::nullopt;
}

Result<bool, Status> RequestDecoder::next_message(google::protobuf::Message& out) {
  if (rest_.empty()) return false;
  if (rest_.size() < PREFIX_SIZE) return unexpected_eof();

  auto flag = static_cast<unsigned char>(rest_[0]);
  if (flag == 1) {
    return status(StatusCode::internal,
                  "protocol error: received message with compressed-flag but no grpc-encoding was specified");
  }
  if (flag != 0) {
    return status(StatusCode::internal,
                  "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                      " (valid flags are 0 and 1), while sending request");
  }
  std::uint32_t length = read_be32(rest_.substr(1, 4));
  if (length > limit_) {
    return status(StatusCode::out_of_range, "Error, decoded message length too large: found " +
                                                std::to_string(length) +
                                                " bytes, the limit is: " + std::to_string(limit_) + " bytes");
  }
  // A frame of length 0 passes the next test and is decoded from an empty payload, so five zero
  // bytes count as a message and not as the end of the body.
  rest_.remove_prefix(PREFIX_SIZE);

  if (rest_.size() < length) {
    // A prefix with none of its payload behind it is where the body simply stopped.
    if (rest_.empty()) return false;
    return unexpected_eof();
  }
  std::string_view payload = rest_.substr(0, length);
  rest_.remove_prefix(length);
  auto decoded = messages::decode_message(payload, out);
  if (!decoded) return status(StatusCode::internal, decoded.error().to_string());
  return true;
}

Result<void, Status> read_request(const Headers& headers, std::string_view body,
                                  google::protobuf::Message& out, std::optional<std::size_t> limit) {
  if (auto refusal = check_request_encoding(headers)) return std::move(*refusal);

  RequestDecoder decoder(body, limit.value_or(DEFAULT_REQUEST_SIZE_LIMIT));
  auto first = decoder.next_message(out);
  if (!first) return std::move(first.error());
  if (!*first) return status(StatusCode::internal, "Missing request message.");

  // Later messages are decoded in full and dropped; one that fails fails the call.
  std::unique_ptr<google::protobuf::Message> scratch;
  while (!decoder.exhausted()) {
    // Made on the first later frame, so a call with a single frame allocates no second message;
    // New() gives an empty message of out's own type.
    if (!scratch) scratch.reset(out.New());
    auto more = decoder.next_message(*scratch);
    if (!more) {
      // The first message is already in out by now; clearing it keeps a failed call from handing
      // back a request.
      out.Clear();
      return std::move(more.error());
    }
    if (!*more) break;
  }
  return {};
}

}  // namespace tolvane::dispatch
