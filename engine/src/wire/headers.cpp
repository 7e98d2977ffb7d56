/*
 * Compares header names and checks header values byte by byte; first_header combines the two into
 * a look-up.
 */
#include "wire/headers.h"

namespace tolvane::wire {

bool header_name_is(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Only `name` is folded, so a capital in `lower_name` would match nothing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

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
    // The search ends at the first matching name, so a bad first value hides a good later one.
    if (!header_value_ok(value)) return std::nullopt;
    // The view points into `headers` and is valid only while that string stays unchanged.
    return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace tolvane::wire
