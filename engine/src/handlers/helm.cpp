// The Helm methods: HelmList reads the release records of a kubeconfig cluster; HelmInstall,
// HelmUpgrade and HelmUninstall run `helm` against the request's context.
#include <memory>
#include <string>
#include <utility>

#include "handlers/server.h"
#include "kube_ops/helm.h"

namespace tolvane::handlers {

namespace helm = kube_ops::helm;

namespace {

// The cluster a run of helm acts on: the request's context (empty: the current one), which
// must be a kubeconfig context. A connector cluster has no Kubernetes client for helm and
// is refused as HelmList refuses it.
Result<helm::HelmTarget, Status> helm_target(const cluster::ClusterRegistry& registry, std::string_view requested) {
  Result<std::string> context = registry.resolve_context(requested);
  if (!context) return context_status(context.error());
  std::optional<cluster::KubeconfigOrigin> origin = registry.kubeconfig_origin(*context);
  if (!origin) return context_status(error("no such context: " + *context));
  helm::HelmTarget target{std::move(context).value(), std::nullopt};
  if (origin->imported_file) target.kubeconfig = origin->imported_file->string();
  return target;
}

// A release or chart name that helm would take for an option is refused before anything runs.
std::optional<Status> refused_operand(std::string_view what, std::string_view value) {
  Outcome checked = helm::check_operand(what, value);
  if (checked) return std::nullopt;
  return status(StatusCode::invalid_argument, checked.error().message);
}

Streaming<pb::ProgressEvent> install_or_upgrade(std::shared_ptr<cluster::ClusterRegistry> registry,
                                                pb::HelmInstallRequest message, bool upgrade) {
  if (std::optional<Status> refused = refused_operand("release name", message.release())) co_return *refused;
  if (std::optional<Status> refused = refused_operand("chart", message.chart())) co_return *refused;
  Result<helm::HelmTarget, Status> target = helm_target(*registry, message.context());
  if (!target) co_return std::move(target).error();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<helm::ProgressStream> progress = helm::install_release(ex, message, upgrade, *target);
  if (!progress) co_return status(StatusCode::internal, std::move(progress.error().message));
  co_return std::move(progress).value();
}

}  // namespace

Unary<pb::HelmListReply> KubernetesServer::helm_list(Request<pb::HelmListRequest> request) {
  const pb::HelmListRequest& message = request.message;
  Task<Result<kube::Client, Status>> lookup = client_for(message.context());
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::vector<pb::ReleaseRow>>> listing =
      helm::list_releases(*client, message.namespace_(), message.all_namespaces());
  Result<std::vector<pb::ReleaseRow>> rows = co_await std::move(listing);
  if (!rows) co_return status(StatusCode::internal, std::move(rows.error().message));
  pb::HelmListReply reply;
  for (pb::ReleaseRow& row : *rows) *reply.add_releases() = std::move(row);
  co_return reply;
}

Streaming<pb::ProgressEvent> KubernetesServer::helm_install(Request<pb::HelmInstallRequest> request) {
  return install_or_upgrade(kube_.registry, std::move(request.message), false);
}

Streaming<pb::ProgressEvent> KubernetesServer::helm_upgrade(Request<pb::HelmInstallRequest> request) {
  return install_or_upgrade(kube_.registry, std::move(request.message), true);
}

Unary<pb::AckReply> KubernetesServer::helm_uninstall(Request<pb::HelmUninstallRequest> request) {
  pb::HelmUninstallRequest& message = request.message;
  if (std::optional<Status> refused = refused_operand("release name", message.release())) co_return *refused;
  Result<helm::HelmTarget, Status> target = helm_target(*kube_.registry, message.context());
  if (!target) co_return std::move(target).error();
  Task<pb::AckReply> run = helm::uninstall_release(std::move(message), std::move(target).value());
  co_return co_await std::move(run);
}

}  // namespace tolvane::handlers
