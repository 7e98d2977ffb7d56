/*
 * Walks byte strings one UTF-8 sequence at a time to check, trim or repair them. decode_one is the
 * shared step: the checker stops at its first 0, the trimmer calls it from both ends, and the
 * lossy conversion replaces what it rejects, with ill_formed_length saying how far to move on. The
 * escaper works on raw bytes instead and looks one byte ahead for the two-byte C1 controls.
 * Nothing is kept between calls.
 */
#include "util/text.h"

#include <cstdint>

namespace tolvane::util {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::size_t left = s.size() - i;
  // The first byte is read before any length check, so i must be less than s.size().
  std::uint8_t c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp, min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. min is the
  // smallest code point that needs this many bytes.
  if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // E0 80 AF comes to 0x2F, below the 0x800 a three-byte form needs, so it is refused as overlong;
  // ED A0 80 comes to 0xD800, a surrogate.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  out = cp;
  return len;
}


// How many bytes at s[i], where no well-formed sequence starts, one U+FFFD stands for: the
// lead byte and the continuation bytes that could still have led to a character.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(s[i]);
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  std::size_t len = 1;
  while (len <= need && i + len < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    if (b < lo || b > hi) break;
    // Only the byte right after the lead can have a narrowed range. F0 9F 98 before an "A" gives
    // 3, while E0 80 gives 1 because 80 is below A0.
    lo = 0x80, hi = 0xbf;
    ++len;
  }
  return len;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Fast path over ASCII runs.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_one(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t len = decode_one(text, start, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xc0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    std::size_t len = decode_one(text, k, cp);
    // The length must reach exactly to end: in a space followed by a stray 0x80, the step back
    // lands on the space, whose length 1 stops short, so both bytes stay.
    if (len == 0 || k + len != end || !is_unicode_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    if (std::size_t len = decode_one(bytes, i, cp); len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      i += ill_formed_length(bytes, i);
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tolvane::util
