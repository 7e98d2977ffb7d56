// Rows of objects of any kind: summaries of API objects kind by kind, rows of connector
// items, namespace names, kind names and apiVersions.
#include "kube_ops/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "util/rfc3339.h"

namespace tolvane::kube_ops::resources {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how a kind and an API object, or a plain connector item, turn into the row shown for it.
// describe_kind builds a description from group, version and kind; dynamic_api uses it to form
// request paths, and summarize uses it to name and read an object. to_row then carries a summary
// into the protobuf row, while resource_row_from_json goes from a connector item to such a row
// directly. Ages are measured against this fixed instant, so expected values such as "2d" do not
// change with the day the tests run.
const std::chrono::system_clock::time_point kNow = *util::parse_rfc3339("2024-06-01T12:00:00Z");

// A protobuf map iterates in no defined order, so the columns are copied into a sorted std::map
// that can be compared whole and prints the same way on each failure.
std::map<std::string, std::string> columns_of(const pb::ResourceRow& row) {
  return {row.columns().begin(), row.columns().end()};
}

// Text without a slash is all version and leaves the group empty, which is how the core group is
// written. Only the first slash separates, so "a/b/c" gives "a" and "b/c". Odd input still yields
// a pair rather than an error.
TEST(SplitApiVersion, AtTheFirstSlash) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_api_version("apps/v1"), Pair("apps", "v1"));
  EXPECT_EQ(split_api_version("v1"), Pair("", "v1"));
  EXPECT_EQ(split_api_version("a/b/c"), Pair("a", "b/c"));
  EXPECT_EQ(split_api_version(""), Pair("", ""));
  EXPECT_EQ(split_api_version("/v1"), Pair("", "v1"));
}

// The plural becomes a URL segment, so it has to match what the server serves rather than good
// English: "Quiz" gives "quizes". A final y turns into "ies" after a consonant (Proxy) but not
// after a vowel (Gateway, Key, Day) or when it stands alone. Endpoints is already plural and stays
// as it is, and the two metrics kinds map to the resources they measure, pods and nodes.
TEST(PluralOfKind, TheClientsRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"Pod", "pods"},
      {"Ingress", "ingresses"},
      {"NetworkPolicy", "networkpolicies"},
      {"Endpoints", "endpoints"},
      {"EndpointSlice", "endpointslices"},
      {"Gateway", "gateways"},
      {"Key", "keys"},
      {"PodMetrics", "pods"},
      {"NodeMetrics", "nodes"},
      {"Box", "boxes"},
      {"Quiz", "quizes"},
      {"Batch", "batches"},
      {"Mesh", "meshes"},
      {"StorageClass", "storageclasses"},
      {"y", "ys"},
      {"Proxy", "proxies"},
      {"Day", "days"},
      {"deployment", "deployments"},
      {"", "s"},
  };
  for (const auto& [kind, plural] : cases) EXPECT_EQ(plural_of_kind(kind), plural) << kind;
}

// The third field is the joined apiVersion. With an empty group it is the bare version, "v1", with
// no leading slash; with a named group it is "group/version".
TEST(DescribeKind, CoreAndNamedGroups) {
  EXPECT_EQ(describe_kind("", "v1", "Pod"), (ResourceDescription{"", "v1", "v1", "Pod", "pods"}));
  EXPECT_EQ(describe_kind("networking.k8s.io", "v1", "Ingress"),
            (ResourceDescription{"networking.k8s.io", "v1", "networking.k8s.io/v1", "Ingress", "ingresses"}));
}

// Only path strings are checked here. The core group lives under /api/v1, a named group under
// /apis/<group>/<version>. The namespace segment appears only when the flag says the kind is
// namespaced and the namespace is not empty.
TEST(DynamicApiTest, ScopeFollowsTheFlagAndTheNamespace) {
  kube::Config config;
  config.server = "https://127.0.0.1:1";
  kube::Client client = *kube::Client::create(config);
  const ResourceDescription pods = describe_kind("", "v1", "Pod");
  EXPECT_EQ(dynamic_api(client, pods, true, "demo").path(), "/api/v1/namespaces/demo/pods");
  EXPECT_EQ(dynamic_api(client, pods, true, "demo").path("web"), "/api/v1/namespaces/demo/pods/web");
  // An empty namespace drops the whole "namespaces/..." part instead of leaving an empty segment.
  // For a collection, that is the path which lists across all namespaces.
  EXPECT_EQ(dynamic_api(client, pods, true, "").path(), "/api/v1/pods");
  EXPECT_EQ(dynamic_api(client, pods, true, "").path("web"), "/api/v1/pods/web");
  const ResourceDescription nodes = describe_kind("", "v1", "Node");
  // With the flag false the namespace is ignored, so a caller may pass its current namespace for a
  // cluster-wide kind such as Node.
  EXPECT_EQ(dynamic_api(client, nodes, false, "demo").path("n1"), "/api/v1/nodes/n1");
  const ResourceDescription deployments = describe_kind("apps", "v1", "Deployment");
  // Namespace and name are percent-encoded one segment at a time: the space becomes %20 and the
  // slash %2F, so a slash inside a name cannot add a path segment.
  EXPECT_EQ(dynamic_api(client, deployments, true, "a b").path("x/y"),
            "/apis/apps/v1/namespaces/a%20b/deployments/x%2Fy");
}

struct SummaryCase {
  std::string name;
  std::string kind;
  std::string object;
  std::string status;
  std::map<std::string, std::string> columns;
};

// For pods, a present containerStatuses list decides the total even when it is empty: two spec
// containers with an empty list give "0/0", and spec containers count only when the list is
// absent. Restarts are summed in 32 bits, so 4294967295 + 2 gives 1, and 4294967297 alone also
// counts as 1. Values of the wrong JSON type read as 0 or as missing. "Ready" needs the boolean
// true on a container, but the exact string "True" on a node condition.
TEST(Summarize, StatusAndColumnsByKind) {
  const SummaryCase cases[] = {
      {"pod with two containers", "Pod",
       R"({"spec": {"containers": [{}, {}, {}]},
           "status": {"phase": "Running", "podIP": "10.0.0.7",
                      "containerStatuses": [{"ready": true, "restartCount": 3}, {"ready": false, "restartCount": 2}]}})",
       "Running",
       {{"Ready", "1/2"}, {"Restarts", "5"}, {"IP", "10.0.0.7"}}},
      {"pod without container statuses counts spec containers", "Pod",
       R"({"spec": {"containers": [{}, {}, {}]}, "status": {"phase": "Pending"}})", "Pending",
       {{"Ready", "0/3"}, {"Restarts", "0"}}},
      {"pod with an empty status list", "Pod",
       R"({"spec": {"containers": [{}, {}]}, "status": {"containerStatuses": []}})", "",
       {{"Ready", "0/0"}, {"Restarts", "0"}}},
      {"pod restarts: only non-negative integers count", "Pod",
       R"({"status": {"phase": 3, "podIP": 5, "containerStatuses": [{"ready": "true", "restartCount": -4},
           {"restartCount": 2.0}, {"restartCount": "7"}, {"ready": true, "restartCount": 4294967297}]}})",
       "",
       {{"Ready", "1/4"}, {"Restarts", "1"}}},
      {"pod restarts wrap at 32 bits", "Pod",
       R"({"status": {"containerStatuses": [{"restartCount": 4294967295}, {"restartCount": 2}]}})", "",
       {{"Ready", "0/2"}, {"Restarts", "1"}}},
      {"ready node", "Node", R"({"status": {"conditions": [{"type": "DiskPressure", "status": "False"},
                                                             {"type": "Ready", "status": "True"}]}})",
       "Ready", {{"Ready", "Ready"}}},
      {"node not ready", "Node", R"({"status": {"conditions": [{"type": "Ready", "status": "False"}]}})",
       "NotReady", {{"Ready", "NotReady"}}},
      {"node ready in lower case is not ready", "Node",
       R"({"status": {"conditions": [{"type": "Ready", "status": "true"}]}})", "NotReady", {{"Ready", "NotReady"}}},
      {"node without conditions", "Node", R"({})", "NotReady", {{"Ready", "NotReady"}}},
      {"service", "Service", R"({"spec": {"type": "ClusterIP", "clusterIP": "10.96.0.10"}})", "ClusterIP",
       {{"Type", "ClusterIP"}, {"ClusterIP", "10.96.0.10"}}},
      {"service without cluster IP", "Service", R"({"spec": {"type": "ExternalName"}})", "ExternalName",
       {{"Type", "ExternalName"}}},
      {"service without type", "Service", R"({"spec": {}})", "", {}},
      {"statefulset", "StatefulSet", R"({"spec": {"replicas": 3}, "status": {"readyReplicas": 2}})", "Ready 2/3",
       {{"Ready", "2/3"}}},
      {"replicaset without ready replicas", "ReplicaSet", R"({"spec": {"replicas": 3}, "status": {}})",
       "Ready 0/3", {{"Ready", "0/3"}}},
      {"deployment without replicas", "Deployment", R"({"spec": {}})", "Ready 0/0", {{"Ready", "0/0"}}},
      {"replica counts: negative stays, fractions and huge numbers read 0", "Deployment",
       R"({"spec": {"replicas": -2}, "status": {"readyReplicas": 1.5}})", "Ready 0/-2", {{"Ready", "0/-2"}}},
      {"replica counts above 2^63 - 1 read 0", "Deployment",
       R"({"spec": {"replicas": 9223372036854775808}, "status": {"readyReplicas": "2"}})", "Ready 0/0",
       {{"Ready", "0/0"}}},
      {"persistent volume claim", "PersistentVolumeClaim", R"({"status": {"phase": "Bound"}})", "Bound", {}},
      {"any other kind shows its phase", "Widget", R"({"status": {"phase": "Synced"}})", "Synced", {}},
      {"a kind compared exactly: deployment is not Deployment", "deployment",
       R"({"spec": {"replicas": 3}, "status": {"readyReplicas": 3}})", "", {}},
      {"an object that is not an object", "Pod", R"([1, 2])", "", {{"Ready", "0/0"}, {"Restarts", "0"}}},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same core "v1" is passed for each case, even Deployment and StatefulSet, so the kind
    // name alone selects which fields are read.
    const ResourceSummary summary = summarize(describe_kind("", "v1", c.kind), json::parse(c.object), kNow);
    EXPECT_EQ(summary.status, c.status);
    // Comparing the whole map also catches columns that should be absent: a pod without a podIP
    // has no "IP" key at all, not an empty one.
    EXPECT_EQ(summary.columns, c.columns);
  }
}

// The object claims another apiVersion and kind, and both are ignored in favour of the
// description. A name wins over generateName. The creation time is rewritten with a numeric
// offset, "+00:00" for "Z", and from 30 May 12:00 to 1 June 12:00 is 48 hours, hence "2d".
TEST(Summarize, IdentityComesFromTheDescriptionAndTheMetadata) {
  const ResourceDescription description = describe_kind("apps", "v1", "Deployment");
  const json::value object = json::parse(R"({
    "apiVersion": "extensions/v1beta1", "kind": "Something",
    "metadata": {"name": "web", "generateName": "web-", "namespace": "demo",
                 "creationTimestamp": "2024-05-30T12:00:00Z"},
    "spec": {"replicas": 2}, "status": {"readyReplicas": 2}})");
  const ResourceSummary s = summarize(description, object, kNow);
  EXPECT_EQ(s.kind, "Deployment");
  EXPECT_EQ(s.api_version, "apps/v1");
  EXPECT_EQ(s.name, "web");
  EXPECT_EQ(s.ns, "demo");
  EXPECT_EQ(s.created, "2024-05-30T12:00:00+00:00");
  EXPECT_EQ(s.age, "2d");

  const pb::ResourceRow row = to_row(s);
  EXPECT_EQ(row.ref().kind(), "Deployment");
  EXPECT_EQ(row.ref().api_version(), "apps/v1");
  EXPECT_EQ(row.ref().name(), "web");
  // The accessor ends in an underscore because "namespace" is a C++ keyword, so protobuf renames
  // the field's method.
  EXPECT_EQ(row.ref().namespace_(), "demo");
  EXPECT_EQ(row.status(), "Ready 2/2");
  EXPECT_EQ(row.age(), "2d");
  EXPECT_EQ(row.created(), "2024-05-30T12:00:00+00:00");
  EXPECT_EQ(columns_of(row), (std::map<std::string, std::string>{{"Ready", "2/2"}}));
}

// generateName stands in when name is missing or is not a string. Times are converted to UTC, so
// 11:59:58.5+02:00 becomes 09:59:58.500+00:00. Ages are cut down to the largest whole unit: 26
// days and almost 5 hours read "26d". A timestamp that does not parse leaves both created and age
// empty.
TEST(Summarize, NamesAndTimes) {
  struct Case {
    std::string metadata;
    std::string name, ns, created, age;
  };
  const Case cases[] = {
      {R"({"generateName": "job-"})", "job-", "", "", ""},
      {R"({"name": 5, "generateName": "x-"})", "x-", "", "", ""},
      {R"({})", "", "", "", ""},
      {R"({"name": "a", "creationTimestamp": "2024-05-06T07:08:09Z"})", "a", "", "2024-05-06T07:08:09+00:00", "26d"},
      {R"({"name": "a", "creationTimestamp": "2024-06-01T11:59:58.5+02:00"})", "a", "",
       "2024-06-01T09:59:58.500+00:00", "2h"},
      {R"({"name": "a", "creationTimestamp": "not a time"})", "a", "", "", ""},
      {R"({"name": "a", "namespace": ""})", "a", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    json::object object;
    object["metadata"] = json::parse(c.metadata);
    const ResourceSummary s = summarize(describe_kind("", "v1", "ConfigMap"), object, kNow);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.ns, c.ns);
    EXPECT_EQ(s.created, c.created);
    EXPECT_EQ(s.age, c.age);
  }
}

// Unlike summarize, this path keeps the created text exactly as the item gave it: "yesterday"
// survives with an empty age, and 13:00+02:00 keeps its offset while its age, counted from 11:00
// UTC, is "1h". An empty or non-string status falls back to condition. An empty "ready" string
// still makes a column, whereas an empty condition or a numeric ready makes none.
TEST(ResourceRowFromJson, ConnectorItems) {
  struct Case {
    std::string item;
    std::string name, ns, status, created, age;
    std::map<std::string, std::string> columns;
  };
  const Case cases[] = {
      {R"({"name": "web", "namespace": "prod", "status": "Running", "ready": "1/1",
           "created": "2024-05-31T12:00:00Z", "restarts": 4})",
       "web", "prod", "Running", "2024-05-31T12:00:00Z", "1d", {{"Ready", "1/1"}}},
      {R"({"name": "n1", "status": "", "condition": "Ready"})", "n1", "", "Ready", "", "",
       {{"Condition", "Ready"}}},
      {R"({"status": "Bound", "condition": "Ready", "ready": ""})", "", "", "Bound", "", "",
       {{"Ready", ""}, {"Condition", "Ready"}}},
      {R"({"created": "2024-06-01T13:00:00+02:00"})", "", "", "", "2024-06-01T13:00:00+02:00", "1h", {}},
      {R"({"name": 3, "namespace": null, "status": 1, "condition": "", "ready": 2, "created": "yesterday"})", "", "",
       "", "yesterday", "", {}},
      {R"("not an object")", "", "", "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The kind and apiVersion come from the caller, not the item, and an empty apiVersion is
    // passed through unchanged. Even an item that is not an object gives a row, blank apart from
    // its kind.
    const pb::ResourceRow row = resource_row_from_json("Pod", "", json::parse(c.item), kNow);
    EXPECT_EQ(row.ref().kind(), "Pod");
    EXPECT_EQ(row.ref().api_version(), "");
    EXPECT_EQ(row.ref().name(), c.name);
    EXPECT_EQ(row.ref().namespace_(), c.ns);
    EXPECT_EQ(row.status(), c.status);
    EXPECT_EQ(row.created(), c.created);
    EXPECT_EQ(row.age(), c.age);
    EXPECT_EQ(columns_of(row), c.columns);
  }
  // The array is held by value because the parsed document is a temporary that is gone at the end
  // of this statement.
  const json::array items = json::parse(R"([{"name": "b"}, {"name": "a"}])").as_array();
  // No time is passed to this call, and the items carry no created field, so nothing checked below
  // depends on the clock. The rows keep the order of the items; they are not sorted by name.
  const std::vector<pb::ResourceRow> rows = resource_rows_from_json("Deployment", "apps/v1", items);
  // An ASSERT rather than an EXPECT, since indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ref().name(), "b");
  EXPECT_EQ(rows[1].ref().name(), "a");
  EXPECT_EQ(rows[1].ref().api_version(), "apps/v1");
}

// Each item yields one entry, so positions match the input: metadata without a name and the bare
// number 7 both give an empty string instead of being skipped.
TEST(NamespaceNames, InListOrderByTheNameRule) {
  const json::array items = json::parse(R"([
      {"metadata": {"name": "zeta"}}, {"metadata": {"name": "alpha"}}, {"metadata": {"generateName": "gen-"}},
      {"metadata": {}}, 7])")
                                .as_array();
  EXPECT_THAT(namespace_names(items), ElementsAre("zeta", "alpha", "gen-", "", ""));
  EXPECT_THAT(namespace_names(json::array()), IsEmpty());
}

}  // namespace
}  // namespace tolvane::kube_ops::resources
