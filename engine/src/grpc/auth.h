// The local-token check in front of every gRPC call: the caller must present the handshake
// token that the engine minted at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "grpc/call.h"
#include "util/result.h"

namespace tolvane::grpc::auth {

// The header that carries the local token.
inline constexpr std::string_view kLocalTokenHeader = "x-tolvane-local-token";

// True when every byte is TAB or printable ASCII (0x20-0x7E). A header value that fails this
// counts as absent wherever the engine reads one.
bool header_value_ok(std::string_view value);

// The first value of header `lower_name` (names compare without regard to ASCII case), when
// it passes header_value_ok; nothing when the header is missing or its first value fails.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view lower_name);

// Compares two secrets. Different lengths answer at once; equal lengths are compared over
// every byte, so the time taken does not tell where the first difference lies.
bool constant_time_equal(std::string_view a, std::string_view b);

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

}  // namespace tolvane::grpc::auth
