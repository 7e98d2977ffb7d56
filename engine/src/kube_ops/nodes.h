// Nodes: the NodeRow of a Kubernetes Node (kubeconfig clusters) or of a connector's JSON
// item, and the listing of every node of a cluster.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "util/asio.h"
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

}  // namespace tolvane::kube_ops::nodes
