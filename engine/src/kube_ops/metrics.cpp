/*
 * Builds MetricRow replies from JSON, either objects of the Kubernetes metrics API or items
 * already reduced to plain numbers. For the API, node_metrics and pod_metrics choose a path and a
 * row function, and list_rows applies that function to each listed item. The small readers at the
 * top turn a missing or wrongly typed member into nothing, so an odd object costs a zero or an
 * empty text in its row and not the whole listing.
 */
#include "kube_ops/metrics.h"

#include <boost/json.hpp>
#include <optional>

#include "kube_ops/quantity.h"

namespace tolvane::kube_ops::metrics {

namespace {

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* obj = v.if_object();
  return obj != nullptr ? obj->if_contains(key) : nullptr;
}

// The view points into the JSON value, so it must be copied before that value goes away; the row
// functions do so, since list_rows drops each item after its callback.
std::optional<std::string_view> string_member(const json::value* v, std::string_view key) {
  const json::value* m = v != nullptr ? member(*v, key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_string());
}

// metadata.name, else metadata.generateName, else empty.
std::string object_name(const json::value& object) {
  const json::value* metadata = member(object, "metadata");
  if (auto name = string_member(metadata, "name")) return std::string(*name);
  return std::string(string_member(metadata, "generateName").value_or(""));
}

// A number sent as a string, such as "0.5", counts as 0 here; quantity texts are parsed in
// usage_of instead.
double number_or_zero(const json::value* v) {
  return v != nullptr && v->is_number() ? v->to_number<double>() : 0.0;
}

using RowOf = pb::MetricRow (*)(const json::value&);

// One listing of `path`, every item through `row_of`; `what` names the failure.
Task<Result<std::vector<pb::MetricRow>>> list_rows(kube::Client client, std::string path, RowOf row_of,
                                                   std::string_view what) {
  std::vector<pb::MetricRow> rows;
  // The callback writes to `rows` by reference, which holds because this coroutine keeps `rows`
  // alive and awaits the listing before touching it.
  Task<Outcome> listing =
      client.list_each(std::move(path), [&rows, row_of](json::value item) { rows.push_back(row_of(item)); });
  Outcome listed = co_await std::move(listing);
  // Rows gathered before a failure are dropped: the caller gets either the full list or the error.
  if (!listed) co_return error(std::string(what) + ": " + listed.error().message);
  co_return rows;
}

}  // namespace

std::string ApiResource::path(std::string_view ns) const {
  // Group and version are joined into one API version, "metrics.k8s.io/v1beta1" for the resources
  // made below; `kind` plays no part in the path.
  return kube::resource_path(group + "/" + version, plural, ns);
}

ApiResource metrics_resource(std::string_view kind, std::string_view plural) {
  return ApiResource{"metrics.k8s.io", "v1beta1", std::string(kind), std::string(plural)};
}

std::pair<double, double> usage_of(const json::value& object) {
  const json::value* usage = member(object, "usage");
  if (usage == nullptr) return {0.0, 0.0};
  const std::optional<std::string_view> cpu = string_member(usage, "cpu");
  const std::optional<std::string_view> memory = string_member(usage, "memory");
  // CPU and memory are judged apart, so a usage with only one of them still gives that one and 0
  // for the other.
  return {cpu ? parse_cpu_cores(*cpu) : 0.0, memory ? parse_memory_bytes(*memory) : 0.0};
}

pb::MetricRow node_metric_row(const json::value& object) {
  pb::MetricRow row;
  row.set_name(object_name(object));
  const auto [cores, bytes] = usage_of(object);
  row.set_cpu_cores(cores);
  row.set_memory_bytes(bytes);
  return row;
}

pb::MetricRow pod_metric_row(const json::value& object) {
  pb::MetricRow row;
  row.set_name(object_name(object));
  row.set_namespace_(std::string(string_member(member(object, "metadata"), "namespace").value_or("")));
  double cores = 0.0;
  double bytes = 0.0;
  const json::value* containers = member(object, "containers");
  // The API reports use per container, so the pod's figure is their sum: containers at 0.25 and
  // 0.5 cores give 0.75. A pod without a containers array yields a row of zeros.
  if (const json::array* array = containers != nullptr ? containers->if_array() : nullptr) {
    for (const json::value& container : *array) {
      const auto [c, b] = usage_of(container);
      cores += c;
      bytes += b;
    }
  }
  row.set_cpu_cores(cores);
  row.set_memory_bytes(bytes);
  return row;
}

pb::MetricRow metric_row_from_json(const json::value& item) {
  pb::MetricRow row;
  row.set_name(std::string(string_member(&item, "name").value_or("")));
  row.set_namespace_(std::string(string_member(&item, "namespace").value_or("")));
  row.set_cpu_cores(number_or_zero(member(item, "cpuCores")));
  row.set_memory_bytes(number_or_zero(member(item, "memoryBytes")));
  return row;
}

Task<Result<std::vector<pb::MetricRow>>> node_metrics(kube::Client client) {
  std::string path = metrics_resource("NodeMetrics", "nodes").path();
  Task<Result<std::vector<pb::MetricRow>>> listing =
      list_rows(std::move(client), std::move(path), node_metric_row, "node metrics");
  co_return co_await std::move(listing);
}

Task<Result<std::vector<pb::MetricRow>>> pod_metrics(kube::Client client, std::string ns) {
  std::string path = metrics_resource("PodMetrics", "pods").path(ns);
  Task<Result<std::vector<pb::MetricRow>>> listing =
      list_rows(std::move(client), std::move(path), pod_metric_row, "pod metrics");
  co_return co_await std::move(listing);
}

}  // namespace tolvane::kube_ops::metrics
