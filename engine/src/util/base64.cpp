/*
 * Converts bytes to base64 text and back for two alphabets that differ only in their last two
 * symbols. Both encoders share one loop, and both decoders share decode_symbols, each with its own
 * reverse table built at compile time. That decoder knows no padding: base64_decode strips it
 * first, while in the URL-safe form "=" fails as an unknown symbol.
 */
#include "util/base64.h"

#include <array>

namespace tolvane::util {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; 0 could not, being the value of "A".
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

std::string encode(const std::uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (std::size_t rest = n - i; rest > 0) {
    // The missing low bits are zero: a lone byte 0x4D becomes "TQ", then "==" if padded.
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes symbols only (no padding); a trailing group of 2 or 3 symbols must
// carry zero unused bits, a group of 1 is never valid.
std::optional<std::string> decode_symbols(std::string_view s, const std::array<std::int8_t, 256>& rev) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    int v = rev[c];
    if (v < 0) return std::nullopt;
    // Older bits simply shift out of the top; only the low `bits` bits, at most 6 after each step,
    // still count.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits and passes; "TR" would give the same byte but leaves 0001, so it is
  // refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) { return encode(data, size, kStd, true); }

std::string base64_encode(std::string_view data) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two "=" are stripped; in "A===" the third stays in the body and fails the table
  // lookup.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  // With padding removed, the last group must be exactly 4 - pad symbols.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_symbols(body, kStdRev);
}

std::string base64url_encode(std::string_view data) {
  return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), kUrl, false);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode_symbols(text, kUrlRev); }

}  // namespace tolvane::util
