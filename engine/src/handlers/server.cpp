/*
 * Builds the service object and settles where a context name leads. The create function takes the
 * registry, seals and update state from its caller and makes the client state and the cache
 * itself. cluster_for looks for a connector record first and asks for an API client when there is
 * none; client_for goes straight to the API client and turns a failure into a status. The JSON
 * helpers treat a missing or wrongly typed member as null, empty or zero.
 */
#include "handlers/server.h"

#include <utility>

#include "util/json_members.h"

namespace tolvane::handlers {

namespace json = boost::json;

connector::ConnectorClient connector_client(const cluster::PersistedConnector& record) {
  return connector::ConnectorClient::with_auth(record.base_url, record.api_key, record.auth_token)
      .with_write_key(record.write_key);
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* obj = v.if_object();
  // A null from here can go straight into count_member, which accepts one, so a nested lookup
  // needs no check in between.
  return obj != nullptr ? obj->if_contains(key) : nullptr;
}

std::string string_member(const json::value& v, std::string_view key) { return util::text_at(v.if_object(), key); }

std::uint32_t count_member(const json::value* v, std::string_view key) {
  return util::count_at(v != nullptr ? v->if_object() : nullptr, key);
}

Status read_only_status() { return status(StatusCode::permission_denied, "cluster is read-only"); }

Status context_status(const Error& cause) { return status(StatusCode::failed_precondition, cause.message); }

KubernetesServer::KubernetesServer(std::string uid, std::optional<std::string> reexec_token,
                                   std::shared_ptr<cluster::ClusterRegistry> registry, SealRegistry seals,
                                   std::shared_ptr<client_state::ClientStateStore> client_state,
                                   std::shared_ptr<cache::CacheStore> cache,
                                   std::shared_ptr<selfupdate::UpdateState> updates, MethodLimits limits)
    : uid_(std::move(uid)),
      reexec_token_(std::move(reexec_token)),
      kube_(std::move(registry)),
      seals_(std::move(seals)),
      client_state_(std::move(client_state)),
      cache_(std::move(cache)),
      updates_(std::move(updates)),
      limits_(limits) {}

std::shared_ptr<KubernetesServer> KubernetesServer::create(std::shared_ptr<cluster::ClusterRegistry> registry,
                                                           SealRegistry seals,
                                                           std::shared_ptr<selfupdate::UpdateState> updates,
                                                           std::string uid,
                                                           std::optional<std::string> reexec_token,
                                                           MethodLimits limits) {
  // The constructor is private, so std::make_shared cannot call it; a plain new inside this member
  // can.
  return std::shared_ptr<KubernetesServer>(
      new KubernetesServer(std::move(uid), std::move(reexec_token), std::move(registry), std::move(seals),
                           client_state::ClientStateStore::load(), std::make_shared<cache::CacheStore>(),
                           std::move(updates), limits));
}

Task<Result<kube::Client, Status>> KubernetesServer::client_for(std::string context) const {
  // The task gets a name of its own before it is awaited, which keeps temporaries away from the
  // co_await.
  Task<Result<kube::Client>> lookup = kube_.registry->client_for(std::move(context));
  Result<kube::Client> client = co_await std::move(lookup);
  if (!client) co_return context_status(client.error());
  co_return std::move(client).value();
}

Task<Result<ClusterTarget>> KubernetesServer::cluster_for(std::string requested) const {
  Result<std::string> resolved = kube_.registry->resolve_context(requested);
  // This reference may point at requested itself, so it must not be used once requested has been
  // moved from below.
  const std::string& context = resolved ? *resolved : requested;
  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(context)) {
    co_return ClusterTarget(std::move(*record));
  }
  // The lookup gets the name as the caller gave it, not the resolved one.
  Task<Result<kube::Client>> lookup = kube_.registry->client_for(std::move(requested));
  Result<kube::Client> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  co_return ClusterTarget(std::move(*client));
}

}  // namespace tolvane::handlers
