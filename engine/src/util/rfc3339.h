// RFC 3339 timestamps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::util {

// UTC, to the second, with a fraction only when it is not zero (3, 6 or 9
// digits, the fewest that show it exactly), then "+00:00", never "Z":
// "2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00.250+00:00".
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space in
// place of "T" are accepted too. Fraction digits beyond nanoseconds are
// dropped; a leap second (:60) counts as the first second of the next minute.
// Nothing when the text is malformed, names no real date, or lies outside
// what a time_point can hold (about the years 1678 to 2261).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace tolvane::util
