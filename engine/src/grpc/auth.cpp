/*
 * Admits a call by its token header: the header's first value is found and screened, then compared
 * with the expected token, and only a match writes the Principal into the extensions.
 */
#include "grpc/auth.h"

#include "grpc/request.h"

namespace tolvane::grpc::auth {

bool header_value_ok(std::string_view value) {
  for (char ch : value) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const Headers& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, lower_name)) continue;
    // A bad first value ends the search, so a well-formed duplicate after it is not used.
    if (!header_value_ok(value)) return std::nullopt;
    // The view borrows from `headers` and must not outlive that entry.
    return std::string_view(value);
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; the differences are only inspected at the end.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps earlier differences: "ab" against "cb" gives 0x02, then stays 0x02.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

std::optional<Status> AuthInterceptor::call(Headers& headers, Extensions& extensions) const {
  std::optional<std::string_view> presented = first_header(headers, kLocalTokenHeader);
  if (!presented) return status(StatusCode::unauthenticated, "no credential presented");
  // An unset token is refused before `*token` is read.
  if (!token || !constant_time_equal(*presented, *token)) {
    return status(StatusCode::permission_denied, "invalid credential");
  }
  extensions.principal = Principal{principal};
  return std::nullopt;
}

}  // namespace tolvane::grpc::auth
