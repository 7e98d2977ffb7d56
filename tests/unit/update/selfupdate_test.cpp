/*
 * Checks the shared record of the running and staged versions, and the functions that parse,
 * compare and filter version text. UpdateState::create returns a handle whose copies refer to one
 * record, which is tested first from one thread and then with readers running against a writer.
 * The version tests are tables of accepted and rejected text, where a rejected version never
 * counts as newer.
 */
#include "update/selfupdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::selfupdate {
namespace {

TEST(UpdateStateTest, StartsWithTheEngineVersionAndNothingStaged) {
  auto state = UpdateState::create();
  EXPECT_EQ(state->current, "0.0.4");
  EXPECT_EQ(kEngineVersion, "0.0.4");
  EXPECT_FALSE(state->staged_version().has_value());
}

TEST(UpdateStateTest, LaterStoreReplacesEarlierOne) {
  auto state = UpdateState::create();
  auto other = state;  // every holder sees the same record
  state->set_staged("0.0.5");
  // The comparison with an optional passes only if a value is present and equal.
  EXPECT_EQ(other->staged_version(), "0.0.5");
  other->set_staged("0.0.6");
  EXPECT_EQ(state->staged_version(), "0.0.6");
}

TEST(UpdateStateTest, ReadersDuringAStoreSeeEitherNothingOrAWholeVersion) {
  auto state = UpdateState::create();
  const std::string version(200, '7');  // long enough to live on the heap
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        auto v = state->staged_version();
        // An empty result is allowed, since a reader may run before the first store. Every store
        // writes the same 200 characters, so any other text would be a torn read.
        if (v && *v != version) bad = true;
      }
    });
  }
  // The main thread is the only writer and overlaps with the four readers; bad is checked after
  // they are joined.
  for (int k = 0; k < 2000; ++k) state->set_staged(version);
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
}

TEST(VersionTest, ParsesTriplesAndDefaultsThePatch) {
  EXPECT_EQ(parse_version("1.2.3"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("1.0"), (Version{1, 0, 0}));
  EXPECT_EQ(parse_version("1.2.3.x"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("1.2.3-rc.1"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("1.2+build.7"), (Version{1, 2, 0}));
  // The largest value 64 bits can hold is accepted; the next test rejects the number one higher.
  EXPECT_EQ(parse_version("18446744073709551615.0.0"), (Version{18446744073709551615u, 0, 0}));
}

TEST(VersionTest, RejectsMalformedTexts) {
  for (const char* text :
       {"", "1", "v1.2.3", " 1.2.3", "1.2.3 ", "1..5", "1.2.", ".1.2", "1.2.a", "1.-2.3", "1.+2",
        "18446744073709551616.0.0", "1.2.18446744073709551616", "-1.2.3", "\xef\xbc\x91.2.3"}) {
    EXPECT_FALSE(parse_version(text).has_value()) << '"' << text << '"';
  }
}

// Suffixes are ignored, so "0.0.5-rc.1" compares as 0.0.5 and beats 0.0.4, while "0.0.4-rc.1" only
// equals it. Text that does not parse, on either side, gives false.
TEST(VersionTest, IsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.0.5", "0.0.4", true},
      {"0.0.4", "0.0.4", false},
      {"0.0.3", "0.0.4", false},
      {"0.0.10", "0.0.9", true},  // by value, not as text
      {"1.0", "0.9.9", true},
      {"0.1", "0.0.4", true},
      {"1.0", "1.0.0", false},
      {"0.0.4-rc.1", "0.0.4", false},
      {"0.0.4+build.9", "0.0.4", false},
      {"0.0.5-rc.1", "0.0.4", true},
      {"v0.0.5", "0.0.4", false},
      {" 0.0.5", "0.0.4", false},
      {"1", "0.0.4", false},
      {"1..5", "0.0.4", false},
      {"1.2.", "0.0.4", false},
      {"1.2.3.9", "1.2.3", false},
      {"99999999999999999999.0.0", "0.0.4", false},
      {"0.0.5", "garbage", false},
      {"0.0.5", "", false},
      {"2.0.0", "1.99999.99999", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

// This check is looser than parse_version: a leading "v" passes here but does not parse.
TEST(VersionTest, OnlyTheReleaseFormIsAVersion) {
  for (const char* text : {"0.0.5", "1.2.3-rc.1", "1.2.3+build.7", "v0.0.9", "0.0.4-RC-2"}) {
    EXPECT_TRUE(is_release_version(text)) << text;
  }
  // These are std::string rather than C strings because the last row has length 6 and ends in a
  // zero byte, which a C string would lose.
  for (const std::string& text : {std::string(), std::string("0.0.5\n"), std::string("0.0.5\rx"),
                                   std::string("0.0.5 x"), std::string("0.0.5\t"), std::string("0.0.5\x1b[2K"),
                                   std::string("0.0.5/x"), std::string("0.0.5\xc2\x85"),
                                   std::string("\xef\xbc\x91.2.3"), std::string("0.0.5\0", 6)}) {
    EXPECT_FALSE(is_release_version(text)) << text;
  }
}

}  // namespace
}  // namespace tolvane::selfupdate
