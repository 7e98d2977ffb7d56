// Resources of any kind against the Kubernetes API double: discovery (aggregated and classic,
// with a group whose backend is down), resolution of kinds, and the generic operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "kube_double.h"
#include "kube_ops/resources.h"
#include "kube_ops/yaml.h"
#include "support.h"

namespace tolvane::kube_ops::resources {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// One API double serves the whole suite, so objects, faults and discovery mode set by one test
// would be seen by the next. TearDown resets the modes and faults but not stored objects, so tests
// that create objects use names of their own.
class ResourcesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new test::KubeDouble(); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  // Runs after a failed ASSERT as well, which is why the tests do not restore the double
  // themselves.
  void TearDown() override {
    double_->control("DELETE", "faults");
    double_->control("POST", "discovery", json::parse(R"({"aggregated": true})"));
    double_->control("POST", "fail-group", json::parse(R"({"group": "metrics.k8s.io", "failing": false})"));
  }

  // The paths of the requests made while `work` ran.
  template <class T>
  std::vector<std::string> paths_during(Task<T> work, T* out = nullptr) {
    // Clearing the log just before the run keeps requests from earlier steps out of the returned
    // paths. Any setup must therefore be done before this call.
    double_->control("DELETE", "requests");
    // The outcome is handed back through `out` because the return value is taken by the paths.
    // Callers start their variable as error("not run"), so a result that was never filled in
    // cannot pass for a success.
    T result = test::run(std::move(work));
    if (out != nullptr) *out = std::move(result);
    std::vector<std::string> paths;
    for (const json::value& r : double_->requests()) paths.emplace_back(r.at("path").as_string());
    return paths;
  }

  static test::KubeDouble* double_;
};

test::KubeDouble* ResourcesApi::double_ = nullptr;

// The pointer leads into `groups` and is valid only while that vector lives unchanged. A null
// return means the group is absent, which some tests expect.
const DiscoveredGroup* group_named(const std::vector<DiscoveredGroup>& groups, std::string_view name) {
  for (const DiscoveredGroup& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::vector<std::string> plurals(const DiscoveredGroup& group) {
  std::vector<std::string> out;
  for (const DiscoveredResource& r : group.resources) out.push_back(r.plural);
  return out;
}

// Runs the same discovery in both server modes and requires the same groups and plurals in the
// same order, so callers need not care which mode a server supports.
TEST_F(ResourcesApi, AggregatedAndClassicDiscoveryAgree) {
  Result<std::vector<DiscoveredGroup>> aggregated = error("not run");
  const std::vector<std::string> asked = paths_during(discover(double_->client()), &aggregated);
  ASSERT_TRUE(aggregated) << aggregated.error().message;
  // Exactly these two requests: in aggregated mode the two answers already carry every group's
  // resources. Classic mode below needs a further request for each group version, such as
  // /apis/apps/v1.
  EXPECT_THAT(asked, UnorderedElementsAre("/api", "/apis"));  // asked at once

  double_->control("POST", "discovery", json::parse(R"({"aggregated": false})"));
  Result<std::vector<DiscoveredGroup>> classic = error("not run");
  const std::vector<std::string> asked_classic = paths_during(discover(double_->client()), &classic);
  ASSERT_TRUE(classic) << classic.error().message;
  EXPECT_THAT(asked_classic, Contains("/apis/apps/v1"));
  EXPECT_THAT(asked_classic, Contains("/api/v1"));

  // Both results must hold on their own before they are compared, since two equally wrong lists
  // would also agree. The core group has the empty name and must come first.
  for (const auto* groups : {&*aggregated, &*classic}) {
    ASSERT_FALSE(groups->empty());
    EXPECT_EQ(groups->front().name, "");
    EXPECT_EQ(groups->front().version, "v1");
    EXPECT_THAT(plurals(groups->front()), Contains("pods"));
    // Subresources share the resource list in classic discovery, with a slash in their name, and
    // must be filtered out.
    EXPECT_THAT(plurals(groups->front()), Not(Contains("pods/log")));
    const DiscoveredGroup* apps = group_named(*groups, "apps");
    ASSERT_NE(apps, nullptr);
    EXPECT_EQ(apps->version, "v1");
    for (const DiscoveredResource& r : groups->front().resources) {
      if (r.plural == "nodes") {
        EXPECT_FALSE(r.namespaced);
      }
      if (r.plural == "pods") {
        EXPECT_TRUE(r.namespaced);
        EXPECT_EQ(r.kind, "Pod");
      }
    }
  }
  // An assertion, not an expectation, because the loop below indexes both vectors by the size of
  // the first.
  ASSERT_EQ(aggregated->size(), classic->size());
  for (std::size_t i = 0; i < aggregated->size(); ++i) {
    EXPECT_EQ((*aggregated)[i].name, (*classic)[i].name);
    EXPECT_EQ(plurals((*aggregated)[i]), plurals((*classic)[i]));
  }
}

TEST_F(ResourcesApi, AGroupWhoseBackendIsDownIsLeftOut) {
  // Leaving out "failing" switches the failure on; TearDown sends it as false to switch it off
  // again.
  double_->control("POST", "fail-group", json::parse(R"({"group": "metrics.k8s.io"})"));
  for (bool aggregated : {true, false}) {
    SCOPED_TRACE(aggregated ? "aggregated" : "classic");
    json::object mode;
    mode["aggregated"] = aggregated;
    double_->control("POST", "discovery", mode);
    Result<std::vector<DiscoveredGroup>> groups = test::run(discover(double_->client()));
    ASSERT_TRUE(groups) << groups.error().message;
    // The broken group disappears without an error, and "apps" must still be there, so one dead
    // backend does not cost the caller the rest of the cluster.
    EXPECT_EQ(group_named(*groups, "metrics.k8s.io"), nullptr);
    EXPECT_NE(group_named(*groups, "apps"), nullptr);
  }
}

TEST_F(ResourcesApi, DiscoveryFailsOnlyWithTheCoreOrTheGroupList) {
  struct Case {
    std::string fault;
    bool aggregated;
  };
  // Each mode fails at the request it cannot do without: aggregated mode reads the core resources
  // from /api itself, while classic mode fetches them from /api/v1.
  const Case cases[] = {
      {R"({"path": "/apis", "status": 500, "message": "etcd is gone"})", true},
      {R"({"path": "/api", "status": 500, "message": "etcd is gone"})", true},
      {R"({"path": "/api/v1", "status": 500, "message": "etcd is gone"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Faults stay in force until deleted, so the previous case's fault must go first or a case
    // could fail for the wrong reason.
    double_->control("DELETE", "faults");
    json::object mode;
    mode["aggregated"] = c.aggregated;
    double_->control("POST", "discovery", mode);
    double_->control("POST", "faults", json::parse(c.fault));
    Result<std::vector<KindEntry>> kinds = test::run(list_kinds(double_->client()));
    ASSERT_FALSE(kinds);
    EXPECT_EQ(kinds.error().message, "discovery: etcd is gone");
    Result<ResolvedResource> resolved = test::run(resolve_resource(double_->client(), "Pod", ""));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, "discovery: etcd is gone");
    // With an apiVersion the kind resolves all the same, taken to be namespaced.
    Result<ResolvedResource> given = test::run(resolve_resource(double_->client(), "Node", "v1"));
    ASSERT_TRUE(given);
    // A node is really cluster-wide, so true here shows that the default was used and not a
    // discovered value.
    EXPECT_TRUE(given->namespaced);
  }
  // Another group's failure is no failure.
  double_->control("DELETE", "faults");
  double_->control("POST", "discovery", json::parse(R"({"aggregated": false})"));
  // The same kind of fault as above, but on a named group in classic mode: the list succeeds and
  // just lacks that group's kinds.
  double_->control("POST", "faults", json::parse(R"({"path": "/apis/batch/v1", "status": 503})"));
  Result<std::vector<KindEntry>> kinds = test::run(list_kinds(double_->client()));
  ASSERT_TRUE(kinds) << kinds.error().message;
  for (const KindEntry& k : *kinds) EXPECT_NE(k.group, "batch") << k.kind;
}

// Covers three routes: a kind found under the given apiVersion, a kind searched for in all groups
// when apiVersion is empty, and a fallback that builds the description from the kind's spelling.
// The fallback needs an apiVersion, so "deployment" with "apps/v1" resolves while "pod" without
// one fails.
TEST_F(ResourcesApi, ResolvingKinds) {
  struct Case {
    std::string kind, api_version;
    std::string failure;  // empty: resolves to what follows
    ResourceDescription description;
    bool namespaced = true;
  };
  // Description fields are group, version, apiVersion, kind and plural. NodeMetrics shows why the
  // plural must come from discovery when it can: its plural is "nodes", which no spelling rule
  // would derive from the kind.
  const Case cases[] = {
      {"Pod", "v1", "", {"", "v1", "v1", "Pod", "pods"}, true},
      {"Node", "v1", "", {"", "v1", "v1", "Node", "nodes"}, false},
      {"Ingress", "networking.k8s.io/v1", "", {"networking.k8s.io", "v1", "networking.k8s.io/v1", "Ingress", "ingresses"}, true},
      {"NetworkPolicy", "networking.k8s.io/v1", "", {"networking.k8s.io", "v1", "networking.k8s.io/v1", "NetworkPolicy", "networkpolicies"}, true},
      {"Endpoints", "v1", "", {"", "v1", "v1", "Endpoints", "endpoints"}, true},
      {"Gateway", "gateway.networking.k8s.io/v1", "", {"gateway.networking.k8s.io", "v1", "gateway.networking.k8s.io/v1", "Gateway", "gateways"}, true},
      // Not discovered as written: namespaced by default, the plural by the rule.
      {"deployment", "apps/v1", "", {"apps", "v1", "apps/v1", "deployment", "deployments"}, true},
      {"Namespace", "", "", {"", "v1", "v1", "Namespace", "namespaces"}, false},
      {"Deployment", "", "", {"apps", "v1", "apps/v1", "Deployment", "deployments"}, true},
      {"NodeMetrics", "", "", {"metrics.k8s.io", "v1beta1", "metrics.k8s.io/v1beta1", "NodeMetrics", "nodes"}, false},
      {"Foo", "", "kind 'Foo' not found via discovery", {}, true},
      {"pod", "", "kind 'pod' not found via discovery", {}, true},
      {"", "", "kind '' not found via discovery", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.api_version);
    Result<ResolvedResource> resolved = test::run(resolve_resource(double_->client(), c.kind, c.api_version));
    if (!c.failure.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, c.failure);
      // A failed result has no value to look at, so the checks below are for resolving cases only.
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->description, c.description);
    EXPECT_EQ(resolved->namespaced, c.namespaced);
  }
}

TEST_F(ResourcesApi, KindsAreSortedByKind) {
  Result<std::vector<KindEntry>> kinds = test::run(list_kinds(double_->client()));
  ASSERT_TRUE(kinds) << kinds.error().message;
  std::vector<std::string> names;
  for (const KindEntry& k : *kinds) names.push_back(k.kind);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, Contains("Pod"));
  EXPECT_THAT(names, Not(Contains("Eviction")));  // a subresource's kind
  // `names` was filled in the order of `kinds`, so a position found in one is valid in the other.
  const auto deployment = std::find(names.begin(), names.end(), "Deployment") - names.begin();
  EXPECT_EQ((*kinds)[deployment].group, "apps");
  EXPECT_EQ((*kinds)[deployment].plural, "deployments");
  EXPECT_TRUE((*kinds)[deployment].namespaced);
}

TEST_F(ResourcesApi, ListingRows) {
  Result<std::vector<ResourceSummary>> deployments =
      test::run(list_resources(double_->client(), "Deployment", "", "demo"));
  ASSERT_TRUE(deployments) << deployments.error().message;
  ASSERT_FALSE(deployments->empty());
  // The apiVersion was left empty in the request, so "apps/v1" in the rows shows that the resolved
  // version is reported, not the caller's argument.
  for (const ResourceSummary& s : *deployments) {
    EXPECT_EQ(s.ns, "demo");
    EXPECT_EQ(s.kind, "Deployment");
    EXPECT_EQ(s.api_version, "apps/v1");
    EXPECT_THAT(s.status, StartsWith("Ready "));
  }
  // Every namespace at once, in one request.
  Result<std::vector<ResourceSummary>> all = error("not run");
  const std::vector<std::string> asked =
      paths_during(list_resources(double_->client(), "Deployment", "apps/v1", ""), &all);
  ASSERT_TRUE(all);
  // The double holds deployments outside "demo" too, so an unscoped list must be strictly longer
  // than the scoped one.
  EXPECT_GT(all->size(), deployments->size());
  // Only the last path is fixed, because discovery requests may come before the list. The count on
  // the next line then rules out one list request per namespace.
  EXPECT_EQ(asked.back(), "/apis/apps/v1/deployments");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/apis/apps/v1/deployments"), 1);

  // The kind as written: found through its plural, but without columns or status.
  Result<std::vector<ResourceSummary>> lower = test::run(list_resources(double_->client(), "deployment", "apps/v1", "demo"));
  ASSERT_TRUE(lower);
  // The same objects come back, so the differences below stem only from the spelling of the kind,
  // which is echoed into each row.
  ASSERT_EQ(lower->size(), deployments->size());
  EXPECT_EQ(lower->front().kind, "deployment");
  EXPECT_EQ(lower->front().status, "");
  EXPECT_THAT(lower->front().columns, IsEmpty());

  Result<std::vector<std::string>> names = test::run(list_namespaces(double_->client()));
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, Contains("demo"));
  EXPECT_THAT(*names, Contains("kube-system"));

  // An undiscovered kind with an apiVersion still resolves through the fallback, so the failure
  // comes from the list request and carries the "list Widget: " prefix instead of a "not found via
  // discovery" message.
  Result<std::vector<ResourceSummary>> missing = test::run(list_resources(double_->client(), "Widget", "example.com/v1", ""));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("list Widget: "));
}

TEST_F(ResourcesApi, ObjectsAsYamlAndAsDescribeText) {
  Result<std::string> text = test::run(get_yaml(double_->client(), "ConfigMap", "v1", "web-config", "demo"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_THAT(*text, StartsWith("apiVersion: v1\nkind: ConfigMap\nmetadata:\n"));
  // Fetched directly and compared as JSON, so the YAML text must parse back to the same values and
  // types, whatever its layout.
  const json::value direct = *test::run(double_->client().get("/api/v1/namespaces/demo/configmaps/web-config"));
  EXPECT_EQ(*yaml::parse_document(*text), direct);

  Result<std::string> described = test::run(describe(double_->client(), "ConfigMap", "", "web-config", "demo"));
  ASSERT_TRUE(described);
  // The creation time differs between runs, so the prefix stops just before it. The empty
  // apiVersion passed in must show up as the resolved "v1".
  EXPECT_THAT(*described, StartsWith("Name:         web-config\nNamespace:    demo\nKind:         ConfigMap\n"
                                     "API Version:  v1\nCreated:      "));
  EXPECT_THAT(*described, HasSubstr("\n--- spec/status ---\ndata:\n"));

  struct Case {
    std::string kind, api_version, name, ns, failure;
  };
  const Case failures[] = {
      {"ConfigMap", "v1", "nope", "demo", "get ConfigMap/nope: configmaps \"nope\" not found"},
      // A namespaced kind asked without a namespace: the URL has none, the server refuses.
      {"ConfigMap", "v1", "web-config", "", "get ConfigMap/web-config: "},
      {"ConfigMap", "v1", "", "demo", "get ConfigMap/: resource name may not be empty"},
      {"Gizmo", "", "x", "", "kind 'Gizmo' not found via discovery"},
  };
  // Both functions must report the same error for the same input, so the second message is
  // compared with the first and not with the table.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.failure);
    Result<std::string> got = test::run(get_yaml(double_->client(), c.kind, c.api_version, c.name, c.ns));
    ASSERT_FALSE(got);
    // A prefix match, because for some rows the text after the colon is the server's own and is
    // not pinned here.
    EXPECT_THAT(got.error().message, StartsWith(c.failure));
    Result<std::string> desc = test::run(describe(double_->client(), c.kind, c.api_version, c.name, c.ns));
    ASSERT_FALSE(desc);
    EXPECT_EQ(desc.error().message, got.error().message);
  }
}

TEST_F(ResourcesApi, ApplyThenDelete) {
  // The text ends inside the `data` mapping, indented by two spaces, so that a further entry can
  // be appended to it below. The quotes around 8080 keep it a string.
  const std::string manifest =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: applied\n  namespace: demo\ndata:\n  port: \"8080\"\n";
  double_->control("DELETE", "requests");
  Outcome applied = test::run(apply_manifest(double_->client(), manifest));
  ASSERT_TRUE(applied) << applied.error().message;
  // Kept in a named variable because `patch` refers into it. The apply is the last request;
  // resolving the kind may have sent others before it.
  const json::array requests = double_->requests();
  const json::object& patch = requests.back().as_object();
  EXPECT_EQ(patch.at("method"), "PATCH");
  EXPECT_EQ(patch.at("path"), "/api/v1/namespaces/demo/configmaps/applied");
  // The double records each query parameter as an array of values, since a name may occur more
  // than once in a URL. Comparing with a one-element array also shows that it was sent once.
  EXPECT_EQ(patch.at("params").at("fieldManager"), json::parse(R"(["tolvane"])"));
  // Forcing makes server-side apply take over fields that another manager owns, where it would
  // otherwise answer with a conflict.
  EXPECT_EQ(patch.at("params").at("force"), json::parse(R"(["true"])"));
  EXPECT_EQ(patch.at("headers").at("content-type"), "application/apply-patch+yaml");

  kube::ApiResult<json::value> stored = test::run(double_->client().get("/api/v1/namespaces/demo/configmaps/applied"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("data"), json::parse(R"({"port": "8080"})"));

  // Applying again changes it.
  ASSERT_TRUE(test::run(apply_manifest(double_->client(), manifest + "  extra: \"yes\"\n")));
  stored = test::run(double_->client().get("/api/v1/namespaces/demo/configmaps/applied"));
  EXPECT_EQ(stored->at("data").at("extra"), "yes");

  Outcome removed = test::run(delete_resource(double_->client(), "ConfigMap", "v1", "applied", "demo"));
  ASSERT_TRUE(removed) << removed.error().message;
  // Deleting what is already gone is an error and not a silent success, and the server's message
  // follows the kind and name.
  Outcome again = test::run(delete_resource(double_->client(), "ConfigMap", "v1", "applied", "demo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "delete ConfigMap/applied: configmaps \"applied\" not found");

  // An empty name never reaches the server: its URL would be the whole collection's.
  std::vector<std::string> asked;
  Outcome unnamed = error("not run");
  // The log is checked as well as the message: a DELETE on the collection URL would remove every
  // ConfigMap in the namespace. The list at the end confirms that some are still there.
  asked = paths_during(delete_resource(double_->client(), "ConfigMap", "v1", "", "demo"), &unnamed);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "delete ConfigMap/: resource name may not be empty");
  EXPECT_THAT(asked, Not(Contains("/api/v1/namespaces/demo/configmaps")));
  EXPECT_FALSE(test::run(double_->client().list("/api/v1/namespaces/demo/configmaps"))->at("items").as_array().empty());
}

TEST_F(ResourcesApi, ManifestsThatCannotBeApplied) {
  struct Case {
    std::string yaml;
    std::string failure;  // a prefix
  };
  const Case cases[] = {
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a, namespace: demo}\n---\napiVersion: v1\n",
       "parse yaml: line 5, column 1: a second YAML document begins here"},
      {"", "parse yaml: the text holds no YAML document"},
      {"- a\n- b\n", "parse yaml: the manifest is not a mapping"},
      {"kind: ConfigMap\nmetadata: {name: a}\n", "manifest missing apiVersion/kind"},
      {"apiVersion: v1\nmetadata: {name: a}\n", "manifest missing apiVersion/kind"},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {generateName: a-, namespace: demo}\n",
       "manifest missing metadata.name"},
      // No namespace: sent to the cluster-wide URL, which the server refuses for a namespaced kind.
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: nowhere}\n", "apply ConfigMap/nowhere: "},
      {"apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w, namespace: demo}\n", "apply Widget/w: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Outcome applied = test::run(apply_manifest(double_->client(), c.yaml));
    ASSERT_FALSE(applied);
    EXPECT_THAT(applied.error().message, StartsWith(c.failure));
  }
}

// The watch, pulled step by step on one io_context that outlives the steps.
class ResourceWatchTest : public ResourcesApi {
 protected:
  using Stream = std::unique_ptr<util::ItemStream<pb::ResourceEvent>>;

  // Throws where a test would assert, because googletest's fatal assertions work only in functions
  // that return void. The exception still fails the test.
  Stream open(std::string ns) {
    Result<Stream> stream = runner_.run(watch_resources(double_->client(), "ConfigMap", "", std::move(ns)));
    if (!stream) throw std::runtime_error(stream.error().message);
    return std::move(*stream);
  }

  // The next event, waiting for it.
  pb::ResourceEvent next(util::ItemStream<pb::ResourceEvent>& stream) {
    // Alternative 0 holds an event; anything else means that the stream is over, which no test
    // here expects.
    util::Next<pb::ResourceEvent> n = runner_.run(stream.next());
    if (n.index() != 0) throw std::runtime_error("the watch ended");
    return std::get<0>(std::move(n));
  }

  // Events until one matches `type` and `name`; the ones before it are returned too.
  std::vector<std::pair<std::string, std::string>> until(util::ItemStream<pb::ResourceEvent>& stream,
                                                          const std::string& type, const std::string& name) {
    // The matching event is always the last element. A result with exactly one element therefore
    // proves that nothing else arrived before it.
    std::vector<std::pair<std::string, std::string>> seen;
    for (;;) {
      pb::ResourceEvent e = next(stream);
      seen.emplace_back(e.type(), e.row().ref().name());
      if (e.type() == type && e.row().ref().name() == name) return seen;
    }
  }

  // Server-side apply creates the object or updates it. The name goes into the URL and the JSON
  // unescaped, so it must be a plain resource name. A failed assertion leaves only this helper,
  // not the calling test.
  void apply(const std::string& name, const std::string& ns = "watched") {
    kube::ApiResult<json::value> applied = runner_.run(double_->client().apply("/api/v1/namespaces/" + ns + "/configmaps/" + name,
                                        R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
                                            R"("}})"));
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // Streams are locals of the test body and so are destroyed before this member, whose io_context
  // they were opened on.
  test::Runner runner_;
};

// Follows one watch through its first list, live changes, a lost connection and a second list. The
// order of the steps matters, since each one relies on what the watcher has already reported.
TEST_F(ResourceWatchTest, AddedModifiedDeletedAndARelistThatMissedADeletion) {
  // The namespace must exist before objects can be applied in it; the suite's double does not
  // start with "watched".
  kube::ApiResult<json::value> created = runner_.run(double_->client().post(
      "/api/v1/namespaces", json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"watched"}})")));
  ASSERT_TRUE(created) << created.error().message;
  apply("one");
  apply("two");
  Stream stream = open("watched");
  // A braced list is evaluated from left to right, so first[0] really is the earlier event.
  std::vector<pb::ResourceEvent> first = {next(*stream), next(*stream)};
  for (const pb::ResourceEvent& e : first) {
    EXPECT_EQ(e.type(), "ADDED");
    EXPECT_EQ(e.row().ref().kind(), "ConfigMap");
    EXPECT_EQ(e.row().ref().api_version(), "v1");
    EXPECT_EQ(e.row().ref().namespace_(), "watched");
  }
  // The whole first list was ready at once.
  EXPECT_EQ(first[0].row().ref().name(), "one");
  EXPECT_EQ(first[1].row().ref().name(), "two");

  apply("three");
  // "three" is new, yet it is expected as MODIFIED with no ADDED before it. In this test ADDED is
  // expected for objects that a list delivers.
  EXPECT_THAT(until(*stream, "MODIFIED", "three"), ElementsAre(std::pair<std::string, std::string>("MODIFIED", "three")));
  ASSERT_TRUE(runner_.run(double_->client().remove("/api/v1/namespaces/watched/configmaps/one")));
  EXPECT_THAT(until(*stream, "DELETED", "one"), ElementsAre(std::pair<std::string, std::string>("DELETED", "one")));

  // The connection drops and cannot come back until "two" is deleted and the history is gone:
  // the watcher lists again, and "two" is reported deleted once that list is complete.
  double_->control("POST", "faults", json::parse(R"({"path": "/api/v1/namespaces/watched/configmaps", "watch": true, "status": 503})"));
  double_->control("POST", "close-watches", json::parse(R"({"drop": true})"));
  ASSERT_TRUE(runner_.run(double_->client().remove("/api/v1/namespaces/watched/configmaps/two")));
  apply("four");
  // Compacting before the fault is lifted leaves the watcher no history to resume from, so it must
  // list again.
  double_->control("POST", "compact");
  double_->control("DELETE", "faults");
  // The deletion can only be inferred from the absence of "two" in the complete new list, so
  // "three" and "four" must both have been reported by the time this returns.
  const auto seen = until(*stream, "DELETED", "two");
  EXPECT_THAT(seen, Contains(std::pair<std::string, std::string>("ADDED", "three")));
  EXPECT_THAT(seen, Contains(std::pair<std::string, std::string>("ADDED", "four")));
  EXPECT_THAT(seen, Not(Contains(std::pair<std::string, std::string>("ADDED", "two"))));
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>("DELETED", "two")));
}

}  // namespace
}  // namespace tolvane::kube_ops::resources
