// Strict base64 (RFC 4648): the standard alphabet with padding, and the
// URL-safe alphabet without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::util {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, always padded with "=".
std::string base64_encode(std::string_view data);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Standard alphabet only; the length must be a multiple of 4 with exactly the
// padding the encoder would write, unused bits of the last symbol must be zero,
// and no other character (white space, "-" or "_" included) is accepted.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding ("=" is refused); unused bits must be zero.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tolvane::util
