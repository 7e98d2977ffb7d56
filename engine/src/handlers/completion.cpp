// Path completion for connector pod terminals.
#include "handlers/server.h"
#include "kube_ops/complete.h"

namespace tolvane::handlers {

namespace json = boost::json;

namespace {

// The "cwd" of a shell state when it is a JSON string; nothing otherwise.
std::optional<std::string> cwd_of(const json::value* state) {
  const json::value* cwd = state != nullptr ? member(*state, "cwd") : nullptr;
  if (cwd == nullptr || !cwd->is_string()) return std::nullopt;
  return std::string(cwd->get_string());
}

// The arguments of a command run in a connector pod terminal (members in key order).
json::object pod_exec_arguments(const pb::CompleteExecRequest& request, const std::string& command,
                                const std::optional<json::value>& state) {
  json::object args;
  args["command"] = command;
  if (!request.container().empty()) args["container"] = request.container();
  args["name"] = request.pod();
  if (!request.namespace_().empty()) args["namespace"] = request.namespace_();
  if (state) args["state"] = *state;
  return args;
}

}  // namespace

Unary<pb::CompleteExecReply> KubernetesServer::complete_exec(Request<pb::CompleteExecRequest> request) {
  const pb::CompleteExecRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  pb::CompleteExecReply reply;
  std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context);
  if (!record) {
    reply.set_error("completion is only served for connector clusters");
    co_return reply;
  }

  const std::string key =
      kube_ops::terminal_key(*context, message.namespace_(), message.pod(), message.container());
  // Read only: a completion never stores a shell state, it only renews the one it reads.
  const std::optional<json::value> state = kube_.shells.get(key);
  const std::string stored_cwd = cwd_of(state ? &*state : nullptr).value_or("");

  const std::optional<kube_ops::complete::CompletionTarget> target =
      kube_ops::complete::target_for(message.line());
  std::string command;
  if (!target) {
    if (!stored_cwd.empty()) {
      reply.set_cwd(stored_cwd);
      co_return reply;
    }
    command = "true";  // run only to learn the working directory
  } else if (target->first_word && !target->has_slash) {
    // A command name is being typed: nothing to list.
    reply.set_prefix(target->partial);
    reply.set_cwd(stored_cwd);
    co_return reply;
  } else {
    command = kube_ops::complete::ls_command(target->dir);
  }

  const connector::ConnectorClient client = connector_client(*record);
  json::value arguments = pod_exec_arguments(message, command, state);
  Task<Result<json::value>> call = client.call("pod_exec", std::move(arguments));
  std::optional<Result<json::value>> answer = co_await within(std::move(call), limits_.completion);
  if (!answer || !answer->ok()) {
    reply.set_error(answer ? std::move(answer->error().message) : std::string("completion timed out"));
    reply.set_cwd(stored_cwd);
    co_return reply;
  }

  const json::value& result = answer->value();
  const json::value* answered_state = member(result, "state");
  reply.set_cwd(cwd_of(answered_state).value_or(stored_cwd));
  if (!target) co_return reply;
  if (const json::value* out = member(result, "stdout"); out != nullptr && out->is_string()) {
    for (std::string& name : kube_ops::complete::parse_listing(out->get_string())) {
      reply.add_candidates(std::move(name));
    }
  }
  reply.set_prefix(target->partial);
  co_return reply;
}

}  // namespace tolvane::handlers
