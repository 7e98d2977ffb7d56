// Metrics: current CPU and memory use from the metrics API of a kubeconfig cluster
// (metrics.k8s.io/v1beta1), or from a connector's "node_metrics" and "pod_metrics" items, as
// MetricRow reply rows in cores and bytes.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/client.h"
#include "util/asio.h"
#include "util/result.h"
#include "wire/messages.h"

namespace tolvane::kube_ops::metrics {

namespace json = boost::json;
namespace pb = ::tolvane::kubernetes::v1;

// One resource of the metrics API.
struct ApiResource {
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;

  // The collection's path: cluster-wide when `ns` is empty, else in that namespace.
  std::string path(std::string_view ns = {}) const;
};

// The metrics API resource of `kind` ("NodeMetrics", "PodMetrics") named `plural` ("nodes",
// "pods").
ApiResource metrics_resource(std::string_view kind, std::string_view plural);

// (cores, bytes) read from the "usage" member of `object`; a missing or unreadable part is 0.
std::pair<double, double> usage_of(const json::value& object);

// The row of one NodeMetrics object: its usage, no namespace.
pb::MetricRow node_metric_row(const json::value& object);

// The row of one PodMetrics object: the usage of its containers summed.
pb::MetricRow pod_metric_row(const json::value& object);

// The row of one connector item; "cpuCores" and "memoryBytes" count only as JSON numbers.
pb::MetricRow metric_row_from_json(const json::value& item);

// One row per node, in the server's order; fails with "node metrics: <cause>" (for example
// when the cluster has no metrics API).
Task<Result<std::vector<pb::MetricRow>>> node_metrics(kube::Client client);

// One row per pod of namespace `ns` (empty: every namespace), in the server's order; fails
// with "pod metrics: <cause>".
Task<Result<std::vector<pb::MetricRow>>> pod_metrics(kube::Client client, std::string ns);

}  // namespace tolvane::kube_ops::metrics
