// Port forwards.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(StartPortForward, start_port_forward, PortForwardRequest, StartPortForwardReply, Unary)
TOLVANE_NOT_AVAILABLE(StopPortForward, stop_port_forward, StopPortForwardRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ListPortForwards, list_port_forwards, PortForwardsRequest, PortForwardsReply, Unary)

}  // namespace tolvane::handlers
