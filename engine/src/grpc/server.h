// KubernetesServer: the engine's implementation of the 45 methods of service Kubernetes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cache.h"
#include "client_state.h"
#include "cluster.h"
#include "grpc/call.h"
#include "grpc/methods.h"
#include "grpc/seal_registry.h"
#include "kube/client.h"
#include "kube_ops/engine.h"
#include "messages.h"
#include "selfupdate.h"
#include "util/result.h"

namespace tolvane::grpc {

namespace pb = ::tolvane::kubernetes::v1;

// PERMISSION_DENIED "cluster is read-only": a write refused on a read-only cluster, before
// anything reaches it.
Status read_only_status();

// FAILED_PRECONDITION with the registry's text unchanged: no context could be resolved, or
// no API client could be had for it.
Status context_status(const Error& cause);

// How long the cluster methods wait for a connector service before giving up on it.
struct MethodLimits {
  // ListClusters' manifest probe, per connector.
  std::chrono::milliseconds manifest_probe = std::chrono::seconds(6);
  // CompleteExec's listing call, the whole call with its fallbacks.
  std::chrono::milliseconds completion = std::chrono::seconds(8);
};

// The service object. Built once at serve time and shared by every call; it holds no
// mutable state of its own (each member guards itself), so methods may run concurrently.
class KubernetesServer {
 public:
  // Never fails: a missing or unreadable client-state file gives an empty map.
  static std::shared_ptr<KubernetesServer> create(std::shared_ptr<cluster::ClusterRegistry> registry,
                                                  SealRegistry seals,
                                                  std::shared_ptr<selfupdate::UpdateState> updates,
                                                  std::string uid, std::optional<std::string> reexec_token,
                                                  MethodLimits limits = {});

  KubernetesServer(const KubernetesServer&) = delete;
  KubernetesServer& operator=(const KubernetesServer&) = delete;

  // Each method runs as a coroutine that refers to this object; the object must outlive
  // every call (it lives until the process ends).
#define TOLVANE_DECLARE_METHOD(Rpc, snake, Req, Rep, Kind) Kind<pb::Rep> snake(Request<pb::Req> request);
  TOLVANE_KUBERNETES_METHODS(TOLVANE_DECLARE_METHOD)
#undef TOLVANE_DECLARE_METHOD

  // The cached Kubernetes API client of a context (empty: the current one); the registry's
  // failure text becomes FAILED_PRECONDITION unchanged.
  Task<Result<kube::Client, Status>> client_for(std::string context) const;

  // The cluster registry and the live sessions, forwards and shell states.
  const kube_ops::KubeEngine& kube() const { return kube_; }

 private:
  KubernetesServer(std::string uid, std::optional<std::string> reexec_token,
                   std::shared_ptr<cluster::ClusterRegistry> registry, SealRegistry seals,
                   std::shared_ptr<client_state::ClientStateStore> client_state,
                   std::shared_ptr<cache::CacheStore> cache, std::shared_ptr<selfupdate::UpdateState> updates,
                   MethodLimits limits);

  // The signed-in account, carried across a restart on request.
  const std::string uid_;
  const std::optional<std::string> reexec_token_;
  const kube_ops::KubeEngine kube_;
  const SealRegistry seals_;
  const std::shared_ptr<client_state::ClientStateStore> client_state_;
  const std::shared_ptr<cache::CacheStore> cache_;
  const std::shared_ptr<selfupdate::UpdateState> updates_;
  const MethodLimits limits_;
};

}  // namespace tolvane::grpc
