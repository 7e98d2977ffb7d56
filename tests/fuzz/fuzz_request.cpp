// Request bodies and payloads from the fuzzer go through the request step and the message
// decoder. Beyond not crashing, a payload that both decoders accept must mean the same message
// to libprotobuf's own parser (unknown fields aside), and a refused one must leave nothing behind.
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "dispatch/request.h"
#include "wire/messages.h"

namespace {

namespace pb = ::tolvane::kubernetes::v1;
using tolvane::StatusCode;

void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_request: %s\n", what);
  std::abort();
}

void decode_payload(std::string_view payload, const google::protobuf::Message& prototype) {
  std::unique_ptr<google::protobuf::Message> ours(prototype.New());
  auto decoded = tolvane::messages::decode_message(payload, *ours);
  if (!decoded) {
    expect(ours->ByteSizeLong() == 0, "a refused payload left fields set");
    expect(decoded.error().to_string().starts_with("failed to decode Protobuf message: "),
           "decode failure text");
    return;
  }
  std::unique_ptr<google::protobuf::Message> theirs(prototype.New());
  // What only we accept is not compared. That is sound for each class of it:
  // - a key written in more than five bytes (we read keys as varints of up to ten bytes and
  //   refuse only values beyond 32 bits): the padding does not change which field and wire
  //   type the key names, and nothing else ever reads these bytes;
  // - nesting at the edge of the depth budget, which libprotobuf counts a little otherwise:
  //   ours is bounded by 100 levels as well, so no input can exhaust the stack.
  // Where we are the stricter one (a known field with another wire type, a tenth varint byte
  // above 1), we refuse with a status and keep nothing, which the refusal branch checks.
  if (!theirs->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return;
  theirs->DiscardUnknownFields();
  expect(google::protobuf::util::MessageDifferencer::Equals(*ours, *theirs),
         "decoded differently from libprotobuf");
}

template <class M>
void read_body(std::string_view body) {
  auto read = tolvane::dispatch::read_request<M>({}, body);
  if (read) return;
  StatusCode code = read.error().code;
  expect(code == StatusCode::internal || code == StatusCode::out_of_range, "unexpected status code");
  expect(!read.error().message.empty(), "status without a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the message type (nested messages, uint32 and bool, bytes) and
  // whether the rest is a whole request body or one message payload.
  switch (data[0] % 8) {
    case 0:
      read_body<pb::GetResourceRequest>(input);
      break;
    case 1:
      read_body<pb::CreateSessionRequest>(input);
      break;
    case 2:
      read_body<pb::LogsRequest>(input);
      break;
    case 3:
      read_body<pb::WriteExecRequest>(input);
      break;
    case 4:
      decode_payload(input, pb::GetResourceRequest::default_instance());
      break;
    case 5:
      decode_payload(input, pb::CreateSessionRequest::default_instance());
      break;
    case 6:
      decode_payload(input, pb::LogsRequest::default_instance());
      break;
    default:
      decode_payload(input, pb::WriteExecRequest::default_instance());
      break;
  }
  return 0;
}
