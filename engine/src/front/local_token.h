// The local-token check in front of every gRPC call: the caller must present the handshake
// token that the engine minted at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "wire/call.h"

namespace tolvane::front::local_token {

using wire::Extensions;
using wire::Headers;
using wire::Principal;

// The header that carries the local token.
inline constexpr std::string_view kLocalTokenHeader = "x-tolvane-local-token";

// Compares two secrets. Different lengths answer at once; equal lengths are compared over
// every byte, so the time taken does not tell where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b);

// The refusal of a call with these headers when `token` is the expected local token (unset
// refuses every call): 16 "no credential presented" or 7 "invalid credential"; nothing when
// the call may go on.
std::optional<Status> token_refusal(const Headers& headers, std::optional<std::string_view> token);

// The interceptor: passes a call that presents the expected token, marking it with the
// engine's user as its Principal, and refuses every other call.
struct AuthInterceptor {
  std::string principal;             // the engine's user id
  std::optional<std::string> token;  // the expected local token; unset refuses every call

  // Nothing when the call may go on (its extensions now hold the Principal); otherwise
  // 16 "no credential presented" when no usable token header came, or 7 "invalid
  // credential" when one came and does not match.
  std::optional<Status> call(Headers& headers, Extensions& extensions) const;

  std::optional<Status> operator()(Headers& headers, Extensions& extensions) const {
    return call(headers, extensions);
  }
};

}  // namespace tolvane::front::local_token
