// Node rows: from Node objects as the API server sends them, from connector items, and the
// listing of a cluster's nodes against the Kubernetes API double.
#include "kube_ops/nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <variant>
#include <string>
#include <vector>

#include "kube/kubeconfig.h"
#include "kube_double.h"
#include "node_process.h"
#include "support.h"
#include "util/rfc3339.h"

namespace tolvane::kube_ops::nodes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Ages are counted back from this fixed instant, so a creation time in a case maps to one exact
// text: 2024-05-30T12:00:00Z lies 48 hours earlier and reads "2d". Changing it shifts the expected
// ages of the rows built with node_row and node_row_from_json.
const std::chrono::system_clock::time_point kNow = *util::parse_rfc3339("2024-06-01T12:00:00Z");

// Copies a protobuf list into a vector, keeping its order, so that it can be compared both with
// matchers and with the plain vectors held in the case tables.
std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// Two label forms name a role. After the prefix "node-role.kubernetes.io/" the rest of the key is
// the role and the value is ignored, so "true" or an empty value makes no difference. For the
// exact key "kubernetes.io/role" the value is the role. An empty role in either form gives
// nullopt, and so does a prefix that lacks its slash or doesn't start the key.
TEST(RoleFromLabel, OnlyRoleLabelsGiveRoles) {
  struct Case {
    std::string key, value;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {"node-role.kubernetes.io/worker", "", "worker"},
      {"node-role.kubernetes.io/control-plane", "true", "control-plane"},
      {"node-role.kubernetes.io/", "master", std::nullopt},
      {"kubernetes.io/role", "master", "master"},
      {"kubernetes.io/role", "", std::nullopt},
      {"kubernetes.io/hostname", "n1", std::nullopt},
      {"x.node-role.kubernetes.io/worker", "", std::nullopt},
      {"node-role.kubernetes.io", "worker", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    EXPECT_EQ(role_from_label(c.key, c.value), c.role);
  }
}

TEST(NodeRow, AFullNode) {
  const json::value node = json::parse(R"({
    "apiVersion": "v1", "kind": "Node",
    "metadata": {"name": "n1", "creationTimestamp": "2024-05-30T12:00:00Z",
                 "labels": {"node-role.kubernetes.io/worker": "", "node-role.kubernetes.io/control-plane": "",
                            "kubernetes.io/hostname": "n1"}},
    "spec": {"unschedulable": true,
             "taints": [{"key": "dedicated", "value": "gpu", "effect": "NoSchedule"},
                        {"key": "node.kubernetes.io/unreachable", "effect": "NoExecute",
                         "timeAdded": "2024-05-31T00:00:00Z"},
                        {"key": "empty", "value": "", "effect": "PreferNoSchedule"}]},
    "status": {"capacity": {"cpu": "4", "memory": "16Gi", "pods": "110"},
               "allocatable": {"cpu": "3500m", "memory": "15Gi"},
               "conditions": [{"type": "MemoryPressure", "status": "True"},
                              {"type": "DiskPressure", "status": "False"},
                              {"type": "Ready", "status": "True"},
                              {"type": "PIDPressure", "status": "Unknown"}],
               "nodeInfo": {"kubeletVersion": "v1.30.1"}}})");
  // The node carries more than the row shows: allocatable amounts, a hostname label, a taint's
  // timeAdded and conditions that aren't true. The checks below pin both what is taken over and
  // what is left out.
  const pb::NodeRow row = node_row(node, kNow);
  EXPECT_EQ(row.name(), "n1");
  EXPECT_TRUE(row.ready());
  EXPECT_FALSE(row.schedulable());
  // The labels list worker first, so this order comes from sorting and not from the input. The
  // hostname label adds no role.
  EXPECT_THAT(strings(row.roles()), ElementsAre("control-plane", "worker"));
  EXPECT_EQ(row.version(), "v1.30.1");
  EXPECT_EQ(row.age(), "2d");
  EXPECT_EQ(row.cpu_cores(), 4.0);  // capacity, never allocatable
  // Binary suffixes count in powers of two: 16Gi is 16 * 2^30 = 17179869184. Reading the
  // allocatable 15Gi instead would give 16106127360.
  EXPECT_EQ(row.memory_bytes(), 17179869184.0);
  // A taint is written key=value:effect, in input order. The equals sign goes when the value is
  // missing, as for unreachable, and also when it is present but empty, as for the key "empty".
  EXPECT_THAT(strings(row.taints()),
              ElementsAre("dedicated=gpu:NoSchedule", "node.kubernetes.io/unreachable:NoExecute",
                          "empty:PreferNoSchedule"));
  // Only conditions with status "True" are listed, by type and in input order. DiskPressure
  // (False) and PIDPressure (Unknown) drop out, while Ready is listed like the others besides
  // setting ready().
  EXPECT_THAT(strings(row.conditions()), ElementsAre("MemoryPressure", "Ready"));
}

// Absent fields, empty objects and values of the wrong JSON type must all lead to the same row. A
// number is not accepted where a quantity string belongs: "cpu": 4 gives 0 cores, unlike "cpu":
// "4". The reader must therefore check a value's kind before using it, since one bad field may not
// make the whole row fail.
TEST(NodeRow, MissingPartsReadAsAbsent) {
  struct Case {
    const char* name;
    const char* node;
  };
  const Case cases[] = {
      {"metadata only", R"({"metadata": {"name": "bare"}})"},
      {"empty status and spec", R"({"metadata": {"name": "bare"}, "spec": {}, "status": {}})"},
      {"wrong types", R"({"metadata": {"name": "bare", "labels": [], "creationTimestamp": 5},
                         "spec": {"unschedulable": "yes", "taints": {}},
                         "status": {"capacity": {"cpu": 4, "memory": null}, "conditions": {}, "nodeInfo": []}})"},
      {"unschedulable false", R"({"metadata": {"name": "bare"}, "spec": {"unschedulable": false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::NodeRow row = node_row(json::parse(c.node), kNow);
    EXPECT_EQ(row.name(), "bare");
    EXPECT_FALSE(row.ready());
    // Schedulable is the inverse of a flag that is usually absent, so its default is true while
    // the other booleans default to false. Only a real JSON true under unschedulable turns it off;
    // the string "yes" does not.
    EXPECT_TRUE(row.schedulable());
    EXPECT_THAT(strings(row.roles()), IsEmpty());
    EXPECT_EQ(row.version(), "");
    EXPECT_EQ(row.age(), "");
    EXPECT_EQ(row.cpu_cores(), 0.0);
    EXPECT_EQ(row.memory_bytes(), 0.0);
    EXPECT_THAT(strings(row.taints()), IsEmpty());
    EXPECT_THAT(strings(row.conditions()), IsEmpty());
  }
  // Not even an object.
  const pb::NodeRow row = node_row(json::parse("[]"), kNow);
  // A top-level array yields the same defaults, with the name empty as well, instead of an
  // exception.
  EXPECT_EQ(row.name(), "");
  EXPECT_TRUE(row.schedulable());
}

// generateName is used only when name is missing. With both present name wins, and with neither
// the row's name is empty.
TEST(NodeRow, NameFallsBackToGenerateName) {
  EXPECT_EQ(node_row(json::parse(R"({"metadata": {"generateName": "pool-"}})"), kNow).name(), "pool-");
  EXPECT_EQ(node_row(json::parse(R"({"metadata": {"name": "n", "generateName": "pool-"}})"), kNow).name(),
            "n");
  EXPECT_EQ(node_row(json::parse(R"({"metadata": {}})"), kNow).name(), "");
}

TEST(NodeRow, RolesAreSortedAndUnique) {
  struct Case {
    const char* labels;
    std::vector<std::string> roles;
  };
  // The first case reaches "master" through both label forms and must list it once. The last mixes
  // a usable label with a bare prefix, whose value "x" must not slip in as a role.
  const Case cases[] = {
      {R"({"node-role.kubernetes.io/master": "", "kubernetes.io/role": "master"})", {"master"}},
      {R"({"node-role.kubernetes.io/worker": "", "node-role.kubernetes.io/control-plane": ""})",
       {"control-plane", "worker"}},
      {R"({"kubernetes.io/role": ""})", {}},
      {R"({"kubernetes.io/role": "infra", "node-role.kubernetes.io/": "x"})", {"infra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    json::object node;
    // The node holds nothing but labels, so a role in the result can come from no other part of
    // the object.
    node["metadata"] = json::object{{"labels", json::parse(c.labels)}};
    EXPECT_EQ(strings(node_row(node, kNow).roles()), c.roles);
  }
}

TEST(NodeRow, ReadyAndConditionsAreReadIndependently) {
  struct Case {
    const char* conditions;
    bool ready;
    std::vector<std::string> listed;
  };
  // ready() needs an entry of type Ready whose status is exactly "True"; "true" and "Unknown" both
  // leave it false. The list is filled separately, so MemoryPressure shows up on a node that isn't
  // ready. In the last case the entry without a type is still listed, under an empty name, while
  // the bare string "junk" is skipped.
  const Case cases[] = {
      {R"([{"type": "Ready", "status": "False"}, {"type": "MemoryPressure", "status": "True"}])",
       false,
       {"MemoryPressure"}},
      {R"([{"type": "Ready", "status": "Unknown"}])", false, {}},
      {R"([{"type": "Ready", "status": "true"}])", false, {}},
      {R"([{"type": "DiskPressure", "status": "True"}, {"type": "Ready", "status": "True"}])",
       true,
       {"DiskPressure", "Ready"}},
      {R"([{"status": "True"}, "junk"])", false, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conditions);
    json::object node;
    node["status"] = json::object{{"conditions", json::parse(c.conditions)}};
    const pb::NodeRow row = node_row(node, kNow);
    EXPECT_EQ(row.ready(), c.ready);
    EXPECT_EQ(strings(row.conditions()), c.listed);
  }
}

TEST(NodeRowFromJson, ConnectorItems) {
  struct Case {
    const char* item;
    std::string name;
    bool ready;
    std::string age;
    std::vector<std::string> conditions;
  };
  // A non-empty condition text decides readiness and outranks status: n1 is ready through
  // "Ready=True" although its status says NotReady. The text is then listed whole, as one
  // condition, and not split at its comma. Without it, or with an empty one as for n4, status must
  // equal "Ready" in that exact case. The offset in n4's created time counts: 11:00+02:00 is 09:00
  // UTC, three hours before kNow. An unreadable time or a non-string field reads as absent.
  const Case cases[] = {
      {R"({"name": "n1", "condition": "Ready=True,DiskPressure=False", "status": "NotReady"})",
       "n1",
       true,
       "",
       {"Ready=True,DiskPressure=False"}},
      {R"({"name": "n2", "status": "Ready"})", "n2", true, "", {}},
      {R"({"name": "n3", "status": "ready"})", "n3", false, "", {}},
      {R"({"name": "n4", "condition": "", "status": "Ready", "created": "2024-06-01T11:00:00+02:00"})",
       "n4",
       true,
       "3h",
       {}},
      {R"({"name": "n5", "created": "yesterday"})", "n5", false, "", {}},
      {R"({"name": 5, "condition": 7, "created": 1})", "", false, "", {}},
      {R"({"created": "2024-06-01T11:59:30Z", "condition": "Ready=False"})",
       "",
       false,
       "30s",
       {"Ready=False"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const pb::NodeRow row = node_row_from_json(json::parse(c.item), kNow);
    EXPECT_EQ(row.name(), c.name);
    EXPECT_EQ(row.ready(), c.ready);
    // Schedulable must be set to true explicitly for connector rows, because an unset protobuf
    // bool reads as false. The roles, version, sizes and taints checked around it stay at their
    // defaults.
    EXPECT_TRUE(row.schedulable());
    EXPECT_THAT(strings(row.roles()), IsEmpty());
    EXPECT_EQ(row.version(), "");
    EXPECT_EQ(row.age(), c.age);
    EXPECT_EQ(row.cpu_cores(), 0.0);
    EXPECT_EQ(row.memory_bytes(), 0.0);
    EXPECT_THAT(strings(row.taints()), IsEmpty());
    EXPECT_EQ(strings(row.conditions()), c.conditions);
  }
}

// ---- list_nodes against the Kubernetes API double ----

kube::Client client_of(const test::NodeProcess& api) {
  // Goes from the double's kubeconfig file to the config of one context and then to a client. A
  // failed step throws with its own message, so a broken setup shows up as that error and not as a
  // later access to a result that holds no value.
  Result<kube::Kubeconfig> kubeconfig = kube::read_kubeconfig_file(api.text("kubeconfig"));
  if (!kubeconfig) throw std::runtime_error(kubeconfig.error().message);
  Result<kube::Config> config = kube::config_for_context(*kubeconfig, api.text("context"));
  if (!config) throw std::runtime_error(config.error().message);
  Result<kube::Client> client = kube::Client::create(std::move(*config));
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

TEST(ListNodes, RowsInTheServersOrder) {
  test::NodeProcess api("doubles/kube_api/server.mjs", {});
  Result<std::vector<pb::NodeRow>> rows = test::run(list_nodes(client_of(api)));
  // ASSERT leaves the test here on failure, which matters because the lines below dereference the
  // result.
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::string> names;
  for (const pb::NodeRow& row : *rows) names.push_back(row.name());
  EXPECT_THAT(names, ElementsAre("double-control-plane", "double-worker", "double-worker2"));

  const pb::NodeRow& control = (*rows)[0];
  EXPECT_TRUE(control.ready());
  EXPECT_THAT(strings(control.roles()), ElementsAre("control-plane"));
  EXPECT_THAT(strings(control.taints()), ElementsAre("node-role.kubernetes.io/control-plane:NoSchedule"));
  EXPECT_EQ(control.cpu_cores(), 4.0);
  // The product is 8329703424, far below 2^53, so a double holds it exactly and plain equality is
  // enough.
  EXPECT_EQ(control.memory_bytes(), 8134476.0 * 1024);
  EXPECT_EQ(control.version(), "v1.32.4");
  // list_nodes takes no reference time, unlike node_row, so this age doesn't depend on kNow.
  EXPECT_EQ(control.age(), "12d");
  EXPECT_THAT(strings((*rows)[2].conditions()), ElementsAre("MemoryPressure", "Ready"));
  EXPECT_THAT(strings((*rows)[2].taints()), ElementsAre("dedicated=batch:PreferNoSchedule"));
}

TEST(ListNodes, FailureNamesTheListing) {
  // The fault answers the node listing with a 503. The error must begin with the name of the
  // operation and still carry the server's own message; what stands between the two is left open
  // by checking prefix and substring separately.
  test::NodeProcess api(
      "doubles/kube_api/server.mjs",
      {"--fault", R"({"path": "/api/v1/nodes", "status": 503, "message": "nodes are away"})"});
  Result<std::vector<pb::NodeRow>> rows = test::run(list_nodes(client_of(api)));
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().message, StartsWith("list nodes: "));
  EXPECT_THAT(rows.error().message, ::testing::HasSubstr("nodes are away"));
}


// ---- Cordon, uncordon and drain against the Kubernetes API double ----

// The requests after sequence number `since` that are not reads, as "METHOD path".
std::vector<std::string> writes_since(const test::KubeDouble& api, std::int64_t since) {
  std::vector<std::string> out;
  for (const json::value& r : api.requests()) {
    const json::object& entry = r.as_object();
    // The comparison excludes the marker itself: with since = 5, request 5 is left out and request
    // 6 counts. GETs are dropped so that lookups and listings don't disturb the expected order of
    // changes.
    if (entry.at("seq").to_number<std::int64_t>() <= since || entry.at("method").as_string() == "GET") continue;
    out.push_back(std::string(entry.at("method").as_string()) + " " + std::string(entry.at("path").as_string()));
  }
  return out;
}

std::int64_t last_seq(const test::KubeDouble& api) {
  // Takes one snapshot of the log so that the empty check and back() look at the same list. The
  // result, 0 for an empty log, is the marker to take before an action and hand to writes_since
  // afterwards.
  const json::array requests = api.requests();
  return requests.empty() ? 0 : requests.back().at("seq").to_number<std::int64_t>();
}

TEST(SetUnschedulable, OwnsOnlyTheFlag) {
  test::KubeDouble api;
  const kube::Client client = api.client();
  // The second pass starts from a node that is already cordoned, so it shows that false really
  // takes effect and that a repeated apply by the same manager works.
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    Outcome set = test::run(set_unschedulable(client, "double-worker2", flag));
    ASSERT_TRUE(set.ok()) << set.error().message;
    kube::ApiResult<json::value> node = test::run(client.get("/api/v1/nodes/double-worker2"));
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->at("spec").at("unschedulable").as_bool(), flag);
    // The taint of another owner stays.
    EXPECT_EQ(node->at("spec").at("taints").as_array().size(), 1u);
    // Without this flag the loop below would pass even if no entry of this manager existed, since
    // its checks run only for a matching entry.
    bool owned = false;
    for (const json::value& field : node->at("metadata").at("managedFields").as_array()) {
      if (field.at("manager") == "tolvane") {
        owned = true;
        EXPECT_EQ(field.at("operation"), "Apply");
        // fieldsV1 lists the fields a manager owns under server-side apply. One leaf means the
        // request carried nothing else from the spec; sending taints along would add an "f:taints"
        // entry and claim fields that belong to other owners.
        EXPECT_EQ(json::serialize(field.at("fieldsV1")), R"({"f:spec":{"f:unschedulable":{}}})");
      }
    }
    EXPECT_TRUE(owned);
  }
}

TEST(SetUnschedulable, FailuresNameTheNode) {
  // The fault is tied to PATCH and to this one node's path, so it covers the first call only. The
  // later call for "ghost" gets the double's ordinary answer.
  test::KubeDouble api({"--fault", R"({"method": "PATCH", "path": "/api/v1/nodes/double-worker", "status": 409,
                                       "message": "Apply failed with 1 conflict"})"});
  const kube::Client client = api.client();
  Outcome refused = test::run(set_unschedulable(client, "double-worker", true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "patch node double-worker: Apply failed with 1 conflict");

  // A name that is no node fails instead of creating one.
  const std::int64_t since = last_seq(api);
  Outcome missing = test::run(set_unschedulable(client, "ghost", true));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "patch node ghost: nodes \"ghost\" not found");
  EXPECT_THAT(writes_since(api, since), IsEmpty());
}

// Every item of a drain as "line: text", "stderr: text" or "done ok|failed: message".
Task<std::vector<std::string>> drain_items(kube::Client client, std::string node) {
  // The client and the node name are parameters by value, so they live in the coroutine's frame
  // across suspensions until they are moved into drain.
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<util::ItemStream<pb::ProgressEvent>> stream = drain(executor, std::move(client), std::move(node));
  std::vector<std::string> items;
  for (;;) {
    util::Next<pb::ProgressEvent> next = co_await stream->next();
    if (std::holds_alternative<util::End>(next)) break;
    // A Status is recorded and reading goes on; only End leaves the loop. An unexpected Status
    // therefore appears as an extra item and breaks the comparison in the test instead of being
    // lost.
    if (std::holds_alternative<Status>(next)) {
      items.push_back("status: " + std::get<Status>(next).message);
      continue;
    }
    const pb::ProgressEvent& event = std::get<pb::ProgressEvent>(next);
    if (event.has_line()) {
      items.push_back((event.line().stderr() ? "stderr: " : "line: ") + event.line().text());
    } else {
      items.push_back(std::string(event.done().ok() ? "done ok: " : "done failed: ") + event.done().message());
    }
  }
  co_return items;
}

TEST(Drain, CordonsThenEvictsOneAfterAnother) {
  test::KubeDouble api;
  const std::int64_t since = last_seq(api);
  const std::vector<std::string> items = test::run_pooled(drain_items(api.client(), "double-worker"),
                                                          std::chrono::seconds(60));
  const std::string budget = "Cannot evict pod as it would violate the pod's disruption budget.";
  // A refused eviction doesn't stop the drain: worker is still evicted after both web pods fail.
  // The closing counts are hello and worker as evicted and the two web pods as failed; the skipped
  // kube-proxy pod is in neither. One failure is enough to make the final event not ok, even
  // though the text says the drain is complete.
  EXPECT_THAT(items, ElementsAre("line: cordoning node double-worker", "line: evicted default/hello",
                                 "stderr: evict demo/web-7d9f8c6b5d-4xk2p failed: " + budget,
                                 "stderr: evict demo/web-7d9f8c6b5d-tz5wn failed: " + budget,
                                 "line: evicted demo/worker-6b8d9f7c5-zp4lq",
                                 "line: skipping kube-system/kube-proxy-8mzx4 (mirror/daemonset)",
                                 "done failed: drain complete: 2 evicted, 2 failed"));
  // The PATCH has to come first, or new pods could be scheduled onto the node while it is being
  // emptied. The refused evictions appear here because they were sent, while the skipped pod
  // leaves no request.
  EXPECT_THAT(writes_since(api, since),
              ElementsAre("PATCH /api/v1/nodes/double-worker", "POST /api/v1/namespaces/default/pods/hello/eviction",
                          "POST /api/v1/namespaces/demo/pods/web-7d9f8c6b5d-4xk2p/eviction",
                          "POST /api/v1/namespaces/demo/pods/web-7d9f8c6b5d-tz5wn/eviction",
                          "POST /api/v1/namespaces/demo/pods/worker-6b8d9f7c5-zp4lq/eviction"));
}

TEST(Drain, StopsWhenTheCordonOrTheListingFails) {
  struct Case {
    const char* fault;
    std::vector<std::string> items;
  };
  // The cordoning line is sent before the outcome is known, so it opens both lists. A failure at
  // either step then ends the stream with one failed done event and no summary of counts.
  const Case cases[] = {
      {R"({"method": "PATCH", "path": "/api/v1/nodes/double-worker", "status": 403, "message": "no rights"})",
       {"line: cordoning node double-worker", "done failed: cordon failed: patch node double-worker: no rights"}},
      {R"({"method": "GET", "path": "/api/v1/pods", "status": 500, "message": "etcd is away"})",
       {"line: cordoning node double-worker", "done failed: list node pods failed: etcd is away"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::KubeDouble api({"--fault", c.fault});
    const std::int64_t since = last_seq(api);
    EXPECT_EQ(test::run_pooled(drain_items(api.client(), "double-worker"), std::chrono::seconds(60)), c.items);
    // Only evictions are ruled out, not writes in general: when the listing fails, the cordon's
    // PATCH has already been sent.
    for (const std::string& write : writes_since(api, since)) EXPECT_THAT(write, ::testing::Not(HasSubstr("eviction")));
  }
}

TEST(Drain, FinishesWhenNobodyReads) {
  test::KubeDouble api;
  const kube::Client client = api.client();
  // The client is passed as a parameter so that it is stored in the coroutine's frame; a capture
  // would stay in the lambda object instead.
  test::run_pooled(
      [](kube::Client c) -> Task<bool> {
        const auto executor = co_await asio::this_coro::executor;
        // The stream is dropped at once; run_pooled waits for the detached drain to end.
        drain(executor, std::move(c), "double-control-plane");
        co_return true;
      }(client),
      std::chrono::seconds(60));
  kube::ApiResult<json::value> coredns =
      test::run(client.get("/api/v1/namespaces/kube-system/pods/coredns-668d6bf9bc-q7x2m"));
  // The pod's 404 and the node's flag together show that the drain got past its cordon and carried
  // out an eviction without a reader. A drain that stopped at its first undelivered event would
  // leave the pod in place.
  ASSERT_FALSE(coredns.ok());
  EXPECT_EQ(coredns.error().code, 404u);
  kube::ApiResult<json::value> node = test::run(client.get("/api/v1/nodes/double-control-plane"));
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->at("spec").at("unschedulable").as_bool());
}

}  // namespace
}  // namespace tolvane::kube_ops::nodes
