// Header lists as the HTTP layer, the front and the dispatch pass them along, and the
// look-ups every layer shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::wire {

// Header names and values in arrival order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case; `lower_name` is given in lower case.
bool header_name_is(std::string_view name, std::string_view lower_name);

// True when every byte is TAB or printable ASCII (0x20-0x7E). A header value that fails this
// counts as absent wherever the engine reads one.
bool header_value_ok(std::string_view value);

// The first value of header `lower_name` (names compare without regard to ASCII case), when
// it passes header_value_ok; nothing when the header is missing or its first value fails.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view lower_name);

}  // namespace tolvane::wire
