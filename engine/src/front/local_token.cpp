/*
 * Admits or refuses a call by its token header: the interceptor asks token_refusal, which relies
 * on constant_time_equal, and sets the principal only when no refusal comes back.
 */
#include "front/local_token.h"

namespace tolvane::front::local_token {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; the differences are only inspected at the end.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A differing bit stays set: 0x61 against 0x63 leaves 0x02, which later equal bytes cannot
    // clear.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

std::optional<Status> token_refusal(const Headers& headers, std::optional<std::string_view> token) {
  std::optional<std::string_view> presented = wire::first_header(headers, kLocalTokenHeader);
  if (!presented) return status(StatusCode::unauthenticated, "no credential presented");
  // An unset token is tested first, so it is never dereferenced.
  if (!token || !constant_time_equal(*presented, *token)) {
    return status(StatusCode::permission_denied, "invalid credential");
  }
  return std::nullopt;
}

std::optional<Status> AuthInterceptor::call(Headers& headers, Extensions& extensions) const {
  // A view of the member string, which outlives the check, so the token is not copied.
  const std::optional<std::string_view> expected = token ? std::optional<std::string_view>(*token) : std::nullopt;
  if (std::optional<Status> refused = token_refusal(headers, expected)) return refused;
  extensions.principal = Principal{principal};
  return std::nullopt;
}

}  // namespace tolvane::front::local_token
