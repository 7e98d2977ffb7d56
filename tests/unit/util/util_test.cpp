#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/fd.h"
#include "util/line_buffer.h"
#include "util/memory.h"
#include "util/rfc3339.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tolvane::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// --- base64 ---

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string data = all.substr(0, n) + all.substr(256 - n % 7);
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
  }
}

TEST(Base64Test, StandardDecodingIsStrict) {
  const char* rejected[] = {
      "Zg",           // padding missing
      "Zg=",          // padding short
      "Zg===",        // padding too long
      "Zm8",          // padding missing
      "Zh==",         // unused bits not zero (canonical is Zg==)
      "Zm9=",         // unused bits not zero (canonical is Zm8=)
      "Z===",         // a single symbol never makes a byte
      "====",         // nothing but padding
      "Zg==Zg==",     // padding in the middle
      "Z=g=",         // padding between symbols
      "-_8=",         // URL-safe alphabet
      "Zm9v Yg==",    // white space inside
      "Zm9vYg==\n",   // trailing line end
      " Zm9v",        // leading space
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : rejected) EXPECT_FALSE(base64_decode(text).has_value()) << '"' << text << '"';
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff"));
}

TEST(Base64Test, UrlSafeHasNoPaddingAndItsOwnAlphabet) {
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_EQ(base64url_decode(""), "");
  for (const char* text : {"Zg==", "Zg=", "+/8", "Z", "Zh", "Zm9", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << '"' << text << '"';
  }
}

// --- UTF-8 and trimming ---

TEST(Utf8Test, AcceptsWellFormedText) {
  for (const char* text :
       {"", "plain", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "caf\xc3\xa9 \xe2\x82\xac"}) {
    EXPECT_TRUE(is_utf8(text)) << text;
  }
  EXPECT_TRUE(is_utf8(std::string_view("a\0b", 3)));
}

TEST(Utf8Test, RejectsMalformedSequences) {
  const char* rejected[] = {
      "\x80",              // lone continuation
      "\xc0\xaf",          // overlong "/"
      "\xc1\xbf",          // overlong two-byte
      "\xe0\x80\xaf",      // overlong three-byte
      "\xf0\x80\x80\xaf",  // overlong four-byte
      "\xed\xa0\x80",      // U+D800, a surrogate
      "\xed\xbf\xbf",      // U+DFFF
      "\xf4\x90\x80\x80",  // U+110000, beyond the last code point
      "\xf5\x80\x80\x80",  // lead byte that can only start > U+10FFFF
      "\xff",              //
      "\xc3",              // truncated two-byte
      "\xe2\x82",          // truncated three-byte
      "\xf0\x9f\x98",      // truncated four-byte
      "\xe2\x28\xa1",      // bad continuation
      "ok\xc3",            // truncated at the end after ASCII
  };
  for (const char* text : rejected) EXPECT_FALSE(is_utf8(text)) << testing::PrintToString(std::string(text));
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\u00a0a\u00a0", "a"},              // no-break space
      {"\u3000a\u3000", "a"},              // ideographic space
      {"\u2028\u205f\u1680a\u0085", "a"},  // line separator, math space, ogham, next line
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not White_Space
      {"\ufeffa", "\ufeffa"},              // nor is the byte-order mark
      {"   ", ""},
      {"", ""},
      {"a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << testing::PrintToString(std::string(in));
}

TEST(TrimTest, KeepsBytesThatDoNotDecode) {
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("\xc2 a"), "\xc2 a");  // truncated lead, then a space: nothing trimmed at the start
  EXPECT_EQ(trim("a \xa0"), "a \xa0");  // a stray continuation byte is not a no-break space
  EXPECT_EQ(trim("a\xe3\x80\x80\x80"), "a\xe3\x80\x80\x80");  // U+3000 followed by a stray byte
  EXPECT_EQ(trim("\xe3\x80 a"), "\xe3\x80 a");                // truncated U+3000
}

TEST(Utf8Lossy, EachIllFormedRunBecomesOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                                // cut short at the end
      {"\xe2\x82" "x", r + "x"},                  // two bytes of three, then ASCII
      {"\xf0\x9f\x98", r},                        // three bytes of four
      {"\xe0\x80\x80", r + r + r},                // overlong: the lead cannot go on with 0x80
      {"\xed\xa0\x80", r + r + r},                // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\x80\xbf", r + r},                        // stray continuation bytes
      {"\xc3\xc3\xa9", r + "\xc3\xa9"},
      {std::string("\0\xfe", 2), std::string("\0", 1) + r},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_utf8_lossy(in), want) << testing::PrintToString(in);
    EXPECT_TRUE(is_utf8(to_utf8_lossy(in)));
  }
}

// --- UUID ---

TEST(EscapeControls, WritesOutEveryControlCharacterAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text \u2192 \u2014 \u00e9", "plain text \u2192 \u2014 \u00e9"},
      {"a\nb", "a\\x0ab"},
      {"a\r\tb", "a\\x0d\\x09b"},
      {"\x1b[2Kforged", "\\x1b[2Kforged"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"next line\xc2\x85here", "next line\\u0085here"},  // U+0085, a C1 control
      {"\xc2\xa0kept", "\xc2\xa0kept"},                    // U+00A0 is not one
      {"stray \xc2", "stray \xc2"},                        // an incomplete sequence stays as it is
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out) << in;
}

TEST(UuidTest, IsAVersion4UuidInLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// --- RFC 3339 ---

Clock::time_point at(std::chrono::sys_days day, Clock::duration since_midnight = {}) {
  return Clock::time_point(day.time_since_epoch()) + since_midnight;
}

constexpr auto kDay = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

TEST(Rfc3339Test, FormatsUtcWithTheShortestExactFraction) {
  const std::pair<Clock::time_point, const char*> cases[] = {
      {Clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {at(kDay, 12h + 3min + 4s), "2024-05-01T12:03:04+00:00"},
      {at(kDay, 4s + 250ms), "2024-05-01T00:00:04.250+00:00"},
      {at(kDay, 4s + 1ms), "2024-05-01T00:00:04.001+00:00"},
      {at(kDay, 4s + 123456us), "2024-05-01T00:00:04.123456+00:00"},
      {at(kDay, 4s + 100us), "2024-05-01T00:00:04.000100+00:00"},
      {at(kDay, 4s + 123456789ns), "2024-05-01T00:00:04.123456789+00:00"},
      {at(kDay, 4s + 1ns), "2024-05-01T00:00:04.000000001+00:00"},
      {at(kDay, 23h + 59min + 59s + 999999999ns), "2024-05-01T23:59:59.999999999+00:00"},
      {at(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}), "2024-02-29T00:00:00+00:00"},
      {Clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {Clock::time_point{} - 1500ms, "1969-12-31T23:59:58.500+00:00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(format_rfc3339(t), want);
}

TEST(Rfc3339Test, FormatsTheEndsOfTheClockRange) {
  EXPECT_EQ(format_rfc3339(Clock::time_point::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_rfc3339(Clock::time_point::max()), "2262-04-11T23:47:16.854775807+00:00");
}

TEST(Rfc3339Test, ParsesOffsetsAndFractions) {
  const std::pair<const char*, Clock::time_point> cases[] = {
      {"2024-05-01T12:03:04Z", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01T12:03:04z", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01t12:03:04Z", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01 12:03:04Z", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01T12:03:04+00:00", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01T12:03:04-00:00", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01T14:33:04+02:30", at(kDay, 12h + 3min + 4s)},
      {"2024-04-30T23:03:04-13:00", at(kDay, 12h + 3min + 4s)},
      {"2024-05-01T00:00:00+23:59", at(kDay, -23h - 59min)},
      {"2024-05-01T00:00:04.5Z", at(kDay, 4s + 500ms)},
      {"2024-05-01T00:00:04.250+00:00", at(kDay, 4s + 250ms)},
      {"2024-05-01T00:00:04.123456789Z", at(kDay, 4s + 123456789ns)},
      {"2024-05-01T00:00:04.1234567899Z", at(kDay, 4s + 123456789ns)},  // beyond nanoseconds: dropped
      {"2024-05-01T00:00:04.000000001-01:00", at(kDay, 1h + 4s + 1ns)},
      {"2024-02-29T00:00:00Z", at(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29})},
      {"2016-12-31T23:59:60Z", at(std::chrono::sys_days{std::chrono::year{2017} / 1 / 1})},  // leap second
      {"1969-12-31T23:59:59.999999999Z", Clock::time_point{} - 1ns},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_rfc3339(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text << " parsed as " << format_rfc3339(*got);
  }
}

TEST(Rfc3339Test, RejectsMalformedOrImpossibleTimes) {
  for (const char* text : {
           "",
           "2024-05-01",
           "2024-05-01T12:03:04",        // no offset
           "2024-05-01T12:03Z",          // no seconds
           "2024-05-01T12:03:04.Z",      // empty fraction
           "2024-05-01T12:03:04+0200",   // offset without colon
           "2024-05-01T12:03:04+02",     // short offset
           "2024-05-01T12:03:04+24:00",  // offset hour out of range
           "2024-05-01T12:03:04+02:60",  // offset minute out of range
           "2024-05-01T12:03:04ZZ",      // trailing junk
           "2024-05-01T12:03:04Z ",      // trailing space
           " 2024-05-01T12:03:04Z",      // leading space
           "2024-5-01T12:03:04Z",        // one-digit month
           "24-05-01T12:03:04Z",         // two-digit year
           "2024-05-01X12:03:04Z",       // bad separator
           "2024/05/01T12:03:04Z",       // bad date separators
           "2024-13-01T00:00:00Z",       // month 13
           "2024-00-01T00:00:00Z",       // month 0
           "2024-04-31T00:00:00Z",       // April has 30 days
           "2023-02-29T00:00:00Z",       // not a leap year
           "2024-05-00T00:00:00Z",       // day 0
           "2024-05-01T24:00:00Z",       // hour 24
           "2024-05-01T12:60:00Z",       // minute 60
           "2024-05-01T12:00:61Z",       // second 61
           "2024-05-01T12:03:+4Z",       // sign inside a field
           "9999-12-31T23:59:59Z",       // beyond what the clock holds
           "0001-01-01T00:00:00Z",       // before what the clock holds
       }) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << '"' << text << '"';
  }
}

TEST(Rfc3339Test, FormattedTextParsesBack) {
  for (Clock::duration d : {Clock::duration{0s}, Clock::duration{4s + 250ms}, Clock::duration{4s + 123456us},
                            Clock::duration{4s + 7ns}}) {
    const Clock::time_point t = at(kDay, d);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
  }
}

// ---- Returning freed memory ----

TEST(FreedMemory, TrimsOnceAfterAQuietLookWithMoreThanTheSlackFree) {
  struct Look {
    std::size_t in_use;
    std::size_t held_free;
    bool trims;
  };
  // The slack is 100 bytes; the first look compares with nothing in use.
  const std::vector<Look> looks = {
      {5000, 9000, false},  // busy: the count changed since the previous look
      {5000, 9000, true},   // quiet, and more than the slack held free
      {5000, 9000, false},  // still quiet: already trimmed
      {6000, 9000, false},  // busy again
      {6000, 100, false},   // quiet, but no more than the slack free
      {6000, 101, true},    // quiet with more than the slack: trimmed
      {7000, 5000, false},  // busy
      {6000, 5000, false},  // busy: down is a change too
      {6000, 5000, true},   // quiet
  };
  FreedMemory memory(100);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(memory.should_trim(looks[i].in_use, looks[i].held_free), looks[i].trims) << "look " << i;
  }
}

// ---- Descriptor limit ----

TEST(DescriptorLimit, TheSoftLimitGoesAsFarAsTheHardLimitAndThePlatformAllow) {
  struct Case {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    std::optional<rlim_t> platform_max;
    std::optional<rlim_t> wanted;
  };
  const Case cases[] = {
      {"below a finite hard limit", 1024, 524288, 1048576, 524288},
      {"at the hard limit already", 524288, 524288, 1048576, std::nullopt},
      {"a finite hard limit, the platform's most unknown", 1024, 4096, std::nullopt, 4096},
      {"an unlimited hard limit: the platform's most", 256, RLIM_INFINITY, 24576, 24576},
      {"an unlimited hard limit, at the platform's most already", 24576, RLIM_INFINITY, 24576, std::nullopt},
      {"a hard limit above the platform's most", 256, 100000, 24576, 24576},
      {"an unlimited hard limit, the platform's most unknown", 256, RLIM_INFINITY, std::nullopt, RLIM_INFINITY},
      {"an unlimited soft limit", RLIM_INFINITY, RLIM_INFINITY, 24576, std::nullopt},
      {"above the platform's most already", 30000, RLIM_INFINITY, 24576, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(descriptor_soft_limit(c.soft, c.hard, c.platform_max), c.wanted);
  }
}

// ---- LineBuffer ----

// Every whole line the buffer holds, taken out.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  while (std::optional<std::string_view> line = buffer.next_line()) lines.emplace_back(*line);
  return lines;
}

TEST(LineBufferTest, CutsPiecesIntoLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // taken after each piece, in order
    std::string rest;
  };
  const Case cases[] = {
      {{"a\nb", "c\n\nd"}, {"a", "bc", ""}, "d"},
      {{"\n"}, {""}, ""},
      {{"abc"}, {}, "abc"},
      {{"x\r\n", "\r"}, {"x\r"}, "\r"},  // a carriage return is the caller's to drop
      {{"", "one", "", "\ntwo\n"}, {"one", "two"}, ""},
      {{"a\nbb\nccc\n", "d"}, {"a", "bb", "ccc"}, "d"},
      {{"x\ny", "z\n", "\n", "w", "v"}, {"x", "yz", ""}, "wv"},
  };
  for (const Case& c : cases) {
    LineBuffer buffer;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // Pieces given whole (taken over when nothing is held) and as views, in turn.
      if (i % 2 == 0) {
        buffer.append(std::string(c.pieces[i]));
      } else {
        buffer.append(std::string_view(c.pieces[i]));
      }
      for (std::string& line : drain(buffer)) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.lines) << c.pieces.size();
    EXPECT_EQ(buffer.size(), c.rest.size());
    EXPECT_EQ(buffer.take_rest(), c.rest);
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.next_line().has_value());
  }
}

// A long line in small pieces, and many short lines in one piece, cost time in proportion to
// their bytes: searching the whole buffer on every piece, or moving the rest after every line,
// took minutes here.
TEST(LineBufferTest, LongLinesInSmallPiecesAndManyLinesInOnePieceCostTheirBytes) {
  const std::clock_t start = std::clock();
  LineBuffer buffer;
  const std::string piece(100, 'y');
  constexpr std::size_t kLine = 16u << 20;
  for (std::size_t held = 0; held < kLine; held += piece.size()) {
    buffer.append(piece);
    ASSERT_FALSE(buffer.next_line().has_value());
  }
  buffer.append("\n" + std::string(4u << 20, '\n'));
  std::optional<std::string_view> first = buffer.next_line();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), kLine + piece.size() - kLine % piece.size());
  std::size_t empty_lines = 0;
  while (std::optional<std::string_view> line = buffer.next_line()) empty_lines += line->empty() ? 1 : 0;
  EXPECT_EQ(empty_lines, 4u << 20);
  EXPECT_TRUE(buffer.empty());
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  EXPECT_LT(seconds, 10.0) << "a few hundredths of a second when linear";
}

}  // namespace
}  // namespace tolvane::util
