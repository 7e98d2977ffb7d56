#include "grpc/server.h"

#include "panic.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "seal.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tolvane::grpc {

namespace {

constexpr std::size_t kClientKeyBytes = 32;

// The answer of a method whose body is not part of this engine build yet.
Status not_available(std::string_view rpc) {
  return status(StatusCode::unimplemented, std::string(rpc) + " is not available yet");
}

// The login name of the effective user, or "unknown" when the account database has no
// usable name for it.
std::string effective_user_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  const uid_t euid = ::geteuid();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "unknown";
    std::string name = found->pw_name;
    if (!util::is_utf8(name)) return "unknown";
    return name;
  }
}

// A client key that the session can seal to: standard base64 of exactly 32 bytes.
bool usable_client_key(std::string_view text) {
  std::optional<std::string> raw = util::base64_decode(text);
  return raw && raw->size() == kClientKeyBytes;
}

// One status line on the standard error stream, written in one piece.
void print_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// RestartEngine's task: waits a moment so the reply reaches the client, then replaces the
// process with the engine's executable, carrying the account. Returns only on failure.
Task<void> restart_after_delay(std::string staged, std::string uid, std::optional<std::string> token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the runtime is going away
  print_line("tolvane-kubernetes: restarting the engine on UI request (\u2192 v" + staged + ")\u2026");
  Error failed = selfupdate::reexec_for_restart(uid, token);
  print_line("tolvane-kubernetes: engine restart re-exec failed: " + failed.message);
}

}  // namespace

Status read_only_status() { return status(StatusCode::permission_denied, "cluster is read-only"); }

Status context_status(const Error& cause) { return status(StatusCode::failed_precondition, cause.message); }

KubernetesServer::KubernetesServer(std::string uid, std::optional<std::string> reexec_token,
                                   std::shared_ptr<cluster::ClusterRegistry> registry, SealRegistry seals,
                                   std::shared_ptr<client_state::ClientStateStore> client_state,
                                   std::shared_ptr<cache::CacheStore> cache,
                                   std::shared_ptr<selfupdate::UpdateState> updates)
    : uid_(std::move(uid)),
      reexec_token_(std::move(reexec_token)),
      registry_(std::move(registry)),
      seals_(std::move(seals)),
      client_state_(std::move(client_state)),
      cache_(std::move(cache)),
      updates_(std::move(updates)) {}

std::shared_ptr<KubernetesServer> KubernetesServer::create(std::shared_ptr<cluster::ClusterRegistry> registry,
                                                           SealRegistry seals,
                                                           std::shared_ptr<selfupdate::UpdateState> updates,
                                                           std::string uid,
                                                           std::optional<std::string> reexec_token) {
  return std::shared_ptr<KubernetesServer>(new KubernetesServer(
      std::move(uid), std::move(reexec_token), std::move(registry), std::move(seals),
      client_state::ClientStateStore::load(), std::make_shared<cache::CacheStore>(), std::move(updates)));
}

// ---- Session and update status -------------------------------------------------------

Unary<pb::CreateSessionReply> KubernetesServer::create_session(Request<pb::CreateSessionRequest> request) {
  const pb::CreateSessionRequest& message = request.message;
  // An old client that sends no version speaks the first protocol.
  const std::uint32_t client_major = message.has_client_version() ? message.client_version().major() : 1;

  pb::CreateSessionReply reply;
  reply.set_session_id("ses_" + util::uuid_v4());
  reply.mutable_engine_version()->set_major(messages::ENGINE_PROTOCOL_MAJOR);
  reply.mutable_engine_version()->set_minor(messages::ENGINE_PROTOCOL_MINOR);

  const bool compatible = client_major == messages::ENGINE_PROTOCOL_MAJOR;
  reply.set_compatible(compatible);
  if (!compatible) {
    reply.set_mismatch_reason(messages::mismatch_reason(client_major, messages::ENGINE_PROTOCOL_MAJOR));
  } else if (usable_client_key(message.client_pub())) {
    seal::KeyPair keys = seal::generate_keypair();
    seals_.insert(reply.session_id(), SessionKeys{std::move(keys.secret), message.client_pub()});
    reply.set_engine_pub(std::move(keys.public_key));
  }
  // Any other key leaves the session unsealed; that is not an error.

  reply.set_user(effective_user_name());
  reply.set_current_context(registry_->current_context().value_or(""));
  reply.set_engine_build(std::string(selfupdate::kEngineVersion));
  std::optional<std::string> staged = updates_->staged_version();
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::GetUpdateStatusReply> KubernetesServer::get_update_status(Request<pb::GetUpdateStatusRequest>) {
  std::optional<std::string> staged = updates_->staged_version();
  pb::GetUpdateStatusReply reply;
  reply.set_current_version(updates_->current);
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::RestartEngineReply> KubernetesServer::restart_engine(Request<pb::RestartEngineRequest>) {
  std::string staged = updates_->staged_version().value_or("");
  // The executor goes into a local first: GCC 12 mishandles temporaries beside a co_await.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, restart_after_delay(std::move(staged), uid_, reexec_token_), panic::PanicBarrier{});
  pb::RestartEngineReply reply;
  reply.set_accepted(true);
  reply.set_staged_version(updates_->staged_version().value_or(""));
  co_return reply;
}

// ---- Client state and cache ----------------------------------------------------------

Unary<pb::GetClientStateReply> KubernetesServer::get_client_state(
    Request<pb::GetClientStateRequest> request) {
  pb::GetClientStateReply reply;
  if (std::optional<std::string> value = client_state_->get(request.message.key())) {
    reply.set_value(std::move(*value));
    reply.set_found(true);
  }
  co_return reply;
}

Unary<pb::SetClientStateReply> KubernetesServer::set_client_state(
    Request<pb::SetClientStateRequest> request) {
  pb::SetClientStateReply reply;
  reply.set_ok(client_state_->set(std::move(*request.message.mutable_key()),
                                  std::move(*request.message.mutable_value())));
  co_return reply;
}

Unary<pb::CacheGetReply> KubernetesServer::cache_get(Request<pb::CacheGetRequest> request) {
  pb::CacheGetReply reply;
  if (std::optional<cache::Entry> entry = cache_->get(request.message.key())) {
    reply.set_value(std::move(entry->value));
    reply.set_found(true);
    reply.set_refreshed_at(entry->refreshed_at);
  }
  co_return reply;
}

Unary<pb::CacheSetReply> KubernetesServer::cache_set(Request<pb::CacheSetRequest> request) {
  const cache::SetResult result = cache_->set(request.message.key(), request.message.value());
  pb::CacheSetReply reply;
  // ok tells the client whether the entry is really stored, so it never trusts a value
  // that a later CacheGet cannot give back.
  reply.set_ok(result.written);
  reply.set_refreshed_at(result.refreshed_at);
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::cache_delete(Request<pb::CacheDeleteRequest> request) {
  pb::AckReply reply;
  reply.set_ok(cache_->remove(request.message.key()));
  co_return reply;
}

// ---- Methods whose bodies this build does not have yet --------------------------------

#define TOLVANE_NOT_AVAILABLE(Rpc, snake, Req, Rep, Kind) \
  Kind<pb::Rep> KubernetesServer::snake(Request<pb::Req>) { co_return not_available(#Rpc); }

TOLVANE_NOT_AVAILABLE(ListClusters, list_clusters, ListClustersRequest, ListClustersReply, Unary)
TOLVANE_NOT_AVAILABLE(GetContext, get_context, GetContextRequest, ContextReply, Unary)
TOLVANE_NOT_AVAILABLE(SetContext, set_context, SetContextRequest, ContextReply, Unary)
TOLVANE_NOT_AVAILABLE(ConnectCluster, connect_cluster, ConnectRequest, ConnectReply, Unary)
TOLVANE_NOT_AVAILABLE(ClusterHealth, cluster_health, HealthRequest, HealthReply, Unary)
TOLVANE_NOT_AVAILABLE(AddKubeconfig, add_kubeconfig, AddKubeconfigRequest, AddKubeconfigReply, Unary)
TOLVANE_NOT_AVAILABLE(AddConnectorCluster, add_connector_cluster, AddConnectorRequest, AddConnectorReply,
                      Unary)
TOLVANE_NOT_AVAILABLE(RemoveConnectorCluster, remove_connector_cluster, RemoveConnectorRequest, AckReply,
                      Unary)
TOLVANE_NOT_AVAILABLE(GetConnector, get_connector, GetConnectorRequest, GetConnectorReply, Unary)
TOLVANE_NOT_AVAILABLE(ListNamespaces, list_namespaces, NamespacesRequest, NamespacesReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResourceKinds, list_resource_kinds, KindsRequest, KindsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResources, list_resources, ListResourcesRequest, ListResourcesReply, Unary)
TOLVANE_NOT_AVAILABLE(GetResource, get_resource, GetResourceRequest, GetResourceReply, Unary)
TOLVANE_NOT_AVAILABLE(DescribeResource, describe_resource, GetResourceRequest, DescribeReply, Unary)
TOLVANE_NOT_AVAILABLE(ApplyResource, apply_resource, ApplyRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DeleteResource, delete_resource, DeleteResourceRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(WatchResources, watch_resources, ListResourcesRequest, ResourceEvent, Streaming)
TOLVANE_NOT_AVAILABLE(ListPods, list_pods, ListPodsRequest, ListPodsReply, Unary)
TOLVANE_NOT_AVAILABLE(GetPodLogs, get_pod_logs, LogsRequest, LogChunk, Streaming)
TOLVANE_NOT_AVAILABLE(ExecPod, exec_pod, ExecRequest, ExecEvent, Streaming)
TOLVANE_NOT_AVAILABLE(WriteExec, write_exec, WriteExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ResizeExec, resize_exec, ResizeExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(CloseExec, close_exec, CloseExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(CompleteExec, complete_exec, CompleteExecRequest, CompleteExecReply, Unary)
TOLVANE_NOT_AVAILABLE(StartPortForward, start_port_forward, PortForwardRequest, StartPortForwardReply, Unary)
TOLVANE_NOT_AVAILABLE(StopPortForward, stop_port_forward, StopPortForwardRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ListPortForwards, list_port_forwards, PortForwardsRequest, PortForwardsReply, Unary)
TOLVANE_NOT_AVAILABLE(WatchEvents, watch_events, EventsRequest, EventRow, Streaming)
TOLVANE_NOT_AVAILABLE(HelmList, helm_list, HelmListRequest, HelmListReply, Unary)
TOLVANE_NOT_AVAILABLE(HelmInstall, helm_install, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUpgrade, helm_upgrade, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUninstall, helm_uninstall, HelmUninstallRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(GetMetrics, get_metrics, MetricsRequest, MetricsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListNodes, list_nodes, NodesRequest, ListNodesReply, Unary)
TOLVANE_NOT_AVAILABLE(CordonNode, cordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(UncordonNode, uncordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DrainNode, drain_node, NodeOpRequest, ProgressEvent, Streaming)

#undef TOLVANE_NOT_AVAILABLE

}  // namespace tolvane::grpc
