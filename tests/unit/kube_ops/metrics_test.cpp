// Metric rows: from NodeMetrics and PodMetrics objects as a metrics server sends them, from
// connector items, and the listings against the Kubernetes API double.
#include "kube_ops/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "kube_double.h"
#include "support.h"

namespace tolvane::kube_ops::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Covers usage given as two strings; tests of missing or mistyped fields parse raw JSON instead.
json::value usage(const char* cpu, const char* memory) {
  return json::object{{"usage", json::object{{"cpu", cpu}, {"memory", memory}}}};
}

TEST(MetricsResource, PathsOfTheMetricsApi) {
  // The caller supplies the kind and the plural; the group and version are filled in by the
  // function.
  const ApiResource nodes = metrics_resource("NodeMetrics", "nodes");
  EXPECT_EQ(nodes.group, "metrics.k8s.io");
  EXPECT_EQ(nodes.version, "v1beta1");
  EXPECT_EQ(nodes.kind, "NodeMetrics");
  EXPECT_EQ(nodes.path(), "/apis/metrics.k8s.io/v1beta1/nodes");
  const ApiResource pods = metrics_resource("PodMetrics", "pods");
  EXPECT_EQ(pods.path(), "/apis/metrics.k8s.io/v1beta1/pods");
  // A namespace goes between the version and the plural. Without one, as above, the path covers
  // the whole cluster.
  EXPECT_EQ(pods.path("demo"), "/apis/metrics.k8s.io/v1beta1/namespaces/demo/pods");
}

// Every form a metrics server writes usage in.
TEST(UsageOf, QuantitiesInEveryUnit) {
  struct Case {
    const char* cpu;
    const char* memory;
    double cores, bytes;
  };
  // Binary and decimal suffixes must not be mixed up: 64Mi is 64 * 1024 * 1024 = 67108864, while
  // 500M is 500 * 1000 * 1000. For cpu, 250u is 250 millionths of a core, or 0.00025. Text that
  // cannot be read counts as zero and raises no error.
  const Case cases[] = {
      {"412338102n", "1623420Ki", 0.412338102, 1623420.0 * 1024},
      {"1500m", "2Gi", 1.5, 2147483648.0},
      {"250u", "64Mi", 0.00025, 67108864.0},
      {"2", "1Ti", 2.0, 1099511627776.0},
      {"0", "0", 0.0, 0.0},
      {"0.5", "500M", 0.5, 5e8},
      {"100m", "1G", 0.1, 1e9},
      {"1", "3k", 1.0, 3000.0},
      {"1", "123456789", 1.0, 123456789.0},
      {"1", "1K", 1.0, 0.0},  // not a quantity suffix
      {"lots", "much", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cpu) + " " + c.memory);
    const auto [cores, bytes] = usage_of(usage(c.cpu, c.memory));
    EXPECT_DOUBLE_EQ(cores, c.cores);
    EXPECT_DOUBLE_EQ(bytes, c.bytes);
  }
}

TEST(UsageOf, MissingOrMistypedUsageIsZero) {
  // Numbers inside usage are not accepted, although connector items do carry numbers: a cpu of 1
  // reads as zero here because a quantity has to be a string.
  for (const char* text : {R"({})", R"([])", R"("usage")", R"({"usage": null})", R"({"usage": {}})",
                           R"({"usage": {"cpu": 1, "memory": 1024}})", R"({"usage": ["1", "1Ki"]})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(usage_of(json::parse(text)), (std::pair<double, double>{0.0, 0.0}));
  }
  // One half readable, the other not.
  EXPECT_EQ(usage_of(json::parse(R"({"usage": {"cpu": "2"}})")), (std::pair<double, double>{2.0, 0.0}));
  EXPECT_EQ(usage_of(json::parse(R"({"usage": {"cpu": 2, "memory": "1Ki"}})")),
            (std::pair<double, double>{0.0, 1024.0}));
}

TEST(NodeMetricRow, UsageAndNameWithoutNamespace) {
  // The object carries a namespace on purpose: nodes are not namespaced, so the row must leave it
  // out.
  const json::value node = json::parse(R"({
    "kind": "NodeMetrics", "apiVersion": "metrics.k8s.io/v1beta1",
    "metadata": {"name": "n1", "namespace": "ignored", "creationTimestamp": "2024-06-01T12:00:00Z"},
    "timestamp": "2024-06-01T11:59:53Z", "window": "20.05s",
    "usage": {"cpu": "1500m", "memory": "2Gi"}})");
  const pb::MetricRow row = node_metric_row(node);
  EXPECT_EQ(row.name(), "n1");
  EXPECT_EQ(row.namespace_(), "");
  EXPECT_DOUBLE_EQ(row.cpu_cores(), 1.5);
  EXPECT_DOUBLE_EQ(row.memory_bytes(), 2147483648.0);
  // The metrics object says nothing about capacity, so these fields keep their zero default.
  EXPECT_EQ(row.cpu_capacity(), 0.0);
  EXPECT_EQ(row.memory_capacity(), 0.0);

  // An object without a name falls back to its generateName.
  EXPECT_EQ(node_metric_row(json::parse(R"({"metadata": {"generateName": "pool-"}})")).name(), "pool-");
  // A name of the wrong type gives an empty string and is not converted to "3".
  EXPECT_EQ(node_metric_row(json::parse(R"({"metadata": {"name": 3}})")).name(), "");
}

TEST(PodMetricRow, ContainersAreSummed) {
  struct Case {
    const char* object;
    std::string name, ns;
    double cores, bytes;
  };
  // The first pod adds 100m and 250m to 0.35 cores, and 64Mi and 32Mi to 96Mi, or 100663296 bytes.
  // In the second, the container without usage and the bare string add nothing while the others
  // still count. Containers given as an object instead of an array sum to zero.
  const Case cases[] = {
      {R"({"metadata": {"name": "api", "namespace": "demo"},
           "containers": [{"name": "api", "usage": {"cpu": "100m", "memory": "64Mi"}},
                          {"name": "log-shipper", "usage": {"cpu": "250m", "memory": "32Mi"}}]})",
       "api", "demo", 0.35, 100663296.0},
      {R"({"metadata": {"name": "mixed", "namespace": "demo"},
           "containers": [{"name": "a", "usage": {"cpu": "2934102n", "memory": "17564Ki"}},
                          {"name": "b"},
                          {"name": "c", "usage": {"cpu": "1", "memory": "1G"}},
                          "junk"]})",
       "mixed", "demo", 1.002934102, 17564.0 * 1024 + 1e9},
      {R"({"metadata": {"name": "none", "namespace": "x"}})", "none", "x", 0.0, 0.0},
      {R"({"metadata": {"name": "object", "namespace": "x"}, "containers": {"usage": {"cpu": "1"}}})",
       "object", "x", 0.0, 0.0},
      {R"({"metadata": {"generateName": "job-"}, "containers": []})", "job-", "", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::MetricRow row = pod_metric_row(json::parse(c.object));
    EXPECT_EQ(row.name(), c.name);
    EXPECT_EQ(row.namespace_(), c.ns);
    // Adding decimal fractions in binary can round differently from the literal, so the sum gets a
    // small absolute tolerance.
    EXPECT_NEAR(row.cpu_cores(), c.cores, 1e-12);
    EXPECT_DOUBLE_EQ(row.memory_bytes(), c.bytes);
    EXPECT_EQ(row.cpu_capacity(), 0.0);
    EXPECT_EQ(row.memory_capacity(), 0.0);
  }
}

TEST(MetricRowFromJson, NumbersAreTakenAsTheyAre) {
  struct Case {
    const char* item;
    std::string name, ns;
    double cores, bytes;
  };
  // Connector items hold plain numbers of cores and bytes, so "64Mi" is not parsed here and gives
  // zero. Negative values pass through without clamping. The largest value does not fit a signed
  // 64-bit integer, so signed, unsigned and floating JSON numbers all have to be read.
  const Case cases[] = {
      {R"({"name": "p", "namespace": "demo", "cpuCores": 0.5, "memoryBytes": 1048576})", "p", "demo", 0.5,
       1048576.0},
      {R"({"name": "n", "cpuCores": 2, "memoryBytes": 1.5e10})", "n", "", 2.0, 1.5e10},
      {R"({"name": "q", "cpuCores": "0.5", "memoryBytes": "64Mi"})", "q", "", 0.0, 0.0},
      {R"({"name": 1, "namespace": null, "cpuCores": true, "memoryBytes": null})", "", "", 0.0, 0.0},
      {R"({"cpuCores": -1, "memoryBytes": 18446744073709551615})", "", "", -1.0, 18446744073709551615.0},
      {R"([])", "", "", 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const pb::MetricRow row = metric_row_from_json(json::parse(c.item));
    EXPECT_EQ(row.name(), c.name);
    EXPECT_EQ(row.namespace_(), c.ns);
    EXPECT_DOUBLE_EQ(row.cpu_cores(), c.cores);
    EXPECT_DOUBLE_EQ(row.memory_bytes(), c.bytes);
  }
}

// ---- Listings against the Kubernetes API double ----

std::vector<std::string> names_of(const std::vector<pb::MetricRow>& rows) {
  std::vector<std::string> names;
  // Rows without a namespace, such as those of nodes, come out with a leading slash.
  for (const pb::MetricRow& row : rows) names.push_back(row.namespace_() + "/" + row.name());
  return names;
}

TEST(MetricsListing, NodesAndPodsOfTheSampleCluster) {
  test::KubeDouble api;
  const kube::Client client = api.client();

  Result<std::vector<pb::MetricRow>> nodes = test::run(node_metrics(client));
  // An assertion, not an expectation, because the lines below dereference the result.
  ASSERT_TRUE(nodes.ok()) << nodes.error().message;
  // The matcher also fixes the order, which is what lets the next lines take index 0 as the
  // control plane.
  EXPECT_THAT(names_of(*nodes),
              ::testing::ElementsAre("/double-control-plane", "/double-worker", "/double-worker2"));
  EXPECT_DOUBLE_EQ((*nodes)[0].cpu_cores(), 0.412338102);
  EXPECT_DOUBLE_EQ((*nodes)[0].memory_bytes(), 1623420.0 * 1024);

  // An empty namespace asks for the pods of all namespaces.
  Result<std::vector<pb::MetricRow>> all = test::run(pod_metrics(client, ""));
  ASSERT_TRUE(all.ok()) << all.error().message;
  // A superset check leaves room for further pods in the sample cluster.
  EXPECT_THAT(names_of(*all), ::testing::IsSupersetOf({"kube-system/etcd-double-control-plane",
                                                       "demo/api-5f6d7c8b9-x2x4z", "default/hello"}));

  Result<std::vector<pb::MetricRow>> demo = test::run(pod_metrics(client, "demo"));
  ASSERT_TRUE(demo.ok()) << demo.error().message;
  // The loop below would pass on an empty list without checking anything.
  ASSERT_FALSE(demo->empty());
  for (const pb::MetricRow& row : *demo) EXPECT_EQ(row.namespace_(), "demo");
  const auto api_row = std::find_if(demo->begin(), demo->end(),
                                    [](const pb::MetricRow& r) { return r.name() == "api-5f6d7c8b9-x2x4z"; });
  ASSERT_NE(api_row, demo->end());
  // These are the sums worked out for the pod in the container test: 0.35 cores and 96Mi.
  EXPECT_DOUBLE_EQ(api_row->cpu_cores(), 0.35);
  EXPECT_DOUBLE_EQ(api_row->memory_bytes(), 100663296.0);
}

TEST(MetricsListing, AClusterWithoutTheMetricsApi) {
  // The double is told to fail requests to this API group, so the client is still created normally
  // and the failure appears in the listings.
  test::KubeDouble api({"--fail-group", "metrics.k8s.io"});
  const kube::Client client = api.client();
  Result<std::vector<pb::MetricRow>> nodes = test::run(node_metrics(client));
  ASSERT_FALSE(nodes.ok());
  // The prefix names the listing that failed, which tells the node and pod errors apart when the
  // cause is the same.
  EXPECT_THAT(nodes.error().message, StartsWith("node metrics: "));
  Result<std::vector<pb::MetricRow>> pods = test::run(pod_metrics(client, "demo"));
  ASSERT_FALSE(pods.ok());
  EXPECT_THAT(pods.error().message, StartsWith("pod metrics: "));
  // The server's own message is kept behind the prefix, so the reason for the failure is not lost.
  EXPECT_THAT(pods.error().message, HasSubstr("unable to handle the request"));
}

}  // namespace
}  // namespace tolvane::kube_ops::metrics
