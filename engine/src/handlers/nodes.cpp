// The node and metrics methods: ListNodes, CordonNode, UncordonNode, DrainNode, GetMetrics.
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/server.h"
#include "kube_ops/metrics.h"
#include "kube_ops/nodes.h"
#include "state/connector.h"

namespace tolvane::handlers {

namespace json = boost::json;

namespace {

// The elements of the "items" array of a connector answer, each through `row_of`; none when
// "items" is missing or not an array.
template <class Row, class RowOf>
std::vector<Row> connector_rows(const json::value& answer, RowOf row_of) {
  std::vector<Row> rows;
  // A wrong shape is not an error here: an answer such as {"items": {}} gives an empty vector,
  // just like {"items": []}, and the callers then reply successfully with no rows.
  const json::value* items = member(answer, "items");
  if (const json::array* array = items != nullptr ? items->if_array() : nullptr) {
    rows.reserve(array->size());
    // One row per element, in the connector's order. Elements are not checked first, so `row_of`
    // has to cope with one that is not an object.
    for (const json::value& item : *array) rows.push_back(row_of(item));
  }
  return rows;
}

// CordonNode and UncordonNode: a refusal from the cluster is an answer (ok false), not a
// failed call.
Unary<pb::AckReply> set_schedulable(const KubernetesServer& server, pb::NodeOpRequest message, bool unschedulable) {
  // `message` is taken by value so that it lives in this coroutine's frame: cordon_node and
  // uncordon_node are plain functions whose own request is gone once they return. `server` is only
  // a reference and must outlive the call.
  const std::shared_ptr<cluster::ClusterRegistry>& registry = server.kube().registry;
  Result<std::string> context = registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  pb::AckReply reply;
  if (std::optional<cluster::PersistedConnector> record = registry->connector_for(*context)) {
    // Checked before the connector is contacted, so no command is sent to a read-only one. This
    // fails the call with a status, unlike a refusal by the cluster.
    if (record->read_only) co_return read_only_status();
    const connector::ConnectorClient client = connector_client(*record);
    json::object arguments;
    arguments["name"] = message.name();
    Task<Result<json::value>> call = client.call(unschedulable ? "node_cordon" : "node_uncordon",
                                                 std::move(arguments));
    Result<json::value> answer = co_await std::move(call);
    // Any failure of the connector call ends up here as ok false with its message, whether the
    // cluster refused or the connector could not answer.
    reply.set_ok(answer.ok());
    if (!answer) reply.set_error(std::move(answer.error().message));
    co_return reply;
  }

  // Two kinds of failure follow: without a client the call itself fails with a status, while a
  // failed patch is reported inside the reply.
  Result<kube::Client, Status> client = co_await server.client_for(*context);
  if (!client) co_return std::move(client).error();
  Task<Outcome> patch = kube_ops::nodes::set_unschedulable(*client, message.name(), unschedulable);
  Outcome patched = co_await std::move(patch);
  reply.set_ok(patched.ok());
  if (!patched) reply.set_error(std::move(patched.error().message));
  co_return reply;
}

}  // namespace

Unary<pb::ListNodesReply> KubernetesServer::list_nodes(Request<pb::NodesRequest> request) {
  Result<std::string> context = kube_.registry->resolve_context(request.message.context());
  if (!context) co_return context_status(context.error());

  pb::ListNodesReply reply;
  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    const connector::ConnectorClient client = connector_client(*record);
    Task<Result<json::value>> call = client.call("list_nodes", json::object());
    Result<json::value> answer = co_await std::move(call);
    // Unlike cordoning, a failed listing fails the whole call, so an error is never passed off as
    // a cluster without nodes.
    if (!answer) co_return status(StatusCode::internal, std::move(answer.error().message));
    // Read once, after the answer has arrived, and captured by value, so that all rows are
    // computed against the same instant.
    const auto now = std::chrono::system_clock::now();
    for (pb::NodeRow& row : connector_rows<pb::NodeRow>(
             *answer, [now](const json::value& item) { return kube_ops::nodes::node_row_from_json(item, now); })) {
      *reply.add_nodes() = std::move(row);
    }
    co_return reply;
  }

  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client).error();
  Task<Result<std::vector<pb::NodeRow>>> listing = kube_ops::nodes::list_nodes(*client);
  Result<std::vector<pb::NodeRow>> nodes = co_await std::move(listing);
  if (!nodes) co_return status(StatusCode::internal, std::move(nodes.error().message));
  // Reserve takes an int, hence the cast; it makes room for the rows once instead of growing the
  // field while they are added.
  reply.mutable_nodes()->Reserve(static_cast<int>(nodes->size()));
  for (pb::NodeRow& row : *nodes) *reply.add_nodes() = std::move(row);
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::cordon_node(Request<pb::NodeOpRequest> request) {
  // Not a coroutine itself: it moves the message into set_schedulable and hands back that
  // coroutine. True marks the node unschedulable, false in uncordon_node lifts the mark.
  return set_schedulable(*this, std::move(request.message), true);
}

Unary<pb::AckReply> KubernetesServer::uncordon_node(Request<pb::NodeOpRequest> request) {
  return set_schedulable(*this, std::move(request.message), false);
}

Streaming<pb::ProgressEvent> KubernetesServer::drain_node(Request<pb::NodeOpRequest> request) {
  Result<std::string> context = kube_.registry->resolve_context(request.message.context());
  if (!context) co_return context_status(context.error());
  // Before anything else: a drain has no connector path, so a read-only connector must not
  // reach the client lookup either.
  if (kube_.registry->read_only_for(*context)) co_return read_only_status();

  // Failures up to and including this lookup end the call with a status, before any drain has been
  // started.
  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client).error();
  const auto executor = co_await asio::this_coro::executor;
  // The progress stream is returned without waiting for the drain. This coroutine ends here while
  // the stream is still to be read, so the drain must not depend on locals of this function;
  // client and name are moved into the call.
  co_return kube_ops::nodes::drain(executor, std::move(*client), std::move(*request.message.mutable_name()));
}

// The scope is compared exactly: "nodes" or "Node" is not refused but answered with pod metrics.
// Both kinds of cluster fill the same `items` field, so the reply does not show which path
// produced it.
Unary<pb::MetricsReply> KubernetesServer::get_metrics(Request<pb::MetricsRequest> request) {
  const pb::MetricsRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  // Only "node" asks for nodes; every other scope, the empty one included, means pods.
  const bool nodes = message.scope() == "node";

  pb::MetricsReply reply;
  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    const connector::ConnectorClient client = connector_client(*record);
    json::object arguments;
    // Sent for both scopes and even when empty, whereas the kubeconfig path below passes the
    // namespace for pods only.
    arguments["namespace"] = message.namespace_();
    Task<Result<json::value>> call = client.call(nodes ? "node_metrics" : "pod_metrics", std::move(arguments));
    Result<json::value> answer = co_await std::move(call);
    if (!answer) co_return status(StatusCode::internal, std::move(answer.error().message));
    for (pb::MetricRow& row :
         connector_rows<pb::MetricRow>(*answer, kube_ops::metrics::metric_row_from_json)) {
      *reply.add_items() = std::move(row);
    }
    co_return reply;
  }

  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client).error();
  // Only the chosen function is called. Both have to return the same task type, which lets one
  // await and one error check serve both scopes.
  Task<Result<std::vector<pb::MetricRow>>> listing =
      nodes ? kube_ops::metrics::node_metrics(*client) : kube_ops::metrics::pod_metrics(*client, message.namespace_());
  Result<std::vector<pb::MetricRow>> rows = co_await std::move(listing);
  if (!rows) co_return status(StatusCode::internal, std::move(rows.error().message));
  reply.mutable_items()->Reserve(static_cast<int>(rows->size()));
  for (pb::MetricRow& row : *rows) *reply.add_items() = std::move(row);
  co_return reply;
}

}  // namespace tolvane::handlers
