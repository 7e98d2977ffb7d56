/*
 * Turns Kubernetes quantity strings into doubles, and times into short ages. Both quantity parsers
 * trim the text, look at its end for a unit, hand the rest to read_number and scale the result.
 * Unreadable text becomes 0 there, so callers get no error to handle. The age functions meet in
 * the two-argument humanize_age, which works from a given now, so that a set of rows can share one
 * clock reading. Nothing here keeps state between calls.
 */
#include "kube_ops/quantity.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/rfc3339.h"
#include "util/text.h"

namespace tolvane::kube_ops {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain decimal floating point: [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits].
// Nothing else: no inf or nan, no hex, no blanks. A value beyond the range of a
// double becomes infinity (or zero when too small), as an ordinary decimal
// reader would round it.
std::optional<double> read_number(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The sign is taken off here for both cases, so from_chars sees bare digits and the result is
  // negated at the end.
  const std::size_t body = i;

  std::size_t int_digits = 0, int_leading_zeros = 0, frac_digits = 0, frac_leading_zeros = 0;
  bool nonzero = false;
  for (; i < n && is_digit(s[i]); ++i, ++int_digits) {
    // Leading zeros are counted apart because they add nothing to the magnitude worked out below
    // when the value is out of range.
    if (!nonzero && s[i] == '0') ++int_leading_zeros;
    if (s[i] != '0') nonzero = true;
  }
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && is_digit(s[i]); ++i, ++frac_digits) {
      if (!nonzero && s[i] == '0') ++frac_leading_zeros;
      if (s[i] != '0') nonzero = true;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;

  long exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_start = i;
    for (; i < n && is_digit(s[i]); ++i) {
      // Further exponent digits are still consumed but no longer added, so a very long exponent
      // cannot overflow the long.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  double value = 0;
  // from_chars takes no "+", and the grammar above already admitted the text.
  auto [end, ec] = std::from_chars(s.data() + body, s.data() + n, value, std::chars_format::general);
  // from_chars leaves value untouched when the number is out of range, so the result has to be
  // chosen here.
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude of the first significant digit decides overflow or underflow.
    long magnitude = int_digits > int_leading_zeros
                         ? exponent + static_cast<long>(int_digits - int_leading_zeros) - 1
                         : exponent - static_cast<long>(frac_leading_zeros) - 1;
    // "1e400" has magnitude 400 and becomes infinity; "0.001e-400" has two zeros after the point,
    // so -400 - 2 - 1 = -403, and becomes 0.
    value = magnitude > 0 && nonzero ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + n) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double number_or_zero(std::string_view s) { return read_number(s).value_or(0.0); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string humanize_age(std::chrono::system_clock::time_point when,
                         std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  // Widened so that no pair of time points can overflow; division truncates toward zero.
  const __int128 diff =
      static_cast<__int128>(now.time_since_epoch().count()) - when.time_since_epoch().count();
  const __int128 per_second = std::chrono::system_clock::duration(seconds(1)).count();
  const __int128 secs = diff / per_second;
  // A time in the future gives a negative difference and counts as 0.
  const std::int64_t n = secs > 0 ? static_cast<std::int64_t>(secs) : 0;
  // The largest unit that fits is used alone and the remainder dropped: 86399 seconds give "23h",
  // 86400 give "1d".
  if (n >= 86400) return std::to_string(n / 86400) + "d";
  if (n >= 3600) return std::to_string(n / 3600) + "h";
  if (n >= 60) return std::to_string(n / 60) + "m";
  return std::to_string(n) + "s";
}

std::string humanize_age(std::chrono::system_clock::time_point when) {
  return humanize_age(when, std::chrono::system_clock::now());
}

std::string age_since(std::optional<std::string_view> timestamp, std::chrono::system_clock::time_point now) {
  if (!timestamp) return {};
  const std::optional<std::chrono::system_clock::time_point> when = util::parse_rfc3339(*timestamp);
  return when ? humanize_age(*when, now) : std::string();
}

double parse_cpu_cores(std::string_view quantity) {
  std::string_view s = util::trim(quantity);
  if (!s.empty()) {
    // What precedes the unit is not trimmed again: "250m" gives 0.25, while "250 m" leaves "250 ",
    // which does not read and gives 0.
    std::string_view rest = s.substr(0, s.size() - 1);
    switch (s.back()) {
      case 'm':
        return number_or_zero(rest) / 1e3;
      case 'u':
        return number_or_zero(rest) / 1e6;
      case 'n':
        return number_or_zero(rest) / 1e9;
      default:
        break;
    }
  }
  return number_or_zero(s);
}

double parse_memory_bytes(std::string_view quantity) {
  struct Suffix {
    std::string_view text;
    double factor;
  };
  static constexpr Suffix kBinary[] = {
      {"Ki", 0x1p10}, {"Mi", 0x1p20}, {"Gi", 0x1p30}, {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60},
  };
  static constexpr Suffix kDecimal[] = {
      {"k", 1e3}, {"M", 1e6}, {"G", 1e9}, {"T", 1e12}, {"P", 1e15}, {"E", 1e18},
  };

  std::string_view s = util::trim(quantity);
  // Binary first: "1Ei" is 2^60, not an unreadable "1E" and an "i".
  for (const auto& [suffix, factor] : kBinary) {
    if (ends_with(s, suffix)) return number_or_zero(s.substr(0, s.size() - suffix.size())) * factor;
  }
  // "1E" is taken as a suffix and gives 1e18, while "1E3" ends in a digit, matches no suffix and
  // is read below as 1000.
  for (const auto& [suffix, factor] : kDecimal) {
    if (ends_with(s, suffix)) return number_or_zero(s.substr(0, s.size() - suffix.size())) * factor;
  }
  return number_or_zero(s);
}

}  // namespace tolvane::kube_ops
