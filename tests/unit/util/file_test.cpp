// Whole-file reads and the crash-safe replacement of a file.
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support.h"

namespace tolvane::util {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not that of the file it points to.
// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
// compares directly with values like 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ReadFile, WholeContentOrNothing) {
  test::TempDir dir;
  const std::string big(100000, 'b');
  write(dir.path / "big", big);
  EXPECT_EQ(read_file(dir.path / "big"), big);
  write(dir.path / "empty", "");
  // An empty file gives an optional that holds "", distinct from the nullopt of a missing file.
  EXPECT_EQ(read_file(dir.path / "empty"), "");
  EXPECT_EQ(read_file(dir.path / "missing"), std::nullopt);
  EXPECT_EQ(read_file(dir.path), std::nullopt);  // a directory
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path / "state.json";
  const fs::path temp = dir.path / "state.json.tmp";
  // The first content is longer than the second, so any of its bytes left behind would show up in
  // the final read.
  ASSERT_EQ(replace_file(target, temp, "first, and longer"), 0);
  ASSERT_EQ(replace_file(target, temp, "second"), 0);
  EXPECT_EQ(read_file(target), "second");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(ReplaceFile, ALeftoverTemporaryFileOfAnyKindDoesNotGetInTheWay) {
  test::TempDir dir;
  const fs::path target = dir.path / "record.json";
  const fs::path temp = dir.path / "record.json.tmp";
  const fs::path elsewhere = dir.path / "elsewhere";
  write(elsewhere, "untouched");
  struct Leftover {
    const char* name;
    void (*make)(const fs::path& temp, const fs::path& elsewhere);
  } leftovers[] = {
      {"a half-written file", [](const fs::path& t, const fs::path&) { write(t, "{\"half"); }},
      {"a read-only file", [](const fs::path& t, const fs::path&) {
         // The write comes before the chmod, since an ordinary user could not open a 0400 file for
         // writing.
         write(t, "old");
         ::chmod(t.c_str(), 0400);
       }},
      {"a symbolic link", [](const fs::path& t, const fs::path& e) { fs::create_symlink(e, t); }},
  };
  for (const Leftover& l : leftovers) {
    l.make(temp, elsewhere);
    // The case name doubles as the content, so each pass must really replace what the pass before
    // it wrote.
    ASSERT_EQ(replace_file(target, temp, l.name, mode_t{0600}), 0) << l.name;
    EXPECT_EQ(read_file(target), l.name);
    EXPECT_EQ(mode_of(target), 0600u) << l.name;
    // symlink_status does not follow links, so a link left at the temporary path is found whatever
    // it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << l.name;
  }
  // A write that followed the planted link would have landed in this file.
  EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST(ReplaceFile, ExactModeWhateverTheUmask) {
  test::TempDir dir;
  // This mask would cut a requested 0644 down to 0600, so only a mode set exactly passes. The
  // umask belongs to the whole process and is put back before the checks.
  const mode_t old_mask = ::umask(0077);
  ASSERT_EQ(replace_file(dir.path / "a", dir.path / "a.tmp", "x", mode_t{0644}), 0);
  ASSERT_EQ(replace_file(dir.path / "b", dir.path / "b.tmp", "x"), 0);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path / "a"), 0644u);
  EXPECT_EQ(mode_of(dir.path / "b"), 0600u);  // 0666 less the umask
}

TEST(ReplaceFile, AFailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir.path / "taken";
  fs::create_directory(target);
  write(target / "inside", "kept");
  // The target is a directory, which a regular file cannot replace by rename.
  EXPECT_EQ(replace_file(target, dir.path / "taken.tmp", "new"), EISDIR);
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_FALSE(fs::exists(dir.path / "taken.tmp"));
  EXPECT_EQ(replace_file(dir.path / "missing-dir" / "f", dir.path / "missing-dir" / "f.tmp", "x"), ENOENT);
}

}  // namespace
}  // namespace tolvane::util
