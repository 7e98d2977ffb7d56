// Request heads and bodies as the HTTP/1.1 side of the front reads them. A request that reads
// has a method, a target, lower-case header names and a body within the cap; a refusal is one
// of the statuses the front answers bad requests with (501: a transfer coding under the chunks).
#include <cctype>

#include "front/http_server_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reading = tolvane::front::detail::read_http1_request(fuzz::text_of(data, size));
  fuzz::expect(!(reading.request && reading.refusal), "a request both read and refused");
  if (reading.refusal) {
    fuzz::expect(*reading.refusal == 400 || *reading.refusal == 431 || *reading.refusal == 501,
                 "an unexpected refusal status");
  }
  if (!reading.request) return 0;
  const auto& request = *reading.request;
  fuzz::expect(!request.method.empty() && !request.target.empty(), "a request without method or target");
  for (const auto& [name, value] : request.headers) {
    for (unsigned char c : name) fuzz::expect(!std::isupper(c), "a header name not in lower case");
  }
  fuzz::expect(request.body.size() <= tolvane::front::kMaxRequestBody, "a body beyond the cap kept");
  return 0;
}
