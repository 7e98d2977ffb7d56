// The JSON and YAML bridge: how YAML reads into JSON, what it refuses, and YAML written from
// JSON that reads back as the same value.
#include "kube_ops/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace tolvane::kube_ops::yaml {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises both directions between YAML text and Boost.JSON values. parse_document returns a
// Result holding either the value or an error message, and to_yaml returns text. The later tests
// join the two: they write a value, parse the text again and compare with the start, so a string
// left unquoted by mistake would come back as another type. This first test settles how plain
// scalars are typed, which is what the writer's quoting has to respect.
TEST(ParseDocument, ScalarsTypedAsTheCoreSchema) {
  const json::value parsed = *parse_document(R"(
int: 3
negative: -12
plus: +7
leading_zeros: 0042
octal: 0o17
hex: 0x1F
big: 18446744073709551615
float: 1.10
exp: 1e3
quoted: "3"
single: '0042'
tagged: !!str 3
tagged_int: !!int "12"
yes_word: yes
on_word: on
bools: [true, False, TRUE]
nulls: [null, ~, Null]
empty:
inf: .inf
nan: .nan
time: 2024-05-06T07:08:09Z
version: v1
text: hello world
block: |
  line one
  line two
folded: >-
  folded
  text
)");
  // A leading zero does not mean octal: 0042 is 42, while 0o17 is 8 + 7 = 15. Quotes or a tag
  // override the look of a scalar, so "3" stays text and !!int "12" is a number. The words yes and
  // on remain strings, and .inf and .nan stay text because JSON has no such numbers. The value of
  // big is 2^64 - 1, which fits only an unsigned 64-bit integer.
  const json::value expected = json::parse(R"({
    "int": 3, "negative": -12, "plus": 7, "leading_zeros": 42, "octal": 15, "hex": 31,
    "big": 18446744073709551615, "float": 1.1, "exp": 1000.0, "quoted": "3", "single": "0042", "tagged": "3",
    "tagged_int": 12, "yes_word": "yes", "on_word": "on", "bools": [true, false, true],
    "nulls": [null, null, null], "empty": null, "inf": ".inf", "nan": ".nan",
    "time": "2024-05-06T07:08:09Z", "version": "v1", "text": "hello world",
    "block": "line one\nline two\n", "folded": "folded text"})");
  EXPECT_EQ(parsed, expected) << json::serialize(parsed);
  // Exponent notation gives a double even when the value is whole, so 1e3 must not turn into the
  // integer 1000.
  EXPECT_TRUE(parsed.at("exp").is_double());
  EXPECT_EQ(*parse_document("- a\n- 1\n"), json::parse(R"(["a", 1])"));
  EXPECT_EQ(*parse_document("just text"), json::value("just text"));
  EXPECT_EQ(*parse_document("---\na: 1\n...\n"), json::parse(R"({"a": 1})"));
  // Past what a double holds an integer would be infinite, which JSON cannot say: it stays text.
  const std::string huge(400, '9');
  EXPECT_EQ(*parse_document(huge), json::value(huge));
  // 10^30 is too large for a 64-bit integer but well within a double, so it becomes a number,
  // unlike the 400 nines above.
  EXPECT_EQ(*parse_document("1" + std::string(30, '0')), json::value(1e30));
}

TEST(ParseDocument, FailuresNameThePlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "line 3, column 1: a second YAML document begins here; one document is expected"},
      {"", "the text holds no YAML document"},
      {"# only a comment\n", "the text holds no YAML document"},
      {"a: 1\nb: 2\na: 3\n", "line 3, column 1: duplicate key \"a\""},
      {"? [x]\n: y\n", "line 1, column 3: a mapping key must be a scalar"},
      {"n: !!int twelve\n", "line 1, column 4: \"twelve\" is not a valid !!int"},
      {"a: [1, 2\n", "line 2, column 1: end of sequence flow not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<json::value> parsed = parse_document(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

// Each level lists the previous one ten times, so a8 stands for 10^9 scalars although the text is
// under a kilobyte. Aliases are copied out in JSON, which has no references, so the expansion has
// to be limited while it is being built.
TEST(ParseDocument, AliasBombsAndDeepNestingAreRefused) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
            prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  Result<json::value> expanded = parse_document(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_THAT(expanded.error().message, HasSubstr("expands to more than"));

  // The brackets balance, so it is the depth of 600 that is refused here and not broken syntax.
  Result<json::value> deep = parse_document(std::string(600, '[') + std::string(600, ']'));
  ASSERT_FALSE(deep);
}

// Strings that would read as another type are quoted, such as "8080" and "true". Text with line
// breaks becomes a literal block whose mark records the ending: "|" for one final newline, "|-"
// for none, "|+" for more than one. Lists under a key start at the key's own indentation, and
// empty containers use {} or [].
TEST(ToYaml, AnObjectInBlockStyle) {
  const json::value object = json::parse(R"({
    "apiVersion": "v1", "kind": "ConfigMap",
    "metadata": {"name": "settings", "labels": {"app": "shop"}, "finalizers": []},
    "data": {"script": "#!/bin/sh\necho hi\n", "port": "8080", "empty": "", "flag": "true",
             "key: value": "x", "note": "no newline\nat the end", "kept": "two\n\n"},
    "list": [{"name": "a", "ports": [80, 443]}, [1, [2]], {}, null, 1.5, -0.0, 1e21]})");
  EXPECT_EQ(to_yaml(object),
            "apiVersion: v1\n"
            "kind: ConfigMap\n"
            "metadata:\n"
            "  name: settings\n"
            "  labels:\n"
            "    app: shop\n"
            "  finalizers: []\n"
            "data:\n"
            "  script: |\n"
            "    #!/bin/sh\n"
            "    echo hi\n"
            "  port: \"8080\"\n"
            "  empty: \"\"\n"
            "  flag: \"true\"\n"
            "  \"key: value\": x\n"
            "  note: |-\n"
            "    no newline\n"
            "    at the end\n"
            "  kept: |+\n"
            "    two\n"
            "\n"
            "list:\n"
            "- name: a\n"
            "  ports:\n"
            "  - 80\n"
            "  - 443\n"
            "- - 1\n"
            "  - - 2\n"
            "- {}\n"
            "- null\n"
            "- 1.5\n"
            "- -0.0\n"
            "- 1.0e+21\n");
  // Object equality in Boost.JSON ignores key order, and -0.0 equals 0.0, so the exact text above
  // is what fixes the order and the sign; this line adds that no value or type is lost.
  EXPECT_EQ(*parse_document(to_yaml(object)), object);
  EXPECT_EQ(to_yaml(json::object()), "{}\n");
  EXPECT_EQ(to_yaml(json::array()), "[]\n");
  EXPECT_EQ(to_yaml(json::value("1003")), "\"1003\"\n");
  EXPECT_EQ(to_yaml(nullptr), "null\n");
}

TEST(ToYaml, StringsReadBackAsStrings) {
  // Among these are look-alikes of numbers, nulls, booleans and dates, characters that start YAML
  // syntax, and spaces or line breaks a plain scalar would lose. The byte order mark is a separate
  // literal because the "b" of "bom" would otherwise be read as part of the hex escape.
  const char* texts[] = {
      "1003", "true", "0042", "1.10", "", "null", "Null", "~", "yes", "No", "on", "OFF", "y", "1e3", "0x1F", "0o17",
      "1_000", "1:20", ".inf", "-.Inf", ".NaN", "2024-05-06", "2024-05-06T07:08:09Z", "-", "- item", "? q", ": x",
      "a: b", "a #b", "#c", "trailing:", " lead", "trail ", "---", "...x", "[x]", "{x}", "*ref", "&anchor", "!tag",
      "|", ">", "'q'", "\"q\"", "%d", "@x", "`x`", "tab\there", "cr\r", "bell\x07", "\xC2\x85nel", "line\xE2\x80\xA8sep",
      "\xEF\xBB\xBF" "bom", "\n", "\n\nx", "  indented\nsecond", "\tlead tab\nx", "x\n  y\n", "é unicode ✓", "<<", "=",
      "10Gi", "v1.2.3", "C:\\path", "quote\"in", "back\\slash",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    json::object object;
    // The text is both key and value, since the two positions have different quoting needs and a
    // literal block suits only the value.
    object[text] = text;
    const std::string written = to_yaml(object);
    Result<json::value> back = parse_document(written);
    ASSERT_TRUE(back) << back.error().message << "\n" << written;
    EXPECT_EQ(*back, object) << written;
  }
}

// YAML allows a key written as plain "key:" at most 1024 characters, so longer ones need the
// explicit "? " form. What counts is the written length: 300 control characters at four characters
// each, as in \x01, take 1200, although the key itself has only 303.
TEST(ToYaml, KeysPastAReadersImplicitKeyLimitReadBack) {
  const std::string plain(2000, 'k');
  const std::string escaped = std::string(300, '\x01') + "key";  // short, but long once escaped
  for (const std::string& key : {plain, escaped}) {
    for (const char* value : {R"("text")", "[1, [2]]", R"({"inner": {"deep": true}})", "{}", "null"}) {
      SCOPED_TRACE(value);
      json::object object;
      object[key] = json::parse(value);
      // A key after the long one shows that its value ended at the right place and that the
      // mapping continues at the same level.
      object["next"] = 1;
      // Wrapping in "outer" puts the long key at a deeper indentation, where a misaligned value
      // would be attached to the wrong parent or fail to parse.
      const std::string written = to_yaml(json::object{{"outer", object}});
      Result<json::value> back = parse_document(written);
      ASSERT_TRUE(back) << back.error().message << "\n" << written;
      EXPECT_EQ(*back, (json::object{{"outer", object}})) << written;
    }
  }
}

}  // namespace
}  // namespace tolvane::kube_ops::yaml
