/*
 * Checks ClientStateStore, a map of strings held in memory and saved as one JSON file. load()
 * reads the file or starts empty, get() answers from memory, and set() changes the map and then
 * writes all of it through a temporary file and a rename. A save that fails still leaves the new
 * value in memory, so many tests compare three things: what set() returned, what get() gives and
 * what the file holds.
 */
#include "state/client_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/paths.h"

namespace tolvane::client_state {
namespace {

namespace fs = std::filesystem;

class ClientStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on the home again before the delete, since remove_all must be
    // able to list and change the directory. Errors go to ec and are ignored.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home_, ec);
    ::unsetenv("TOLVANE_HOME");
  }

  fs::path state_dir() const { return home_ / "kubernetes" / "state"; }
  fs::path state_file() const { return state_dir() / "client-state.json"; }

  // Returns an empty string when the file cannot be opened, so a missing file and an empty one
  // look the same here.
  std::string file_text() const {
    std::ifstream in(state_file(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void write_state_file(const std::string& text) {
    fs::create_directories(state_dir());
    std::ofstream(state_file(), std::ios::binary) << text;
  }

  fs::path home_;
};

// Loading and reading have no side effects on disk; directories appear only with the first set().
TEST_F(ClientStateTest, FreshHomeHasNothingAndCreatesNothing) {
  auto store = ClientStateStore::load();
  EXPECT_EQ(store->get("theme"), std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / "kubernetes"));
}

TEST_F(ClientStateTest, FirstSetCreatesPrivateDirAndExactFile) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("theme", "dark"));
  EXPECT_EQ(store->get("theme"), "dark");

  // The state directory is open to its owner only, mode 0700, unlike the one the cache makes with
  // default permissions. The file is indented by two spaces and has no newline at the end.
  EXPECT_EQ(fs::status(state_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(file_text(), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_FALSE(fs::exists(state_dir() / "client-state.json.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(state_dir()), fs::directory_iterator()), 1);
}

TEST_F(ClientStateTest, ExistingStateDirIsMadePrivateAgain) {
  fs::create_directories(state_dir());
  // Starts from mode 0755. The directory already exists, so creating it would change nothing, and
  // set() has to tighten the mode itself.
  fs::permissions(state_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(ClientStateStore::load()->set("k", "v"));
  EXPECT_EQ(fs::status(state_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ClientStateTest, RenderLayout) {
  // An empty map has no inner line break, while other maps put each member on its own line.
  // Quotes, backslashes and control characters are escaped, but 0x7f is written raw, as JSON
  // allows.
  EXPECT_EQ(render({}), "{}");
  EXPECT_EQ(render({{"a", "1"}, {"b", "2"}}), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  EXPECT_EQ(render({{"", ""}}), "{\n  \"\": \"\"\n}");
  EXPECT_EQ(render({{"q\"\\", "\n\t\x01\x7f"}}), "{\n  \"q\\\"\\\\\": \"\\n\\t\\u0001\x7f\"\n}");
  // Non-ASCII text is written as it is, not as \u escapes.
  EXPECT_EQ(render({{"kl\xc3\xa4r", "\xe2\x82\xac"}}), "{\n  \"kl\xc3\xa4r\": \"\xe2\x82\xac\"\n}");
}

TEST_F(ClientStateTest, EmptyKeyAndValueAreStored) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("", ""));
  EXPECT_EQ(store->get(""), "");
  EXPECT_EQ(file_text(), "{\n  \"\": \"\"\n}");
  // A second store loaded from disk shows that the empty key also survives the file, not just the
  // map in memory.
  EXPECT_EQ(ClientStateStore::load()->get(""), "");
}

// Spaces are part of the key, so " k " and "k" are two entries. Trimming as the cache does would
// merge them.
TEST_F(ClientStateTest, KeysAndValuesAreNotTrimmed) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set(" k ", " v "));
  EXPECT_EQ(store->get(" k "), " v ");
  EXPECT_EQ(store->get("k"), std::nullopt);
}

TEST_F(ClientStateTest, SecondSetReplacesInMemoryAndFile) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("theme", "dark"));
  ASSERT_TRUE(store->set("theme", "light"));
  EXPECT_EQ(store->get("theme"), "light");
  EXPECT_EQ(file_text(), "{\n  \"theme\": \"light\"\n}");
  EXPECT_EQ(ClientStateStore::load()->get("theme"), "light");
}

TEST_F(ClientStateTest, EscapingRoundTripsThroughTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quote\"d", "back\\slash"},
      {std::string("nul\0key", 7), std::string("ctl\x01\x1f\b\f\r\n\t", 11)},
      {"\xc3\xa5\xc3\xa4\xc3\xb6", "\xf0\x9f\x98\x80 \xe2\x80\xa8"},
      {"/slash", "</script>"},
  };
  auto store = ClientStateStore::load();
  for (const auto& [k, v] : cases) ASSERT_TRUE(store->set(k, v));

  auto reloaded = ClientStateStore::load();
  for (const auto& [k, v] : cases) EXPECT_EQ(reloaded->get(k), v) << k;
  // The file is standard JSON, readable by any parser.
  boost::json::value doc = boost::json::parse(file_text());
  EXPECT_EQ(doc.as_object().size(), cases.size());
}

// Loading is all or nothing. The cases with "n": null or "o": {} also hold a good "theme", yet it
// is not returned, because a single value that is not a string rejects the whole file.
TEST_F(ClientStateTest, BadFilesLoadEmpty) {
  const std::vector<std::string> cases = {
      "not json",
      "{\"theme\": 1}",
      "{\"theme\": \"dark\", \"n\": null}",
      "{\"theme\": \"dark\", \"o\": {}}",
      "[\"theme\"]",
      "\"theme\"",
      "{\"theme\": \"dark\"",
      "{\"theme\": \"dark\"} trailing",
      "{\"theme\": \"\xff\"}",
      "",
  };
  for (const auto& text : cases) {
    write_state_file(text);
    EXPECT_EQ(ClientStateStore::load()->get("theme"), std::nullopt) << text;
  }
}

TEST_F(ClientStateTest, ValidFileLoadsInAnyMemberOrderAndSpacing) {
  write_state_file("{\"b\":\"2\",\n\n   \"a\" : \"1\"}");
  auto store = ClientStateStore::load();
  EXPECT_EQ(store->get("a"), "1");
  EXPECT_EQ(store->get("b"), "2");
}

// The rejected content is not kept or merged: the next save writes only what is in memory, here
// the one new member.
TEST_F(ClientStateTest, UnreadableFileIsOverwrittenByNextSave) {
  write_state_file("{\"theme\": 1}");
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("x", "y"));
  EXPECT_EQ(file_text(), "{\n  \"x\": \"y\"\n}");
}

// The false result means "not saved", not "not set"; get() must go on giving the new value.
TEST_F(ClientStateTest, BlockedStateDirKeepsValueInMemory) {
  fs::create_directories(state_dir().parent_path());
  std::ofstream(state_dir()) << "in the way";
  auto store = ClientStateStore::load();
  EXPECT_FALSE(store->set("theme", "dark"));
  EXPECT_EQ(store->get("theme"), "dark");
}

TEST_F(ClientStateTest, FailedRenameLeavesOldFileAndNoTemp) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("theme", "dark"));
  // A directory in the file's place makes the rename fail.
  fs::rename(state_file(), state_dir() / "saved");
  // The earlier file has been moved to "saved", so its path is free for this directory. The
  // temporary file can still be written, which means that the failure comes at the rename and
  // set() has to delete it.
  fs::create_directory(state_file());
  EXPECT_FALSE(store->set("theme", "light"));
  EXPECT_FALSE(fs::exists(state_dir() / "client-state.json.tmp"));
  EXPECT_TRUE(fs::is_directory(state_file()));
  EXPECT_EQ(store->get("theme"), "light");

  // Once the way is clear, the next save writes the whole map again.
  fs::remove(state_file());
  // Setting an unrelated key also brings the earlier, unsaved "light" to disk, because each save
  // writes the full map. Members come out in key order, so "other" stands before "theme" although
  // it was added later.
  ASSERT_TRUE(store->set("other", "1"));
  EXPECT_EQ(file_text(), "{\n  \"other\": \"1\",\n  \"theme\": \"light\"\n}");
}

TEST_F(ClientStateTest, FailedTempWriteLeavesOldFileIntact) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("theme", "dark"));
  fs::create_directory(state_dir() / "client-state.json.tmp");  // the temp file cannot be opened
  EXPECT_FALSE(store->set("theme", "light"));
  EXPECT_EQ(file_text(), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(store->get("theme"), "light");
}

// Refused input differs from a failed save: the check comes before the map is changed, so memory
// and file both keep "dark". The bytes c0 80 are an overlong form of NUL, which UTF-8 forbids, so
// the check must cover more than stray bytes such as ff.
TEST_F(ClientStateTest, NonUtf8IsRefusedAndChangesNothing) {
  auto store = ClientStateStore::load();
  ASSERT_TRUE(store->set("theme", "dark"));
  EXPECT_FALSE(store->set("theme", "\xff"));
  EXPECT_FALSE(store->set("\xc0\x80", "x"));
  EXPECT_EQ(store->get("theme"), "dark");
  EXPECT_EQ(store->get("\xc0\x80"), std::nullopt);
  EXPECT_EQ(file_text(), "{\n  \"theme\": \"dark\"\n}");
}

// Saving must follow the order of the changes. If an older copy of the map could be written after
// a newer one, every set() would succeed and the file would still lack an entry at the end.
TEST_F(ClientStateTest, ConcurrentSetsLeaveTheFinalMapOnDisk) {
  auto store = ClientStateStore::load();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread also rewrites one shared key, so the final value is whoever came last.
        EXPECT_TRUE(store->set("t" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i)));
        EXPECT_TRUE(store->set("shared", std::to_string(t)));
      }
    });
  }
  for (auto& th : threads) th.join();

  StateMap expected;
  // Rebuilds the 8 times 50 separate entries, such as "t3-49" with value "49"; with the shared key
  // that makes 401. The winner of the shared key is not known beforehand, so it is taken from
  // memory and the file has to agree with it.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      expected["t" + std::to_string(t) + "-" + std::to_string(i)] = std::to_string(i);
  }
  expected["shared"] = *store->get("shared");
  EXPECT_EQ(read_file(state_file()), expected);
  EXPECT_EQ(file_text(), render(expected));
  EXPECT_FALSE(fs::exists(state_dir() / "client-state.json.tmp"));
}

}  // namespace
}  // namespace tolvane::client_state
