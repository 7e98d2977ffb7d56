// Port forwards: StartPortForward, StopPortForward and ListPortForwards. Forwards run in
// the engine until stopped, whatever call or context started them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "handlers/server.h"
#include "kube_ops/port_forward.h"

namespace tolvane::handlers {

namespace {

// A port asked for, brought into 16 bits: anything above 65535 becomes 65535.
std::uint16_t port_of(std::uint32_t requested) {
  // The clamp comes before the narrowing cast, which alone would keep just the low 16 bits: 70000
  // becomes 65535 here, where the bare cast would give 4464. Zero passes through unchanged.
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(requested, 65535));
}

}  // namespace

Unary<pb::StartPortForwardReply> KubernetesServer::start_port_forward(Request<pb::PortForwardRequest> request) {
  const pb::PortForwardRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  // Checked before the client lookup, so a read-only context is refused without a forward being
  // started.
  if (kube_.registry->read_only_for(*context)) co_return read_only_status();
  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client).error();

  const std::uint16_t pod_port = port_of(message.pod_port());
  Task<Result<kube_ops::pods::StartedForward>> start =
      kube_ops::pods::start_port_forward(std::move(client).value(), kube_.forwards, message.namespace_(),
                                         message.pod(), port_of(message.local_port()), pod_port);
  Result<kube_ops::pods::StartedForward> started = co_await std::move(start);
  pb::StartPortForwardReply reply;
  // Failures before this point end the call with a status; a failed start is a normal reply with
  // error set and id and local_port left unset. For a requested pod port of 70000 this branch
  // reports 70000, while a success reports the clamped 65535.
  if (!started) {
    // Reported in the reply: the port the caller asked for, as asked.
    reply.set_pod_port(message.pod_port());
    reply.set_error(std::move(started.error().message));
    co_return reply;
  }
  reply.set_id(std::move(started->id));
  // Taken from the started forward and not from the request, so the caller learns the port the
  // forward itself reports.
  reply.set_local_port(started->local_port);
  reply.set_pod_port(pod_port);
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::stop_port_forward(Request<pb::StopPortForwardRequest> request) {
  pb::AckReply reply;
  // The id alone picks the forward, with no context resolved. The result of stop goes into ok, so
  // an unsuccessful stop is still a normal reply.
  reply.set_ok(kube_.forwards.stop(request.message.id()));
  co_return reply;
}

Unary<pb::PortForwardsReply> KubernetesServer::list_port_forwards(Request<pb::PortForwardsRequest>) {
  pb::PortForwardsReply reply;
  for (kube_ops::PortForwardSnapshot& forward : kube_.forwards.list()) {
    pb::PortForwardRow* row = reply.add_forwards();
    row->set_id(std::move(forward.id));
    row->set_namespace_(std::move(forward.ns));
    row->set_pod(std::move(forward.pod));
    row->set_local_port(forward.local_port);
    row->set_pod_port(forward.pod_port);
    row->set_active(forward.active);
  }
  co_return reply;
}

}  // namespace tolvane::handlers
