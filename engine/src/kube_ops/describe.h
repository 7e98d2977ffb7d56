// The describe text of one object of any kind: its identity, creation time, labels and
// annotations, then its data (spec, status and the rest) as YAML.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "kube_ops/resources.h"

namespace tolvane::kube_ops::resources {

// Lines ended by line feeds: "Name:", "Namespace:" (when metadata.namespace is present),
// "Kind:" and "API Version:" (from `description`), "Created:" (when present), then "Labels:"
// and "Annotations:" with one sorted "key=value" line each when not empty, then an empty
// line, "--- spec/status ---" and every member but apiVersion, kind and metadata as YAML.
std::string render_describe(const ResourceDescription& description, const json::value& object);

}  // namespace tolvane::kube_ops::resources
