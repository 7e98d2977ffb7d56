// The request step of every call: the "grpc-encoding" check, the message framing of the
// collected body, the size limit, and the decoding of exactly one request message.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "wire/call.h"
#include "wire/headers.h"

namespace tolvane::dispatch {

// The call shapes of the service, as every dispatch step names them.
using wire::Extensions;
using wire::header_name_is;
using wire::Headers;
using wire::Principal;
using wire::Request;
using wire::Streaming;
using wire::StreamPtr;
using wire::Unary;

// The largest payload one request frame may announce when the service sets no limit.
inline constexpr std::size_t DEFAULT_REQUEST_SIZE_LIMIT = 4 * 1024 * 1024;

// Status 12 (with "grpc-accept-encoding: identity") when the first "grpc-encoding" value is
// anything but exactly "identity"; nothing when it passes. There is no message compression.
std::optional<Status> check_request_encoding(const Headers& headers);

// Cuts a collected request body into length-prefixed frames and decodes their payloads.
// The body arrives whole, so the decoder reads it in place: nothing is buffered or copied,
// and a frame that announces more than the limit is refused before any of its payload is
// looked at.
class RequestDecoder {
 public:
  RequestDecoder(std::string_view body, std::size_t limit) : rest_(body), limit_(limit) {}

  // True when the next message was decoded into `out`, false when the body holds no more
  // messages. After a failure the decoder is not to be used again.
  Result<bool, Status> next_message(google::protobuf::Message& out);

  // True when no byte of the body is left to read.
  bool exhausted() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  std::size_t limit_;
};

// Decodes the one request message of a call into `out`. Every later frame of the body is
// decoded too and discarded, so a bad trailing frame still fails the call. `limit` unset
// means DEFAULT_REQUEST_SIZE_LIMIT.
Result<void, Status> read_request(const Headers& headers, std::string_view body,
                                  google::protobuf::Message& out, std::optional<std::size_t> limit);

template <class M>
Result<M, Status> read_request(const Headers& headers, std::string_view body,
                               std::optional<std::size_t> limit = std::nullopt) {
  M message;
  auto read = read_request(headers, body, message, limit);
  if (!read) return std::move(read.error());
  return message;
}

}  // namespace tolvane::dispatch
