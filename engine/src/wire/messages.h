// The wire messages of service Kubernetes (package "tolvane.kubernetes.v1"): the request
// decoder, the reply encoder and the protocol version this engine speaks.
//
// The message classes are generated from proto/tolvane/kubernetes/v1/kubernetes.proto; only
// their in-memory form and descriptors are used. The wire format is read and written here,
// because the client relies on exact failure texts and on encoding details (omitted -0.0,
// map entries without empty members) that libprotobuf's own parser and serializer do not give.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/kubernetes/v1/kubernetes.pb.h"
#include "util/result.h"

namespace tolvane::messages {

namespace pb = ::tolvane::kubernetes::v1;

// The engine's protocol version. Only the major takes part in the compatibility test.
inline constexpr std::uint32_t ENGINE_PROTOCOL_MAJOR = 1;
inline constexpr std::uint32_t ENGINE_PROTOCOL_MINOR = 3;

// Why a client of major `client` cannot work with an engine of major `engine`, naming the
// side that has to be updated. Meant for differing majors.
std::string mismatch_reason(std::uint32_t client, std::uint32_t engine);

// Where a decode failure happened: the message's name and the field's name ("r#ref" for `ref`).
struct DecodeContextEntry {
  std::string message;
  std::string field;
  bool operator==(const DecodeContextEntry&) const = default;
};

struct DecodeError {
  std::string description;                  // such as "invalid varint"
  std::vector<DecodeContextEntry> context;  // innermost field first

  // "failed to decode Protobuf message: " + "{message}.{field}: " per entry + description.
  std::string to_string() const;
};

// Decodes one request message (or a nested ResourceRef / ProtocolVersion) from exactly the
// payload of one gRPC message. `out` is cleared first; on failure it is cleared again, so no
// partly decoded message escapes. Unknown fields are skipped and not kept. Only messages of
// kubernetes.proto whose fields are strings, bytes, uint32, bool or singular messages can be
// decoded; any other type fails with a description that names it.
Result<void, DecodeError> decode_message(std::string_view payload, google::protobuf::Message& out);

template <class M>
Result<M, DecodeError> decode_request(std::string_view payload) {
  M message;
  auto decoded = decode_message(payload, message);
  if (!decoded) return std::move(decoded.error());
  return message;
}

// Appends the encoding of a reply message or stream item to `out` (binary data in a string).
// Fields go out in ascending tag order; defaults are omitted, set presence fields and oneof
// members are written even when empty. Never fails.
void encode_message(const google::protobuf::Message& message, std::string& out);

// The encoding alone, for callers that need no framing around it.
std::string encode_to_string(const google::protobuf::Message& message);

}  // namespace tolvane::messages
