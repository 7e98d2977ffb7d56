// Nodes and metrics.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(GetMetrics, get_metrics, MetricsRequest, MetricsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListNodes, list_nodes, NodesRequest, ListNodesReply, Unary)
TOLVANE_NOT_AVAILABLE(CordonNode, cordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(UncordonNode, uncordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DrainNode, drain_node, NodeOpRequest, ProgressEvent, Streaming)

}  // namespace tolvane::handlers
