/*
 * Checks how ages become short text and how CPU and memory quantities become doubles. Most
 * expectations sit in tables that are looped over with the input echoed on failure, so one bad row
 * does not hide the others. Text that is no quantity is expected to give 0 rather than an error,
 * which a caller cannot tell from a real zero, while a number too large for a double gives
 * infinity.
 */
#include "kube_ops/quantity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace tolvane::kube_ops {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The count is cut, not rounded: 119s holds one whole minute and gives "1m", 86399s holds 23 whole
// hours and gives "23h". Days are the largest unit here, so 365 of them stay "365d".
TEST(HumanizeAgeTest, PicksOneTruncatedUnit) {
  const Clock::time_point now = Clock::time_point(1'700'000'000s);
  struct Case {
    Clock::duration age;
    const char* want;
  };
  // Negative ages are timestamps in the future.
  const Case cases[] = {
      {0s, "0s"},     {-10s, "0s"},        {-500ms, "0s"},         {59s, "59s"},  {59'900ms, "59s"},
      {60s, "1m"},    {119s, "1m"},        {3599s, "59m"},         {3600s, "1h"}, {86399s, "23h"},
      {86400s, "1d"}, {1'000'000s, "11d"}, {365 * 86400s, "365d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanize_age(now - c.age, now), c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count() << "ms";
  }
}

// The span between the clock's two extremes does not fit its signed duration, so a plain
// subtraction would overflow.
TEST(HumanizeAgeTest, ExtremeTimePointsDoNotOverflow) {
  EXPECT_EQ(humanize_age(Clock::time_point::max(), Clock::time_point::min()), "0s");
  const std::string far = humanize_age(Clock::time_point::min(), Clock::time_point::max());
  EXPECT_EQ(far.back(), 'd');
}

TEST(HumanizeAgeTest, ReadsTheSystemClock) {
  // The extra 30s keeps the age clear of the 2h boundary.
  EXPECT_EQ(humanize_age(Clock::now() - 2h - 30s), "2h");
  EXPECT_EQ(humanize_age(Clock::now() + 1h), "0s");
}

TEST(ParseCpuTest, Table) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"250m", 0.25},    {"2", 2},
      {" 4 ", 4},        {"\u00a04\u3000", 4},
      {"1500000u", 1.5}, {"2500000000n", 2.5},
      {"0.5", 0.5},      {"1.5e3", 1500},
      {"1.5E-1", 0.15},  {"+2", 2},
      {"-250m", -0.25},  {".5", 0.5},
      {"5.", 5},         {"", 0},
      {"   ", 0},        {"m", 0},
      {"1k", 0},         {"2M", 0},
      {"abc", 0},        {"1.5x", 0},
      {"inf", 0},        {"nan", 0},
      {"infm", 0},       {"0x10", 0},
      {"1e", 0},         {"e3", 0},
      {".", 0},          {"1.2.3", 0},
      {"--1", 0},        {"1 m", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parse_cpu_cores(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseMemoryTest, Table) {
  struct Case {
    const char* text;
    double want;
  };
  // Suffix case matters: "1k" is 1000 but "1K" is 0. The two-letter suffixes count by 1024, so
  // "1.5Gi" is 1.5 * 1024^3 = 1610612736.
  const Case cases[] = {
      {"16Gi", 17179869184.0},
      {"1024Ki", 1048576},
      {"1.5Gi", 1610612736},
      {"1Mi", 1048576},
      {"1Ti", 1099511627776.0},
      {"1Pi", 1125899906842624.0},
      {"1Ei", 1152921504606846976.0},
      {"1k", 1000},
      {"1K", 0},
      {"1500M", 1.5e9},
      {"1G", 1e9},
      {"1T", 1e12},
      {"1P", 1e15},
      {"2E", 2e18},
      {"123456", 123456},
      {" 123456\n", 123456},
      {"1e3", 1000},
      {"Ki", 0},
      {"i", 0},
      {"128974848000m", 0},
      {"", 0},
      {"1KiB", 0},
      {"1gi", 0},
      {"nanKi", 0},
      {"infE", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parse_memory_bytes(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseNumberTest, OutOfRangeNumbersRoundLikeADecimalReader) {
  EXPECT_EQ(parse_memory_bytes("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_memory_bytes("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_memory_bytes("1e-400"), 0.0);
  EXPECT_EQ(parse_cpu_cores("0.0000001e-400m"), 0.0);
  // A zero mantissa stays zero even when the exponent is itself too long for an integer; the next
  // line has the same exponent with mantissa 1 and overflows.
  EXPECT_EQ(parse_cpu_cores("0e99999999999999999999"), 0.0);
  EXPECT_EQ(parse_memory_bytes("1e99999999999999999999"), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tolvane::kube_ops
