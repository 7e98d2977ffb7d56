// The API base URL's origin by the WHATWG rules, and the Host and Origin allow-lists. An
// origin that the URL rules gave must read back as itself. (Text that is no URL falls back to
// itself, trimmed, which the URL rules may then read otherwise.)
#include <cstdio>
#include <string>

#include "front/account.h"
#include "front/grpcweb.h"
#include "fuzz_support.h"

namespace {

std::string_view fallback(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  while (s.ends_with("/authorize")) s.remove_suffix(std::string_view("/authorize").size());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = tolvane::front::account;
  namespace grpcweb = tolvane::front::grpcweb;
  const std::string_view input = fuzz::text_of(data, size);
  const std::string origin = account::auth_origin(input);
  fuzz::expect(account::exchange_endpoint(input) == origin + "/v1/oauth-key/exchange", "the endpoint leaves the origin");
  if (origin != fallback(input)) {
    const std::string again = account::auth_origin(origin);
    if (again != origin) std::fprintf(stderr, "origin [%s] reads as [%s]\n", origin.c_str(), again.c_str());
    fuzz::expect(again == origin, "an origin is not its own origin");
  }
  (void)grpcweb::host_allowed(input);
  if (grpcweb::origin_allowed(input)) {
    bool listed = false;
    for (std::string_view o : grpcweb::kHostedUiOrigins) listed = listed || o == input;
    fuzz::expect(listed, "an origin outside the list let in");
  }
  return 0;
}
