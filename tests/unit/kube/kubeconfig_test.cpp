// The kubeconfig model: YAML reading, relative paths, the KUBECONFIG lookup and merging.
#include "kube/kubeconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace tolvane::kube {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The path test compares results with the lexically normal form of this path, so "." or ".." parts
// in TOLVANE_TESTS_DIR do no harm.
const fs::path kFixtures = fs::path(TOLVANE_TESTS_DIR) / "fixtures" / "kubeconfig";

// Records a non-fatal failure and hands back an empty Kubeconfig when the text is refused, since
// ASSERT macros cannot be used in a function that returns a value. The calling test therefore runs
// on after a failure.
Kubeconfig parse_ok(std::string_view yaml) {
  Result<Kubeconfig> k = parse_kubeconfig(yaml);
  EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().message);
  return k.ok() ? std::move(k).value() : Kubeconfig{};
}

// Works for clusters, users and contexts alike, as it needs only a name member. List order is
// kept, so an ElementsAre check on the result covers order as well as membership.
template <class Named>
std::vector<std::string> names(const std::vector<Named>& list) {
  std::vector<std::string> out;
  for (const Named& n : list) out.push_back(n.name);
  return out;
}

std::string server_of(const Kubeconfig& k, std::string_view cluster) {
  const NamedCluster* c = k.find_cluster(cluster);
  if (c == nullptr || !c->cluster || !c->cluster->server) return "<none>";
  return *c->cluster->server;
}

// parse_kubeconfig gets only text and no directory, so relative paths have nothing to resolve
// against here. The read_kubeconfig_file test uses the same fixture and expects the paths to be
// changed.
TEST(KubeconfigParse, ReadsEveryMemberAndKeepsPathsAsWritten) {
  Kubeconfig k = parse_ok(test::read_file(kFixtures / "full.yaml"));

  EXPECT_EQ(k.kind, "Config");
  EXPECT_EQ(k.api_version, "v1");
  EXPECT_EQ(k.current_context, "dev");
  // Comparing serialized text checks key order and value types too, since Boost.JSON objects keep
  // insertion order and strings are printed in quotes.
  EXPECT_EQ(boost::json::serialize(k.preferences), R"({"colors":true})");
  EXPECT_EQ(boost::json::serialize(k.extensions), R"([{"name":"tolvane","extension":{"note":"hello"}}])");
  EXPECT_THAT(names(k.clusters), ElementsAre("files", "data", "bare"));
  EXPECT_THAT(names(k.users),
              ElementsAre("cert-files", "cert-data", "plugin", "path-plugin", "legacy", "nobody"));
  EXPECT_THAT(names(k.contexts), ElementsAre("dev", "empty-ns", "no-ns", "bodiless"));

  // The reference points into k, which must stay alive and unchanged while it is used; the
  // references below depend on the same thing.
  const Cluster& files = *k.find_cluster("files")->cluster;
  EXPECT_EQ(files.server, "https://files.example:6443");
  EXPECT_EQ(files.certificate_authority, "certs/ca.crt");
  // A member that is absent reads as nullopt, not as an empty string, so the file form and the
  // data form of a certificate can be told apart.
  EXPECT_EQ(files.certificate_authority_data, std::nullopt);
  EXPECT_EQ(files.tls_server_name, "api.internal");
  EXPECT_EQ(files.proxy_url, "http://proxy.example:3128");
  EXPECT_TRUE(files.insecure_skip_tls_verify);
  EXPECT_TRUE(files.disable_compression);
  // Absent extensions are a JSON null, not an empty array.
  EXPECT_TRUE(files.extensions.is_null());

  // Plain scalars keep their YAML types in JSON; quoted ones stay strings.
  const Cluster& data = *k.find_cluster("data")->cluster;
  EXPECT_EQ(data.certificate_authority, std::nullopt);
  EXPECT_EQ(data.certificate_authority_data, "Q0EgUEVN");
  EXPECT_FALSE(data.insecure_skip_tls_verify);
  // The ratio is a double, and 5E-1 is how Boost.JSON prints 0.5; retries stays an integer and
  // prints as 3.
  EXPECT_EQ(boost::json::serialize(data.extensions),
            R"([{"name":"client.authentication.k8s.io/exec","extension":{"audience":"42","retries":3,)"
            R"("ratio":5E-1,"enabled":true,"region":"eu-1","nothing":null}}])");
  // An entry with only a name is kept in the list with an empty optional as its body, so a lookup
  // that succeeds does not mean there is a body to read.
  EXPECT_FALSE(k.find_cluster("bare")->cluster.has_value());

  const AuthInfo& files_user = *k.find_user("cert-files")->user;
  EXPECT_EQ(files_user.client_certificate, "certs/client.crt");
  EXPECT_EQ(files_user.client_key, "/etc/tolvane/client.key");
  // Even the parent step is left in the text here; reading through read_kubeconfig_file turns it
  // into a path one directory above the fixture's.
  EXPECT_EQ(files_user.token_file, "../token");
  EXPECT_EQ(files_user.client_certificate_data, std::nullopt);

  const AuthInfo& data_user = *k.find_user("cert-data")->user;
  EXPECT_EQ(data_user.client_certificate_data, "Q0VSVA==");
  EXPECT_EQ(data_user.client_key_data, "S0VZ");
  EXPECT_EQ(data_user.client_certificate, std::nullopt);
  EXPECT_EQ(data_user.token, "static-token");
  EXPECT_EQ(data_user.username, "admin");
  // The value contains a colon and a space, which YAML would take as a key separator in a plain
  // scalar, so this checks that such text reaches the model whole.
  EXPECT_EQ(data_user.password, "s3cret: yes");

  const ExecConfig& exec = *k.find_user("plugin")->user->exec;
  EXPECT_EQ(exec.api_version, "client.authentication.k8s.io/v1");
  EXPECT_EQ(exec.command, "./bin/get-token");
  EXPECT_THAT(exec.args, ElementsAre("--cluster", "dev", "123"));
  // Fatal on purpose, because the lines below index into the list.
  ASSERT_EQ(exec.env.size(), 2u);
  EXPECT_EQ(exec.env[0].name, "REGION");
  EXPECT_EQ(exec.env[0].value, "eu-1");
  EXPECT_EQ(exec.env[1].name, "EMPTY");
  // A variable with an empty value stays in the list, so it can be told from one that is not
  // listed.
  EXPECT_EQ(exec.env[1].value, "");
  EXPECT_TRUE(exec.provide_cluster_info);
  EXPECT_EQ(exec.interactive_mode, "Never");
  EXPECT_EQ(exec.install_hint, "install get-token from the portal");
  EXPECT_FALSE(k.find_user("path-plugin")->user->exec->provide_cluster_info);

  const AuthProvider& provider = *k.find_user("legacy")->user->auth_provider;
  EXPECT_EQ(provider.name, "oidc");
  EXPECT_EQ(boost::json::serialize(provider.config),
            R"({"client-id":"tolvane","idp-issuer-url":"https://issuer.example"})");
  EXPECT_FALSE(k.find_user("nobody")->user.has_value());

  const Context& dev = *k.find_context("dev")->context;
  EXPECT_EQ(dev.cluster, "files");
  EXPECT_EQ(dev.user, "cert-files");
  EXPECT_EQ(dev.ns, "team-a");
  // An empty namespace and a missing one stay distinct, unlike kind, apiVersion and
  // current-context, where an empty text counts as unset.
  EXPECT_EQ(k.find_context("empty-ns")->context->ns, "");
  EXPECT_EQ(k.find_context("no-ns")->context->ns, std::nullopt);
  EXPECT_FALSE(k.find_context("bodiless")->context.has_value());
  EXPECT_EQ(k.find_context("nope"), nullptr);
}

// The inputs cover no document at all, a comment alone, an explicit null, an empty document, and
// two null documents in one stream. None is an error, and each leaves optionals empty, lists empty
// and JSON members null.
TEST(KubeconfigParse, EmptyAndNullDocumentsAreAnEmptyKubeconfig) {
  for (const char* yaml : {"", "# only a comment\n", "~\n", "---\n", "---\n...\n---\nnull\n"}) {
    Kubeconfig k = parse_ok(yaml);
    EXPECT_FALSE(k.kind || k.api_version || k.current_context) << yaml;
    EXPECT_TRUE(k.clusters.empty() && k.users.empty() && k.contexts.empty()) << yaml;
    EXPECT_TRUE(k.preferences.is_null() && k.extensions.is_null()) << yaml;
  }
  // Empty texts where kubectl treats "" as unset, and lists written as null.
  Kubeconfig k = parse_ok("kind: ''\napiVersion: \"\"\ncurrent-context: \"\"\nclusters:\nusers: null\n");
  EXPECT_FALSE(k.kind || k.api_version || k.current_context);
  // A key with nothing after it is null in YAML, so clusters and users are both null here, once
  // implicitly and once spelled out.
  EXPECT_TRUE(k.clusters.empty() && k.users.empty());
}

// Documents in one text follow the same rules as merged files: the first value set for a member
// stays, and later documents fill only the gaps. The comment-only document in the middle adds
// nothing and does not stop the reading.
TEST(KubeconfigParse, SeveralDocumentsMergeInOrderFirstWins) {
  Kubeconfig k = parse_ok(R"(kind: Config
current-context: first
clusters: [{name: c, cluster: {server: https://one}}]
contexts: [{name: first, context: {cluster: c}}]
---
# an empty document between the two
---
apiVersion: v1
current-context: second
clusters: [{name: c, cluster: {server: https://two}}, {name: d, cluster: {server: https://d}}]
contexts: [{name: second, context: {cluster: d}}, {name: first, context: {cluster: d}}]
)");
  // kind comes from the first document and apiVersion from the last, so each member is filled
  // separately.
  EXPECT_EQ(k.kind, "Config");
  EXPECT_EQ(k.api_version, "v1");
  EXPECT_EQ(k.current_context, "first");
  // The name c appears in both documents without an error, since the duplicate check applies
  // inside one document; the later c is dropped and d is appended.
  EXPECT_THAT(names(k.clusters), ElementsAre("c", "d"));
  EXPECT_EQ(server_of(k, "c"), "https://one");
  // The last document lists "second" before "first", but "first" is already there, so only the new
  // name goes on the end.
  EXPECT_THAT(names(k.contexts), ElementsAre("first", "second"));
  EXPECT_EQ(k.find_context("first")->context->cluster, "c");

  // kind is not settled by the first value winning: two different values make the whole parse
  // fail.
  Result<Kubeconfig> conflict = parse_kubeconfig("kind: Config\n---\nkind: Other\n");
  ASSERT_FALSE(conflict.ok());
  EXPECT_THAT(conflict.error().message, HasSubstr("kind"));
  EXPECT_THAT(conflict.error().message, HasSubstr("Other"));
}

TEST(KubeconfigParse, BadInputNamesTheMemberAndWhereItIs) {
  struct Case {
    const char* yaml;
    const char* message;  // a part of the error
  };
  const Case cases[] = {
      {"clusters: [\n  {name: a\n", "line"},
      {"kind: Config\nclusters: a: b\n", "error at line 2, column 12: illegal map value"},
      {"- a\n- b\n", "kubeconfig (line 1, column 1): expected a map, found a list"},
      {"plain text", "kubeconfig (line 1, column 1): expected a map, found a scalar"},
      {"clusters: {a: b}\n", "clusters (line 1, column 11): expected a list, found a map"},
      {"clusters:\n- name: x\n  cluster: [1]\n",
       "clusters[0].cluster (line 3, column 12): expected a map, found a list"},
      {"clusters:\n- name: x\n  cluster:\n    server: {a: 1}\n",
       "clusters[0].cluster.server (line 4, column 13): "
       "expected a string, found a map"},
      {"clusters:\n- {name: x, cluster: {insecure-skip-tls-verify: maybe}}\n",
       "clusters[0].cluster.insecure-skip-tls-verify (line 2, column 49): expected a boolean, found a "
       "scalar"},
      {"clusters:\n- {name: x, cluster: {extensions: {a: 1}}}\n", "clusters[0].cluster.extensions"},
      {"contexts:\n- just-a-name\n", "contexts[0] (line 2, column 3): expected a map, found a scalar"},
      {"contexts:\n- name: [a]\n", "contexts[0].name"},
      {"users:\n- name: u\n  user:\n    exec:\n      args: {a: 1}\n", "users[0].user.exec.args"},
      {"users:\n- name: u\n  user:\n    exec:\n      args: [[a]]\n", "users[0].user.exec.args[0]"},
      {"users:\n- name: u\n  user: {exec: {env: [X=1]}}\n", "users[0].user.exec.env[0]"},
      {"users:\n- name: u\n  user: {exec: {provideClusterInfo: sometimes}}\n",
       "users[0].user.exec.provideClusterInfo"},
      {"users:\n- name: u\n  user: {auth-provider: {name: oidc, config: [a]}}\n",
       "users[0].user.auth-provider.config"},
      {"users:\n- name: u\n  user: token-only\n", "users[0].user"},
      {"preferences: [a]\n", "preferences"},
      {"current-context: [a]\n", "current-context"},
      {"contexts:\n- name: x\n- name: y\n- name: x\n",
       "contexts[2] (line 4, column 3): duplicate name \"x\" in contexts"},
      {"clusters: [{name: a}, {name: a}]\n", "duplicate name \"a\" in clusters"},
  };
  for (const Case& c : cases) {
    Result<Kubeconfig> k = parse_kubeconfig(c.yaml);
    // Stops at the first input that is wrongly accepted, because the next line reads error(),
    // which needs a failed result. A wrong message is non-fatal, so the remaining cases still run.
    ASSERT_FALSE(k.ok()) << c.yaml;
    EXPECT_THAT(k.error().message, HasSubstr(c.message)) << c.yaml;
  }
}

// Here a leaves kind, apiVersion and extensions unset, and both sides define the cluster, user and
// context named "shared" with different contents. Each result therefore shows whether a value was
// filled in from b or kept from a.
TEST(KubeconfigMerge, FirstWinsAndKindOrApiVersionMustAgree) {
  Kubeconfig a = parse_ok(R"(current-context: a-ctx
preferences: {}
clusters: [{name: shared, cluster: {server: https://a}}]
users: [{name: shared, user: {token: a}}]
contexts: [{name: shared, context: {cluster: shared}}, {name: a-ctx}]
)");
  Kubeconfig b = parse_ok(R"(kind: Config
apiVersion: v1
current-context: b-ctx
preferences: {colors: true}
extensions: [{name: e, extension: {}}]
clusters: [{name: shared, cluster: {server: https://b}}, {name: b-only}]
users: [{name: shared, user: {token: b}}, {name: b-user}]
contexts: [{name: b-ctx}, {name: shared, context: {cluster: b-only}}]
)");
  // Both inputs are merged again in the other order below, so this call has to leave them as they
  // were.
  Result<Kubeconfig> merged = merge_kubeconfigs(a, b);
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(merged->kind, "Config");
  EXPECT_EQ(merged->api_version, "v1");
  EXPECT_EQ(merged->current_context, "a-ctx");
  // The empty map in a counts as unset, so the preferences of b are taken.
  EXPECT_EQ(boost::json::serialize(merged->preferences), R"({"colors":true})");
  EXPECT_EQ(boost::json::serialize(merged->extensions), R"([{"name":"e","extension":{}}])");
  EXPECT_THAT(names(merged->clusters), ElementsAre("shared", "b-only"));
  EXPECT_EQ(server_of(*merged, "shared"), "https://a");
  EXPECT_THAT(names(merged->users), ElementsAre("shared", "b-user"));
  EXPECT_EQ(merged->find_user("shared")->user->token, "a");
  // Entries of a come first in their own order, then the names only b has. In b, "shared" follows
  // b-ctx, but that does not move it.
  EXPECT_THAT(names(merged->contexts), ElementsAre("shared", "a-ctx", "b-ctx"));
  EXPECT_EQ(merged->find_context("shared")->context->cluster, "shared");

  // The other way round b keeps everything of its own.
  Result<Kubeconfig> reverse = merge_kubeconfigs(b, a);
  ASSERT_TRUE(reverse.ok());
  EXPECT_EQ(reverse->current_context, "b-ctx");
  EXPECT_EQ(server_of(*reverse, "shared"), "https://b");

  struct Case {
    const char* a;
    const char* b;
    const char* message;  // empty: the merge succeeds
  };
  // Only two set and different values of the same member conflict. In the last two cases one side
  // has no value for the member, so the other side's is taken whatever it is.
  const Case cases[] = {
      {"kind: Config", "kind: Other", "conflicting kind: \"Config\" and \"Other\""},
      {"apiVersion: v1", "apiVersion: v2", "conflicting apiVersion: \"v1\" and \"v2\""},
      {"kind: Config", "kind: Config", ""},
      {"kind: Config", "apiVersion: v2", ""},
      {"{}", "kind: Other", ""},
  };
  for (const Case& c : cases) {
    Result<Kubeconfig> m = merge_kubeconfigs(parse_ok(c.a), parse_ok(c.b));
    // The expected text is tested for being empty first, because error() may be read only when the
    // merge has failed.
    if (*c.message == '\0') {
      EXPECT_TRUE(m.ok()) << c.a << " + " << c.b;
    } else {
      ASSERT_FALSE(m.ok()) << c.a << " + " << c.b;
      // Compares the whole message, which fixes the order too: the first argument's value is
      // quoted first.
      EXPECT_EQ(m.error().message, c.message);
    }
  }
}

TEST(KubeconfigFile, RelativePathsBecomeAbsoluteAgainstTheFilesDirectory) {
  Result<Kubeconfig> k = read_kubeconfig_file(kFixtures / "full.yaml");
  ASSERT_TRUE(k.ok()) << k.error().message;
  // lexically_normal works on the text alone and does not look at the disk or follow symbolic
  // links. For the token file, "../token" joined to fixtures/kubeconfig becomes fixtures/token,
  // hence the parent directory.
  const std::string dir = kFixtures.lexically_normal().string();
  const std::string parent = kFixtures.parent_path().lexically_normal().string();

  EXPECT_EQ(k->find_cluster("files")->cluster->certificate_authority, dir + "/certs/ca.crt");
  EXPECT_EQ(k->find_cluster("data")->cluster->certificate_authority_data, "Q0EgUEVN");
  const AuthInfo& files_user = *k->find_user("cert-files")->user;
  EXPECT_EQ(files_user.client_certificate, dir + "/certs/client.crt");
  // Already absolute in the fixture, so it passes through unchanged.
  EXPECT_EQ(files_user.client_key, "/etc/tolvane/client.key");
  EXPECT_EQ(files_user.token_file, parent + "/token");
  // The data members hold content, not paths, so they must come through without a directory put in
  // front.
  const AuthInfo& data_user = *k->find_user("cert-data")->user;
  EXPECT_EQ(data_user.client_certificate_data, "Q0VSVA==");
  EXPECT_EQ(data_user.client_key_data, "S0VZ");
  // A command with a "/" is a path; a bare name is left for the PATH search.
  EXPECT_EQ(k->find_user("plugin")->user->exec->command, dir + "/bin/get-token");
  EXPECT_EQ(k->find_user("path-plugin")->user->exec->command, "get-token");
}

// A parse error must carry the file name as well as the member and position, because several files
// may be read in one lookup. A file that cannot be opened gives the system's reason after its
// path.
TEST(KubeconfigFile, ErrorsNameTheFile) {
  test::TempDir tmp;
  const fs::path broken = tmp.path / "broken.yaml";
  test::write_file(broken, "clusters: {a: b}\n");
  Result<Kubeconfig> k = read_kubeconfig_file(broken);
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().message, HasSubstr(broken.string()));
  EXPECT_THAT(k.error().message, HasSubstr("clusters (line 1, column 11)"));

  k = read_kubeconfig_file(tmp.path / "missing.yaml");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message,
            "read " + (tmp.path / "missing.yaml").string() + ": No such file or directory");
}

// Sets up two kubeconfig files that overlap on purpose. Both define the cluster "shared" and the
// context a-ctx with different contents, and both use the relative path ca.crt, so each result
// shows which file it came from.
class DefaultKubeconfig : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path / "a");
    fs::create_directories(tmp_.path / "b");
    test::write_file(tmp_.path / "a" / "config", R"(kind: Config
current-context: a-ctx
clusters: [{name: shared, cluster: {server: https://a, certificate-authority: ca.crt}}]
contexts: [{name: a-ctx, context: {cluster: shared}}]
)");
    test::write_file(tmp_.path / "b" / "config", R"(kind: Config
current-context: b-ctx
clusters:
- {name: shared, cluster: {server: https://b}}
- {name: b-only, cluster: {server: https://b-only, certificate-authority: ca.crt}}
contexts: [{name: b-ctx, context: {cluster: b-only}}, {name: a-ctx, context: {cluster: b-only}}]
)");
    // Points the home lookup into the temporary directory, so the user's own kubeconfig cannot
    // affect the result. The directory is not created here; the test that needs it makes it.
    env_.set("HOME", (tmp_.path / "home").string());
  }

  std::string file(const char* name) const { return (tmp_.path / name / "config").string(); }

  test::TempDir tmp_;
  test::Env env_;
};

TEST_F(DefaultKubeconfig, MergesTheKubeconfigListInOrderSkippingMissingFiles) {
  // Split at the colons this gives six pieces: empty, a, missing, empty, b, empty. Empty pieces
  // and the missing file are skipped, which leaves a and then b.
  env_.set("KUBECONFIG", ":" + file("a") + ":" + (tmp_.path / "missing").string() + "::" + file("b") + ":");
  Result<Kubeconfig> k = read_default_kubeconfig();
  ASSERT_TRUE(k.ok()) << k.error().message;
  EXPECT_EQ(k->current_context, "a-ctx");
  EXPECT_THAT(names(k->clusters), ElementsAre("shared", "b-only"));
  EXPECT_EQ(server_of(*k, "shared"), "https://a");
  EXPECT_THAT(names(k->contexts), ElementsAre("a-ctx", "b-ctx"));
  // The a-ctx entry in b names b-only, so this value shows that the earlier file's context was
  // kept.
  EXPECT_EQ(k->find_context("a-ctx")->context->cluster, "shared");
  // Each file's relative paths resolve against that file's own directory.
  EXPECT_EQ(k->find_cluster("shared")->cluster->certificate_authority, (tmp_.path / "a" / "ca.crt").string());
  // Both files write the same text, ca.crt, so two different results are possible only if each
  // path is resolved by the file it was read from.
  EXPECT_EQ(k->find_cluster("b-only")->cluster->certificate_authority, (tmp_.path / "b" / "ca.crt").string());
}

// Only a file that does not exist may be skipped. One that exists but cannot be read, parsed or
// merged fails the whole lookup, even though the file before it was good.
TEST_F(DefaultKubeconfig, FailsWhenAListedFileIsBrokenOrNoneExists) {
  const fs::path broken = tmp_.path / "broken.yaml";
  test::write_file(broken, "contexts: [\n");
  env_.set("KUBECONFIG", file("a") + ":" + broken.string());
  Result<Kubeconfig> k = read_default_kubeconfig();
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().message, HasSubstr(broken.string()));

  // This file parses on its own and fails only against the kind in a. The message of
  // merge_kubeconfigs names no file, so the lookup has to add the path of the file that did not
  // fit.
  const fs::path other_kind = tmp_.path / "other-kind.yaml";
  test::write_file(other_kind, "kind: Other\n");
  env_.set("KUBECONFIG", file("a") + ":" + other_kind.string());
  k = read_default_kubeconfig();
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().message, HasSubstr(other_kind.string()));
  EXPECT_THAT(k.error().message, HasSubstr("conflicting kind"));

  // A directory exists but is no kubeconfig.
  env_.set("KUBECONFIG", file("a") + ":" + (tmp_.path / "b").string());
  // The directory does contain a file called config, but the lookup does not search inside a
  // listed directory.
  k = read_default_kubeconfig();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message, "read " + (tmp_.path / "b").string() + ": Is a directory");

  // When every listed file is missing the result is an error, not an empty kubeconfig.
  env_.set("KUBECONFIG", (tmp_.path / "missing").string() + ":" + (tmp_.path / "gone").string());
  EXPECT_FALSE(read_default_kubeconfig().ok());
}

TEST_F(DefaultKubeconfig, WithoutTheVariableReadsTheHomeConfig) {
  fs::create_directories(tmp_.path / "home" / ".kube");
  test::write_file(tmp_.path / "home" / ".kube" / "config",
                   "clusters: [{name: h, cluster: {server: https://h, certificate-authority: ca.pem}}]\n");
  // An empty KUBECONFIG must act like an unset one: both fall back to .kube/config under HOME, and
  // relative paths there resolve against .kube.
  for (bool set_empty : {false, true}) {
    if (set_empty) {
      env_.set("KUBECONFIG", "");
    } else {
      env_.unset("KUBECONFIG");
    }
    Result<Kubeconfig> k = read_default_kubeconfig();
    ASSERT_TRUE(k.ok()) << k.error().message;
    EXPECT_EQ(server_of(*k, "h"), "https://h");
    EXPECT_EQ(k->find_cluster("h")->cluster->certificate_authority,
              (tmp_.path / "home" / ".kube" / "ca.pem").string());
  }
  // KUBECONFIG is still empty from the last pass, so the home file is the one candidate left, and
  // its absence is an error too.
  fs::remove(tmp_.path / "home" / ".kube" / "config");
  EXPECT_FALSE(read_default_kubeconfig().ok());
}

}  // namespace
}  // namespace tolvane::kube
