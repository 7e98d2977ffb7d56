// UTF-8 checks and Unicode-aware trimming.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input is expected to be UTF-8; bytes that do not decode are kept.
std::string_view trim(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The bytes as well-formed UTF-8: each ill-formed run (a maximal part of a sequence that
// could not go on to a character, or one stray byte) becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tolvane::util
