// The 45 methods of service "tolvane.kubernetes.v1.Kubernetes", in service order:
// X(Rpc, snake_name, RequestMessage, ReplyOrItemMessage, Unary|Streaming).
// The route table, the adapters and KubernetesServer's declarations are all made from
// this one list.
#pragma once

// Expands X once per RPC and defines nothing itself, so a user supplies a five-parameter X and
// invokes the list with it. The message names are unqualified, which leaves the namespace to X,
// and the last argument is a bare token that X can paste or dispatch on. Messages can't be derived
// from the RPC name, and they repeat: CordonNode, UncordonNode and DrainNode all take
// NodeOpRequest, and many methods reply with AckReply. An X that defines something per message
// type would therefore define it twice. Each line except the last needs its trailing backslash, or
// the list ends early.
#define TOLVANE_KUBERNETES_METHODS(X)                                                    \
  X(CreateSession, create_session, CreateSessionRequest, CreateSessionReply, Unary)       \
  X(GetUpdateStatus, get_update_status, GetUpdateStatusRequest, GetUpdateStatusReply,     \
    Unary)                                                                                \
  X(RestartEngine, restart_engine, RestartEngineRequest, RestartEngineReply, Unary)       \
  X(ListClusters, list_clusters, ListClustersRequest, ListClustersReply, Unary)           \
  X(GetContext, get_context, GetContextRequest, ContextReply, Unary)                      \
  X(SetContext, set_context, SetContextRequest, ContextReply, Unary)                      \
  X(ConnectCluster, connect_cluster, ConnectRequest, ConnectReply, Unary)                 \
  X(ClusterHealth, cluster_health, HealthRequest, HealthReply, Unary)                     \
  X(AddKubeconfig, add_kubeconfig, AddKubeconfigRequest, AddKubeconfigReply, Unary)       \
  X(AddConnectorCluster, add_connector_cluster, AddConnectorRequest, AddConnectorReply,   \
    Unary)                                                                                \
  X(RemoveConnectorCluster, remove_connector_cluster, RemoveConnectorRequest, AckReply,   \
    Unary)                                                                                \
  X(GetConnector, get_connector, GetConnectorRequest, GetConnectorReply, Unary)           \
  X(ListNamespaces, list_namespaces, NamespacesRequest, NamespacesReply, Unary)           \
  X(ListResourceKinds, list_resource_kinds, KindsRequest, KindsReply, Unary)              \
  X(ListResources, list_resources, ListResourcesRequest, ListResourcesReply, Unary)       \
  X(GetResource, get_resource, GetResourceRequest, GetResourceReply, Unary)               \
  X(DescribeResource, describe_resource, GetResourceRequest, DescribeReply, Unary)        \
  X(ApplyResource, apply_resource, ApplyRequest, AckReply, Unary)                         \
  X(DeleteResource, delete_resource, DeleteResourceRequest, AckReply, Unary)              \
  X(WatchResources, watch_resources, ListResourcesRequest, ResourceEvent, Streaming)      \
  X(ListPods, list_pods, ListPodsRequest, ListPodsReply, Unary)                           \
  X(GetPodLogs, get_pod_logs, LogsRequest, LogChunk, Streaming)                           \
  X(ExecPod, exec_pod, ExecRequest, ExecEvent, Streaming)                                 \
  X(WriteExec, write_exec, WriteExecRequest, AckReply, Unary)                             \
  X(ResizeExec, resize_exec, ResizeExecRequest, AckReply, Unary)                          \
  X(CloseExec, close_exec, CloseExecRequest, AckReply, Unary)                             \
  X(CompleteExec, complete_exec, CompleteExecRequest, CompleteExecReply, Unary)           \
  X(StartPortForward, start_port_forward, PortForwardRequest, StartPortForwardReply,      \
    Unary)                                                                                \
  X(StopPortForward, stop_port_forward, StopPortForwardRequest, AckReply, Unary)          \
  X(ListPortForwards, list_port_forwards, PortForwardsRequest, PortForwardsReply, Unary)  \
  X(WatchEvents, watch_events, EventsRequest, EventRow, Streaming)                        \
  X(HelmList, helm_list, HelmListRequest, HelmListReply, Unary)                           \
  X(HelmInstall, helm_install, HelmInstallRequest, ProgressEvent, Streaming)              \
  X(HelmUpgrade, helm_upgrade, HelmInstallRequest, ProgressEvent, Streaming)              \
  X(HelmUninstall, helm_uninstall, HelmUninstallRequest, AckReply, Unary)                 \
  X(GetMetrics, get_metrics, MetricsRequest, MetricsReply, Unary)                         \
  X(ListNodes, list_nodes, NodesRequest, ListNodesReply, Unary)                           \
  X(CordonNode, cordon_node, NodeOpRequest, AckReply, Unary)                              \
  X(UncordonNode, uncordon_node, NodeOpRequest, AckReply, Unary)                          \
  X(DrainNode, drain_node, NodeOpRequest, ProgressEvent, Streaming)                       \
  X(GetClientState, get_client_state, GetClientStateRequest, GetClientStateReply, Unary)  \
  X(SetClientState, set_client_state, SetClientStateRequest, SetClientStateReply, Unary)  \
  X(CacheGet, cache_get, CacheGetRequest, CacheGetReply, Unary)                           \
  X(CacheSet, cache_set, CacheSetRequest, CacheSetReply, Unary)                           \
  X(CacheDelete, cache_delete, CacheDeleteRequest, AckReply, Unary)
