// What every fuzz target shares: a check that stops the run with a message, and a way to cut
// the input into the pieces a reader takes one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// A property the reader promises; a broken one is a finding, as a crash is.
inline void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator`, the separators left out.
inline std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = input.find(separator);
    pieces.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    input.remove_prefix(at + 1);
  }
}

}  // namespace fuzz
