// Port forwards to the pods of kubeconfig clusters: a listener on 127.0.0.1 whose every
// connection is joined to the API's port-forward channel stream for one pod port, until the
// forward is stopped through PortForwardRegistry.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "kube/client.h"
#include "kube_ops/engine.h"
#include "util/asio.h"
#include "util/result.h"

namespace tolvane::kube_ops::pods {

// Each direction of a forwarded connection copies through a buffer of this size.
inline constexpr std::size_t kForwardBuffer = 8192;

struct StartedForward {
  std::string id;               // "pf_{uuid}"
  std::uint16_t local_port = 0;  // the port actually bound (the system's choice for 0)
};

// Listens on 127.0.0.1:`local_port` (0: a free port), registers the forward under a new id
// and starts its accept loop; every accepted connection is forwarded to `pod_port` of `pod`
// in `ns` (passed on as given). Fails with "bind local port {port}: {cause}" or
// "local addr: {cause}"; nothing is registered then.
Task<Result<StartedForward>> start_port_forward(kube::Client client, PortForwardRegistry registry,
                                                std::string ns, std::string pod, std::uint16_t local_port,
                                                std::uint16_t pod_port);

// Accepts connections until the stop signal is raised (or its sender dropped) or an accept
// fails, each carried by its own port_forward_connection task; then leaves the registry and
// closes the listener. Connections already started go on until they end by themselves.
Task<void> port_forward_accept_loop(asio::ip::tcp::acceptor listener, kube::Client client, std::string ns,
                                    std::string pod, std::uint16_t pod_port, PortForwardRegistry registry,
                                    std::string id, StopReceiver stop);

class Openings;

// Carries one local connection: opens the pod port's channel stream and copies both ways
// (each direction half-closes its output at the end of its input) until both directions have
// ended or either fails. Bytes the pod sent before an error are delivered before the local
// connection is closed. A stream that cannot be opened closes the local connection, and so
// does a local client that goes, or a forward that stops, while the stream is being opened.
Task<void> port_forward_connection(asio::ip::tcp::socket local, kube::Client client, std::string ns,
                                   std::string pod, std::uint16_t pod_port, std::shared_ptr<Openings> openings);

}  // namespace tolvane::kube_ops::pods
