#include "kube_ops/nodes.h"

#include <algorithm>
#include <utility>

#include "kube_ops/quantity.h"
#include "util/rfc3339.h"

namespace tolvane::kube_ops::nodes {

namespace {

constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";
constexpr std::string_view kRoleLabel = "kubernetes.io/role";

const json::object* object_at(const json::value* v, std::string_view key) {
  const json::object* obj = v != nullptr ? v->if_object() : nullptr;
  if (obj == nullptr) return nullptr;
  const json::value* member = obj->if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

const json::object* object_at(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const json::value* member = obj->if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

const json::array* array_at(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const json::value* member = obj->if_contains(key);
  return member != nullptr ? member->if_array() : nullptr;
}

// The member as text, when it is a string.
std::optional<std::string_view> string_at(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return std::nullopt;
  const json::value* member = obj->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

std::string age_of(std::optional<std::string_view> timestamp, std::chrono::system_clock::time_point now) {
  if (!timestamp) return {};
  std::optional<std::chrono::system_clock::time_point> when = util::parse_rfc3339(*timestamp);
  return when ? humanize_age(*when, now) : std::string();
}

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
  if (key.starts_with(kRolePrefix) && key.size() > kRolePrefix.size()) {
    return std::string(key.substr(kRolePrefix.size()));
  }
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
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  for (std::string& role : roles) row.add_roles(std::move(role));

  const json::value* unschedulable = spec != nullptr ? spec->if_contains("unschedulable") : nullptr;
  row.set_schedulable(!(unschedulable != nullptr && unschedulable->is_bool() && unschedulable->get_bool()));

  if (const json::array* taints = array_at(spec, "taints")) {
    for (const json::value& taint : *taints) row.add_taints(taint_text(taint.if_object()));
  }

  if (const json::array* conditions = array_at(status, "conditions")) {
    for (const json::value& entry : *conditions) {
      const json::object* condition = entry.if_object();
      const std::string_view type = string_at(condition, "type").value_or("");
      if (string_at(condition, "status").value_or("") != "True") continue;
      if (type == "Ready") row.set_ready(true);
      row.add_conditions(std::string(type));
    }
  }

  row.set_version(std::string(string_at(object_at(status, "nodeInfo"), "kubeletVersion").value_or("")));
  row.set_age(age_of(string_at(metadata, "creationTimestamp"), now));

  const json::object* capacity = object_at(status, "capacity");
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
  row.set_schedulable(true);
  row.set_age(age_of(string_at(obj, "created"), now));
  if (!condition.empty()) row.add_conditions(std::string(condition));
  return row;
}

Task<Result<std::vector<pb::NodeRow>>> list_nodes(kube::Client client) {
  // Named locals: GCC 12 mishandles temporaries beside a co_await.
  std::string path = "/api/v1/nodes";
  kube::ListParams params;
  kube::ApiResult<json::value> listed = co_await client.list(std::move(path), std::move(params));
  if (!listed) co_return error("list nodes: " + listed.error().message);
  std::vector<pb::NodeRow> rows;
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  if (const json::array* items = array_at(listed->if_object(), "items")) {
    rows.reserve(items->size());
    for (const json::value& node : *items) rows.push_back(node_row(node, now));
  }
  co_return rows;
}

}  // namespace tolvane::kube_ops::nodes
