#include "kube_ops/yaml.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/text.h"
#include "util/yaml_documents.h"

namespace tolvane::kube_ops::yaml {

namespace {

// Aliases let a short text name one node many times over; these bound what one document
// may expand to, so that a hostile manifest cannot exhaust memory or the stack.
constexpr int kMaxDepth = 512;
constexpr std::size_t kMaxValues = 1'000'000;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- reading ----

struct Failure {
  std::string message;
};

std::string place(const YAML::Mark& mark) {
  if (mark.line < 0 || mark.column < 0) return {};
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

[[noreturn]] void fail_at(const YAML::Node& node, const std::string& what) {
  throw Failure{place(node.Mark()) + what};
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned integer in `base`; above 2^64 - 1 it becomes a (rounded) double, and beyond what a
// double holds, nothing (JSON has no infinity: such a scalar stays a string).
std::optional<json::value> unsigned_number(std::string_view digits, int base, bool negative) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) {
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
      return n;
    }
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return -static_cast<std::int64_t>(n);
    if (n == static_cast<std::uint64_t>(INT64_MAX) + 1) return INT64_MIN;
  }
  double d = 0;
  if (base == 10) {
    d = std::strtod(std::string(digits).c_str(), nullptr);  // rounded once, not at every digit
  } else {
    for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (!std::isfinite(d)) return std::nullopt;
  return json::value(negative ? -d : d);
}

// What a plain scalar means under the core schema; nothing when it is a string.
std::optional<json::value> core_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::value(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json::value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::value(false);
  std::string_view body = s;
  const bool negative = body.front() == '-';
  if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
  if (all_of(body, is_digit)) return unsigned_number(body, 10, negative);
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return unsigned_number(s.substr(2), 8, false);
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return unsigned_number(s.substr(2), 16, false);
  if (util::is_core_float(s)) {
    const std::string text(s);
    const double d = std::strtod(text.c_str(), nullptr);
    if (std::isfinite(d)) return json::value(d);
  }
  return std::nullopt;  // .inf and .nan included: JSON has no such numbers
}

class Reader {
 public:
  json::value read(const YAML::Node& node, int depth) {
    if (++values_ > kMaxValues) {
      fail_at(node, "the document expands to more than " + std::to_string(kMaxValues) + " values");
    }
    if (depth > kMaxDepth) fail_at(node, "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        check_text(node);
        return scalar(node);
      case YAML::NodeType::Sequence: {
        json::array out;
        out.reserve(node.size());
        for (const YAML::Node& item : node) out.push_back(read(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        json::object out;
        out.reserve(node.size());
        for (auto it = node.begin(); it != node.end(); ++it) {
          // Copies: the iterator's pair is a temporary that ends with the expression.
          const YAML::Node key = it->first;
          const YAML::Node value = it->second;
          if (!key.IsScalar()) fail_at(key, "a mapping key must be a scalar");
          check_text(key);
          if (out.contains(key.Scalar())) fail_at(key, "duplicate key \"" + key.Scalar() + "\"");
          out.emplace(key.Scalar(), read(value, depth + 1));
        }
        return out;
      }
      default:
        return nullptr;
    }
  }

 private:
  // yaml-cpp hands over raw bytes and what escapes stand for, even beyond Unicode: a string
  // that is not UTF-8 could not travel as JSON.
  static void check_text(const YAML::Node& node) {
    if (!util::is_utf8(node.Scalar())) fail_at(node, "the scalar is not valid UTF-8");
  }

  static json::value scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    if (tag == "?") return core_scalar(text).value_or(json::value(json::string(text)));
    if (!tag.starts_with(kTagPrefix)) return json::string(text);  // quoted, or a tag of its own
    const std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
    if (type != "int" && type != "float" && type != "bool" && type != "null") return json::string(text);
    std::optional<json::value> typed = core_scalar(text);
    const bool fits = typed && ((type == "int" && (typed->is_int64() || typed->is_uint64())) ||
                                (type == "float" && typed->is_number()) || (type == "bool" && typed->is_bool()) ||
                                (type == "null" && typed->is_null()));
    if (!fits) fail_at(node, "\"" + text + "\" is not a valid !!" + std::string(type));
    if (type == "float") return typed->to_number<double>();
    return std::move(*typed);
  }

  std::size_t values_ = 0;
};

// ---- writing ----

bool lower_equals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != lower[i]) return false;
  }
  return true;
}

// Words that YAML 1.1 or 1.2 readers take for null, booleans or special numbers.
constexpr std::array<std::string_view, 18> kReservedWords = {
    "null", "~",   "true", "false", "yes", "no",   "on",    "off",   "y",
    "n",    "<<",  "=",    ".inf",  "-.inf", "+.inf", ".nan", "nan", "inf"};

bool numberish_char(char c) {
  return is_hex(c) || c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == '_' || c == '.' || c == ':' ||
         c == '+' || c == '-';
}

// A text that some YAML reader could take for a number or a date: it starts like a number
// and holds only what numbers (of any base, with separators or sexagesimal parts) hold, or
// it starts with a date.
bool looks_numeric(std::string_view s) {
  const bool starts =
      is_digit(s[0]) || ((s[0] == '-' || s[0] == '+' || s[0] == '.') && s.size() > 1 && (is_digit(s[1]) || s[1] == '.'));
  if (!starts) return false;
  bool all = true;
  for (char c : s) all = all && numberish_char(c);
  if (all) return true;
  return s.size() >= 8 && all_of(s.substr(0, 4), is_digit) && s[4] == '-' && is_digit(s[5]);
}

// Control characters, and the characters that some readers take for line breaks or marks.
bool has_special_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;  // C1
    if (c == 0xE2 && s.substr(i, 3) >= "\xE2\x80\xA8" && s.substr(i, 3) <= "\xE2\x80\xA9") return true;
    if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") return true;
  }
  return false;
}

bool plain_safe(std::string_view s) {
  if (s.empty() || has_special_char(s)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~ ").find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;  // document markers at a line's start
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (std::string_view word : kReservedWords) {
    if (lower_equals(s, word)) return false;
  }
  return !looks_numeric(s);
}

void append_double_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[8];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else if (c == 0xE2 && (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9")) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == 0xEF && s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\ufeff";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// A text of several lines that a literal block shows exactly: no control character but
// line feeds and tabs, and a first non-empty line that starts with neither a space nor a tab
// (the block's indentation is read from that line).
bool literal_safe(std::string_view s) {
  if (s.find('\n') == std::string_view::npos) return false;
  std::string rest;  // what is left beside the line feeds and tabs that a block shows as they are
  rest.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\t') rest.push_back(c);
  }
  if (has_special_char(rest)) return false;
  const std::size_t first = s.find_first_not_of('\n');
  return first != std::string_view::npos && s[first] != ' ' && s[first] != '\t';
}

void append_spaces(std::string& out, int n) { out.append(static_cast<std::size_t>(n), ' '); }

// "|", "|-" or "|+" and the lines, each indented by `indent`; ends with a line feed.
void append_literal(std::string_view s, int indent, std::string& out) {
  std::size_t body_end = s.size();
  while (body_end > 0 && s[body_end - 1] == '\n') --body_end;
  const std::size_t trailing = s.size() - body_end;
  out += trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n";
  std::string_view body = s.substr(0, body_end);
  for (;;) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty()) {
      append_spaces(out, indent);
      out.append(line);
    }
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  for (std::size_t i = 1; i < trailing; ++i) out.push_back('\n');
}

void append_number(const json::value& v, std::string& out) {
  if (v.is_int64()) {
    out += std::to_string(v.get_int64());
    return;
  }
  if (v.is_uint64()) {
    out += std::to_string(v.get_uint64());
    return;
  }
  const double d = v.get_double();
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  // A float keeps a dot, so that no reader takes it for an integer.
  if (text.find('.') == std::string::npos) {
    const std::size_t e = text.find('e');
    text.insert(e == std::string::npos ? text.size() : e, ".0");
  }
  out += text;
}

constexpr std::size_t kMaxImplicitKey = 1024;

void append_key(std::string_view key, std::string& out) {
  if (plain_safe(key)) {
    out.append(key);
  } else {
    append_double_quoted(key, out);
  }
}

bool is_block(const json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void document(const json::value& v) {
    if (v.is_object() && !v.get_object().empty()) {
      map(v.get_object(), 0, false);
    } else if (v.is_array() && !v.get_array().empty()) {
      seq(v.get_array(), 0, false);
    } else {
      scalar(v, 2);
      out_.push_back('\n');
    }
  }

 private:
  // A scalar or an empty collection after "key:" or "-" and its space. A literal block ends
  // its own last line; everything else leaves the line open.
  void scalar(const json::value& v, int block_indent) {
    switch (v.kind()) {
      case json::kind::null:
        out_ += "null";
        return;
      case json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_:
        append_number(v, out_);
        return;
      case json::kind::object:
        out_ += "{}";
        return;
      case json::kind::array:
        out_ += "[]";
        return;
      case json::kind::string: {
        const std::string_view s = v.get_string();
        if (plain_safe(s)) {
          out_.append(s);
        } else if (literal_safe(s)) {
          append_literal(s, block_indent, out_);
          out_.pop_back();  // the caller ends the line
        } else {
          append_double_quoted(s, out_);
        }
        return;
      }
    }
  }

  // `inline_first`: the first member goes on the line already begun ("- " before it).
  void map(const json::object& obj, int indent, bool inline_first) {
    bool first = true;
    for (const auto& member : obj) {
      if (!(first && inline_first)) append_spaces(out_, indent);
      first = false;
      std::string key;
      append_key(member.key(), key);
      // A reader takes an implicit key of at most 1024 characters: a longer one is written
      // as an explicit "? key" with its value after ":" on the next line.
      const bool explicit_key = key.size() > kMaxImplicitKey;
      if (explicit_key) {
        out_ += "? ";
        out_ += key;
        out_.push_back('\n');
        append_spaces(out_, indent);
      } else {
        out_ += key;
      }
      out_.push_back(':');
      const json::value& v = member.value();
      if (v.is_object() && !v.get_object().empty()) {
        out_.push_back('\n');
        map(v.get_object(), indent + 2, false);
      } else if (v.is_array() && !v.get_array().empty()) {
        out_.push_back('\n');
        seq(v.get_array(), explicit_key ? indent + 2 : indent, false);
      } else {
        out_.push_back(' ');
        scalar(v, indent + 2);
        out_.push_back('\n');
      }
    }
  }

  void seq(const json::array& arr, int indent, bool inline_first) {
    bool first = true;
    for (const json::value& v : arr) {
      if (!(first && inline_first)) append_spaces(out_, indent);
      first = false;
      out_ += "- ";
      if (v.is_object() && is_block(v)) {
        map(v.get_object(), indent + 2, true);
      } else if (is_block(v)) {
        seq(v.get_array(), indent + 2, true);
      } else {
        scalar(v, indent + 2);
        out_.push_back('\n');
      }
    }
  }

  std::string& out_;
};

}  // namespace

Result<json::value> parse_document(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = util::load_yaml_documents(text);
  } catch (const YAML::Exception& e) {
    return error(place(e.mark) + e.msg);
  }
  if (documents.empty()) return error("the text holds no YAML document");
  if (documents.size() > 1) {
    return error(place(documents[1].Mark()) + "a second YAML document begins here; one document is expected");
  }
  try {
    Reader reader;
    return reader.read(documents.front(), 0);
  } catch (const Failure& f) {
    return error(f.message);
  } catch (const YAML::Exception& e) {
    return error(place(e.mark) + e.msg);
  }
}

std::string to_yaml(const json::value& value) {
  std::string out;
  Writer(out).document(value);
  return out;
}

}  // namespace tolvane::kube_ops::yaml
