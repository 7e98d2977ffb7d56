/*
 * Renders one Kubernetes object as text: aligned header lines, then labels and annotations, then
 * the remaining top-level members as YAML. render_describe takes the kind and API version from the
 * description and the rest from the object, appending to one string in output order. Members that
 * are absent or of the wrong type are left out or shown blank, not reported as errors.
 */
#include "kube_ops/describe.h"

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "kube_ops/yaml.h"
#include "util/rfc3339.h"

namespace tolvane::kube_ops::resources {

namespace {

constexpr std::string_view kIndent = "              ";  // the width of the labels below

void line(std::string& out, std::string_view label, std::string_view value) {
  out.append(label).append(value).push_back('\n');
}

// Strings come out without JSON quotes and other values as JSON, so "5" and 5 look the same.
std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// "Labels:" or "Annotations:" and one "key=value" line per entry, in key order; nothing for
// an absent or empty map.
void map_lines(std::string& out, std::string_view title, const json::value* map) {
  const json::object* entries = map != nullptr ? map->if_object() : nullptr;
  if (entries == nullptr || entries->empty()) return;
  // Holds views and pointers into the map, which must stay unchanged while they are used; the sort
  // moves these, not the values.
  std::vector<std::pair<std::string_view, const json::value*>> sorted;
  sorted.reserve(entries->size());
  for (const auto& entry : *entries) sorted.emplace_back(entry.key(), &entry.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.append(title).push_back('\n');
  for (const auto& [key, value] : sorted) {
    out.append(kIndent).append(key).push_back('=');
    out.append(text_of(*value)).push_back('\n');
  }
}

}  // namespace

std::string render_describe(const ResourceDescription& description, const json::value& object) {
  // Stands in for an object or metadata of the wrong type. It must outlive the references below,
  // which may be bound to it.
  const json::object empty;
  const json::object& obj = object.is_object() ? object.get_object() : empty;
  const json::value* metadata_value = obj.if_contains("metadata");
  const json::object& metadata =
      metadata_value != nullptr && metadata_value->is_object() ? metadata_value->get_object() : empty;
  // A value that is not a string counts as absent, so a numeric name falls back to generateName.
  auto text = [&](std::string_view key) -> const json::value* {
    const json::value* v = metadata.if_contains(key);
    return v != nullptr && v->is_string() ? v : nullptr;
  };

  std::string out;
  const json::value* name = text("name");
  if (name == nullptr) name = text("generateName");
  // The name line is printed even when no name is found, unlike the namespace line.
  line(out, "Name:         ", name != nullptr ? std::string_view(name->get_string()) : std::string_view());
  if (const json::value* ns = text("namespace")) line(out, "Namespace:    ", ns->get_string());
  line(out, "Kind:         ", description.kind);
  line(out, "API Version:  ", description.api_version);
  if (const json::value* created = text("creationTimestamp")) {
    const auto when = util::parse_rfc3339(created->get_string());
    // A time that does not parse is shown as it came.
    line(out, "Created:      ", when ? util::format_rfc3339(*when) : std::string(created->get_string()));
  }
  map_lines(out, "Labels:", metadata.if_contains("labels"));
  map_lines(out, "Annotations:", metadata.if_contains("annotations"));

  // Copies the members, as the input is const. Metadata is left out whole, so fields of it not
  // printed above, such as finalizers, do not appear in the output.
  json::object data;
  for (const auto& member : obj) {
    if (member.key() != "apiVersion" && member.key() != "kind" && member.key() != "metadata") {
      data.emplace(member.key(), member.value());
    }
  }
  out += "\n--- spec/status ---\n";
  out += yaml::to_yaml(data);
  return out;
}

}  // namespace tolvane::kube_ops::resources
