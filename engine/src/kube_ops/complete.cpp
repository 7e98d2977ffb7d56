/*
 * Turns a typed line into a directory to list and a prefix to match, builds the listing command
 * and reads its output back into names. target_for takes the last word from split_last_token and
 * divides it at its last slash; the resulting dir is in the form ls_command accepts, and
 * parse_listing reads what such a command prints. No state is kept between calls. Where characters
 * matter, the text is walked with decode, which moves on by at least one byte even over broken
 * UTF-8, so those loops end.
 */
#include "kube_ops/complete.h"

#include <algorithm>
#include <cstddef>

#include "util/text.h"

namespace tolvane::kube_ops::complete {

namespace {

// One character of a UTF-8 text: its code point and its length in bytes. A byte that starts
// no well-formed sequence stands for itself, as a code point that is neither white space
// nor a control character, so that it is carried along unchanged.
struct Char {
  char32_t code;
  std::size_t size;
};

// Added to a byte that cannot be decoded, so 0xFF becomes 0xDCFF. Such bytes are 0x80 or more,
// which gives 0xDC80 to 0xDCFF: surrogates, which decode refuses from real sequences, so the two
// cannot be confused.
constexpr char32_t kUndecodable = 0xDC00;

// `at` must lie inside the text: the lead byte is read without a check.
Char decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {kUndecodable + lead, 1};
  }
  if (at + size > text.size()) return {kUndecodable + lead, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {kUndecodable + lead, 1};
    code = (code << 6) | (next & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 80 gives 0, below the three-byte minimum of
  // 0x800, and ED A0 80 gives 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kUndecodable + lead, 1};
  return {code, size};
}

bool is_control(char32_t c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

// The text without white space at its end.
std::string_view trim_end(std::string_view text) {
  // Walks forward because a character is decoded from its first byte; `end` stays behind the last
  // character that is not white space.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decode(text, i);
    i += c.size;
    if (!util::is_unicode_space(c.code)) end = i;
  }
  return text.substr(0, end);
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = decode(text, i);
    // C2 85 decodes to 0x85 and counts; a lone byte 85 becomes 0xDC85 and does not.
    if (is_control(c.code)) return true;
    i += c.size;
  }
  return false;
}

bool is_user_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// "~name" where the shell may expand the name: anything more (";", "$", quotes, blanks...)
// would run as shell syntax outside the quotes, so such a text is quoted whole instead.
bool is_plain_tilde_user(std::string_view head) {
  return head.size() >= 2 && head.front() == '~' &&
         std::all_of(head.begin() + 1, head.end(), is_user_name_char);
}

}  // namespace

std::pair<std::string, std::string> split_last_token(std::string_view line) {
  enum class Quote { none, single, dbl };
  Quote quote = Quote::none;
  std::string word;
  std::size_t start = 0;  // where the current word began
  std::size_t i = 0;
  while (i < line.size()) {
    const Char c = decode(line, i);
    const std::string_view bytes = line.substr(i, c.size);
    switch (quote) {
      case Quote::none:
        if (c.code == '\\') {
          i += c.size;
          if (i < line.size()) {  // the next character, taken as it is; a final backslash is dropped
            const Char escaped = decode(line, i);
            word.append(line.substr(i, escaped.size));
            i += escaped.size;
          }
          continue;
        }
        if (util::is_unicode_space(c.code)) {
          word.clear();
          i += c.size;
          // After a trailing blank this is the line's length: "cat " gives "cat " and an empty
          // word.
          start = i;
          continue;
        }
        if (c.code == '\'') {
          quote = Quote::single;
        } else if (c.code == '"') {
          quote = Quote::dbl;
        } else {
          word.append(bytes);
        }
        break;
      case Quote::single:
        if (c.code == '\'') {
          quote = Quote::none;
        } else {
          word.append(bytes);
        }
        break;
      case Quote::dbl:
        if (c.code == '"') {
          quote = Quote::none;
        } else if (c.code == '\\' && i + 1 < line.size() &&
                   std::string_view("\"$\\`").find(line[i + 1]) != std::string_view::npos) {
          // The four escapable characters are single ASCII bytes, so a step of two stays on a
          // character boundary.
          word.push_back(line[i + 1]);
          i += 2;
          continue;
        } else {
          word.append(bytes);  // any other backslash stays, and what follows is read normally
        }
        break;
    }
    i += c.size;
  }
  // `start` indexes the raw line, so an opening quote belongs to the word and appears in neither
  // result: cd "my d gives "cd " and "my d".
  return {std::string(line.substr(0, start)), std::move(word)};
}

std::optional<CompletionTarget> target_for(std::string_view line) {
  if (util::trim(line).empty()) return std::nullopt;
  auto [before, word] = split_last_token(line);
  CompletionTarget target;
  target.first_word = util::trim(before).empty();
  // The quoting is already gone, so a slash typed inside quotes divides too: "src/ma" gives "src"
  // and "ma", and "src/" leaves an empty partial.
  const std::size_t slash = word.rfind('/');
  target.has_slash = slash != std::string::npos;
  if (slash == std::string::npos) {
    target.dir = ".";
    target.partial = std::move(word);
  } else if (slash == 0) {
    target.dir = "/";
    target.partial = word.substr(1);
  } else {
    target.dir = word.substr(0, slash);
    target.partial = word.substr(slash + 1);
  }
  return target;
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string ls_command(std::string_view dir) {
  std::string arg;
  if (dir == "~") {
    arg = "~/";
  } else if (dir.starts_with("~/")) {
    // Must be tested before the general "~" case, where a head of "~" alone is too short to pass
    // and the whole text would be quoted, stopping the expansion.
    arg = "~/" + shell_quote(dir.substr(2));
  } else if (dir.starts_with("~")) {
    const std::size_t slash = dir.find('/');
    const std::string_view head = dir.substr(0, slash);
    if (!is_plain_tilde_user(head)) {
      arg = shell_quote(dir);
    } else if (slash == std::string_view::npos) {
      arg = std::string(dir) + "/";
    } else {
      // "~bob/my dir" becomes ~bob/'my dir': only the checked head stays outside the quotes.
      arg = std::string(head) + "/" + shell_quote(dir.substr(slash + 1));
    }
  } else {
    arg = shell_quote(dir);
  }
  // The "--" keeps a directory whose name starts with "-" from being read as options.
  return "ls -1Ap -- " + arg;
}

std::vector<std::string> parse_listing(std::string_view output) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  // `pos` may equal the size: after a final line feed one empty line is read, skipped, and ends
  // the loop.
  while (pos <= output.size()) {
    const std::size_t lf = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_end(line);
    if (!line.empty() && line != "./" && line != "../" && !has_control(line)) names.emplace_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  // unique drops only neighbours, so the sort must come first. Directories keep their "/", which
  // takes part in the order: "a-b/" comes before "a/".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tolvane::kube_ops::complete
