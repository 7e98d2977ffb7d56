// Sealed envelopes as a browser sends them: alone, and framed in a gRPC-Web request body.
// An envelope that reads must write back to bytes that read as the same envelope, and nothing
// may open under a key that did not seal it.
#include <string>

#include "front/grpcweb.h"
#include "fuzz_support.h"
#include "wire/seal.h"

namespace {

const tolvane::seal::KeyPair& engine_keys() {
  static const tolvane::seal::KeyPair keys = tolvane::seal::generate_keypair();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto envelope = tolvane::seal::envelope_from_bytes(input);
    if (!envelope) return 0;
    const std::string bytes = tolvane::seal::envelope_to_bytes(*envelope);
    auto again = tolvane::seal::envelope_from_bytes(bytes);
    fuzz::expect(again.ok() && *again == *envelope, "an envelope does not survive its own bytes");
    fuzz::expect(!tolvane::seal::open(engine_keys().secret, *envelope).ok(),
                 "an envelope the engine never sealed to opened");
    return 0;
  }
  std::string buffer(input);
  const std::size_t before = buffer.size();
  std::size_t framed = 0;
  for (const auto& frame : tolvane::front::grpcweb::take_frames(buffer)) framed += 5 + frame.payload.size();
  fuzz::expect(framed + buffer.size() == before, "framing lost or made up bytes");
  fuzz::expect(!tolvane::front::grpcweb::unseal_frames(input, engine_keys().secret).has_value() ||
                   input.size() >= 5,
               "a body without a whole frame unsealed");
  return 0;
}
