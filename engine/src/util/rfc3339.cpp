/*
 * Converts between system_clock time points and RFC 3339 text through whole seconds since the
 * epoch plus nanoseconds. Formatting writes UTC with the offset "+00:00". Parsing checks the
 * fixed-width date and time first, then walks an optional fraction and a required offset, and
 * gives nullopt unless the whole text is used up.
 */
#include "util/rfc3339.h"

#include <cstdint>
#include <cstdio>

namespace tolvane::util {
namespace {

using std::chrono::system_clock;
namespace chr = std::chrono;

// Reads exactly `count` ASCII digits at s[pos].
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  // Text that is too short gives nullopt, so a successful read also proves that these positions
  // exist.
  if (pos + count > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string format_rfc3339(system_clock::time_point t) {
  // Plain integer floor division: no intermediate can overflow, even at the ends of the range.
  const std::int64_t ns = chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t per_sec = 1'000'000'000;
  std::int64_t secs = ns / per_sec;
  std::int64_t nanos = ns % per_sec;
  // Division truncates toward zero, so times before 1970 need a step down. One nanosecond before
  // the epoch gives secs 0 and nanos -1, corrected to -1 and 999999999; the days below follow
  // suit, giving 1969-12-31T23:59:59.999999999.
  if (nanos < 0) {
    nanos += per_sec;
    --secs;
  }
  std::int64_t days = secs / 86400;
  secs %= 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};

  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                          static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(len));
  // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 becomes ".500", 1000 becomes
  // ".000001", and a whole second gets no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      len = std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      len = std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(nanos / 1'000));
    } else {
      len = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(len));
  }
  out += "+00:00";
  return out;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
  // Fixed part: YYYY-MM-DDTHH:MM:SS
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), mday = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !mday || !hour || !minute || !second) return std::nullopt;
  // Indexing is in bounds here because the seconds, at 17 and 18, were read.
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;

  const chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                chr::day{static_cast<unsigned>(*mday)}};
  // Second 60 is accepted for leap seconds and counts on into the next minute: 23:59:60 equals
  // 00:00:00 of the next day.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // ".5" adds 5 * 100000000. From the tenth digit on scale is 0, so further digits are
      // accepted but cut off.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset_secs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted below to reach UTC: 12:00 at "+02:00" gives 7200 and so 10:00.
    offset_secs = (*oh * 3600 + *om * 60) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_secs;
  // The widest time_point holds nanoseconds in 64 bits.
  std::int64_t total;
  // A valid date beyond that range, such as one in the year 3000, gives nullopt and does not wrap.
  if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return system_clock::time_point(chr::duration_cast<system_clock::duration>(chr::nanoseconds(total)));
}

}  // namespace tolvane::util
