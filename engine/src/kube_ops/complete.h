// The text work behind path completion in a connector pod terminal: the word under
// completion, the directory to list on the pod, the shell command that lists it (run by a
// /bin/sh-compatible shell, hence the quoting), and the candidate names from its output.
// Pure functions: texts in, texts out, never a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::kube_ops::complete {

struct CompletionTarget {
  std::string dir;      // before the word's last "/"; "/" when that is its first character; "." without "/"
  std::string partial;  // after the last "/" (the whole word without one)
  bool first_word = false;  // only white space precedes the word: it is in command position
  bool has_slash = false;

  bool operator==(const CompletionTarget&) const = default;
};

// The line's last shell word with its quoting and escapes removed, and everything before
// that word exactly as typed. An unterminated quote runs to the end of the line.
std::pair<std::string, std::string> split_last_token(std::string_view line);

// Nothing when the line is empty or white space only.
std::optional<CompletionTarget> target_for(std::string_view line);

// "ls -1Ap -- <dir>": one name per line, hidden entries but not "." and "..", "/" after
// directories. A leading "~" or "~user" stays unquoted so that the pod's shell expands it;
// everything else is one single-quoted word.
std::string ls_command(std::string_view dir);

// One single-quoted shell word: 'it'\''s'.
std::string shell_quote(std::string_view text);

// The names in the listing's output: sorted by bytes, without duplicates, without blank
// lines, "./", "../" and names holding control characters.
std::vector<std::string> parse_listing(std::string_view output);

}  // namespace tolvane::kube_ops::complete
