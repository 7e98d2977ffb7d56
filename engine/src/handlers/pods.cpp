// Pods, logs and events.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(ListPods, list_pods, ListPodsRequest, ListPodsReply, Unary)
TOLVANE_NOT_AVAILABLE(GetPodLogs, get_pod_logs, LogsRequest, LogChunk, Streaming)
TOLVANE_NOT_AVAILABLE(WatchEvents, watch_events, EventsRequest, EventRow, Streaming)

}  // namespace tolvane::handlers
