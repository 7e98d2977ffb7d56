// The resource methods: namespaces, kinds, the rows of any kind, one object as YAML or as a
// describe text, apply, delete and watch, on kubeconfig and connector clusters.
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/server.h"
#include "kube_ops/resources.h"
#include "kube_ops/yaml.h"
#include "state/connector.h"

namespace tolvane::handlers {

namespace json = boost::json;
namespace resources = kube_ops::resources;

namespace {

// The kinds a connector cluster offers, in the order the client shows them; all v1.
struct ConnectorKind {
  std::string_view kind;
  // Empty for the Kubernetes core group, as for Pod and Service.
  std::string_view group;
  // Reported to the client as it stands. The op name in list_resources comes from connector_plural
  // instead, which gives the same words for the kinds below, so a new row whose plural breaks
  // those rules would make the two differ.
  std::string_view plural;
  bool namespaced;
};
// Fixed here and not asked of the connector, so list_resource_kinds gives the same rows for every
// connector cluster. The other methods do not consult the table: a kind absent from it still goes
// out to the connector under its derived op name.
constexpr ConnectorKind kConnectorKinds[] = {
    {"Pod", "", "pods", true},
    {"Deployment", "apps", "deployments", true},
    {"Service", "", "services", true},
    {"Node", "", "nodes", false},
    {"Namespace", "", "namespaces", false},
    {"ConfigMap", "", "configmaps", true},
    {"Secret", "", "secrets", true},
    {"StatefulSet", "apps", "statefulsets", true},
    {"DaemonSet", "apps", "daemonsets", true},
    {"Job", "batch", "jobs", true},
    {"Ingress", "networking.k8s.io", "ingresses", true},
};

Status internal(std::string message) { return status(StatusCode::internal, std::move(message)); }

Status missing_ref() { return status(StatusCode::invalid_argument, "missing resource ref"); }

// Puts the outcome of a write inside the reply: a failure gives ok false and the message in error,
// while the call itself still ends normally. On success error stays unset.
pb::AckReply ack(Outcome outcome) {
  pb::AckReply reply;
  reply.set_ok(outcome.ok());
  if (!outcome) reply.set_error(std::move(outcome.error().message));
  return reply;
}

// For connector writes just success or failure matters, so the JSON of a good answer is dropped.
// Both returns wrap an Outcome, which selects the overload above and keeps the reply's shape the
// same for both cluster types.
pb::AckReply ack(Result<json::value> answer) {
  if (answer) return ack(Outcome());
  return ack(Outcome(std::move(answer).error()));
}

// ---- Unicode lower case for connector op names ----

// One code point of well-formed UTF-8 at `i`, advancing it; a byte that does not start a
// well-formed sequence is taken as it is.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. Anything else, a stray continuation byte included, counts as one.
  const int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text also falls back to a single byte, which keeps the
  // reads below inside the view. Advancing by one here guarantees that the caller's loop ends.
  if (length == 1 || i + length > s.size()) {
    ++i;
    return b;
  }
  // The shift leaves the payload bits of the first byte: mask 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For the bytes C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29,
  // which is 0xE9.
  char32_t c = b & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += length;
  return c;
}

// Appends one code point as UTF-8, using the shortest of the four forms that holds it. For example
// 0x3C3 takes the two-byte form: 0xC0 | 15 and 0x80 | 3, so CF 83.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The C library's Unicode case tables, whatever locale the process runs in.
locale_t unicode_locale() {
  // Created once, on first use, and kept for the life of the process; initialising a
  // function-local static is thread-safe. The process locale is not touched. newlocale returns
  // null when the system lacks this locale, so callers must test the result before passing it on.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// The Unicode lower case of a text: every letter by its lower-case mapping, capital dotted I
// as "i" with a combining dot, and a capital sigma that ends a word as the final sigma.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::vector<char32_t> points;
  // The whole text is decoded before anything is written, because the sigma rule looks at the code
  // point on each side. decode advances i itself, hence the empty loop step.
  for (std::size_t i = 0; i < text.size();) points.push_back(decode(text, i));
  const locale_t locale = unicode_locale();
  auto is_letter = [&](char32_t c) {
    // Without the locale just the ASCII letters count. Setting bit 0x20 folds A to Z onto a to z,
    // so one range test covers both cases.
    return locale != nullptr ? ::iswalpha_l(static_cast<wint_t>(c), locale) != 0 : (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  };
  for (std::size_t k = 0; k < points.size(); ++k) {
    const char32_t c = points[k];
    // ASCII is mapped by hand, so ordinary kind names come out the same whether or not the locale
    // could be created.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : static_cast<char>(c));
    } else if (c == 0x130) {
      out += "i\u0307";
    } else if (c == 0x3A3) {
      // Final means that a letter comes before and none comes after. A lone sigma has no letter
      // before it and takes the ordinary form 0x3C3; one that closes a longer word takes 0x3C2.
      // Neighbours are read from the decoded input, so their own case does not matter.
      const bool final = k > 0 && is_letter(points[k - 1]) && (k + 1 == points.size() || !is_letter(points[k + 1]));
      encode(final ? 0x3C2 : 0x3C3, out);
    } else {
      // With no locale a non-ASCII code point is written back with its case unchanged.
      encode(locale != nullptr ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale)) : c, out);
    }
  }
  return out;
}

// The plural in a connector's op name: lower-cased, then -s/-x/-z take "es" (a kind already
// ending in s too), -ch/-sh take "es", a consonant before a final y turns it into "ies",
// everything else takes "s". No dictionary: Endpoints gives "endpointses".
std::string connector_plural(std::string_view kind) {
  // Traced through the rules: Ingress gives "ingresses", NetworkPolicy "networkpolicies", Gateway
  // "gateways" and Pod "pods". The order of the tests matters, since each one returns.
  std::string w = lower_case(kind);
  // Must come before back(), which is undefined on an empty string. An empty kind therefore makes
  // the op name "list_s".
  if (w.empty()) return "s";
  const char last = w.back();
  if (last == 's' || last == 'x' || last == 'z') return w + "es";
  // Guards the look at the second-last character below: with one character, size() - 2 would wrap
  // round. A kind of "Y" gives "ys".
  if (w.size() == 1) return w + "s";
  if (w.ends_with("ch") || w.ends_with("sh")) return w + "es";
  if (last == 'y') {
    // Reads a byte and not a code point, so any non-ASCII letter before the y counts as a
    // consonant.
    const char before = w[w.size() - 2];
    if (std::string_view("aeiou").find(before) != std::string_view::npos) return w + "s";
    w.pop_back();
    return w + "ies";
  }
  return w + "s";
}

// Null both when "items" is missing and when it is not an array; callers treat either as an empty
// list and not as an error. The pointer refers into answer, so answer must outlive its use.
const json::array* items_of(const json::value& answer) {
  const json::value* items = member(answer, "items");
  return items != nullptr ? items->if_array() : nullptr;
}

// "name" always, "namespace" when given (members in key order).
json::object object_arguments(const pb::ResourceRef& ref) {
  json::object args;
  args["name"] = ref.name();
  if (!ref.namespace_().empty()) args["namespace"] = ref.namespace_();
  return args;
}

// A connector's answer for one object (GetResource and DescribeResource alike): YAML of
// whatever JSON it gave.
Task<Result<std::string, Status>> connector_object_yaml(const cluster::PersistedConnector& record,
                                                        const pb::ResourceRef& ref) {
  // Both parameters are references held across the co_await, so the caller must keep the record
  // and the ref alive until the task finishes. The handlers do so by awaiting it within the scope
  // that owns them.
  const connector::ConnectorClient client = connector_client(record);
  // Built before the co_await: GCC 12 mishandles temporaries beside one.
  Task<Result<json::value>> call = client.call("get_" + lower_case(ref.kind()), object_arguments(ref));
  Result<json::value> answer = co_await std::move(call);
  // The error is already a Status here, so get_resource and describe_resource pass it on without
  // wrapping it again.
  if (!answer) co_return internal(std::move(answer.error().message));
  co_return kube_ops::yaml::to_yaml(*answer);
}

}  // namespace

// ---- Reads ---------------------------------------------------------------------------

Unary<pb::NamespacesReply> KubernetesServer::list_namespaces(Request<pb::NamespacesRequest> request) {
  // The name from the request is resolved first, and the resolved name then decides the route: a
  // connector record, if there is one, otherwise a kubeconfig client. The other methods here, the
  // watch excepted, follow the same order.
  Result<std::string> context = kube_.registry->resolve_context(request.message.context());
  if (!context) co_return context_status(context.error());
  pb::NamespacesReply reply;

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    const connector::ConnectorClient client = connector_client(*record);
    Task<Result<json::value>> call = client.call("list_namespaces", json::object());
    Result<json::value> answer = co_await std::move(call);
    if (!answer) co_return internal(std::move(answer.error().message));
    if (const json::array* items = items_of(*answer)) {
      for (const json::value& item : *items) {
        const json::object* obj = item.if_object();
        const json::value* name = obj != nullptr ? obj->if_contains("name") : nullptr;
        // An item that is not an object, or has no string name, is skipped, so one odd entry does
        // not fail the whole list.
        if (name != nullptr && name->is_string()) reply.add_namespaces(std::string(name->get_string()));
      }
    }
    co_return reply;
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::vector<std::string>>> listing = resources::list_namespaces(*client);
  Result<std::vector<std::string>> names = co_await std::move(listing);
  if (!names) co_return internal(std::move(names.error().message));
  for (std::string& name : *names) reply.add_namespaces(std::move(name));
  co_return reply;
}

Unary<pb::KindsReply> KubernetesServer::list_resource_kinds(Request<pb::KindsRequest> request) {
  Result<std::string> context = kube_.registry->resolve_context(request.message.context());
  if (!context) co_return context_status(context.error());
  pb::KindsReply reply;

  // No call goes to the connector here; whether a record exists is all that matters, and the rows
  // come from the fixed table.
  if (kube_.registry->connector_for(*context)) {
    for (const ConnectorKind& k : kConnectorKinds) {
      pb::KindRow* row = reply.add_kinds();
      row->set_group(std::string(k.group));
      row->set_version("v1");
      row->set_kind(std::string(k.kind));
      row->set_plural(std::string(k.plural));
      row->set_namespaced(k.namespaced);
    }
    co_return reply;
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::vector<resources::KindEntry>>> discovery = resources::list_kinds(*client);
  Result<std::vector<resources::KindEntry>> kinds = co_await std::move(discovery);
  if (!kinds) co_return internal(std::move(kinds.error().message));
  // On a kubeconfig cluster the kinds come from the cluster, so group and version vary by entry,
  // unlike the constant "v1" above.
  for (resources::KindEntry& entry : *kinds) {
    pb::KindRow* row = reply.add_kinds();
    row->set_group(std::move(entry.group));
    row->set_version(std::move(entry.version));
    row->set_kind(std::move(entry.kind));
    row->set_plural(std::move(entry.plural));
    row->set_namespaced(entry.namespaced);
  }
  co_return reply;
}

Unary<pb::ListResourcesReply> KubernetesServer::list_resources(Request<pb::ListResourcesRequest> request) {
  pb::ListResourcesRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  pb::ListResourcesReply reply;

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    json::object args;
    // Leaving the argument out, and not sending an empty string, is how a request without a
    // namespace reaches the connector.
    if (!message.namespace_().empty()) args["namespace"] = message.namespace_();
    const connector::ConnectorClient client = connector_client(*record);
    // The op name uses the plural, such as "list_pods", whereas fetching one object uses the
    // singular, such as "get_pod". The API version is not sent; it is just handed to the row
    // conversion below.
    Task<Result<json::value>> call = client.call("list_" + connector_plural(message.kind()), std::move(args));
    Result<json::value> answer = co_await std::move(call);
    if (!answer) co_return internal(std::move(answer.error().message));
    if (const json::array* items = items_of(*answer)) {
      for (pb::ResourceRow& row : resources::resource_rows_from_json(message.kind(), message.api_version(), *items)) {
        *reply.add_items() = std::move(row);
      }
    }
    co_return reply;
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::vector<resources::ResourceSummary>>> listing =
      resources::list_resources(*client, message.kind(), message.api_version(), message.namespace_());
  Result<std::vector<resources::ResourceSummary>> rows = co_await std::move(listing);
  if (!rows) co_return internal(std::move(rows.error().message));
  // The number of rows is known, so the repeated field is sized once before the rows are moved in.
  reply.mutable_items()->Reserve(static_cast<int>(rows->size()));
  for (resources::ResourceSummary& summary : *rows) *reply.add_items() = resources::to_row(std::move(summary));
  co_return reply;
}

Unary<pb::GetResourceReply> KubernetesServer::get_resource(Request<pb::GetResourceRequest> request) {
  const pb::GetResourceRequest& message = request.message;
  // Tested before the context is resolved, so a request without a ref gets invalid_argument
  // whatever context it names.
  if (!message.has_ref()) co_return missing_ref();
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  const pb::ResourceRef& ref = message.ref();
  pb::GetResourceReply reply;

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    // The ref's API version plays no part on this route: the connector gets the kind through the
    // op name, and the name and namespace as arguments.
    Task<Result<std::string, Status>> fetch = connector_object_yaml(*record, ref);
    Result<std::string, Status> text = co_await std::move(fetch);
    if (!text) co_return std::move(text).error();
    reply.set_yaml(std::move(*text));
    co_return reply;
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::string>> get = resources::get_yaml(*client, ref.kind(), ref.api_version(), ref.name(), ref.namespace_());
  Result<std::string> text = co_await std::move(get);
  if (!text) co_return internal(std::move(text.error().message));
  reply.set_yaml(std::move(*text));
  co_return reply;
}

Unary<pb::DescribeReply> KubernetesServer::describe_resource(Request<pb::GetResourceRequest> request) {
  const pb::GetResourceRequest& message = request.message;
  if (!message.has_ref()) co_return missing_ref();
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  const pb::ResourceRef& ref = message.ref();
  pb::DescribeReply reply;

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    // The same fetch as in get_resource, so on a connector cluster the describe text is the
    // object's YAML. The kubeconfig route below builds its text through resources::describe
    // instead.
    Task<Result<std::string, Status>> fetch = connector_object_yaml(*record, ref);
    Result<std::string, Status> text = co_await std::move(fetch);
    if (!text) co_return std::move(text).error();
    reply.set_text(std::move(*text));
    co_return reply;
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Result<std::string>> describe =
      resources::describe(*client, ref.kind(), ref.api_version(), ref.name(), ref.namespace_());
  Result<std::string> text = co_await std::move(describe);
  if (!text) co_return internal(std::move(text.error().message));
  reply.set_text(std::move(*text));
  co_return reply;
}

// ---- Writes and the watch ------------------------------------------------------------

Unary<pb::AckReply> KubernetesServer::apply_resource(Request<pb::ApplyRequest> request) {
  const pb::ApplyRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    // Comes before the YAML is parsed, so a read-only connector cluster answers with the read-only
    // status even for a manifest that does not parse.
    if (kube_.registry->read_only_for(*context)) co_return read_only_status();
    const connector::ConnectorClient client = connector_client(*record);
    // The connector takes the manifest as JSON, so the YAML is converted here. Text that does not
    // parse is the caller's mistake and ends as invalid_argument, with nothing sent.
    Result<json::value> manifest = kube_ops::yaml::parse_document(message.yaml());
    if (!manifest) co_return status(StatusCode::invalid_argument, wrap("parse yaml", manifest.error()).message);
    json::object args;
    args["manifest"] = std::move(*manifest);
    Task<Result<json::value>> call = client.call("apply_manifest", std::move(args));
    Result<json::value> answer = co_await std::move(call);
    // From here on a failure is reported in the reply, not as a status, so a client has to look at
    // ok as well as the call's own result.
    co_return ack(std::move(answer));
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  // Unlike the connector route, the YAML text is handed over unparsed, so a parse failure found
  // there would arrive in the reply's error and not as invalid_argument.
  Task<Outcome> apply = resources::apply_manifest(*client, message.yaml());
  Outcome applied = co_await std::move(apply);
  co_return ack(std::move(applied));
}

Unary<pb::AckReply> KubernetesServer::delete_resource(Request<pb::DeleteResourceRequest> request) {
  const pb::DeleteResourceRequest& message = request.message;
  if (!message.has_ref()) co_return missing_ref();
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());
  const pb::ResourceRef& ref = message.ref();

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    // Refused before a connector client is made, so nothing is sent to the cluster.
    if (kube_.registry->read_only_for(*context)) co_return read_only_status();
    const connector::ConnectorClient client = connector_client(*record);
    json::object args;
    args["apiVersion"] = ref.api_version();
    // Deletion uses one op for every kind, so the kind travels as an argument in its original
    // case, with no lower-casing or plural, and the API version goes along with it.
    args["kind"] = ref.kind();
    args["name"] = ref.name();
    if (!ref.namespace_().empty()) args["namespace"] = ref.namespace_();
    Task<Result<json::value>> call = client.call("delete_resource", std::move(args));
    Result<json::value> answer = co_await std::move(call);
    co_return ack(std::move(answer));
  }

  Task<Result<kube::Client, Status>> lookup = client_for(*context);
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  Task<Outcome> remove =
      resources::delete_resource(*client, ref.kind(), ref.api_version(), ref.name(), ref.namespace_());
  Outcome removed = co_await std::move(remove);
  // As with apply, a failed delete gives a normal reply with ok false, while a failed client
  // lookup above ends the call with a status.
  co_return ack(std::move(removed));
}

Streaming<pb::ResourceEvent> KubernetesServer::watch_resources(Request<pb::ListResourcesRequest> request) {
  const pb::ListResourcesRequest& message = request.message;
  // The context goes straight to the client lookup: a connector cluster has no kubeconfig
  // context of its name and ends here.
  Task<Result<kube::Client, Status>> lookup = client_for(message.context());
  Result<kube::Client, Status> client = co_await std::move(lookup);
  if (!client) co_return std::move(client).error();
  // An empty kind or namespace is not checked here; the values go on as the request gave them.
  auto watch = resources::watch_resources(*client, message.kind(), message.api_version(), message.namespace_());
  Result<std::unique_ptr<util::ItemStream<pb::ResourceEvent>>> stream = co_await std::move(watch);
  // Covers just a failure to open the watch. Once it is open, the stream is handed to the caller
  // and this method takes no further part in it.
  if (!stream) co_return internal(std::move(stream.error().message));
  co_return std::move(*stream);
}

}  // namespace tolvane::handlers
