/*
 * Lists, reads, describes, applies, deletes and watches cluster objects by kind, and turns them
 * into table rows. An operation on a kind first settles its description and scope, from its
 * apiVersion or from discovery, then builds a DynamicApi whose path names the collection or one
 * object, and sends its request there. Objects pass through summarize into a ResourceSummary, and
 * through to_row into the message form. Discovery reads /api and /apis together and goes on to one
 * document per group where a root is in the classic form. Request failures come back as values
 * whose text mostly names the step that failed.
 */
#include "kube_ops/resources.h"

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "kube_ops/describe.h"
#include "kube_ops/quantity.h"
#include "kube_ops/yaml.h"
#include "util/hop.h"
#include "util/json_members.h"
#include "util/rfc3339.h"
#include "util/strand.h"

namespace tolvane::kube_ops::resources {

namespace {

using util::array_at;
using util::object_at;
using util::string_at;
using util::text_at;

// Aggregated discovery first (v2, then its beta), the classic documents otherwise.
constexpr std::string_view kDiscoveryAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json";
// The aggregated document of a large cluster with many custom resources runs to a few MB.
constexpr std::size_t kMaxDiscoveryBody = std::size_t{64} << 20;
// A watch hands out the objects of a list in batches of this many (a page of the watcher).
constexpr std::size_t kListBatch = 500;
// Ends the error texts of get_object and delete_resource, which refuse an empty name once the kind
// has been resolved.
constexpr std::string_view kNoName = "resource name may not be empty";

// ---- JSON access ----

// The name rule: metadata.name, else metadata.generateName, else empty.
std::string name_of(const json::object* metadata) {
  // The test is whether a name is there, not whether it has characters. An object with
  // generateName "web-" and no name is shown as "web-".
  if (auto name = string_at(metadata, "name")) return std::string(*name);
  return text_at(metadata, "generateName");
}

// A JSON integer within the signed 64-bit range; 0 for anything else.
std::int64_t int64_at(const json::object* obj, std::string_view key) {
  if (obj == nullptr) return 0;
  const json::value* member = obj->if_contains(key);
  // Boost.JSON stores a parsed integer as int64 when it fits, so a uint64 here lies above the
  // signed range and gives 0, as a double or a string does.
  return member != nullptr && member->is_int64() ? member->get_int64() : 0;
}

// A non-negative JSON integer's low 32 bits; 0 for anything else.
std::uint32_t low_bits(const json::value* v) {
  if (v == nullptr) return 0;
  // The cast keeps the value modulo 2^32: 4294967297 becomes 1. A negative number matches neither
  // test and gives 0.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  return 0;
}

// ---- discovery ----

struct Fetched {
  // Set when the request, the read, the status and the parse have all succeeded. Without it, error
  // tells what went wrong, so callers test doc first.
  std::optional<json::value> doc;
  kube::ApiError error;
};

// One discovery document, asking for the aggregated form.
Task<Fetched> fetch_document(kube::Client client, std::string path) {
  Fetched out;
  http::Request request("GET", std::move(path), {{"Accept", std::string(kDiscoveryAccept)}});
  kube::ApiResult<http::Response> response = co_await client.send(std::move(request));
  if (!response) {
    out.error = std::move(response).error();
    co_return out;
  }
  // The body is read before the status is judged, because the error for a bad status is built from
  // both.
  Result<std::string> body = co_await response->read_all(kMaxDiscoveryBody);
  if (!body) {
    out.error.message = std::move(body.error().message);
    co_return out;
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    out.error = kube::Client::error_from(status, *body);
    co_return out;
  }
  boost::system::error_code ec;
  json::value doc = json::parse(*body, ec);
  if (ec) {
    // A successful status with a body that is not JSON, such as a proxy's HTML page, fails too.
    // The code keeps the HTTP status, so it can be a 2xx value beside an error message.
    out.error.message = "the server's answer is not JSON: " + ec.message();
    out.error.code = status;
    co_return out;
  }
  out.doc = std::move(doc);
  co_return out;
}

// Every request is spawned onto the executor this runs on (fetch_all puts it on a strand), never
// onto another: the group's cancellation then reaches each request on the strand it runs on,
// where co_spawn's forwarding of it is a plain call, not a function posted across executors.
Task<std::vector<Fetched>> fetch_group(kube::Client client, std::vector<std::string> paths) {
  const auto here = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(here, fetch_document(client, {}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(paths.size());
  // The deferred form starts nothing yet: the requests begin together when the group is waited
  // for. Operations are added in the order of the paths, which fixes the index of each result.
  for (std::string& path : paths) ops.push_back(asio::co_spawn(here, fetch_document(client, std::move(path)), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // The completion order is not needed. The results are indexed like ops, so results[i] answers
  // paths[i] however late it arrived.
  auto [order, failures, results] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // fetch_document puts request errors into Fetched, so an exception here is something else. The
  // first one by path order is rethrown after all requests have ended, and the results are given
  // up.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::move(results);
}

// Every document at once; the results in the order of `paths`.
Task<std::vector<Fetched>> fetch_all(kube::Client client, std::vector<std::string> paths) {
  const auto executor = co_await asio::this_coro::executor;
  Task<std::vector<Fetched>> group = fetch_group(std::move(client), std::move(paths));
  // The strand is made for this call, so two concurrent discoveries do not share one.
  std::vector<Fetched> fetched = co_await util::hop(util::make_strand(executor), std::move(group));
  co_return fetched;
}

bool is_aggregated(const json::value& doc) {
  // The v2 and v2beta1 documents carry the same kind, so one comparison serves both.
  return string_at(doc.if_object(), "kind").value_or("") == "APIGroupDiscoveryList";
}

// The groups of an aggregated document, each with its first (preferred) version. A group
// whose preferred version is stale (its backend did not answer) is left out.
void read_aggregated(const json::value& doc, std::vector<DiscoveredGroup>& groups) {
  const json::array* items = array_at(doc.if_object(), "items");
  // The classic roots have no items member and leave groups as it was, so discover can call this
  // on both roots without asking which form they have.
  if (items == nullptr) return;
  for (const json::value& item : *items) {
    const json::object* group = item.if_object();
    const json::array* versions = array_at(group, "versions");
    if (versions == nullptr || versions->empty()) continue;
    // Later versions of the group are not read, so a kind served only in one of those does not
    // appear in the result.
    const json::object* preferred = versions->front().if_object();
    if (string_at(preferred, "freshness").value_or("") == "Stale") continue;
    DiscoveredGroup out;
    // The core group has an empty name. That is also what split_api_version gives for "v1", so the
    // two compare equal in discover_resource.
    out.name = text_at(object_at(group, "metadata"), "name");
    out.version = text_at(preferred, "version");
    if (const json::array* resources = array_at(preferred, "resources")) {
      for (const json::value& entry : *resources) {
        const json::object* resource = entry.if_object();
        DiscoveredResource r;
        r.plural = text_at(resource, "resource");
        r.kind = text_at(object_at(resource, "responseKind"), "kind");
        r.namespaced = string_at(resource, "scope").value_or("") == "Namespaced";
        // Entries without a plural have no URL, and a slash marks a subresource such as
        // "pods/log", which is not a collection of its own.
        if (r.plural.empty() || r.plural.find('/') != std::string::npos) continue;
        out.resources.push_back(std::move(r));
      }
    }
    // A group without usable resources is still added, with an empty list.
    groups.push_back(std::move(out));
  }
}

// The resources of a classic APIResourceList, without subresources ("pods/log").
std::vector<DiscoveredResource> read_resource_list(const json::value& doc) {
  std::vector<DiscoveredResource> out;
  const json::array* resources = array_at(doc.if_object(), "resources");
  if (resources == nullptr) return out;
  for (const json::value& entry : *resources) {
    const json::object* resource = entry.if_object();
    DiscoveredResource r;
    r.plural = text_at(resource, "name");
    // This check comes before the members below are read, so subresources and nameless entries
    // cost nothing more.
    if (r.plural.empty() || r.plural.find('/') != std::string::npos) continue;
    r.kind = text_at(resource, "kind");
    const json::value* namespaced = resource->if_contains("namespaced");
    // A missing or non-boolean flag counts as cluster-scoped.
    r.namespaced = namespaced != nullptr && namespaced->is_bool() && namespaced->get_bool();
    out.push_back(std::move(r));
  }
  return out;
}

std::string discovery_path(std::string_view group, std::string_view version) {
  // The core group lives under its own root: an empty group with "v1" gives "/api/v1", while
  // "apps" with "v1" gives "/apis/apps/v1".
  if (group.empty()) return "/api/" + kube::escape(version);
  return "/apis/" + kube::escape(group) + "/" + kube::escape(version);
}

// The groups that /api and /apis name, each to be read from its own document: the core
// group's first version and every group's preferred one. A root that came in aggregated form
// names nothing here.
std::vector<DiscoveredGroup> classic_groups(const json::value& core, const json::value& group_list) {
  std::vector<DiscoveredGroup> groups;
  if (const json::array* versions = array_at(core.if_object(), "versions");
      !is_aggregated(core) && versions != nullptr && !versions->empty() && versions->front().is_string()) {
    // The core group goes in first. discover relies on finding it at the front of the list.
    groups.push_back(DiscoveredGroup{"", std::string(versions->front().get_string()), {}});
  }
  const json::array* items = is_aggregated(group_list) ? nullptr : array_at(group_list.if_object(), "groups");
  if (items == nullptr) return groups;
  for (const json::value& item : *items) {
    const json::object* group = item.if_object();
    const std::string name = text_at(group, "name");
    std::string version = text_at(object_at(group, "preferredVersion"), "version");
    if (const json::array* versions = array_at(group, "versions");
        version.empty() && versions != nullptr && !versions->empty()) {
      // Without a preferredVersion the first listed version stands in for it.
      version = text_at(versions->front().if_object(), "version");
    }
    // An empty name would make the group pass for the core group: discovery_path would send it to
    // /api, and its failure would end the whole discovery.
    if (name.empty() || version.empty()) continue;
    groups.push_back(DiscoveredGroup{name, std::move(version), {}});
  }
  return groups;
}

// Reads the document of each group, all at once. A group whose document fails is left out,
// except the core group, which cannot be done without.
Task<Result<std::vector<DiscoveredGroup>>> read_group_documents(kube::Client client,
                                                                std::vector<DiscoveredGroup> groups) {
  // With both roots aggregated there are no classic groups, and discovery ends without a second
  // round of requests.
  if (groups.empty()) co_return groups;
  std::vector<std::string> paths;
  paths.reserve(groups.size());
  for (const DiscoveredGroup& g : groups) paths.push_back(discovery_path(g.name, g.version));
  Task<std::vector<Fetched>> fetching = fetch_all(std::move(client), std::move(paths));
  std::vector<Fetched> documents = co_await std::move(fetching);

  std::vector<DiscoveredGroup> out;
  out.reserve(groups.size());
  // documents[i] answers groups[i], since the paths were built in this order and fetch_all keeps
  // it. The groups that stay keep their relative order too.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!documents[i].doc) {
      // The empty name marks the core group. Any other group, for example one whose backing
      // service is down, is skipped so that the rest stays usable.
      if (groups[i].name.empty()) co_return error(std::move(documents[i].error.message));
      continue;
    }
    groups[i].resources = read_resource_list(*documents[i].doc);
    out.push_back(std::move(groups[i]));
  }
  co_return out;
}

Task<Result<ResolvedResource>> resolve_by_discovery(kube::Client client, std::string kind) {
  Result<std::vector<DiscoveredGroup>> groups = co_await discover(std::move(client));
  if (!groups) co_return wrap("discovery", groups.error());
  for (const DiscoveredGroup& group : *groups) {
    for (const DiscoveredResource& r : group.resources) {
      // The first match wins. discover puts the core group ahead of the others, so for a kind such
      // as Event, which exists in the core group and in events.k8s.io, the core one is taken.
      if (r.kind != kind) continue;
      ResolvedResource out;
      out.description = describe_kind(group.name, group.version, r.kind);
      // Replaces the plural that describe_kind derived from the spelling of the kind with the one
      // the server uses in its URLs.
      out.description.plural = r.plural;
      out.namespaced = r.namespaced;
      co_return out;
    }
  }
  co_return error("kind '" + kind + "' not found via discovery");
}

// ---- rows ----

std::string created_text(const json::object* metadata) {
  const std::optional<std::string_view> stamp = string_at(metadata, "creationTimestamp");
  if (!stamp) return {};
  // The stamp is parsed and written again, so rows carry one format whatever the server sent. A
  // stamp that does not read gives an empty text, and then summarize leaves the age empty too.
  const auto when = util::parse_rfc3339(*stamp);
  return when ? util::format_rfc3339(*when) : std::string();
}

std::string phase_of(const json::object* status) { return text_at(status, "phase"); }

// Fills the row of a pod. The status is the pod's phase, so it can say "Running" while a container
// keeps restarting; the Ready and Restarts columns show that.
void pod_columns(const json::object* spec, const json::object* status, ResourceSummary& row) {
  std::uint32_t total = 0, ready = 0, restarts = 0;
  if (const json::array* containers = array_at(status, "containerStatuses")) {
    // The total counts the reported containers. Init containers have a list of their own and are
    // not part of it.
    total = static_cast<std::uint32_t>(containers->size());
    for (const json::value& entry : *containers) {
      const json::object* container = entry.if_object();
      // A malformed entry is in the total already but adds no ready container and no restarts.
      if (container == nullptr) continue;
      const json::value* flag = container->if_contains("ready");
      if (flag != nullptr && flag->is_bool() && flag->get_bool()) ++ready;
      // The sum is unsigned 32-bit like its parts and wraps around instead of overflowing.
      restarts += low_bits(container->if_contains("restartCount"));
    }
  } else if (const json::array* containers = array_at(spec, "containers")) {
    // Before the kubelet has reported, the total comes from the spec: a new pod with two
    // containers shows "0/2".
    total = static_cast<std::uint32_t>(containers->size());
  }
  row.status = phase_of(status);
  row.columns["Ready"] = std::to_string(ready) + "/" + std::to_string(total);
  row.columns["Restarts"] = std::to_string(restarts);
  if (auto ip = string_at(status, "podIP")) row.columns["IP"] = std::string(*ip);
}

void node_columns(const json::object* status, ResourceSummary& row) {
  bool ready = false;
  if (const json::array* conditions = array_at(status, "conditions")) {
    for (const json::value& entry : *conditions) {
      const json::object* condition = entry.if_object();
      // A node's Ready condition can also be "False" or "Unknown". Both show as NotReady, and so
      // does a node that has no such condition yet.
      if (string_at(condition, "type").value_or("") == "Ready" && string_at(condition, "status").value_or("") == "True") {
        ready = true;
      }
    }
  }
  row.status = ready ? "Ready" : "NotReady";
  row.columns["Ready"] = row.status;
}

void service_columns(const json::object* spec, ResourceSummary& row) {
  if (auto type = string_at(spec, "type")) {
    // A service has no phase, so its type serves as the status. Without a type, both the status
    // and the Type column stay unset.
    row.status = std::string(*type);
    row.columns["Type"] = row.status;
  }
  // A headless service has the text "None" here, which is shown as it is.
  if (auto ip = string_at(spec, "clusterIP")) row.columns["ClusterIP"] = std::string(*ip);
}

void replica_columns(const json::object* spec, const json::object* status, ResourceSummary& row) {
  // The server omits readyReplicas while it is zero, and int64_at turns that into 0: three wanted
  // and none ready gives "0/3".
  const std::string ready = std::to_string(int64_at(status, "readyReplicas")) + "/" +
                            std::to_string(int64_at(spec, "replicas"));
  row.status = "Ready " + ready;
  row.columns["Ready"] = ready;
}

// ---- watch ----

// A watch of one kind as the client's stream: watcher events become ResourceEvents. The
// objects of a list are handed out a page at a time, so that a table arrives in few
// messages; objects that a re-list no longer shows are reported deleted.
class ResourceWatch final : public util::ItemStream<pb::ResourceEvent> {
 public:
  // Only stores its arguments. The description is used to summarize the objects of all events, so
  // a watch serves a single kind.
  ResourceWatch(kube::Watcher watcher, ResourceDescription description)
      : watcher_(std::move(watcher)), description_(std::move(description)) {}

  // Hands out what is queued without waiting. It ignores the batch rule of next, so a caller can
  // drain a page with it after next has returned the first item.
  std::optional<util::Next<pb::ResourceEvent>> try_next() override {
    if (ready_.empty()) return std::nullopt;
    return pop();
  }

  Task<util::Next<pb::ResourceEvent>> next() override {
    // While a list is running, waits until a full page is queued. With 1200 objects, a caller that
    // drains through try_next gets 500, 500 and then 200, the last page being released when
    // init_done clears listing_. Outside a list, one queued event is enough.
    while (ready_.empty() || (listing_ && ready_.size() < kListBatch && !flush_)) {
      kube::WatchEvent event = co_await watcher_.next();
      take(std::move(event));
    }
    // The flag lets a single call past the batch rule. It is cleared after the loop, so an error
    // that comes while nothing is queued still takes effect for the first event after it.
    flush_ = false;
    co_return pop();
  }

 private:
  // The zero byte cannot occur in a Kubernetes name, so different pairs cannot give the same key:
  // without it, "a" with "bc" and "ab" with "c" would collide.
  static std::string key_of(const pb::ResourceRow& row) { return row.ref().namespace_() + '\0' + row.ref().name(); }

  // The queue must not be empty. try_next checks that itself, and the loop in next does not end
  // before something is queued.
  util::Next<pb::ResourceEvent> pop() {
    pb::ResourceEvent event = std::move(ready_.front());
    ready_.pop_front();
    return util::Next<pb::ResourceEvent>(std::in_place_index<0>, std::move(event));
  }

  void push(std::string type, pb::ResourceRow row) {
    pb::ResourceEvent event;
    event.set_type(std::move(type));
    *event.mutable_row() = std::move(row);
    ready_.push_back(std::move(event));
  }

  // Applies one watcher event to the state and queues what the client should hear of it. known_
  // outlives a re-list, seen_ belongs to the list in progress, and the difference between the two
  // gives the deletions that happened while no watch was running.
  void take(kube::WatchEvent event) {
    using Type = kube::WatchEvent::Type;
    switch (event.type) {
      case Type::init:
        listing_ = true;
        // A list that broke off may have left keys here. Kept, they would hide objects that have
        // been deleted since.
        seen_.clear();
        return;
      case Type::init_apply: {
        pb::ResourceRow row = to_row(summarize(description_, std::move(event.object)));
        std::string key = key_of(row);
        seen_.insert(key);
        // The row is copied into known_ first, because push then moves it into the event.
        known_.insert_or_assign(std::move(key), row);
        // On a re-list, an object the client already has is sent as ADDED again, with its current
        // row.
        push("ADDED", std::move(row));
        return;
      }
      case Type::init_done:
        listing_ = false;
        for (auto it = known_.begin(); it != known_.end();) {
          // With a and b known and only a in the new list, b is reported deleted with its last
          // row, since the server no longer has an object to send.
          if (seen_.count(it->first) != 0) {
            ++it;
            continue;
          }
          push("DELETED", std::move(it->second));
          // erase returns the next valid position, which is why the loop header does not advance
          // the iterator.
          it = known_.erase(it);
        }
        seen_.clear();
        return;
      case Type::apply: {
        pb::ResourceRow row = to_row(summarize(description_, std::move(event.object)));
        // Goes out as MODIFIED whether the object is new or already known, and is recorded either
        // way so that a later re-list can notice its absence.
        known_.insert_or_assign(key_of(row), row);
        push("MODIFIED", std::move(row));
        return;
      }
      case Type::remove: {
        pb::ResourceRow row = to_row(summarize(description_, std::move(event.object)));
        // Dropped from known_ now, or the next init_done would report the same deletion a second
        // time.
        known_.erase(key_of(row));
        push("DELETED", std::move(row));
        return;
      }
      case Type::error:
        // listing_, seen_ and known_ stay as they are. The stream goes on, and objects not yet
        // shown are not taken for deleted, because only init_done draws that conclusion.
        flush_ = true;  // whatever a broken list delivered goes out now
        return;
    }
  }

  kube::Watcher watcher_;
  ResourceDescription description_;
  // Events waiting for the client, oldest first.
  std::deque<pb::ResourceEvent> ready_;
  // True from init to init_done, while next holds rows back to fill a page.
  bool listing_ = false;
  // Raised by an error event, so that rows of a broken list do not wait for a page that may not
  // fill.
  bool flush_ = false;
  // The last row of every object the client was told of, and the objects the current list
  // has shown, by namespace and name.
  std::unordered_map<std::string, pb::ResourceRow> known_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

// ---- building blocks ----

std::pair<std::string, std::string> split_api_version(std::string_view api_version) {
  const std::size_t slash = api_version.find('/');
  // A version without a slash belongs to the core group: "v1" gives an empty group and "v1",
  // "apps/v1" gives "apps" and "v1".
  if (slash == std::string_view::npos) return {std::string(), std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

std::string plural_of_kind(std::string_view kind) {
  std::string w(kind);
  for (char& c : w) {
    // Setting this bit lowers an ASCII capital: 'P' is 0x50 and becomes 'p', 0x70.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  // These names are plural already. The fixed cases must come before the suffix rules, which would
  // make "endpointses" of this one and "podmetricses" of the next.
  if (w == "endpoints" || w == "endpointslices") return w;
  // The metrics API serves PodMetrics and NodeMetrics under the plurals of the objects they
  // measure.
  if (w == "podmetrics") return "pods";
  if (w == "nodemetrics") return "nodes";
  // "Ingress" becomes "ingresses".
  if (w.ends_with('s') || w.ends_with('x') || w.ends_with('z') || w.ends_with("ch") || w.ends_with("sh")) {
    return w + "es";
  }
  if (w.size() >= 2 && w.back() == 'y') {
    const char before = w[w.size() - 2];
    const bool letter = (before >= 'a' && before <= 'z');
    // The y changes only after a consonant: "NetworkPolicy" gives "networkpolicies", "Gateway"
    // gives "gateways".
    if (letter && std::string_view("aeiou").find(before) == std::string_view::npos) {
      w.pop_back();
      return w + "ies";
    }
  }
  return w + "s";
}

// Builds a description from names alone, without asking the server. The plural is thus a guess by
// English rules, which resolve_by_discovery overwrites and resolve_resource keeps when an
// apiVersion is given.
ResourceDescription describe_kind(std::string_view group, std::string_view version, std::string_view kind) {
  ResourceDescription d;
  d.group = std::string(group);
  d.version = std::string(version);
  // The reverse of split_api_version: the core group has no slash in its apiVersion.
  d.api_version = group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
  d.kind = std::string(kind);
  d.plural = plural_of_kind(kind);
  return d;
}

Task<Result<std::vector<DiscoveredGroup>>> discover(kube::Client client) {
  std::vector<std::string> paths = {"/api", "/apis"};
  Task<std::vector<Fetched>> fetching = fetch_all(client, std::move(paths));
  std::vector<Fetched> roots = co_await std::move(fetching);
  for (Fetched& root : roots) {
    // Both roots are required. If both fail, the message of /api is the one returned.
    if (!root.doc) co_return error(std::move(root.error.message));
  }
  const json::value& core = *roots[0].doc;
  const json::value& group_list = *roots[1].doc;
  // Normally both roots come aggregated and nothing more is asked; a root in the classic form
  // (an older server, or a proxy that rewrites Accept) leads to the documents of its groups.
  Task<Result<std::vector<DiscoveredGroup>>> reading =
      read_group_documents(std::move(client), classic_groups(core, group_list));
  Result<std::vector<DiscoveredGroup>> classic = co_await std::move(reading);
  // Of the group documents, the core group's is the only one whose failure arrives here.
  if (!classic) co_return std::move(classic).error();
  std::vector<DiscoveredGroup> groups;
  read_aggregated(core, groups);
  // A classic core group is moved ahead of the aggregated groups, so that the core group leads
  // whichever form either root has. It is erased because the rest of classic is appended below.
  if (!is_aggregated(core) && !classic->empty() && classic->front().name.empty()) {
    groups.push_back(std::move(classic->front()));
    classic->erase(classic->begin());
  }
  read_aggregated(group_list, groups);
  for (DiscoveredGroup& g : *classic) groups.push_back(std::move(g));
  co_return groups;
}

Task<std::optional<bool>> discover_resource(kube::Client client, std::string kind, std::string group) {
  Result<std::vector<DiscoveredGroup>> groups = co_await discover(std::move(client));
  // A failed discovery and a kind that was not found look the same to the caller: the scope is
  // unknown.
  if (!groups) co_return std::nullopt;
  for (const DiscoveredGroup& g : *groups) {
    if (g.name != group) continue;
    for (const DiscoveredResource& r : g.resources) {
      if (r.kind == kind) co_return r.namespaced;
    }
    // The search ends with the first group of that name. The version is not compared, so the scope
    // comes from whichever version discovery kept for the group.
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

Task<Result<ResolvedResource>> resolve_resource(kube::Client client, std::string kind, std::string api_version) {
  // Without an apiVersion the group is unknown, so discovery must succeed and name the kind. With
  // one, discovery only supplies the scope and this function returns no error.
  if (api_version.empty()) co_return co_await resolve_by_discovery(std::move(client), std::move(kind));
  auto [group, version] = split_api_version(api_version);
  ResolvedResource out;
  // Must come before the next statement, which moves kind and group away.
  out.description = describe_kind(group, version, kind);
  std::optional<bool> namespaced = co_await discover_resource(std::move(client), std::move(kind), std::move(group));
  // An unknown scope is taken as namespaced. If the kind does not exist, the request made with
  // this description reports it.
  out.namespaced = namespaced.value_or(true);
  co_return out;
}

std::string DynamicApi::path() const { return kube::resource_path(description.api_version, description.plural, ns); }

std::string DynamicApi::path(std::string_view name) const {
  // The name is escaped because it is a single path segment. An empty name would leave the
  // collection's path with a slash, so get_object, delete_resource and apply_manifest check it
  // first.
  return kube::resource_path(description.api_version, description.plural, ns) + "/" + kube::escape(name);
}

DynamicApi dynamic_api(kube::Client client, ResourceDescription description, bool namespaced, std::string ns) {
  // The API has no namespaced path for a cluster-scoped kind such as Node, so a namespace the
  // caller passed along is dropped, not refused.
  if (!namespaced) ns.clear();
  return DynamicApi{std::move(client), std::move(description), std::move(ns)};
}

// ---- rows and texts ----

ResourceSummary summarize(const ResourceDescription& description, json::value object,
                          std::chrono::system_clock::time_point now) {
  ResourceSummary row;
  row.kind = description.kind;
  row.api_version = description.api_version;
  const json::object* obj = object.if_object();
  const json::object* metadata = object_at(obj, "metadata");
  // Missing metadata does not stop the row: the fields that cannot be read stay empty.
  row.name = name_of(metadata);
  row.ns = text_at(metadata, "namespace");
  row.created = created_text(metadata);
  if (!row.created.empty()) {
    // The age is worked out from the text that is shown, so the two cannot disagree.
    if (const auto when = util::parse_rfc3339(row.created)) row.age = humanize_age(*when, now);
  }
  const json::object* spec = object_at(obj, "spec");
  const json::object* status = object_at(obj, "status");
  const std::string& kind = description.kind;
  // The kind's name alone chooses the columns. The API group is not looked at, so a custom kind
  // with one of these names gets the same treatment.
  if (kind == "Pod") {
    pod_columns(spec, status, row);
  } else if (kind == "Node") {
    node_columns(status, row);
  } else if (kind == "Service") {
    service_columns(spec, row);
  } else if (kind == "Deployment" || kind == "ReplicaSet" || kind == "StatefulSet") {
    replica_columns(spec, status, row);
  } else {
    // For kinds that have a phase, such as a Namespace with "Active", this is the status. For
    // others it stays empty.
    row.status = phase_of(status);
  }
  return row;
}

pb::ResourceRow to_row(ResourceSummary summary) {
  pb::ResourceRow row;
  pb::ResourceRef* ref = row.mutable_ref();
  ref->set_kind(std::move(summary.kind));
  ref->set_api_version(std::move(summary.api_version));
  ref->set_name(std::move(summary.name));
  ref->set_namespace_(std::move(summary.ns));
  row.set_status(std::move(summary.status));
  row.set_age(std::move(summary.age));
  row.set_created(std::move(summary.created));
  auto& columns = *row.mutable_columns();
  // The map's keys are const and are copied; the values can be moved, since summary belongs to
  // this call.
  for (auto& [key, value] : summary.columns) columns[key] = std::move(value);
  return row;
}

pb::ResourceRow resource_row_from_json(std::string_view kind, std::string_view api_version, const json::value& item,
                                       std::chrono::system_clock::time_point now) {
  // Here the item is a flat object with name, namespace, status and so on at its top level, unlike
  // the Kubernetes objects that summarize reads.
  const json::object* obj = item.if_object();
  pb::ResourceRow row;
  pb::ResourceRef* ref = row.mutable_ref();
  ref->set_kind(std::string(kind));
  ref->set_api_version(std::string(api_version));
  ref->set_name(text_at(obj, "name"));
  ref->set_namespace_(text_at(obj, "namespace"));
  const std::string condition = text_at(obj, "condition");
  const std::string status = text_at(obj, "status");
  // The condition stands in when there is no status. It also gets its own column below in either
  // case.
  row.set_status(status.empty() ? condition : status);
  const std::string created = text_at(obj, "created");
  if (!created.empty()) {
    // A time that does not read leaves the age empty, but the text itself is still shown as
    // created.
    if (const auto when = util::parse_rfc3339(created)) row.set_age(humanize_age(*when, now));
  }
  row.set_created(created);
  auto& columns = *row.mutable_columns();
  if (auto ready = string_at(obj, "ready")) columns["Ready"] = std::string(*ready);
  if (!condition.empty()) columns["Condition"] = condition;
  return row;
}

std::vector<pb::ResourceRow> resource_rows_from_json(std::string_view kind, std::string_view api_version,
                                                     const json::array& items) {
  std::vector<pb::ResourceRow> rows;
  rows.reserve(items.size());
  // One clock reading for the whole set, so that objects of the same moment show the same age.
  const auto now = std::chrono::system_clock::now();
  for (const json::value& item : items) rows.push_back(resource_row_from_json(kind, api_version, item, now));
  return rows;
}

std::vector<std::string> namespace_names(const json::array& namespaces) {
  std::vector<std::string> names;
  names.reserve(namespaces.size());
  // An entry without a name adds an empty string, so the result is as long as the input.
  for (const json::value& ns : namespaces) names.push_back(name_of(object_at(ns.if_object(), "metadata")));
  return names;
}

// ---- operations ----

Task<Result<std::vector<std::string>>> list_namespaces(kube::Client client) {
  // Named locals: GCC 12 mishandles temporaries beside a co_await.
  std::string path = "/api/v1/namespaces";
  kube::ListParams params;
  kube::ApiResult<json::value> listed = co_await client.list(std::move(path), std::move(params));
  if (!listed) co_return error("list namespaces: " + listed.error().message);
  const json::array* items = array_at(listed->if_object(), "items");
  // An answer without an items array counts as a cluster with no namespaces, not as a failure.
  co_return items != nullptr ? namespace_names(*items) : std::vector<std::string>();
}

Task<Result<std::vector<KindEntry>>> list_kinds(kube::Client client) {
  Result<std::vector<DiscoveredGroup>> groups = co_await discover(std::move(client));
  if (!groups) co_return wrap("discovery", groups.error());
  std::vector<KindEntry> entries;
  for (DiscoveredGroup& group : *groups) {
    for (DiscoveredResource& r : group.resources) {
      // The group's name and version are copied because its other resources need them too; the
      // texts of the resource itself are moved.
      entries.push_back(KindEntry{group.name, group.version, std::move(r.kind), std::move(r.plural), r.namespaced});
    }
  }
  // Stable, so that entries of the same kind keep discovery's order: the core group's Event stays
  // ahead of the one in events.k8s.io, matching what resolve_by_discovery picks.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const KindEntry& a, const KindEntry& b) { return a.kind < b.kind; });
  co_return entries;
}

Task<Result<std::vector<ResourceSummary>>> list_resources(kube::Client client, std::string kind,
                                                          std::string api_version, std::string ns) {
  Task<Result<ResolvedResource>> resolving = resolve_resource(client, kind, std::move(api_version));
  Result<ResolvedResource> resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  const DynamicApi api = dynamic_api(client, resolved->description, resolved->namespaced, std::move(ns));
  std::vector<ResourceSummary> rows;
  const auto now = std::chrono::system_clock::now();
  // Each object becomes its row as it arrives: the list is never whole beside the rows.
  auto on_item = [&rows, &api, now](json::value object) {
    // The callback refers to rows and api. Both live in this coroutine's frame, which stays until
    // the listing has been awaited.
    rows.push_back(summarize(api.description, std::move(object), now));
  };
  Task<Outcome> listing = client.list_each(api.path(), std::move(on_item));
  Outcome listed = co_await std::move(listing);
  // A failure part of the way through discards the rows gathered so far, so a caller does not take
  // a partial list for a complete one.
  if (!listed) co_return wrap("list " + kind, listed.error());
  co_return rows;
}

namespace {

// Resolves a kind and reads one object; fails with the resolution's texts or "get {}/{}: {}".
Task<Result<std::pair<ResourceDescription, json::value>>> get_object(kube::Client client, std::string kind,
                                                                    std::string api_version, std::string name,
                                                                    std::string ns) {
  Task<Result<ResolvedResource>> resolving = resolve_resource(client, kind, std::move(api_version));
  Result<ResolvedResource> resolved = co_await std::move(resolving);
  // Passed on unchanged, since the text already speaks of discovery or the missing kind. It comes
  // before the name check, so an unknown kind is reported first.
  if (!resolved) co_return std::move(resolved).error();
  // Without a name the URL would be the collection's.
  if (name.empty()) co_return error("get " + kind + "/: " + std::string(kNoName));
  const DynamicApi api = dynamic_api(client, resolved->description, resolved->namespaced, std::move(ns));
  std::string path = api.path(name);
  Task<kube::ApiResult<json::value>> getting = client.get(std::move(path));
  kube::ApiResult<json::value> object = co_await std::move(getting);
  if (!object) co_return error("get " + kind + "/" + name + ": " + object.error().message);
  // The description goes along because describe needs it for rendering, while get_yaml uses the
  // object alone.
  co_return std::make_pair(api.description, std::move(*object));
}

// apiVersion, kind and metadata first, then the other members in the order they came.
json::value in_manifest_order(json::value object) {
  json::object* obj = object.if_object();
  // Anything that is not an object is handed back untouched.
  if (obj == nullptr) return object;
  json::object out;
  out.reserve(obj->size());
  for (std::string_view key : {"apiVersion", "kind", "metadata"}) {
    // Moving the value out leaves its key behind in the source, so the loop below has to skip
    // these three or they would be visited again. A member that is absent is not invented.
    if (json::value* member = obj->if_contains(key)) out.emplace(key, std::move(*member));
  }
  for (auto& member : *obj) {
    if (member.key() != "apiVersion" && member.key() != "kind" && member.key() != "metadata") {
      // Boost.JSON objects keep insertion order, so {spec, kind, apiVersion} comes out as
      // apiVersion, kind, spec.
      out.emplace(member.key(), std::move(member.value()));
    }
  }
  return out;
}

}  // namespace

Task<Result<std::string>> get_yaml(kube::Client client, std::string kind, std::string api_version,
                                   std::string name, std::string ns) {
  auto getting = get_object(std::move(client), std::move(kind), std::move(api_version), std::move(name), std::move(ns));
  auto got = co_await std::move(getting);
  if (!got) co_return std::move(got).error();
  // Only the top level is reordered; nested members stay as the server sent them.
  co_return yaml::to_yaml(in_manifest_order(std::move(got->second)));
}

// Shares get_object with get_yaml, so both fail with the same texts, which begin with "get" here
// as well.
Task<Result<std::string>> describe(kube::Client client, std::string kind, std::string api_version,
                                  std::string name, std::string ns) {
  auto getting = get_object(std::move(client), std::move(kind), std::move(api_version), std::move(name), std::move(ns));
  auto got = co_await std::move(getting);
  if (!got) co_return std::move(got).error();
  co_return render_describe(got->first, got->second);
}

// Checks the manifest, works out its URL and sends it as an apply request. The checks run from the
// outside in, so that a wrong type gets its own message and is not reported as a missing field.
// The scope lookup is a request of its own and comes before the check of the name.
Task<Outcome> apply_manifest(kube::Client client, std::string text) {
  Result<json::value> parsed = yaml::parse_document(text);
  if (!parsed) co_return wrap("parse yaml", parsed.error());
  json::object* manifest = parsed->if_object();
  if (manifest == nullptr) co_return error("parse yaml: the manifest is not a mapping");
  const json::value* metadata_value = manifest->if_contains("metadata");
  // A null metadata, as an empty "metadata:" line gives, passes here and is reported below as a
  // missing name.
  if (metadata_value != nullptr && !metadata_value->is_object() && !metadata_value->is_null()) {
    co_return error("parse yaml: metadata is not a mapping");
  }
  for (std::string_view field : {"apiVersion", "kind"}) {
    const json::value* v = manifest->if_contains(field);
    // YAML reads "apiVersion: 1" as a number, which is named as the mistake here. A null is left
    // to the missing-field check.
    if (v != nullptr && !v->is_string() && !v->is_null()) {
      co_return error("parse yaml: " + std::string(field) + " is not a string");
    }
  }
  // These are views into the parsed manifest and stay valid only until it is moved into the body
  // below.
  const std::optional<std::string_view> api_version = string_at(manifest, "apiVersion");
  const std::optional<std::string_view> kind = string_at(manifest, "kind");
  if (!api_version || !kind) co_return error("manifest missing apiVersion/kind");

  auto [group, version] = split_api_version(*api_version);
  ResourceDescription description = describe_kind(group, version, *kind);
  Task<std::optional<bool>> discovering = discover_resource(client, description.kind, group);
  // No value means that the scope could not be found out. That does not stop the apply, which then
  // takes the kind as namespaced.
  std::optional<bool> namespaced = co_await std::move(discovering);

  const json::object* metadata = object_at(manifest, "metadata");
  // A manifest without a namespace leaves this empty; no default is filled in here.
  std::string ns = text_at(metadata, "namespace");
  const std::optional<std::string_view> name = string_at(metadata, "name");
  // The name is part of the URL, so a manifest with only a generateName is refused, although
  // name_of would accept one for display.
  if (!name || name->empty()) co_return error("manifest missing metadata.name");
  // Copied because the error text below still needs it after the manifest has been moved.
  const std::string object_name(*name);

  const DynamicApi api = dynamic_api(client, std::move(description), namespaced.value_or(true), std::move(ns));
  std::string path = api.path(object_name);
  // Consumes the manifest, so everything read from it must have been copied by now.
  std::string body = json::serialize(in_manifest_order(std::move(*parsed)));
  std::string manager = "tolvane";
  Task<kube::ApiResult<json::value>> applying = client.apply(std::move(path), std::move(body), std::move(manager), true);
  kube::ApiResult<json::value> applied = co_await std::move(applying);
  // The kind is taken from api because the local description was moved into it.
  if (!applied) co_return error("apply " + api.description.kind + "/" + object_name + ": " + applied.error().message);
  co_return Outcome();
}

Task<Outcome> delete_resource(kube::Client client, std::string kind, std::string api_version, std::string name,
                              std::string ns) {
  Task<Result<ResolvedResource>> resolving = resolve_resource(client, kind, std::move(api_version));
  Result<ResolvedResource> resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  // Without a name the URL would be the collection's, and a DELETE there removes every object.
  if (name.empty()) co_return error("delete " + kind + "/: " + std::string(kNoName));
  const DynamicApi api = dynamic_api(client, resolved->description, resolved->namespaced, std::move(ns));
  std::string path = api.path(name);
  Task<kube::ApiResult<json::value>> removing = client.remove(std::move(path), nullptr);
  kube::ApiResult<json::value> removed = co_await std::move(removing);
  if (!removed) co_return error("delete " + kind + "/" + name + ": " + removed.error().message);
  // The returned object is not used. Success means that the server accepted the request; an object
  // with finalizers can still exist for a while.
  co_return Outcome();
}

Task<Result<std::unique_ptr<util::ItemStream<pb::ResourceEvent>>>> watch_resources(kube::Client client,
                                                                                 std::string kind,
                                                                                 std::string api_version,
                                                                                 std::string ns) {
  // The kind can be moved here, unlike in the other operations, because no later error text names
  // it.
  Task<Result<ResolvedResource>> resolving = resolve_resource(client, std::move(kind), std::move(api_version));
  Result<ResolvedResource> resolved = co_await std::move(resolving);
  // The only failure reported to the caller. Errors after this point reach ResourceWatch as
  // watcher events, which it absorbs, so they do not end the stream.
  if (!resolved) co_return std::move(resolved).error();
  const DynamicApi api = dynamic_api(client, resolved->description, resolved->namespaced, std::move(ns));
  // An existing object is told of through the list the watcher begins with, so a client needs no
  // separate list_resources call to fill its table.
  std::unique_ptr<util::ItemStream<pb::ResourceEvent>> stream =
      std::make_unique<ResourceWatch>(client.watch(api.path()), api.description);
  co_return stream;
}

}  // namespace tolvane::kube_ops::resources
