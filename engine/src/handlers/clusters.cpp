// The cluster methods: kubeconfig contexts and connector clusters.
#include <algorithm>
#include <variant>

#include "handlers/server.h"
#include "kube_ops/nodes.h"
#include "util/text.h"

namespace tolvane::handlers {

namespace json = boost::json;

namespace {

// What the "cluster_info" operation tells.
struct ClusterInfo {
  // Stays empty when the connector gives no version string.
  std::string version;
  // A count of 0 stands for a missing number as well as for a real zero, here and in the next
  // field.
  std::uint32_t nodes_total = 0;
  std::uint32_t nodes_ready = 0;
};

// A missing "nodes" object is passed on as null and yields two zeros, so an incomplete answer
// still counts as a successful one.
ClusterInfo cluster_info_of(const json::value& result) {
  const json::value* nodes = member(result, "nodes");
  return ClusterInfo{string_member(result, "version"), count_member(nodes, "total"),
                     count_member(nodes, "ready")};
}

// A connector cluster's "cluster_info", read into its three fields.
Task<Result<ClusterInfo>> connector_cluster_info(const cluster::PersistedConnector& record) {
  // Both the client and the referenced record must stay alive until the call has finished. The
  // client is a local of this frame; the record is up to the caller.
  const connector::ConnectorClient client = connector_client(record);
  // Built before the co_await: GCC 12 mishandles temporaries beside one.
  Task<Result<json::value>> call = client.call("cluster_info", json::object());
  Result<json::value> answer = co_await std::move(call);
  if (!answer) co_return std::move(answer).error();
  co_return cluster_info_of(*answer);
}

// A context's cluster as ConnectCluster and ClusterHealth see it: a connector's "cluster_info",
// already asked for, or a kubeconfig context's API client. A failed look-up or call is the error.
using ClusterProbe = std::variant<ClusterInfo, kube::Client>;

// Success means different things for the two kinds. A connector has really answered "cluster_info"
// by then, while a kube::Client is handed back without any call made on it here, so callers must
// still ask the API server themselves.
Task<Result<ClusterProbe>> probe_cluster(Task<Result<ClusterTarget>> lookup) {
  Result<ClusterTarget> target = co_await std::move(lookup);
  if (!target) co_return std::move(target).error();
  if (auto* client = std::get_if<kube::Client>(&*target)) co_return ClusterProbe(std::move(*client));
  // The kube::Client case has returned above, and std::get throws if the target is not a connector
  // record. The record stays inside target, in this frame, so the reference passed on holds for
  // the whole wait.
  Task<Result<ClusterInfo>> info_lookup = connector_cluster_info(std::get<cluster::PersistedConnector>(*target));
  Result<ClusterInfo> info = co_await std::move(info_lookup);
  if (!info) co_return std::move(info).error();
  co_return ClusterProbe(std::move(*info));
}

}  // namespace

Unary<pb::ListClustersReply> KubernetesServer::list_clusters(Request<pb::ListClustersRequest>) {
  const std::shared_ptr<cluster::ClusterRegistry>& registry = kube_.registry;
  pb::ListClustersReply reply;
  // All rows are filled from the registry before the first probe, so a connector that fails later
  // still appears in the list.
  for (cluster::ClusterEntry& entry : registry->list()) {
    pb::ClusterRow* row = reply.add_clusters();
    row->set_context(std::move(entry.context));
    row->set_cluster(std::move(entry.cluster));
    row->set_server(std::move(entry.server));
    row->set_namespace_(std::move(entry.ns));
    row->set_user(std::move(entry.user));
    row->set_connected(entry.connected);
    row->set_current(entry.current);
    row->set_is_connector(entry.is_connector);
    row->set_read_only(entry.read_only);
  }
  // One connector after another; one that does not answer in time keeps its row as it is.
  for (int i = 0; i < reply.clusters_size(); ++i) {
    // Usable across the wait because no row is added to the reply after the first loop.
    pb::ClusterRow* row = reply.mutable_clusters(i);
    if (!row->is_connector()) continue;
    std::optional<cluster::PersistedConnector> record = registry->connector_for(row->context());
    // A connector can disappear from the registry while earlier ones are being probed; its row is
    // then left as listed.
    if (!record) continue;
    const connector::ConnectorClient client = connector_client(*record);
    Task<Result<connector::ConnectorManifest>> probe = client.manifest();
    // The time limit holds for one connector, so the delays of several silent ones add up.
    std::optional<Result<connector::ConnectorManifest>> manifest =
        co_await within(std::move(probe), limits_.manifest_probe);
    // The first test catches a timeout, the second an error returned by the connector.
    if (!manifest || !manifest->ok()) continue;
    // The fresh flag goes to the registry too, so that it does not stay behind what this reply
    // shows.
    registry->set_connector_read_only(row->context(), (*manifest)->read_only);
    row->set_read_only((*manifest)->read_only);
    for (std::string& name : (*manifest)->force_exec) row->add_force_exec(std::move(name));
  }
  co_return reply;
}

Unary<pb::ContextReply> KubernetesServer::get_context(Request<pb::GetContextRequest>) {
  pb::ContextReply reply;
  reply.set_context(kube_.registry->current_context().value_or(""));
  co_return reply;
}

Unary<pb::ContextReply> KubernetesServer::set_context(Request<pb::SetContextRequest> request) {
  Outcome set = kube_.registry->set_current_context(request.message.context());
  if (!set) co_return status(StatusCode::invalid_argument, set.error().message);
  pb::ContextReply reply;
  // Moved only after the registry has read the name.
  reply.set_context(std::move(*request.message.mutable_context()));
  co_return reply;
}

Unary<pb::ConnectReply> KubernetesServer::connect_cluster(Request<pb::ConnectRequest> request) {
  pb::ConnectReply reply;
  // The look-up and, for connectors, the "cluster_info" call are both inside this one task, so a
  // single error test below covers them.
  Task<Result<ClusterProbe>> probing = probe_cluster(cluster_for(request.message.context()));
  Result<ClusterProbe> probe = co_await std::move(probing);
  if (!probe) {
    reply.set_error(std::move(probe.error().message));
    co_return reply;
  }
  if (auto* info = std::get_if<ClusterInfo>(&*probe)) {
    // No further call is needed: having a ClusterInfo proves that the connector answered.
    reply.set_ok(true);
    reply.set_server_version(std::move(info->version));
    co_return reply;
  }

  // A cluster whose client could be built counts as connected even when it does not answer.
  kube::ApiResult<json::value> version = co_await std::get<kube::Client>(*probe).version();
  reply.set_ok(true);
  // The version is optional here. A failed call or a missing "gitVersion" leaves it empty and the
  // connect still succeeds.
  if (version) reply.set_server_version(string_member(*version, "gitVersion"));
  co_return reply;
}

Unary<pb::HealthReply> KubernetesServer::cluster_health(Request<pb::HealthRequest> request) {
  pb::HealthReply reply;
  Task<Result<ClusterProbe>> probing = probe_cluster(cluster_for(request.message.context()));
  Result<ClusterProbe> probe = co_await std::move(probing);
  if (!probe) {
    reply.set_error(std::move(probe.error().message));
    co_return reply;
  }
  if (auto* info = std::get_if<ClusterInfo>(&*probe)) {
    reply.set_healthy(true);
    reply.set_server_version(std::move(info->version));
    reply.set_nodes_total(info->nodes_total);
    reply.set_nodes_ready(info->nodes_ready);
    co_return reply;
  }

  // A reference into probe, which lives in this coroutine's frame and so lasts through both calls
  // below.
  const kube::Client& client = std::get<kube::Client>(*probe);
  kube::ApiResult<json::value> version = co_await client.version();
  // This is where health differs from connecting: a client that could be built is not enough, the
  // API server has to answer.
  if (!version) {
    reply.set_error("api unreachable: " + version.error().message);
    co_return reply;
  }
  reply.set_server_version(string_member(*version, "gitVersion"));
  // The node counts are a bonus: a failed listing leaves them at 0 and is not reported.
  Task<Result<std::vector<pb::NodeRow>>> listing = kube_ops::nodes::list_nodes(client);
  Result<std::vector<pb::NodeRow>> nodes = co_await std::move(listing);
  if (nodes) {
    // Total is the number of rows listed and ready the number whose flag is set: four nodes with
    // one not ready give 4 and 3.
    reply.set_nodes_total(static_cast<std::uint32_t>(nodes->size()));
    reply.set_nodes_ready(static_cast<std::uint32_t>(
        std::count_if(nodes->begin(), nodes->end(), [](const pb::NodeRow& row) { return row.ready(); })));
  }
  // Depends only on the version call, so a cluster with no ready node, or whose node listing
  // failed, is still healthy.
  reply.set_healthy(true);
  co_return reply;
}

Unary<pb::AddKubeconfigReply> KubernetesServer::add_kubeconfig(Request<pb::AddKubeconfigRequest> request) {
  Result<std::vector<std::string>> added =
      kube_.registry->add_kubeconfig(request.message.yaml(), request.message.name());
  pb::AddKubeconfigReply reply;
  if (!added) {
    reply.set_error(std::move(added.error().message));
    co_return reply;
  }
  reply.set_ok(true);
  // A single kubeconfig may add more than one context, and each name is returned.
  for (std::string& context : *added) reply.add_contexts(std::move(context));
  co_return reply;
}

Unary<pb::AddConnectorReply> KubernetesServer::add_connector_cluster(
    Request<pb::AddConnectorRequest> request) {
  const pb::AddConnectorRequest& message = request.message;
  // Views into the request, which the coroutine frame keeps alive during the manifest call. The
  // trimmed forms are also what gets stored.
  const std::string_view name = util::trim(message.name());
  const std::string_view url = util::trim(message.url());
  pb::AddConnectorReply reply;
  if (name.empty()) {
    reply.set_error("connector name is required");
    co_return reply;
  }
  // Only the lower-case schemes pass, as the comparison is case-sensitive.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    reply.set_error("connector url must start with http:// or https://");
    co_return reply;
  }

  const connector::ConnectorClient client =
      connector::ConnectorClient::with_auth(url, message.api_key(), message.auth_token())
          .with_write_key(message.write_key());
  // Asked before the registry is touched, so a connector that does not answer is never stored.
  Result<connector::ConnectorManifest> manifest = co_await client.manifest();
  if (!manifest) {
    reply.set_error("connector unreachable: " + manifest.error().message);
    co_return reply;
  }

  const bool read_only = manifest->read_only;
  // Filled in ahead of add_connector, so it reaches the client even if that step fails.
  reply.set_read_only(read_only);
  Result<std::string> context = kube_.registry->add_connector(
      name, url, message.api_key(), message.auth_token(), message.write_key(), read_only);
  if (!context) {
    reply.set_error(std::move(context.error().message));
    co_return reply;
  }
  reply.set_ok(true);
  reply.set_context(std::move(*context));
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::remove_connector_cluster(Request<pb::RemoveConnectorRequest> request) {
  Outcome removed = kube_.registry->remove_connector(request.message.context());
  pb::AckReply reply;
  reply.set_ok(removed.ok());
  if (!removed) reply.set_error(std::move(removed.error().message));
  co_return reply;
}

Unary<pb::GetConnectorReply> KubernetesServer::get_connector(Request<pb::GetConnectorRequest> request) {
  pb::GetConnectorReply reply;
  // Looks up the context exactly as sent; when nothing matches, the reply goes back with found
  // false and its other fields empty.
  std::optional<cluster::PersistedConnector> record =
      kube_.registry->connector_for(request.message.context());
  if (!record) co_return reply;
  reply.set_found(true);
  reply.set_name(std::move(record->name));
  reply.set_base_url(std::move(record->base_url));
  reply.set_api_key(std::move(record->api_key));
  reply.set_auth_token(std::move(record->auth_token));
  reply.set_write_key(std::move(record->write_key));
  co_return reply;
}

}  // namespace tolvane::handlers
