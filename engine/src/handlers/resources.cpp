// Resources of any kind: namespaces, kinds, rows, objects, describe, apply, delete, watch.
#include "handlers/server.h"

namespace tolvane::handlers {

TOLVANE_NOT_AVAILABLE(ListNamespaces, list_namespaces, NamespacesRequest, NamespacesReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResourceKinds, list_resource_kinds, KindsRequest, KindsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResources, list_resources, ListResourcesRequest, ListResourcesReply, Unary)
TOLVANE_NOT_AVAILABLE(GetResource, get_resource, GetResourceRequest, GetResourceReply, Unary)
TOLVANE_NOT_AVAILABLE(DescribeResource, describe_resource, GetResourceRequest, DescribeReply, Unary)
TOLVANE_NOT_AVAILABLE(ApplyResource, apply_resource, ApplyRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DeleteResource, delete_resource, DeleteResourceRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(WatchResources, watch_resources, ListResourcesRequest, ResourceEvent, Streaming)

}  // namespace tolvane::handlers
