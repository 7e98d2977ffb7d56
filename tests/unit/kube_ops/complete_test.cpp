// Path completion's text work: the last shell word of a line, the completion target, the
// listing command (with the tilde forms that must never let shell syntax out of the quotes)
// and the reading of the listing.
#include "kube_ops/complete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::kube_ops::complete {
namespace {

TEST(SplitLastToken, QuotingAndEscapes) {
  struct Case {
    std::string line, before, word;
  };
  const Case cases[] = {
      {"ls -la my\\ dir", "ls -la ", "my dir"},
      {"cat \"my fi", "cat ", "my fi"},  // an unterminated quote runs to the end
      {"echo \"a\\\"b\\nc\"", "echo ", "a\"b\\nc"},
      {"echo \"\\$\\\\\\`\"", "echo ", "$\\`"},
      {"ls ", "ls ", ""},
      {"ls", "", "ls"},
      {"", "", ""},
      {"cd a\\", "cd ", "a"},  // a final backslash is dropped
      {"ab\"c d\"'e'", "", "abc de"},
      {"x 'it\\s' y", "x 'it\\s' ", "y"},
      {"x 'a b\\'", "x ", "a b\\"},  // backslashes stay inside single quotes
      {"x \"it's\" 'say \"hi\"'", "x \"it's\" ", "say \"hi\""},
      {"x \"a\\'b\"", "x ", "a\\'b"},  // only four characters are escapable in double quotes
      {"x \"a\\", "x ", "a\\"},        // a backslash last inside double quotes stays
      {"a\tb\nc\vd\fe\rf", "a\tb\nc\vd\fe\r", "f"},
      {"cat a\xc2\xa0z", "cat a\xc2\xa0", "z"},          // U+00A0
      {"cat a\xe3\x80\x80z", "cat a\xe3\x80\x80", "z"},  // U+3000
      {"cat a\xe2\x80\x8az", "cat a\xe2\x80\x8a", "z"},  // U+200A
      {"cat \xe1\x9a\x80x", "cat \xe1\x9a\x80", "x"},    // U+1680
      {"cat \xc3\xa9t\xc3\xa9", "cat ", "\xc3\xa9t\xc3\xa9"},
      {"cat a\\\xc3\xa9", "cat ", "a\xc3\xa9"},  // an escape takes a whole character
      {"cat \xff\xfe", "cat ", "\xff\xfe"},      // bytes that are no UTF-8 are carried along
      {"a\\ ", "", "a "},
      {"a  ", "a  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [before, word] = split_last_token(c.line);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(word, c.word);
  }
}

TEST(TargetFor, BlankLinesHaveNoTarget) {
  for (const char* line : {"", "   ", "\t\n", "\xc2\xa0"}) {
    EXPECT_EQ(target_for(line), std::nullopt) << line;
  }
}

TEST(TargetFor, DirectoryPartialAndPosition) {
  struct Case {
    std::string line;
    CompletionTarget want;
  };
  const Case cases[] = {
      {"cd /us", {"/", "us", false, true}},     {"ls src/ma", {"src", "ma", false, true}},
      {"vi", {".", "vi", true, false}},         {"./run", {".", "run", true, true}},
      {"ls ", {".", "", false, false}},         {"cat a//b", {"a/", "b", false, true}},
      {"  vi", {".", "vi", true, false}},       {"cat /", {"/", "", false, true}},
      {"cat /etc/", {"/etc", "", false, true}}, {"cat 'my dir'/f", {"my dir", "f", false, true}},
      {"cat ~/do", {"~", "do", false, true}},   {"cat \"a b", {".", "a b", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<CompletionTarget> got = target_for(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->dir, c.want.dir);
    EXPECT_EQ(got->partial, c.want.partial);
    EXPECT_EQ(got->first_word, c.want.first_word);
    EXPECT_EQ(got->has_slash, c.want.has_slash);
  }
}

TEST(ShellQuote, WrapsAndEscapesSingleQuotes) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b$c`d\\"), "'a b$c`d\\'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(LsCommand, QuotesTheDirectoryAndLeavesTildeFormsToTheShell) {
  struct Case {
    std::string dir, command;
  };
  const Case cases[] = {
      {".", "ls -1Ap -- '.'"},
      {"", "ls -1Ap -- ''"},
      {"~", "ls -1Ap -- ~/"},
      {"~/", "ls -1Ap -- ~/''"},
      {"~/docs", "ls -1Ap -- ~/'docs'"},
      {"~/a b/it's", "ls -1Ap -- ~/'a b/it'\\''s'"},
      {"~bob", "ls -1Ap -- ~bob/"},
      {"~bob/src", "ls -1Ap -- ~bob/'src'"},
      {"~bob/src/x", "ls -1Ap -- ~bob/'src/x'"},
      {"~bob.smith_2-x/", "ls -1Ap -- ~bob.smith_2-x/''"},
      {"it's", "ls -1Ap -- 'it'\\''s'"},
      {"/", "ls -1Ap -- '/'"},
      {"-rf", "ls -1Ap -- '-rf'"},
      {"$(reboot)", "ls -1Ap -- '$(reboot)'"},
      {"a~b", "ls -1Ap -- 'a~b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ls_command(c.dir), c.command);
  }
}

// A "~user" part that is not a plain user name would otherwise stand outside the quotes and
// run as shell syntax on the pod ("cat ~x;reboot;/a" would reboot it): such a directory is
// quoted whole, so the shell sees one literal word.
TEST(LsCommand, TildePartsThatAreNoPlainUserNameAreQuotedWhole) {
  struct Case {
    std::string dir, command;
  };
  const Case cases[] = {
      {"~x;reboot;", "ls -1Ap -- '~x;reboot;'"},
      {"~x;reboot;/a", "ls -1Ap -- '~x;reboot;/a'"},
      {"~$(id)", "ls -1Ap -- '~$(id)'"},
      {"~`id`/x", "ls -1Ap -- '~`id`/x'"},
      {"~a b/c", "ls -1Ap -- '~a b/c'"},
      {"~a|b", "ls -1Ap -- '~a|b'"},
      {"~a&&b/", "ls -1Ap -- '~a&&b/'"},
      {"~it's/x", "ls -1Ap -- '~it'\\''s/x'"},
      {"~\xc3\xa9t\xc3\xa9", "ls -1Ap -- '~\xc3\xa9t\xc3\xa9'"},
      {"~a\nreboot", "ls -1Ap -- '~a\nreboot'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ls_command(c.dir), c.command);
  }
  // The same line as the user types it.
  std::optional<CompletionTarget> target = target_for("cat ~x;reboot;/a");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(ls_command(target->dir), "ls -1Ap -- '~x;reboot;'");
}

TEST(ParseListing, SortsDedupesAndDropsWhatIsNoName) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"crlf lines", "b/\r\na\r\n\r\n./\r\n../\r\na\r\n", {"a", "b/"}},
      {"leading space stays, tab inside drops", " lead\nmid\tdle\nz\n", {" lead", "z"}},
      {"last line without a line feed", "b\na", {"a", "b"}},
      {"trailing white space trimmed", "a  \nb\xc2\xa0\nc\t\n", {"a", "b", "c"}},
      {"controls drop", "ok\nbell\x07\ndel\x7f\nc1\xc2\x85x\nesc\x1b[0m\n", {"ok"}},
      {"sorted by bytes", "b\nB\n\xc3\xa9\n_\na\n", {"B", "_", "a", "b", "\xc3\xa9"}},
      {"a carriage return inside stays a control", "a\rb\n", {}},
      {"only blanks", "\n\n  \n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_listing(c.output), c.names);
  }
}

}  // namespace
}  // namespace tolvane::kube_ops::complete
