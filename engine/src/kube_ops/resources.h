// Resources of any kind on a kubeconfig cluster, known by no more than their kind and
// apiVersion: API discovery, the resolution of a kind to its URL and scope, the generic
// operations (list, get, apply, delete, watch), and the rows the client shows of objects
// from the Kubernetes API and of items from a connector service.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/client.h"
#include "util/asio.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/messages.h"

namespace tolvane::kube_ops::resources {

namespace json = boost::json;
namespace pb = ::tolvane::kubernetes::v1;

// What the Kubernetes API needs to address the objects of one kind.
struct ResourceDescription {
  std::string group;        // empty for the core group
  std::string version;      // "v1"
  std::string api_version;  // "apps/v1"; the version alone for the core group
  std::string kind;         // "Deployment"
  std::string plural;       // "deployments", the resource's name in URLs

  bool operator==(const ResourceDescription&) const = default;
};

// A description and whether the kind's objects live in namespaces.
struct ResolvedResource {
  ResourceDescription description;
  bool namespaced = true;
};

// The row of one object as the client shows it.
struct ResourceSummary {
  std::string kind;         // the description's kind, not the object's own
  std::string api_version;  // the description's api_version
  std::string name;         // metadata.name, else metadata.generateName, else empty
  std::string ns;           // metadata.namespace, empty when absent
  std::string status;
  std::string age;      // humanize_age of the creation time; empty without one
  std::string created;  // metadata.creationTimestamp in RFC 3339 form (+00:00); empty without one
  std::map<std::string, std::string> columns;
};

// One kind that the cluster serves, as ListResourceKinds shows it.
struct KindEntry {
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;
  bool namespaced = false;
};

// One group of an API discovery with the resources of its preferred version (subresources
// are not resources). The core group's name is empty.
struct DiscoveredResource {
  std::string kind;
  std::string plural;
  bool namespaced = false;
};
struct DiscoveredGroup {
  std::string name;
  std::string version;
  std::vector<DiscoveredResource> resources;
};

// ---- Building blocks -----------------------------------------------------------------

// Splits at the first "/": ("apps", "v1") for "apps/v1", ("", "v1") for "v1", ("a", "b/c")
// for "a/b/c", ("", "") for "".
std::pair<std::string, std::string> split_api_version(std::string_view api_version);

// The resource name in URLs that the Kubernetes client derives from a kind: lower-cased;
// "endpoints" and "endpointslices" unchanged, "podmetrics" → "pods", "nodemetrics" → "nodes";
// otherwise -s/-x/-z/-ch/-sh take "es", a consonant before a final y turns it into "ies",
// every other word takes "s".
std::string plural_of_kind(std::string_view kind);

// The description of a kind in a group and version, with the plural of plural_of_kind.
ResourceDescription describe_kind(std::string_view group, std::string_view version, std::string_view kind);

// Every group the cluster serves, the core group first, each with the resources of its
// preferred version. Asks for the aggregated documents (/api and /apis in two requests) and
// reads the per-group documents instead from a server that does not offer them. A group
// whose own document fails (an aggregated API whose backend is down) is left out; only a
// failure of the core or the group list fails the discovery, with the client's text.
Task<Result<std::vector<DiscoveredGroup>>> discover(kube::Client client);

// The description and scope of a kind. With an apiVersion, the description is built from it
// (the plural by plural_of_kind) and the scope comes from discovery (namespaced when the
// discovery fails or does not know the kind); this never fails. Without one, the first
// discovered resource whose kind equals `kind` exactly gives both. Fails with
// "discovery: {}" or "kind '{}' not found via discovery".
Task<Result<ResolvedResource>> resolve_resource(kube::Client client, std::string kind, std::string api_version);

// The scope of `kind` in `group` by discovery; nothing when discovery fails or the group or
// kind is unknown.
Task<std::optional<bool>> discover_resource(kube::Client client, std::string kind, std::string group);

// The generic objects of one resource, in one namespace or cluster-wide.
struct DynamicApi {
  kube::Client client;
  ResourceDescription description;
  std::string ns;  // empty: cluster-wide (every namespace, for a namespaced kind's list)

  // The collection path, or one object's path when `name` is given (even when empty).
  std::string path() const;
  std::string path(std::string_view name) const;
};

// Scoped to `ns` when the kind is namespaced and `ns` is not empty; cluster-wide otherwise.
DynamicApi dynamic_api(kube::Client client, ResourceDescription description, bool namespaced, std::string ns);

// ---- Rows and texts ------------------------------------------------------------------

// The row of an object read from the Kubernetes API, with the status and columns of its
// kind (Pod, Node, Service, Deployment, ReplicaSet, StatefulSet; every other kind shows its
// status.phase). Takes the object apart. The age is counted up to `now`.
ResourceSummary summarize(const ResourceDescription& description, json::value object,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The wire row of a summary.
pb::ResourceRow to_row(ResourceSummary summary);

// The row of one item of a connector's listing; `kind` and `api_version` are the request's.
pb::ResourceRow resource_row_from_json(std::string_view kind, std::string_view api_version, const json::value& item,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::vector<pb::ResourceRow> resource_rows_from_json(std::string_view kind, std::string_view api_version,
                                                     const json::array& items);

// The names of Namespace objects, in list order.
std::vector<std::string> namespace_names(const json::array& namespaces);

// ---- Operations on a kubeconfig cluster -------------------------------------------------

// Every namespace, in the order of the API's answer. Fails with "list namespaces: {}".
Task<Result<std::vector<std::string>>> list_namespaces(kube::Client client);

// Every kind the cluster serves, sorted by kind (stable: one kind served by two groups
// keeps discovery's order). Fails with "discovery: {}".
Task<Result<std::vector<KindEntry>>> list_kinds(kube::Client client);

// The rows of every object of a kind, in `ns` or (empty) in every namespace, in the order of
// the API's answer; read in one request. Fails with the texts of resolve_resource or
// "list {kind}: {}".
Task<Result<std::vector<ResourceSummary>>> list_resources(kube::Client client, std::string kind,
                                                          std::string api_version, std::string ns);

// One object as YAML. Fails with the texts of resolve_resource or "get {kind}/{name}: {}".
Task<Result<std::string>> get_yaml(kube::Client client, std::string kind, std::string api_version,
                                   std::string name, std::string ns);

// One object's describe text (render_describe). Fails as get_yaml.
Task<Result<std::string>> describe(kube::Client client, std::string kind, std::string api_version,
                                  std::string name, std::string ns);

// Server-side apply of a one-document YAML manifest, as field manager "tolvane" with force.
// Fails with "parse yaml: {}", "manifest missing apiVersion/kind", "manifest missing
// metadata.name" or "apply {kind}/{name}: {}".
Task<Outcome> apply_manifest(kube::Client client, std::string yaml);

// Deletes one object with default options. Fails with the texts of resolve_resource or
// "delete {kind}/{name}: {}".
Task<Outcome> delete_resource(kube::Client client, std::string kind, std::string api_version, std::string name,
                              std::string ns);

// Follows every object of a kind, in `ns` or in every namespace: each object of the first
// list (and of every later re-list) as "ADDED", later changes as "MODIFIED" and deletions as
// "DELETED". An object that a re-list no longer shows (deleted while the position was lost)
// arrives as "DELETED" once that list is complete. Watcher errors are not passed on. The
// stream never ends on its own; dropping it closes its requests. Fails with the texts of
// resolve_resource, before any stream exists.
Task<Result<std::unique_ptr<util::ItemStream<pb::ResourceEvent>>>> watch_resources(kube::Client client,
                                                                                 std::string kind,
                                                                                 std::string api_version,
                                                                                 std::string ns);

}  // namespace tolvane::kube_ops::resources
