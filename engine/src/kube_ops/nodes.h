// Nodes: the NodeRow of a Kubernetes Node (kubeconfig clusters) or of a connector's JSON
// item, the listing of every node of a cluster, cordon, uncordon and drain.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "util/asio.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/messages.h"

namespace tolvane::kube_ops::nodes {

namespace json = boost::json;
namespace pb = ::tolvane::kubernetes::v1;

// The role a label gives: "node-role.kubernetes.io/<role>" (any value) or
// "kubernetes.io/role" = "<role>"; nothing for every other label and for empty roles.
std::optional<std::string> role_from_label(std::string_view key, std::string_view value);

// The row of a Node object as the API server sends it. Whatever is missing or of another
// type reads as absent; the age is counted up to `now`.
pb::NodeRow node_row(const json::value& node,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The row of one item of a connector's "list_nodes" answer.
pb::NodeRow node_row_from_json(const json::value& item,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Every node of the cluster, in the order the server lists them; fails with "list nodes: {}".
Task<Result<std::vector<pb::NodeRow>>> list_nodes(kube::Client client);

// Marks node `name` unschedulable (true: cordon) or schedulable again (false: uncordon) by one
// server-side apply that owns only spec.unschedulable (field manager "tolvane", forced).
// Fails with "patch node <name>: <cause>".
Task<Outcome> set_unschedulable(kube::Client client, std::string name, bool unschedulable);

// Drains node `name`: starts a detached task on `executor` that cordons the node, then evicts
// the pods that run on it one after another (DaemonSet and mirror pods are skipped), and
// returns the stream of its progress at once. The stream carries lines and ends with exactly
// one done item; every failure is an item. Dropping the stream does not stop the drain.
std::unique_ptr<util::ItemStream<pb::ProgressEvent>> drain(asio::any_io_executor executor, kube::Client client,
                                                          std::string name);

}  // namespace tolvane::kube_ops::nodes
