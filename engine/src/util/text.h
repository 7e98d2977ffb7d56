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

// The text with every control character written out, so that text from elsewhere printed in
// a line cannot end the line or pass for another: C0 controls and DEL as "\xHH", C1
// controls (U+0080 to U+009F) as "\u00HH". Everything else is kept byte for byte.
std::string escape_controls(std::string_view text);

}  // namespace tolvane::util
