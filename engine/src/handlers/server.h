// KubernetesServer: the engine's implementation of the 45 methods of service Kubernetes.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kube/client.h"
#include "kube_ops/engine.h"
#include "state/cache.h"
#include "state/client_state.h"
#include "state/cluster.h"
#include "state/connector.h"
#include "update/selfupdate.h"
#include "util/hop.h"
#include "util/result.h"
#include "util/strand.h"
#include "wire/call.h"
#include "wire/messages.h"
#include "wire/methods.h"
#include "wire/seal_registry.h"

namespace tolvane::handlers {

using wire::Request;
using wire::SealRegistry;
using wire::Streaming;
using wire::StreamPtr;
using wire::Unary;

namespace pb = ::tolvane::kubernetes::v1;

// PERMISSION_DENIED "cluster is read-only": a write refused on a read-only cluster, before
// anything reaches it.
Status read_only_status();

// FAILED_PRECONDITION with the registry's text unchanged: no context could be resolved, or
// no API client could be had for it.
Status context_status(const Error& cause);

// Where a context leads: the record of a connector cluster, or the API client of a
// kubeconfig context.
using ClusterTarget = std::variant<cluster::PersistedConnector, kube::Client>;

// The client of a connector cluster, from its record.
connector::ConnectorClient connector_client(const cluster::PersistedConnector& record);

// ---- JSON answers of connector services ----

// The member `key` of an object; nullptr for a missing member or a value that is no object.
const boost::json::value* member(const boost::json::value& v, std::string_view key);

// The member `key` when it is a string; empty otherwise.
std::string string_member(const boost::json::value& v, std::string_view key);

// A non-negative JSON integer member of `v` (which may be null) as its low 32 bits; 0 for
// anything else.
std::uint32_t count_member(const boost::json::value* v, std::string_view key);

// ---- Time limits ----

namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> work) {
  T value = co_await std::move(work);
  co_return std::optional<T>(std::move(value));
}

template <class T>
Task<std::optional<T>> race_with_timer(Task<T> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Task<std::optional<T>> attempt = as_optional(std::move(work));
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  std::variant<std::optional<T>, std::monostate> first = co_await (std::move(attempt) || std::move(expiry));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}
}  // namespace detail

// The work's result, or nothing when `limit` passes first; the work is then cancelled, which
// drops its outstanding request. The race runs on a strand of its own: racing waits on a
// multi-threaded pool without one lets cancellation collide with completion.
template <class T>
Task<std::optional<T>> within(Task<T> work, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  Task<std::optional<T>> race = detail::race_with_timer(std::move(work), limit);
  std::optional<T> result = co_await util::hop(util::make_strand(executor), std::move(race));
  co_return result;
}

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

  // Where context `requested` (empty: the current one) leads. A context that does not resolve
  // is looked up as given; fails with the registry's text when no API client can be had.
  Task<Result<ClusterTarget>> cluster_for(std::string requested) const;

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

}  // namespace tolvane::handlers
