// The cluster registry: loading, connector records, imported kubeconfigs, context
// resolution and the per-context client cache.
#include "state/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/paths.h"
#include "support.h"
#include "util/text.h"

namespace tolvane::cluster {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The user's kubeconfig of most tests.
constexpr const char* kUserKubeconfig = R"(apiVersion: v1
kind: Config
current-context: prod
clusters:
- name: prod-cluster
  cluster: {server: https://prod.example:6443}
- name: no-server
  cluster: {insecure-skip-tls-verify: true}
- name: bodiless
users:
- name: admin
  user: {token: t}
contexts:
- name: prod
  context: {cluster: prod-cluster, user: admin, namespace: shop}
- name: blank-ns
  context: {cluster: no-server, user: admin, namespace: ""}
- name: lost
  context: {cluster: missing, user: admin}
- name: bare
)";

// Yields the permission bits, including setuid, setgid and sticky. A path that cannot be read by
// stat gives 0, so a missing file fails a comparison with 0600 instead of passing by accident.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One row as text, so that a failing comparison shows every column.
std::string row(const ClusterEntry& e) {
  // Empty columns keep their separators, so expected rows contain double blanks or end in one: the
  // context "bare" reads "bare |  |  | default | ". The flags follow in the fixed order connected,
  // current, connector, read-only.
  return e.context + " | " + e.cluster + " | " + e.server + " | " + e.ns + " | " + e.user +
         (e.connected ? " | connected" : "") + (e.current ? " | current" : "") +
         (e.is_connector ? " | connector" : "") + (e.read_only ? " | read-only" : "");
}

// Keeps the order of list(), so a comparison with ElementsAre checks the order of the contexts as
// well as their content.
std::vector<std::string> rows(const ClusterRegistry& r) {
  std::vector<std::string> out;
  for (const ClusterEntry& e : r.list()) out.push_back(row(e));
  return out;
}

std::vector<std::string> contexts(const ClusterRegistry& r) {
  std::vector<std::string> out;
  for (const ClusterEntry& e : r.list()) out.push_back(e.context);
  return out;
}

// A success becomes "<ok>", which lets a test compare the outcome with an expected message and
// still print something readable when the call unexpectedly succeeds.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message;
}

// Points the engine home and the user's kubeconfig at a fresh temporary directory.
class Registry : public ::testing::Test {
 protected:
  // All three variables lead into tmp_, so a load does not pick up the real user's files through
  // them. The kubeconfig does not exist yet: a test that skips write_user_kubeconfig runs without
  // one.
  void SetUp() override {
    env_.set("TOLVANE_HOME", (tmp_.path / "home").string());
    env_.set("HOME", (tmp_.path / "user").string());
    env_.set("KUBECONFIG", kubeconfig_path().string());
  }

  fs::path kubeconfig_path() const { return tmp_.path / "kubeconfig"; }
  // Replaces the whole file. Tests call it before ClusterRegistry::load(), since that is where the
  // new content is picked up.
  void write_user_kubeconfig(const std::string& yaml = kUserKubeconfig) {
    test::write_file(kubeconfig_path(), yaml);
  }

  // Asks paths for the directory on every call instead of storing it, so the result follows the
  // TOLVANE_HOME set in SetUp.
  static fs::path record_path(const std::string& file) { return paths::connectors_dir() / file; }
  // Creates the directory first, because tests place records by hand before any add_connector has
  // had a reason to make it.
  static void write_record(const std::string& file, const std::string& text) {
    fs::create_directories(paths::connectors_dir());
    test::write_file(record_path(file), text);
  }
  static void write_import(const std::string& file, const std::string& text) {
    fs::create_directories(paths::kubeconfigs_dir());
    test::write_file(paths::kubeconfigs_dir() / file, text);
  }
  // With the error code, a directory that does not exist gives an empty set rather than an
  // exception; the tests for refused input rely on that. The set also removes the arbitrary order
  // of directory iteration.
  static std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order, so env_ goes before the temporary directory its
  // variables point into.
  test::TempDir tmp_;
  test::Env env_;
};

TEST(Slug, EveryCharacterOutsideLettersDigitsAndUnderscoreBecomesOneDash) {
  struct Case {
    std::string name;
    std::optional<std::string> fallback;
    std::string slug;
  };
  // The fallback counts only when the name is empty or all white space. An empty fallback gives
  // "imported", but a blank one is used as it stands: two spaces become "--".
  const Case cases[] = {
      {"dev", std::nullopt, "dev"},
      {"x_Y-z9", std::nullopt, "x_Y-z9"},
      {"a b", std::nullopt, "a-b"},
      {"***", std::nullopt, "---"},
      {" dev ", std::nullopt, "-dev-"},  // kept untrimmed
      {"../etc/passwd", std::nullopt, "---etc-passwd"},
      {"caf\xc3\xa9", std::nullopt, "caf-"},             // one dash per character, not per byte
      {"\xe6\x97\xa5\xe6\x9c\xac", std::nullopt, "--"},  // two CJK characters
      {"\xf0\x9f\x9a\x80x", std::nullopt, "-x"},         // a four-byte character
      {"a\xffz", std::nullopt, "a-z"},                   // a stray byte counts as one character
      {"", std::nullopt, "imported"},
      {" \t\n", std::nullopt, "imported"},
      {"\xe3\x80\x80", std::nullopt, "imported"},  // ideographic space is white space too
      {"", std::string("my ctx"), "my-ctx"},
      {"  ", std::string("my ctx"), "my-ctx"},
      {"named", std::string("my ctx"), "named"},
      {"", std::string(""), "imported"},
      {"", std::string("  "), "--"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> fallback;
    // The view points into the table row, which outlives the call. Leaving it unset for nullopt
    // keeps "no fallback" distinct from an empty one.
    if (c.fallback) fallback = *c.fallback;
    EXPECT_EQ(connector_slug(c.name, fallback), c.slug) << "name \"" << c.name << "\"";
  }
  // sanitize_name is the bare character mapping: it leaves an empty text empty, where
  // connector_slug puts "imported".
  EXPECT_EQ(sanitize_name(""), "");
  EXPECT_EQ(sanitize_name("a.b"), "a-b");
}

TEST_F(Registry, AddConnectorTrimsAndWritesTheExactRecord) {
  ClusterRegistry registry;
  Result<std::string> added =
      registry.add_connector("  dev  ", " https://c.example/api// ", " key ", "\ttok\n", " wk ", true);
  ASSERT_TRUE(added.ok()) << error_of(added);
  EXPECT_EQ(*added, "connector:dev");

  // Exactly one file may remain, so a leftover temporary file would fail here too.
  EXPECT_EQ(files_in(paths::connectors_dir()), std::set<std::string>{"dev.json"});
  // The comparison is byte for byte: key order, two-space indentation, escaping and the absence of
  // a final newline are all fixed by it.
  EXPECT_EQ(test::read_file(record_path("dev.json")),
            "{\n"
            "  \"name\": \"dev\",\n"
            "  \"baseUrl\": \"https://c.example/api\",\n"
            "  \"apiKey\": \"key\",\n"
            "  \"authToken\": \"tok\",\n"
            "  \"writeKey\": \"wk\",\n"
            "  \"readOnly\": true\n"
            "}");
  // The record holds its keys and token in plain text, so both the file and its directory must be
  // closed to other users.
  EXPECT_EQ(mode_of(record_path("dev.json")), 0600u);
  EXPECT_EQ(mode_of(paths::connectors_dir()), 0700u);

  std::optional<PersistedConnector> c = registry.connector_for("connector:dev");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "dev");
  EXPECT_EQ(c->base_url, "https://c.example/api");
  EXPECT_EQ(c->api_key, "key");
  EXPECT_EQ(c->auth_token, "tok");
  EXPECT_EQ(c->write_key, "wk");
  EXPECT_TRUE(c->read_only);
  // A connector counts as connected from the moment it is added, with no client built. It always
  // shows "default" as namespace and "connector" as user in these tests.
  EXPECT_THAT(rows(registry),
              ElementsAre("connector:dev | dev | https://c.example/api | default | connector | connected | "
                          "connector | read-only"));

  // An existing file with looser permissions is tightened when rewritten.
  ::chmod(record_path("dev.json").c_str(), 0644);
  // Opening an existing file does not change its mode, so 0600 given only at creation would leave
  // the 0644 set above in place.
  ASSERT_TRUE(registry.add_connector("dev", "https://c.example", "", "", "", false).ok());
  EXPECT_EQ(mode_of(record_path("dev.json")), 0600u);
}

TEST_F(Registry, RecordEscapesItsTextsAndLoadsBackTheSame) {
  ClusterRegistry registry;
  const std::string name = "Team \"A\" \\ caf\xc3\xa9\x01";
  ASSERT_TRUE(registry.add_connector(name, "https://c.example/x?a=1&b=\"2\"", "", "", "", false).ok());
  // Every replaced character gives its own dash and runs are not merged: the quote, space,
  // backslash and space after "A" make four, and the accented letter and the control character
  // make the final two.
  const fs::path file = record_path("Team--A----caf--.json");
  EXPECT_EQ(test::read_file(file),
            "{\n"
            "  \"name\": \"Team \\\"A\\\" \\\\ caf\xc3\xa9\\u0001\",\n"
            "  \"baseUrl\": \"https://c.example/x?a=1&b=\\\"2\\\"\",\n"
            "  \"apiKey\": \"\",\n"
            "  \"authToken\": \"\",\n"
            "  \"writeKey\": \"\",\n"
            "  \"readOnly\": false\n"
            "}");

  // A second registry reads the record from disk, so equality proves that escaping and parsing
  // undo each other. The lookup key holds the raw name, not the slug.
  std::shared_ptr<ClusterRegistry> loaded = ClusterRegistry::load();
  std::optional<PersistedConnector> c = loaded->connector_for("connector:" + name);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, name);
  EXPECT_EQ(c->base_url, "https://c.example/x?a=1&b=\"2\"");
  EXPECT_FALSE(c->read_only);
}

TEST_F(Registry, AddConnectorRefusesBadInputAndWritesNothing) {
  struct Case {
    std::string name;
    std::string url;
    std::string api_key;
    std::string message;  // the start of the error
  };
  // The no-break space in the second name counts as white space. "  ///  " has nothing left once
  // white space and slashes are stripped. The byte \xff is not valid UTF-8, so that record fails
  // while it is being serialized.
  const Case cases[] = {
      {"", "https://x", "", "connector name is required"},
      {" \t\xc2\xa0", "https://x", "", "connector name is required"},
      {"dev", "", "", "connector url is required"},
      {"dev", "  ///  ", "", "connector url is required"},
      {"dev", "https://x", "bad \xff key", "serialize connector: "},
  };
  // All cases share one registry, so anything a refused call left behind would still show in the
  // two checks after the loop.
  ClusterRegistry registry;
  for (const Case& c : cases) {
    Result<std::string> r = registry.add_connector(c.name, c.url, c.api_key, "", "", false);
    EXPECT_THAT(error_of(r), StartsWith(c.message)) << c.name << " " << c.url;
  }
  // Serialization must finish before the file is opened for writing; otherwise the case with the
  // invalid key would leave an empty or partial record here.
  EXPECT_TRUE(files_in(paths::connectors_dir()).empty());
  EXPECT_TRUE(registry.list().empty());
}

// The failures come from a directory or a regular file standing in the way, not from permissions,
// so they also occur when the tests run as root.
TEST_F(Registry, FileSystemFailuresAreReportedAndChangeNothingInMemory) {
  ClusterRegistry registry;
  // A record path that is a directory cannot be written.
  fs::create_directories(record_path("dev.json"));
  // The file is written before the in-memory entry is made. In the reverse order the list would
  // show a connector that vanishes at the next load.
  EXPECT_EQ(error_of(registry.add_connector("dev", "https://x", "", "", "", false)),
            "write connector: Is a directory");
  fs::create_directories(paths::kubeconfigs_dir() / "team.yaml");
  // The YAML is valid and has a context, so the write is the only step that can fail.
  EXPECT_EQ(error_of(registry.add_kubeconfig("contexts: [{name: c}]\n", "team")),
            "write kubeconfig: Is a directory");
  EXPECT_TRUE(registry.list().empty());

  // An engine home under a regular file cannot be created.
  test::write_file(tmp_.path / "plain", "");
  // The registry already exists at this point, so the test also needs it to look up the engine
  // home on each call rather than once.
  env_.set("TOLVANE_HOME", (tmp_.path / "plain" / "home").string());
  EXPECT_EQ(error_of(registry.add_connector("dev", "https://x", "", "", "", false)),
            "create connectors dir: Not a directory");
  EXPECT_EQ(error_of(registry.add_kubeconfig("contexts: [{name: c}]\n", "team")),
            "create kubeconfigs dir: Not a directory");
  EXPECT_TRUE(registry.list().empty());
}

TEST_F(Registry, NamesWithTheSameSlugDoNotShareARecord) {
  ClusterRegistry registry;
  ASSERT_TRUE(registry.add_connector("a b", "https://one", "", "", "", false).ok());
  // Kept to show that the refused calls below leave the first record untouched byte for byte.
  const std::string first_record = test::read_file(record_path("a-b.json"));

  // All three map to a-b.json, the second after trimming, while the stored connector is named "a
  // b". Without the refusal the later one would overwrite the earlier one's record, and only one
  // would survive a restart.
  for (const char* clashing : {"a-b", " a-b ", "a.b"}) {
    Result<std::string> r = registry.add_connector(clashing, "https://two", "", "", "", false);
    EXPECT_EQ(error_of(r), "connector name \"" + std::string(util::trim(clashing)) +
                               "\" clashes with connector \"a b\": both would be stored as a-b.json");
  }
  EXPECT_EQ(test::read_file(record_path("a-b.json")), first_record);
  EXPECT_THAT(contexts(registry), ElementsAre("connector:a b"));

  // The same name again replaces its own record.
  ASSERT_TRUE(registry.add_connector(" a b", "https://three", "", "", "", true).ok());
  // The clash check compares trimmed names, so " a b" is recognised as the owner of a-b.json and
  // may rewrite it.
  EXPECT_THAT(test::read_file(record_path("a-b.json")), HasSubstr("https://three"));
  EXPECT_THAT(rows(registry),
              ElementsAre("connector:a b | a b | https://three | default | connector | connected | "
                          "connector | read-only"));

  // Once the first is gone, the other name may have the file.
  ASSERT_TRUE(registry.remove_connector("connector:a b").ok());
  EXPECT_FALSE(fs::exists(record_path("a-b.json")));
  // The clash is judged against the connectors still registered, so removal frees the slug at
  // once.
  ASSERT_TRUE(registry.add_connector("a-b", "https://two", "", "", "", false).ok());
  EXPECT_THAT(test::read_file(record_path("a-b.json")), HasSubstr("\"a-b\""));
}

TEST_F(Registry, RemovingAConnectorKeepsAFileAnotherRecordMapsTo) {
  // Both records map to a-b.json by their names; they were written by hand into two files.
  write_record("a-b.json", R"({"name": "a b", "baseUrl": "https://one"})");
  write_record("other.json", R"({"name": "a-b", "baseUrl": "https://two"})");
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_THAT(contexts(*registry), ElementsAre("connector:a b", "connector:a-b"));

  // The name "a-b" maps to a-b.json, but that record still belongs to "a b". Deleting it would
  // lose a connector nobody asked to remove, so only the in-memory entry goes.
  ASSERT_TRUE(registry->remove_connector("connector:a-b").ok());
  EXPECT_TRUE(fs::exists(record_path("a-b.json")));
  // The removed connector returns in a fresh load because other.json, which holds it, was not
  // touched.
  EXPECT_THAT(contexts(*ClusterRegistry::load()), ElementsAre("connector:a b", "connector:a-b"));

  // With "a-b" gone from memory, no other registered name maps to a-b.json, so this time the file
  // is deleted.
  ASSERT_TRUE(registry->remove_connector("connector:a b").ok());
  EXPECT_EQ(files_in(paths::connectors_dir()), std::set<std::string>{"other.json"});
}

TEST_F(Registry, RemoveConnectorRestoresTheKubeconfigsCurrentContext) {
  // The second round removes the kubeconfig, so there is no context to go back to. The first round
  // has already deleted dev.json, so both start without connectors.
  for (bool with_kubeconfig : {true, false}) {
    if (with_kubeconfig) {
      write_user_kubeconfig();
    } else {
      fs::remove(kubeconfig_path());
    }
    std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
    ASSERT_TRUE(registry->add_connector("dev", "https://x", "", "", "", false).ok());
    ASSERT_TRUE(registry->set_current_context("connector:dev").ok());
    EXPECT_EQ(registry->current_context(), "connector:dev");

    // Neither an unknown key nor the name without its "connector:" prefix matches, and the message
    // repeats the argument as given.
    EXPECT_EQ(error_of(registry->remove_connector("connector:nope")),
              "no such connector cluster: connector:nope");
    EXPECT_EQ(error_of(registry->remove_connector("dev")), "no such connector cluster: dev");
    ASSERT_TRUE(registry->remove_connector("connector:dev").ok());
    // Removing the current connector must not leave current pointing at nothing: it returns to the
    // kubeconfig's own current-context, "prod", or becomes unset when there is no file.
    EXPECT_EQ(registry->current_context(),
              with_kubeconfig ? std::optional<std::string>("prod") : std::nullopt);
    EXPECT_FALSE(fs::exists(record_path("dev.json")));
    EXPECT_FALSE(registry->connector_for("connector:dev").has_value());
  }

  // A connector that is not current leaves current alone.
  write_user_kubeconfig();
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_TRUE(registry->add_connector("dev", "https://x", "", "", "", false).ok());
  // This differs from the kubeconfig's "prod" on purpose, so the final check can tell "left alone"
  // from "reset to the kubeconfig's value".
  ASSERT_TRUE(registry->set_current_context("blank-ns").ok());
  ASSERT_TRUE(registry->remove_connector("connector:dev").ok());
  EXPECT_EQ(registry->current_context(), "blank-ns");
}

TEST_F(Registry, LoadReadsValidRecordsAndSkipsTheRest) {
  struct Case {
    const char* file;
    std::string text;
  };
  // The first three rows load; every other row breaks one rule. A missing optional field is
  // accepted, as in min.json, but null or a wrong type rejects the record. Unknown keys such as
  // "extra" are ignored. The last three have valid content, so only their file names exclude them.
  const Case cases[] = {
      {"min.json", R"({"name": "min", "baseUrl": "https://m//"})"},
      {"full.json", R"({"readOnly": true, "writeKey": "w", "authToken": "t", "apiKey": "k", "extra": [1],
                        "baseUrl": "https://f", "name": "full"})"},
      {"spaced.json", R"({"name": "  sp  ", "baseUrl": " https://s/ "})"},
      {"no-name.json", R"({"baseUrl": "https://x"})"},
      {"no-url.json", R"({"name": "no-url"})"},
      {"null-key.json", R"({"name": "null-key", "baseUrl": "https://x", "apiKey": null})"},
      {"null-ro.json", R"({"name": "null-ro", "baseUrl": "https://x", "readOnly": null})"},
      {"string-ro.json", R"({"name": "string-ro", "baseUrl": "https://x", "readOnly": "true"})"},
      {"number-name.json", R"({"name": 7, "baseUrl": "https://x"})"},
      {"blank-name.json", R"({"name": " \t ", "baseUrl": "https://x"})"},
      {"blank-url.json", R"({"name": "blank-url", "baseUrl": "   "})"},
      {"array.json", R"([{"name": "array", "baseUrl": "https://x"}])"},
      {"broken.json", R"({"name": "broken", "baseUrl": "https://x")"},
      {"latin1.json", "{\"name\": \"latin\xe9\", \"baseUrl\": \"https://x\"}"},
      {"upper.JSON", R"({"name": "upper", "baseUrl": "https://x"})"},
      {"backup.json.bak", R"({"name": "backup", "baseUrl": "https://x"})"},
      {".json", R"({"name": "dotfile", "baseUrl": "https://x"})"},
  };
  for (const Case& c : cases) write_record(c.file, c.text);
  // A directory whose name ends in .json must be passed over without stopping the load.
  fs::create_directories(record_path("dir.json"));

  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  EXPECT_THAT(
      rows(*registry),
      ElementsAre(
          "connector:full | full | https://f | default | connector | connected | connector | read-only",
          "connector:min | min | https://m | default | connector | connected | connector",
          // White space is trimmed for the key, not from the stored texts.
          "connector:sp |   sp   |  https://s/  | default | connector | connected | connector"));
  std::optional<PersistedConnector> full = registry->connector_for("connector:full");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->api_key, "k");
  EXPECT_EQ(full->auth_token, "t");
  EXPECT_EQ(full->write_key, "w");
  std::optional<PersistedConnector> min = registry->connector_for("connector:min");
  ASSERT_TRUE(min.has_value());
  // The joined text is empty only if each of the three omitted fields was loaded as an empty
  // string.
  EXPECT_EQ(min->api_key + min->auth_token + min->write_key, "");
}

TEST_F(Registry, RemovingASpacedRecordDeletesTheFileItsNameMapsTo) {
  // Loaded from dev.json, but its stored name maps to -dev-.json: that is the file removal
  // deletes, so dev.json stays and brings the connector back at the next load.
  write_record("dev.json", R"({"name": " dev ", "baseUrl": "https://x"})");
  // The content is not JSON, so the load skips this file; it exists only to show which file the
  // removal deletes.
  write_record("-dev-.json", "stale");
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_THAT(contexts(*registry), ElementsAre("connector:dev"));
  ASSERT_TRUE(registry->remove_connector("connector:dev").ok());
  EXPECT_EQ(files_in(paths::connectors_dir()), std::set<std::string>{"dev.json"});
  EXPECT_THAT(contexts(*ClusterRegistry::load()), ElementsAre("connector:dev"));
}

TEST_F(Registry, LoadVisitsFilesInNameOrder) {
  // Records: the later file of one key wins. Imports: the earlier file wins a name clash.
  write_record("b.json", R"({"name": " dup", "baseUrl": "https://from-b"})");
  // Written after b.json although it sorts before it, so a load that followed creation order would
  // give the other result. Both names trim to the key "connector:dup".
  write_record("a.json", R"({"name": "dup", "baseUrl": "https://from-a"})");
  write_import("b.yaml", R"(current-context: from-b
clusters: [{name: dup, cluster: {server: https://b}}]
contexts: [{name: from-b, context: {cluster: dup}}, {name: dup, context: {cluster: dup, namespace: b}}]
)");
  write_import("a.yaml", R"(kind: Config
clusters: [{name: dup, cluster: {server: https://a}}]
contexts: [{name: dup, context: {cluster: dup, namespace: a}}]
)");
  // Skipped: other extensions, a name that is only the extension, broken YAML, another kind.
  for (const char* skipped : {"x.yml", "x.YAML", ".yaml", "x.yaml.orig"}) {
    // Each file defines a context called after itself, so one that was read by mistake would name
    // itself in the failing list.
    write_import(skipped, "contexts: [{name: " + std::string(skipped) + "}]\n");
  }
  // The broken file and the one of another kind sort before e.yaml, so "from-e" in the result
  // proves that the load goes on after each failure.
  write_import("c.yaml", "contexts: [\n");
  write_import("d.yaml", "kind: Other\ncontexts: [{name: other-kind}]\n");
  write_import("e.yaml", "kind: Config\ncontexts: [{name: from-e}]\n");

  // The second load must give the same result, which would fail if loading changed the files or
  // kept state from the first.
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
    EXPECT_EQ(registry->connector_for("connector:dup")->base_url, "https://from-b");
    // a.yaml comes first but sets no current-context, so the value from b.yaml fills the gap.
    EXPECT_EQ(registry->current_context(), "from-b");
    EXPECT_THAT(rows(*registry),
                ElementsAre("dup | dup | https://a | a | ", "from-b | dup | https://a | default |  | current",
                            "from-e |  |  | default | ",
                            "connector:dup |  dup | https://from-b | default | connector | "
                            "connected | connector"));
  }
}

TEST_F(Registry, ABrokenUserKubeconfigLoadsAsEmpty) {
  // This is well-formed YAML, but clusters must be a list. The user's file then contributes
  // nothing, and the import supplies both the context and the current one.
  write_user_kubeconfig("clusters: {}\n");
  write_import("team.yaml", "current-context: team\ncontexts: [{name: team}]\n");
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  EXPECT_THAT(contexts(*registry), ElementsAre("team"));
  EXPECT_EQ(registry->current_context(), "team");
}

TEST_F(Registry, ListShowsEveryKubeconfigContextThenTheConnectors) {
  write_user_kubeconfig();
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_TRUE(registry->add_connector("edge", "https://edge.example", "", "", "", false).ok());
  // A context is listed even if it cannot be used: "lost" shows the cluster name it refers to with
  // an empty server, and "bare", which has no body, gets only the default namespace.
  EXPECT_THAT(
      rows(*registry),
      ElementsAre(
          "prod | prod-cluster | https://prod.example:6443 | shop | admin | current",
          "blank-ns | no-server |  |  | admin",  // an empty namespace stays empty
          "lost | missing |  | default | admin", "bare |  |  | default | ",
          "connector:edge | edge | https://edge.example | default | connector | connected | connector"));

  ASSERT_TRUE(registry->set_current_context("connector:edge").ok());
  // The change shows in the list at once. For a key that does not exist the call does nothing and
  // reports nothing.
  registry->set_connector_read_only("connector:edge", true);
  registry->set_connector_read_only("connector:none", true);  // nothing to change
  // Making the connector current takes the mark away from prod, so one row at most carries it
  // here.
  EXPECT_EQ(rows(*registry)[0], "prod | prod-cluster | https://prod.example:6443 | shop | admin");
  EXPECT_EQ(rows(*registry)[4],
            "connector:edge | edge | https://edge.example | default | connector | connected | "
            "current | connector | read-only");
  // The read-only change lives in memory only.
  EXPECT_THAT(test::read_file(record_path("edge.json")), HasSubstr("\"readOnly\": false"));
  // A fresh load goes back to the stored false, so a restart undoes the change.
  EXPECT_FALSE(ClusterRegistry::load()->read_only_for("connector:edge"));
}

TEST_F(Registry, ResolveConnectorAndCurrentContextLookups) {
  ClusterRegistry empty;
  EXPECT_EQ(error_of(empty.resolve_context("")), "no current context set");
  // A name that is not empty comes back unchanged, neither trimmed nor checked for existence.
  // Unknown contexts are caught later, by set_current_context and client_for.
  EXPECT_EQ(*empty.resolve_context("anything"), "anything");
  EXPECT_EQ(*empty.resolve_context(" spaced "), " spaced ");

  write_user_kubeconfig();
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_TRUE(registry->add_connector("dev", "https://x", "", "", "", true).ok());
  EXPECT_EQ(*registry->resolve_context(""), "prod");
  EXPECT_EQ(*registry->resolve_context("ghost"), "ghost");

  struct Case {
    std::string context;
    bool connector;
  };
  // Keys must match exactly: the prefix is required, upper and lower case differ, and a trailing
  // blank is not trimmed.
  const Case cases[] = {
      {"connector:dev", true}, {"connector:", false}, {"connector", false},     {"connector:dev ", false},
      {"dev", false},          {"prod", false},       {"connector:DEV", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry->connector_for(c.context).has_value(), c.connector) << c.context;
    // The connector was added as read-only, so both lookups agree in every row. Contexts that are
    // not connectors count as writable, including unknown ones.
    EXPECT_EQ(registry->read_only_for(c.context), c.connector) << c.context;
  }

  struct Switch {
    std::string context;
    std::string error;  // empty: it becomes current
  };
  // An empty context is refused here, although resolve_context takes it to mean the current one.
  // "bare" is accepted: a context must exist, but needs no body.
  const Switch switches[] = {
      {"", "no such context: "},
      {"ghost", "no such context: ghost"},
      {"dev", "no such context: dev"},
      {"connector:dev ", "no such context: connector:dev "},
      {"bare", ""},
      {"connector:dev", ""},
  };
  for (const Switch& s : switches) {
    Outcome set = registry->set_current_context(s.context);
    EXPECT_EQ(set.ok() ? "" : set.error().message, s.error);
    if (set.ok()) {
      // The switch takes effect at once for callers that pass no context.
      EXPECT_EQ(registry->current_context(), s.context);
      EXPECT_EQ(*registry->resolve_context(""), s.context);
    }
  }
}

TEST_F(Registry, ImportedKubeconfigIsStoredAndMergedAfterTheUsersOwn) {
  write_user_kubeconfig();
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  // The import redefines both the cluster "prod-cluster" and the context "prod" with other values,
  // so a merge that let the later file win would send prod to another server.
  const std::string yaml = R"(current-context: staging
clusters: [{name: prod-cluster, cluster: {server: https://impostor}}, {name: stage, cluster: {server: https://stage}}]
contexts:
- name: prod
  context: {cluster: stage}
- name: staging
  context: {cluster: stage}
)";
  Result<std::vector<std::string>> names = registry->add_kubeconfig(yaml, "");
  ASSERT_TRUE(names.ok()) << error_of(names);
  EXPECT_THAT(*names, ElementsAre("prod", "staging"));  // prod lost the clash but is still reported
  // With no name given, the file is called after the first context, prod, and not after the
  // current-context, staging. It is stored as received, not as merged.
  EXPECT_EQ(test::read_file(paths::kubeconfigs_dir() / "prod.yaml"), yaml);
  EXPECT_EQ(mode_of(paths::kubeconfigs_dir() / "prod.yaml"), 0600u);
  EXPECT_EQ(mode_of(paths::kubeconfigs_dir()), 0700u);
  EXPECT_EQ(registry->current_context(), "prod");  // already set: kept

  // The user's prod keeps its cluster, server and namespace. Only staging is new, and it goes to
  // the end.
  const std::vector<std::string> expected = {
      "prod | prod-cluster | https://prod.example:6443 | shop | admin | current",
      "blank-ns | no-server |  |  | admin",
      "lost | missing |  | default | admin",
      "bare |  |  | default | ",
      "staging | stage | https://stage | default | ",
  };
  EXPECT_EQ(rows(*registry), expected);
  EXPECT_EQ(rows(*ClusterRegistry::load()), expected);  // the same after a restart
}

TEST_F(Registry, ImportNamesAndFailures) {
  ClusterRegistry registry;
  // A blank name counts as none, so the first context names the file: "my ctx" becomes
  // my-ctx.yaml.
  Result<std::vector<std::string>> names = registry.add_kubeconfig(
      "kind: Config\ncurrent-context: my ctx\ncontexts: [{name: my ctx}, {name: second}]\n", "  ");
  ASSERT_TRUE(names.ok()) << error_of(names);
  EXPECT_THAT(*names, ElementsAre("my ctx", "second"));
  EXPECT_EQ(registry.current_context(), "my ctx");  // was unset: taken from the import
  ASSERT_TRUE(registry.add_kubeconfig("contexts: [{name: third}]\n", "***").ok());
  EXPECT_EQ(files_in(paths::kubeconfigs_dir()), (std::set<std::string>{"---.yaml", "my-ctx.yaml"}));

  EXPECT_THAT(error_of(registry.add_kubeconfig("contexts: [\n", "x")), StartsWith("invalid kubeconfig: "));
  // The position is that of the offending value: "contexts: " takes ten characters, so the brace
  // stands in column 11.
  EXPECT_THAT(error_of(registry.add_kubeconfig("contexts: {a: 1}\n", "x")),
              "invalid kubeconfig: contexts (line 1, column 11): expected a list, found a map");
  EXPECT_EQ(error_of(registry.add_kubeconfig("clusters: [{name: c}]\n", "x")),
            "kubeconfig contains no contexts");
  EXPECT_EQ(error_of(registry.add_kubeconfig("", "x")), "kubeconfig contains no contexts");
  // Text that does not parse, has the wrong shape or holds no contexts is refused before anything
  // is written, so no x.yaml appears.
  EXPECT_EQ(files_in(paths::kubeconfigs_dir()), (std::set<std::string>{"---.yaml", "my-ctx.yaml"}));

  // A kind that differs from the merged one: refused in memory, but the file stays and every
  // later load skips it again.
  const std::string other = "kind: Other\ncontexts: [{name: other}]\n";
  // "Config" comes from the first import, since this registry has read no user file. The conflict
  // shows only when merging, which happens after the file is stored.
  EXPECT_EQ(error_of(registry.add_kubeconfig(other, "other")),
            "merge kubeconfig: conflicting kind: \"Config\" and \"Other\"");
  EXPECT_EQ(test::read_file(paths::kubeconfigs_dir() / "other.yaml"), other);
  EXPECT_THAT(contexts(registry), ElementsAre("my ctx", "second", "third"));
  // A load merges the imports in file-name order: "---.yaml" first.
  EXPECT_THAT(contexts(*ClusterRegistry::load()), ElementsAre("third", "my ctx", "second"));
}

TEST_F(Registry, KubeconfigOriginNamesTheImportedFileWhoseDefinitionWon) {
  write_user_kubeconfig();  // defines prod, among others
  // Each name clashes at one step: prod with the user's file, from-a between the two imports, and
  // from-b with the import added at run time below.
  write_import("a.yaml", "contexts: [{name: prod}, {name: from-a}]\n");
  write_import("b.yaml", "contexts: [{name: from-a}, {name: from-b}]\n");
  std::shared_ptr<ClusterRegistry> registry = ClusterRegistry::load();
  ASSERT_TRUE(registry->add_connector("edge", "https://edge", "k", "", "", false).ok());
  ASSERT_TRUE(registry->add_kubeconfig("contexts: [{name: from-b}, {name: added}]\n", "c").ok());

  const fs::path dir = paths::kubeconfigs_dir();
  // Separates three outcomes: no origin at all, an origin without an imported file, which means
  // the user's own kubeconfig, and the path of the import.
  auto origin = [](const ClusterRegistry& r, std::string_view context) -> std::string {
    std::optional<KubeconfigOrigin> found = r.kubeconfig_origin(context);
    if (!found) return "<none>";
    return found->imported_file ? found->imported_file->string() : "<user's own>";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"prod", "<user's own>"},
      {"from-a", (dir / "a.yaml").string()},
      {"from-b", (dir / "b.yaml").string()},
      {"added", (dir / "c.yaml").string()},
      {"connector:edge", "<none>"},
      {"nope", "<none>"},
  };
  // c.yaml sorts after a.yaml and b.yaml, so merging it at run time and merging it in file-name
  // order on load must name the same winners.
  std::shared_ptr<ClusterRegistry> reloaded = ClusterRegistry::load();
  for (const auto& [context, want] : cases) {
    EXPECT_EQ(origin(*registry, context), want) << context;
    EXPECT_EQ(origin(*reloaded, context), want) << context << " after a restart";
  }
}

// ---- the client cache ----

class ClientCache : public Registry {
 protected:
  // The base must run first, because the load at the end finds the kubeconfig through the
  // environment it sets.
  void SetUp() override {
    Registry::SetUp();
    // The token file is read whenever a client is built: once it is gone, only a cached
    // client can still be handed out.
    test::write_file(token_file(), "secret\n");
    // The token path is spliced between two raw strings. The contexts are main, other, lost and
    // bad-ca, in the order connected() reports them.
    write_user_kubeconfig(R"(kind: Config
current-context: main
clusters:
- name: c
  cluster: {server: "https://127.0.0.1:9/prefix/"}
- name: bad-ca
  cluster: {server: "https://127.0.0.1:9", certificate-authority-data: bm90IGEgY2VydGlmaWNhdGU=}
users:
- name: u
  user: {tokenFile: )" + token_file().string() +
                          R"(}
contexts:
- name: main
  context: {cluster: c, user: u, namespace: apps}
- name: other
  context: {cluster: c, user: u}
- name: lost
  context: {cluster: missing, user: u}
- name: bad-ca
  context: {cluster: bad-ca, user: u}
)");
    registry_ = ClusterRegistry::load();
  }

  fs::path token_file() const { return tmp_.path / "token"; }
  Result<kube::Client> client_for(const std::string& context) {
    return test::run(registry_->client_for(context));
  }
  // One flag per listed entry, the four kubeconfig contexts first and connectors after them. For a
  // kubeconfig context it tells whether a client is cached.
  std::vector<bool> connected() const {
    std::vector<bool> out;
    for (const ClusterEntry& e : registry_->list()) out.push_back(e.connected);
    return out;
  }

  std::shared_ptr<ClusterRegistry> registry_;
};

TEST_F(ClientCache, TheFirstRequestBuildsAndCachesLaterOnesReuse) {
  // Loading builds no clients; that waits for the first request for a context.
  EXPECT_THAT(connected(), ElementsAre(false, false, false, false));
  // The empty name is resolved before the cache is consulted, so this client is stored under
  // "main", and the later request by that name finds it.
  Result<kube::Client> first = client_for("");  // the current context
  ASSERT_TRUE(first.ok()) << error_of(first);
  EXPECT_EQ(first->server(), "https://127.0.0.1:9/prefix");
  EXPECT_EQ(first->default_namespace(), "apps");
  EXPECT_THAT(connected(), ElementsAre(true, false, false, false));

  fs::remove(token_file());
  Result<kube::Client> again = client_for("main");
  ASSERT_TRUE(again.ok()) << error_of(again);
  EXPECT_EQ(again->default_namespace(), "apps");
  // A context never built before now fails to build: the success above came from the cache.
  EXPECT_THAT(error_of(client_for("other")), StartsWith("build config for context other: "));
  // The failed build for "other" must leave no entry, and must not disturb the one for main.
  EXPECT_THAT(connected(), ElementsAre(true, false, false, false));
}

TEST_F(ClientCache, FailuresAreReportedAndNothingIsCached) {
  ASSERT_TRUE(registry_->add_connector("edge", "https://edge", "", "", "", false).ok());
  // The second round would differ if a failed build had been cached in the first.
  for (int round = 0; round < 2; ++round) {
    // Building has two stages with their own messages: a missing cluster already fails while the
    // config is put together, bad CA data only when the client is made from it.
    EXPECT_THAT(error_of(client_for("lost")), StartsWith("build config for context lost: "));
    EXPECT_THAT(error_of(client_for("bad-ca")), StartsWith("build client for context bad-ca: "));
    // A connector is listed but is not a kubeconfig context, so asking for a Kubernetes client for
    // it fails just as for an unknown name.
    EXPECT_EQ(error_of(client_for("connector:edge")), "no such context: connector:edge");
    EXPECT_EQ(error_of(client_for("ghost")), "no such context: ghost");
  }
  // The last flag belongs to the connector, which is connected without any client.
  EXPECT_THAT(connected(), ElementsAre(false, false, false, false, true));

  ClusterRegistry no_current;
  EXPECT_EQ(error_of(test::run(no_current.client_for(""))), "no current context set");
}

TEST_F(ClientCache, ConcurrentFirstRequestsBothSucceedAndLeaveOneCachedClient) {
  // Each thread fills its own slot, so the slots need no lock. The optional lets the array exist
  // before there are results to put in it.
  std::optional<Result<kube::Client>> results[2];
  {
    // Both threads join at the closing brace of this block, so the results are complete before
    // they are read. Either may build first, or both at once; each caller must still get a working
    // client.
    std::jthread a([&] { results[0].emplace(test::run(registry_->client_for("other"))); });
    std::jthread b([&] { results[1].emplace(test::run(registry_->client_for("other"))); });
  }
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->ok()) << error_of(*r);
    // The context "other" sets no namespace, so the client falls back to "default".
    EXPECT_EQ((*r)->default_namespace(), "default");
  }
  EXPECT_THAT(connected(), ElementsAre(false, true, false, false));
  fs::remove(token_file());
  // With the token file gone a new build would fail, so this success can only come from the cached
  // client.
  EXPECT_TRUE(client_for("other").ok());
}

}  // namespace
}  // namespace tolvane::cluster
