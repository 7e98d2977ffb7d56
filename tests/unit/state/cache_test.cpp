/*
 * Exercises CacheStore against real files in a temporary home. A key is trimmed and hashed to a
 * file name, and set() writes the value with its time as JSON to a ".tmp" file beside the entry
 * before renaming it into place, while get() reads the entry file again. Several tests therefore
 * put files or directories in the way of one of these steps and check that an older entry survives
 * and that no temporary file is left.
 */
#include "state/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::cache {
namespace {

namespace fs = std::filesystem;

// sha256("abc")
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The store object holds no home path of its own that the tests set; paths follow TOLVANE_HOME,
// which SetUp changes before any test body uses store_.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
    ::unsetenv("TOLVANE_HOME");
  }

  fs::path state_dir() const { return home_ / "kubernetes" / "state"; }
  fs::path dir() const { return state_dir() / "cache"; }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Puts raw text where the store looks for the key, bypassing set(), so that get() can be tried
  // on content that set() would not produce. An existing file is truncated first.
  void write_entry_file(std::string_view key, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(cache_path(key), std::ios::binary) << text;
  }

  fs::path home_;
  CacheStore store_;
};

TEST_F(CacheTest, PathIsDigestOfTrimmedKey) {
  EXPECT_EQ(cache_path("abc"), dir() / kAbcDigest);
  EXPECT_EQ(cache_path("  abc \t\n"), dir() / kAbcDigest);
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(cache_path("\xc2\xa0"
                       "abc\xe3\x80\x80"),
            dir() / kAbcDigest);
  // A SHA-256 digest in hex is 64 characters whatever the key, so any key makes a valid file name.
  // White space inside a key counts, which is why "a b" and "ab" get different files.
  EXPECT_EQ(cache_path("a b").filename().string().size(), 64u);
  EXPECT_NE(cache_path("a b"), cache_path("ab"));
}

TEST_F(CacheTest, SetThenGetAndExactFileBytes) {
  std::int64_t before = now_ms();
  SetResult r = store_.set("abc", "v");
  std::int64_t after = now_ms();
  EXPECT_TRUE(r.written);
  EXPECT_GE(r.refreshed_at, before);
  EXPECT_LE(r.refreshed_at, after);

  // Pins the format byte for byte: value first, no spaces and no newline at the end. The time in
  // the file is the same one that set() returned.
  EXPECT_EQ(read(dir() / kAbcDigest),
            "{\"value\":\"v\",\"refreshedAt\":" + std::to_string(r.refreshed_at) + "}");
  EXPECT_EQ(store_.get("abc"), (Entry{"v", r.refreshed_at}));
  EXPECT_EQ(store_.get(" abc "), (Entry{"v", r.refreshed_at}));
  EXPECT_FALSE(fs::exists(dir() / (std::string(kAbcDigest) + ".tmp")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(CacheTest, SecondSetReplacesValueAndTime) {
  SetResult first = store_.set("abc", "one");
  // Times have millisecond resolution, so without a pause both sets could fall in the same
  // millisecond and the strict comparison would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  SetResult second = store_.set("  abc", "two");
  EXPECT_GT(second.refreshed_at, first.refreshed_at);
  EXPECT_EQ(store_.get("abc"), (Entry{"two", second.refreshed_at}));
}

TEST_F(CacheTest, FreshHomeCreatesDirsWithDefaultPermissions) {
  // The umask belongs to the process, so it is fixed for the expected modes and put back before
  // the first assertion that could leave the test. With 022, directories come out as 0755 and the
  // entry file as 0644.
  mode_t old = ::umask(022);
  SetResult r = store_.set("k", "v");
  ::umask(old);
  ASSERT_TRUE(r.written);
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms dflt = fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write);
  EXPECT_EQ(perms(state_dir()), dflt);
  EXPECT_EQ(perms(dir()), dflt);
  EXPECT_EQ(perms(cache_path("k")),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CacheTest, BlankKeys) {
  // The last key is a Unicode em space, so blank is judged after the same trimming as in
  // cache_path. A blank key stores nothing and creates no directory, but set() still reports a
  // time.
  for (std::string_view key : {"", "   ", "\t\n", "\xe2\x80\x83"}) {
    std::int64_t before = now_ms();
    SetResult r = store_.set(key, "v");
    EXPECT_FALSE(r.written);
    EXPECT_GE(r.refreshed_at, before);
    EXPECT_LE(r.refreshed_at, now_ms());
    EXPECT_EQ(store_.get(key), std::nullopt);
    EXPECT_FALSE(store_.remove(key));
  }
  EXPECT_FALSE(fs::exists(home_ / "kubernetes"));
}

TEST_F(CacheTest, Remove) {
  EXPECT_FALSE(store_.remove("never"));
  ASSERT_TRUE(store_.set("k", "v").written);
  EXPECT_TRUE(store_.remove(" k"));
  EXPECT_EQ(store_.get("k"), std::nullopt);
  EXPECT_FALSE(store_.remove("k"));
}

TEST_F(CacheTest, EntryFileReading) {
  struct Case {
    std::string text;
    std::optional<Entry> want;
  };
  // Both members are required with exact types, while their order, the spacing and extra members
  // do not matter. The time must be a 64-bit integer literal: 9223372036854775807 is accepted, one
  // more overflows, and 1e3 is refused although it equals 1000. Whatever does not fit reads as no
  // entry, not as an error.
  const std::vector<Case> cases = {
      {R"({"value":"v","refreshedAt":5})", Entry{"v", 5}},
      {R"({ "refreshedAt" : -7 , "value" : "v", "extra": [1] })", Entry{"v", -7}},
      {R"({"value":"v","refreshedAt":9223372036854775807})", Entry{"v", INT64_MAX}},
      {R"({"value":"v"})", std::nullopt},
      {R"({"refreshedAt":5})", std::nullopt},
      {R"({"value":"v","refreshedAt":"5"})", std::nullopt},
      {R"({"value":"v","refreshedAt":5.5})", std::nullopt},
      {R"({"value":"v","refreshedAt":1e3})", std::nullopt},
      {R"({"value":"v","refreshedAt":9223372036854775808})", std::nullopt},
      {R"({"value":null,"refreshedAt":5})", std::nullopt},
      {R"({"value":1,"refreshedAt":5})", std::nullopt},
      {R"(["v",5])", std::nullopt},
      {"{\"value\":\"\xff\",\"refreshedAt\":5}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_entry_file("k", c.text);
    EXPECT_EQ(store_.get("k"), c.want) << c.text;
  }
}

TEST_F(CacheTest, EscapingRoundTrips) {
  const std::vector<std::string> values = {
      "q\"uote\\back",
      std::string("nul\0ctl\x01\x1f\b\f\n\r\t", 13),
      "\xc3\xa5 \xf0\x9f\x98\x80 \xe2\x80\xa8",
      "",
  };
  for (const auto& v : values) {
    SetResult r = store_.set("\xc3\xa5-key\"", v);
    ASSERT_TRUE(r.written);
    EXPECT_EQ(store_.get("\xc3\xa5-key\""), (Entry{v, r.refreshed_at}));
  }
  EXPECT_EQ(render_entry(Entry{"a\"\x01\xc3\xa5", 3}),
            "{\"value\":\"a\\\"\\u0001\xc3\xa5\",\"refreshedAt\":3}");
}

TEST_F(CacheTest, NonUtf8ValueIsNotWritten) {
  ASSERT_TRUE(store_.set("k", "old").written);
  // The value is refused before the old entry is touched, so "old" stays readable. The result
  // still carries a time, so written is the field to check.
  SetResult r = store_.set("k", "\xff");
  EXPECT_FALSE(r.written);
  EXPECT_GT(r.refreshed_at, 0);
  EXPECT_EQ(store_.get("k")->value, "old");
}

TEST_F(CacheTest, BlockedCacheDirIsNotWritten) {
  fs::create_directories(state_dir());
  std::ofstream(dir()) << "in the way";
  std::int64_t before = now_ms();
  SetResult r = store_.set("k", "v");
  EXPECT_FALSE(r.written);
  EXPECT_GE(r.refreshed_at, before);
  EXPECT_EQ(store_.get("k"), std::nullopt);
  EXPECT_FALSE(store_.remove("k"));
}

TEST_F(CacheTest, FailedRenameKeepsNoTemp) {
  // A regular file cannot be renamed over a directory, so the temporary file is written but the
  // last step fails, and set() has to clean up after itself. remove() must also leave the
  // directory alone, although a plain filesystem remove would delete an empty one.
  fs::create_directories(cache_path("k"));  // a directory where the entry file goes
  SetResult r = store_.set("k", "v");
  EXPECT_FALSE(r.written);
  EXPECT_FALSE(fs::exists(cache_path("k").string() + ".tmp"));
  EXPECT_FALSE(store_.remove("k"));
  EXPECT_TRUE(fs::is_directory(cache_path("k")));
}

TEST_F(CacheTest, FailedTempOpenLeavesOldEntry) {
  SetResult old = store_.set("k", "old");
  ASSERT_TRUE(old.written);
  // Fails one step earlier than the test above: the temporary file cannot even be opened, and the
  // entry file is not reached.
  fs::create_directory(cache_path("k").string() + ".tmp");
  EXPECT_FALSE(store_.set("k", "new").written);
  EXPECT_EQ(store_.get("k"), (Entry{"old", old.refreshed_at}));
}

// Each thread writes 4096 copies of its own letter to one key and reads it back. The read may
// return another thread's value, so only its presence and length are checked; a missing or cut-off
// entry counts as bad. The counter is atomic because all six threads raise it.
TEST_F(CacheTest, ConcurrentOperationsNeverSeeHalfEntries) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t, &bad] {
      std::string value(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) {
        if (!store_.set("shared", value).written) ++bad;
        auto e = store_.get("shared");
        if (!e || e->value.size() != 4096) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tolvane::cache
