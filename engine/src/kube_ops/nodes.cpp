/*
 * Reads cluster nodes into rows, sets their unschedulable flag and drains them. Rows come from
 * full Node objects or from flat items with fewer fields. A drain runs as a detached coroutine
 * that cordons the node, lists its pods and evicts them one after another, writing each step to a
 * channel whose other end the caller holds. Cordoning goes first because the scheduler could
 * otherwise put new pods on the node while the old ones leave. A failed cordon or pod list ends
 * the drain at once, while a failed eviction is counted and the loop goes on.
 */
#include "kube_ops/nodes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <utility>

#include "kube_ops/progress.h"
#include "kube_ops/quantity.h"
#include "state/panic.h"
#include "util/channel.h"
#include "util/item_stream.h"
#include "util/json_members.h"
#include "util/rfc3339.h"

namespace tolvane::kube_ops::nodes {

namespace {

using util::array_at;
using util::object_at;
using util::string_at;

constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";
constexpr std::string_view kRoleLabel = "kubernetes.io/role";

// Gives the form kubectl uses: key "dedicated", value "gpu" and effect "NoSchedule" become
// "dedicated=gpu:NoSchedule", and without a value "dedicated:NoSchedule".
std::string taint_text(const json::object* taint) {
  const std::string_view key = string_at(taint, "key").value_or("");
  const std::string_view value = string_at(taint, "value").value_or("");
  const std::string_view effect = string_at(taint, "effect").value_or("");
  std::string text(key);
  if (!value.empty()) text.append("=").append(value);
  text.append(":").append(effect);
  return text;
}

}  // namespace

std::optional<std::string> role_from_label(std::string_view key, std::string_view value) {
  // In this form the role is in the key and the value is ignored: "node-role.kubernetes.io/worker"
  // gives "worker". The size test refuses the bare prefix, which would give an empty role.
  if (key.starts_with(kRolePrefix) && key.size() > kRolePrefix.size()) {
    return std::string(key.substr(kRolePrefix.size()));
  }
  // In this form the role is the label's value, so an empty value names none.
  if (key == kRoleLabel && !value.empty()) return std::string(value);
  return std::nullopt;
}

pb::NodeRow node_row(const json::value& node, std::chrono::system_clock::time_point now) {
  pb::NodeRow row;
  const json::object* metadata = object_at(&node, "metadata");
  const json::object* spec = object_at(&node, "spec");
  const json::object* status = object_at(&node, "status");

  if (auto name = string_at(metadata, "name")) {
    row.set_name(std::string(*name));
  } else if (auto generate = string_at(metadata, "generateName")) {
    row.set_name(std::string(*generate));
  }

  std::vector<std::string> roles;
  if (const json::object* labels = object_at(metadata, "labels")) {
    for (const auto& label : *labels) {
      const std::string_view value =
          label.value().is_string() ? std::string_view(label.value().get_string()) : "";
      if (auto role = role_from_label(label.key(), value)) roles.push_back(std::move(*role));
    }
  }
  std::sort(roles.begin(), roles.end());
  // A node may carry the same role in both label forms. Sorting first puts equal names side by
  // side, as std::unique needs, and makes the order independent of the labels' order.
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  for (std::string& role : roles) row.add_roles(std::move(role));

  const json::value* unschedulable = spec != nullptr ? spec->if_contains("unschedulable") : nullptr;
  // Only a JSON true marks the node as unschedulable; a missing flag, or one of another type,
  // leaves it schedulable.
  row.set_schedulable(!(unschedulable != nullptr && unschedulable->is_bool() && unschedulable->get_bool()));

  if (const json::array* taints = array_at(spec, "taints")) {
    for (const json::value& taint : *taints) row.add_taints(taint_text(taint.if_object()));
  }

  if (const json::array* conditions = array_at(status, "conditions")) {
    for (const json::value& entry : *conditions) {
      const json::object* condition = entry.if_object();
      const std::string_view type = string_at(condition, "type").value_or("");
      // Only conditions that hold are listed. A Ready condition with status "False" or "Unknown"
      // is skipped here, so it neither sets ready nor appears in the row.
      if (string_at(condition, "status").value_or("") != "True") continue;
      if (type == "Ready") row.set_ready(true);
      row.add_conditions(std::string(type));
    }
  }

  row.set_version(std::string(string_at(object_at(status, "nodeInfo"), "kubeletVersion").value_or("")));
  row.set_age(age_since(string_at(metadata, "creationTimestamp"), now));

  const json::object* capacity = object_at(status, "capacity");
  // Capacity is the node's full size, not what pods may still request. A missing entry leaves the
  // field at its default.
  if (auto cpu = string_at(capacity, "cpu")) row.set_cpu_cores(parse_cpu_cores(*cpu));
  if (auto memory = string_at(capacity, "memory")) row.set_memory_bytes(parse_memory_bytes(*memory));
  return row;
}

pb::NodeRow node_row_from_json(const json::value& item, std::chrono::system_clock::time_point now) {
  pb::NodeRow row;
  const json::object* obj = item.if_object();
  row.set_name(std::string(string_at(obj, "name").value_or("")));
  const std::string_view condition = string_at(obj, "condition").value_or("");
  row.set_ready(condition.find("Ready=True") != std::string_view::npos ||
                string_at(obj, "status").value_or("") == "Ready");
  // No unschedulable flag is read from this kind of item, so the row reports the node as
  // schedulable.
  row.set_schedulable(true);
  row.set_age(age_since(string_at(obj, "created"), now));
  if (!condition.empty()) row.add_conditions(std::string(condition));
  return row;
}

Task<Result<std::vector<pb::NodeRow>>> list_nodes(kube::Client client) {
  std::vector<pb::NodeRow> rows;
  // Taken once before the listing, so the ages of all rows are measured against the same instant.
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  Task<Outcome> listing =
      client.list_each("/api/v1/nodes", [&rows, now](json::value node) { rows.push_back(node_row(node, now)); });
  Outcome listed = co_await std::move(listing);
  if (!listed) co_return error("list nodes: " + listed.error().message);
  co_return rows;
}

namespace {

// Pods a drain leaves in place: those a DaemonSet runs (it would start them again at once)
// and mirror pods of static manifests (the API cannot remove them).
bool left_by_drain(const json::object* metadata) {
  if (const json::array* owners = array_at(metadata, "ownerReferences")) {
    for (const json::value& owner : *owners) {
      if (string_at(owner.if_object(), "kind").value_or("") == "DaemonSet") return true;
    }
  }
  const json::object* annotations = object_at(metadata, "annotations");
  // The annotation's presence is enough; its value is not looked at.
  return annotations != nullptr && annotations->contains("kubernetes.io/config.mirror");
}

using ProgressSender = util::Sender<util::StreamItem<pb::ProgressEvent>>;

// Sends one item, then waits while the reader has a full queue not yet taken; a reader that
// has gone away loses it, and the drain goes on regardless.
Task<void> emit(const ProgressSender& out, pb::ProgressEvent event) {
  // Measured before the event is moved into the item; as an argument of the same call it could be
  // evaluated after the move.
  const std::size_t cost = util::item_bytes(event);
  Task<bool> sending =
      out.send_async(util::StreamItem<pb::ProgressEvent>(std::in_place_index<0>, std::move(event)), cost);
  (void)co_await std::move(sending);
}

// The last item: never waits.
void emit_done(const ProgressSender& out, pb::ProgressEvent event) {
  out.send(util::StreamItem<pb::ProgressEvent>(std::in_place_index<0>, std::move(event)));
}

// Asks for an eviction and does not delete the pod, so the API server can refuse when a
// PodDisruptionBudget would be violated. The body's metadata must name the same pod as the path.
Task<kube::ApiResult<json::value>> evict(const kube::Client& client, std::string ns, std::string name) {
  std::string path = kube::resource_path("v1", "pods", ns, name, "eviction");
  json::object body;
  body["apiVersion"] = "policy/v1";
  body["kind"] = "Eviction";
  body["metadata"] = json::object{{"name", name}, {"namespace", ns}};
  co_return co_await client.post(std::move(path), std::move(body));
}

// The drain itself; ends after its one done item, and dropping `out` then ends the stream.
Task<void> run_drain(ProgressSender out, kube::Client client, std::string node) {
  Task<void> cordoning = emit(out, progress_line("cordoning node " + node));
  co_await std::move(cordoning);
  Task<Outcome> cordon = set_unschedulable(client, node, true);
  Outcome cordoned = co_await std::move(cordon);
  if (!cordoned) {
    // The cause already carries the prefix from set_unschedulable, so the reader sees "cordon
    // failed: patch node n1: ..." for a node n1.
    emit_done(out, progress_done(false, "cordon failed: " + cordoned.error().message));
    co_return;
  }

  std::string path = "/api/v1/pods";
  kube::ListParams params;
  // The filter runs on the server, so just the pods bound to this node come back, from every
  // namespace.
  params.field_selector = "spec.nodeName=" + node;
  kube::ApiResult<json::value> listed = co_await client.list(std::move(path), std::move(params));
  if (!listed) {
    emit_done(out, progress_done(false, "list node pods failed: " + listed.error().message));
    co_return;
  }

  std::uint64_t evicted = 0;
  std::uint64_t failed = 0;
  if (const json::array* pods = array_at(listed->if_object(), "items")) {
    for (const json::value& pod : *pods) {
      const json::object* metadata = object_at(&pod, "metadata");
      std::string ns(string_at(metadata, "namespace").value_or(""));
      std::string name(string_at(metadata, "name").value_or(string_at(metadata, "generateName").value_or("")));
      // Built before the eviction, which moves `ns` and `name` away; the lines after it still need
      // the text.
      const std::string shown = ns + "/" + name;
      if (left_by_drain(metadata)) {
        Task<void> skipping = emit(out, progress_line("skipping " + shown + " (mirror/daemonset)"));
        co_await std::move(skipping);
        continue;
      }
      // One at a time: the next eviction starts only once this one has answered.
      Task<kube::ApiResult<json::value>> request = evict(client, std::move(ns), std::move(name));
      kube::ApiResult<json::value> answer = co_await std::move(request);
      if (answer) {
        // Counts evictions the server accepted. The pod may still be shutting down, as the loop
        // does not wait for it to disappear.
        ++evicted;
        Task<void> evicted_line = emit(out, progress_line("evicted " + shown));
        co_await std::move(evicted_line);
      } else {
        ++failed;
        // The last argument marks the line as error output, which sets it apart from the other
        // steps.
        Task<void> failed_line = emit(out, progress_line("evict " + shown + " failed: " + answer.error().message, true));
        co_await std::move(failed_line);
      }
    }
  }
  // One failed eviction makes the whole drain fail, and skipped pods are in neither count. Of five
  // pods with two skipped and one refused, the text is "drain complete: 2 evicted, 1 failed" and
  // ok is false; a node without pods succeeds with zeros.
  emit_done(out, progress_done(failed == 0, "drain complete: " + std::to_string(evicted) + " evicted, " +
                                           std::to_string(failed) + " failed"));
}

}  // namespace

// Serves both directions: true cordons the node, as the drain does, and false makes it schedulable
// again. A failed lookup and a failed apply share the prefix "patch node {name}: ".
Task<Outcome> set_unschedulable(kube::Client client, std::string name, bool unschedulable) {
  // Only the flag: the node is named by the path, and applying nothing else leaves every
  // other field to its owners.
  json::object body;
  body["apiVersion"] = "v1";
  body["kind"] = "Node";
  body["spec"] = json::object{{"unschedulable", unschedulable}};
  std::string path = kube::resource_path("v1", "nodes", {}, name);
  // An apply to a missing node would create it: a mistyped name must not add a node.
  std::string node_path = path;
  // The answer's content is not used; the call only has to show that the node exists before the
  // apply below.
  kube::ApiResult<json::value> existing = co_await client.get(std::move(node_path));
  if (!existing) co_return error("patch node " + name + ": " + existing.error().message);
  std::string text = json::serialize(body);
  kube::ApiResult<json::value> applied = co_await client.apply(std::move(path), std::move(text));
  if (!applied) co_return error("patch node " + name + ": " + applied.error().message);
  co_return Outcome();
}

std::unique_ptr<util::ItemStream<pb::ProgressEvent>> drain(asio::any_io_executor executor, kube::Client client,
                                                          std::string name) {
  // The stream end goes back to the caller while the sender moves into the coroutine. Once
  // run_drain finishes, its sender is destroyed, and that closes the stream.
  util::ItemChannel<pb::ProgressEvent> channel = util::make_item_channel<pb::ProgressEvent>(util::kReplyQueueBytes);
  // Detached on purpose: a drain runs to its end even when nobody reads its progress.
  asio::co_spawn(executor, run_drain(std::move(channel.sender), std::move(client), std::move(name)),
                 panic::PanicBarrier{});
  return std::move(channel.stream);
}

}  // namespace tolvane::kube_ops::nodes
