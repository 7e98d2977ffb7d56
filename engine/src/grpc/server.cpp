/*
 * Serves the engine's RPC methods as coroutines of one shared KubernetesServer: sessions, updates
 * and restart, client state, cache, clusters and shell completion. A method that concerns a
 * cluster asks the registry in kube_ first; a connector record leads to a ConnectorClient built
 * from it, any other context to a kube::Client. Connector answers arrive as loose JSON, which
 * small readers turn into fields with empty or zero defaults. The manifest probes of the cluster
 * list and the completion call run inside within(), which races them against a timer from limits_.
 * Failures to reach a cluster travel in the reply's error text, while a non-OK status is kept for
 * contexts that cannot be set or resolved and for unimplemented methods.
 */
#include "grpc/server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "connector.h"
#include "kube_ops/complete.h"
#include "kube_ops/nodes.h"
#include "panic.h"
#include "seal.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tolvane::grpc {

namespace json = boost::json;

namespace {

// Counts decoded bytes, not characters: 32 bytes make 44 characters of padded base64.
constexpr std::size_t kClientKeyBytes = 32;

// The answer of a method whose body is not part of this engine build yet.
Status not_available(std::string_view rpc) {
  // The view becomes a string first, because operator+ does not join a string_view and a literal.
  // "ListPods" gives "ListPods is not available yet".
  return status(StatusCode::unimplemented, std::string(rpc) + " is not available yet");
}

// The login name of the effective user, or "unknown" when the account database has no
// usable name for it.
std::string effective_user_name() {
  // sysconf gives -1 when the system names no limit. The buffer then starts at 1024 bytes, so it
  // is never empty and the doubling below can make progress.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  const uid_t euid = ::geteuid();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Starting from 1024 bytes, ten doublings reach 1 MiB; a
    // further ERANGE at that size falls through to the test below and ends as "unknown", so the
    // loop is bounded.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with a null result when the user simply has no entry, so the return
    // code alone does not prove that one was found.
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "unknown";
    // pw_name points into the local buffer, so the text has to be copied before the function
    // returns.
    std::string name = found->pw_name;
    // The name ends up in the session reply, and protobuf string fields must hold valid UTF-8.
    if (!util::is_utf8(name)) return "unknown";
    return name;
  }
}

// A client key that the session can seal to: standard base64 of exactly 32 bytes.
bool usable_client_key(std::string_view text) {
  // Text that does not decode is refused before its size is looked at. An empty key is refused as
  // well, whether decoding fails or yields zero bytes.
  std::optional<std::string> raw = util::base64_decode(text);
  return raw && raw->size() == kClientKeyBytes;
}

// One status line on the standard error stream, written in one piece.
void print_line(std::string line) {
  // The newline joins the text before the first write, so that a line and its end normally leave
  // in one system call and do not mix with other output.
  line.push_back('\n');
  std::string_view rest = line;
  // write may take only part of the data, so the loop goes on with what is left. An interrupted
  // call is repeated; any other error, or no progress, drops the rest, as there is no other place
  // to report it.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// RestartEngine's task: waits a moment so the reply reaches the client, then replaces the
// process with the engine's executable, carrying the account. Returns only on failure.
Task<void> restart_after_delay(std::string staged, std::string uid, std::optional<std::string> token) {
  // This coroutine runs detached from the request that started it, which is why its parameters are
  // values: the frame owns its copies of the version and the account during the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so the next line
  // can end the task quietly without restarting anything.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the runtime is going away
  print_line("tolvane-kubernetes: restarting the engine on UI request (\u2192 v" + staged + ")\u2026");
  Error failed = selfupdate::reexec_for_restart(uid, token);
  print_line("tolvane-kubernetes: engine restart re-exec failed: " + failed.message);
}

// ---- Connector services and time limits ----

// The client of a connector cluster, from its record.
connector::ConnectorClient connector_client(const cluster::PersistedConnector& record) {
  // No client is kept between requests. Callers fetch the record and build a new one, so a request
  // works with the address and keys the registry held when it asked.
  return connector::ConnectorClient::with_auth(record.base_url, record.api_key, record.auth_token)
      .with_write_key(record.write_key);
}

// Gives the result an empty form. An optional can be default-constructed whatever T is, and it
// lets race_with_timer return a finished result and a timeout as the same type.
template <class T>
Task<std::optional<T>> as_optional(Task<T> work) {
  T value = co_await std::move(work);
  co_return std::optional<T>(std::move(value));
}

// Runs the work and a timer side by side. The || operator takes the first one that succeeds and
// cancels the other. Work that throws does not win the race: the timer goes on, and the caller
// gets nothing once the limit has passed.
template <class T>
Task<std::optional<T>> race_with_timer(Task<T> work, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The limit counts from here. An Asio awaitable does not start until it is awaited, so the work
  // has not used up any of its time yet.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Task<std::optional<T>> attempt = as_optional(std::move(work));
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  std::variant<std::optional<T>, std::monostate> first = co_await (std::move(attempt) || std::move(expiry));
  // Alternative 1 of the variant is the timer, alternative 0 the wrapped result.
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// The work's result, or nothing when `limit` passes first; the work is then cancelled, which
// drops its outstanding request. The race runs on a strand of its own: racing waits on a
// multi-threaded pool without one lets cancellation collide with completion.
template <class T>
Task<std::optional<T>> within(Task<T> work, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // This only creates the race. It starts once co_spawn runs it on the strand, so the executor it
  // sees inside is the strand and its timer is bound there too.
  Task<std::optional<T>> race = race_with_timer(std::move(work), limit);
  std::optional<T> result =
      co_await asio::co_spawn(asio::make_strand(executor), std::move(race), asio::use_awaitable);
  co_return result;
}

// ---- JSON answers of connector services ----

const json::value* member(const json::value& v, std::string_view key) {
  // A value that is not an object and an object without the key both give null. The pointer refers
  // into v, which must therefore outlive its use.
  const json::object* obj = v.if_object();
  return obj != nullptr ? obj->if_contains(key) : nullptr;
}

// A missing member and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// A non-negative JSON integer as its low 32 bits; 0 for anything else.
std::uint32_t count_member(const json::value* v, std::string_view key) {
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. For
  // example 3 gives 3, -3 and 3.0 give 0, and 4294967301 wraps to 5.
  const json::value* m = v != nullptr ? member(*v, key) : nullptr;
  if (m == nullptr) return 0;
  if (m->is_uint64()) return static_cast<std::uint32_t>(m->get_uint64());
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint32_t>(m->get_int64());
  return 0;
}

// What the "cluster_info" operation tells.
struct ClusterInfo {
  // Empty when the answer has no "version" string.
  std::string version;
  // For both counts 0 can also mean that the connector did not tell.
  std::uint32_t nodes_total = 0;
  std::uint32_t nodes_ready = 0;
};

// Reads {"version": "x", "nodes": {"total": 3, "ready": 2}} as "x", 3 and 2. Without "nodes" the
// pointer is null, which count_member accepts, so both counts become 0; an odd answer is never an
// error here.
ClusterInfo cluster_info_of(const json::value& result) {
  const json::value* nodes = member(result, "nodes");
  return ClusterInfo{string_member(result, "version"), count_member(nodes, "total"),
                     count_member(nodes, "ready")};
}

// A connector cluster's "cluster_info", read into its three fields.
Task<Result<ClusterInfo>> connector_cluster_info(const cluster::PersistedConnector& record) {
  // The record is held by reference across the wait, so the caller has to keep it alive until this
  // task finishes. The client is a local for the same reason: it must outlast the call made on it.
  const connector::ConnectorClient client = connector_client(record);
  // Built before the co_await: GCC 12 mishandles temporaries beside one.
  Task<Result<json::value>> call = client.call("cluster_info", json::object());
  Result<json::value> answer = co_await std::move(call);
  if (!answer) co_return std::move(answer).error();
  co_return cluster_info_of(*answer);
}

// The "cwd" of a shell state when it is a JSON string; nothing otherwise.
std::optional<std::string> cwd_of(const json::value* state) {
  // Accepts null, so callers can pass an absent state directly. An empty "cwd" string still comes
  // back as a value here; complete_exec is what treats it as unknown.
  const json::value* cwd = state != nullptr ? member(*state, "cwd") : nullptr;
  if (cwd == nullptr || !cwd->is_string()) return std::nullopt;
  return std::string(cwd->get_string());
}

// The arguments of a command run in a connector pod terminal (members in key order).
json::object pod_exec_arguments(const pb::CompleteExecRequest& request, const std::string& command,
                                const std::optional<json::value>& state) {
  // Boost.JSON objects keep insertion order, so the order of these statements is the order sent.
  // Optional parts are left out rather than sent empty: pod "web-0" with no container, namespace
  // or state gives {"command": "true", "name": "web-0"}.
  json::object args;
  args["command"] = command;
  if (!request.container().empty()) args["container"] = request.container();
  args["name"] = request.pod();
  if (!request.namespace_().empty()) args["namespace"] = request.namespace_();
  if (state) args["state"] = *state;
  return args;
}

}  // namespace

Status read_only_status() { return status(StatusCode::permission_denied, "cluster is read-only"); }

Status context_status(const Error& cause) { return status(StatusCode::failed_precondition, cause.message); }

// The data members are const, so all of them have to be set in this list and stay the same for the
// life of the object. The arguments are taken by value and moved in.
KubernetesServer::KubernetesServer(std::string uid, std::optional<std::string> reexec_token,
                                   std::shared_ptr<cluster::ClusterRegistry> registry, SealRegistry seals,
                                   std::shared_ptr<client_state::ClientStateStore> client_state,
                                   std::shared_ptr<cache::CacheStore> cache,
                                   std::shared_ptr<selfupdate::UpdateState> updates, MethodLimits limits)
    : uid_(std::move(uid)),
      reexec_token_(std::move(reexec_token)),
      kube_(std::move(registry)),
      seals_(std::move(seals)),
      client_state_(std::move(client_state)),
      cache_(std::move(cache)),
      updates_(std::move(updates)),
      limits_(limits) {}

std::shared_ptr<KubernetesServer> KubernetesServer::create(std::shared_ptr<cluster::ClusterRegistry> registry,
                                                           SealRegistry seals,
                                                           std::shared_ptr<selfupdate::UpdateState> updates,
                                                           std::string uid,
                                                           std::optional<std::string> reexec_token,
                                                           MethodLimits limits) {
  // Plain new is used because make_shared cannot reach the private constructor. The stored client
  // state is loaded here, and each server object starts with a CacheStore of its own.
  return std::shared_ptr<KubernetesServer>(
      new KubernetesServer(std::move(uid), std::move(reexec_token), std::move(registry), std::move(seals),
                           client_state::ClientStateStore::load(), std::make_shared<cache::CacheStore>(),
                           std::move(updates), limits));
}

Task<Result<kube::Client, Status>> KubernetesServer::client_for(std::string context) const {
  // The context is a value parameter, so it lives in the coroutine frame and can be moved on.
  // Callers get the registry's error already turned into a Status that they can return as their
  // own answer.
  Task<Result<kube::Client>> lookup = kube_.registry->client_for(std::move(context));
  Result<kube::Client> client = co_await std::move(lookup);
  if (!client) co_return context_status(client.error());
  co_return std::move(client).value();
}

// ---- Session and update status -------------------------------------------------------

Unary<pb::CreateSessionReply> KubernetesServer::create_session(Request<pb::CreateSessionRequest> request) {
  const pb::CreateSessionRequest& message = request.message;
  // An old client that sends no version speaks the first protocol.
  const std::uint32_t client_major = message.has_client_version() ? message.client_version().major() : 1;

  pb::CreateSessionReply reply;
  reply.set_session_id("ses_" + util::uuid_v4());
  reply.mutable_engine_version()->set_major(messages::ENGINE_PROTOCOL_MAJOR);
  reply.mutable_engine_version()->set_minor(messages::ENGINE_PROTOCOL_MINOR);

  // Only the major number decides; the client's minor number is not looked at. An incompatible
  // client still gets a session id and the rest of the reply, but no keys are made for it.
  const bool compatible = client_major == messages::ENGINE_PROTOCOL_MAJOR;
  reply.set_compatible(compatible);
  if (!compatible) {
    reply.set_mismatch_reason(messages::mismatch_reason(client_major, messages::ENGINE_PROTOCOL_MAJOR));
  } else if (usable_client_key(message.client_pub())) {
    // A new pair is made for each session. The secret half stays in the registry beside the
    // client's key, and only the public half leaves in the reply. The entry is stored before the
    // reply is sent, so it is there when the client's next call arrives.
    seal::KeyPair keys = seal::generate_keypair();
    seals_.insert(reply.session_id(), SessionKeys{std::move(keys.secret), message.client_pub()});
    reply.set_engine_pub(std::move(keys.public_key));
  }
  // Any other key leaves the session unsealed; that is not an error.

  reply.set_user(effective_user_name());
  // Having no current context is reported as an empty string, not as a failure of the session.
  reply.set_current_context(kube_.registry->current_context().value_or(""));
  reply.set_engine_build(std::string(selfupdate::kEngineVersion));
  // Read once for both fields below, so the flag and the version agree even if an update gets
  // staged meanwhile.
  std::optional<std::string> staged = updates_->staged_version();
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::GetUpdateStatusReply> KubernetesServer::get_update_status(Request<pb::GetUpdateStatusRequest>) {
  std::optional<std::string> staged = updates_->staged_version();
  pb::GetUpdateStatusReply reply;
  reply.set_current_version(updates_->current);
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::RestartEngineReply> KubernetesServer::restart_engine(Request<pb::RestartEngineRequest>) {
  // Taken before the restart task starts, so the line it prints names the version that was staged
  // when the request came in.
  std::string staged = updates_->staged_version().value_or("");
  // The executor goes into a local first: GCC 12 mishandles temporaries beside a co_await.
  const auto executor = co_await asio::this_coro::executor;
  // The task is started but not awaited; its 250 ms delay leaves time for the reply below to go
  // out. It gets copies of the account, and PanicBarrier receives its completion, including an
  // exception that escapes it.
  asio::co_spawn(executor, restart_after_delay(std::move(staged), uid_, reexec_token_),
                 panic::PanicBarrier{});
  pb::RestartEngineReply reply;
  // Accepted means only that the restart is scheduled. If the re-exec fails later, that shows on
  // standard error and the engine keeps running.
  reply.set_accepted(true);
  // The local string was moved into the task, so the version is asked for again.
  reply.set_staged_version(updates_->staged_version().value_or(""));
  co_return reply;
}

// ---- Client state and cache ----------------------------------------------------------

Unary<pb::GetClientStateReply> KubernetesServer::get_client_state(
    Request<pb::GetClientStateRequest> request) {
  pb::GetClientStateReply reply;
  // For an unknown key the reply keeps its defaults, with found false. A client must look at found
  // to tell that case from a stored empty value.
  if (std::optional<std::string> value = client_state_->get(request.message.key())) {
    reply.set_value(std::move(*value));
    reply.set_found(true);
  }
  co_return reply;
}

Unary<pb::SetClientStateReply> KubernetesServer::set_client_state(
    Request<pb::SetClientStateRequest> request) {
  pb::SetClientStateReply reply;
  // The request belongs to this coroutine, so its strings can be moved out instead of copied. The
  // store's own verdict becomes the success flag.
  reply.set_ok(client_state_->set(std::move(*request.message.mutable_key()),
                                  std::move(*request.message.mutable_value())));
  co_return reply;
}

Unary<pb::CacheGetReply> KubernetesServer::cache_get(Request<pb::CacheGetRequest> request) {
  pb::CacheGetReply reply;
  if (std::optional<cache::Entry> entry = cache_->get(request.message.key())) {
    // Moving the value out leaves the entry's time untouched, so reading refreshed_at afterwards
    // is fine.
    reply.set_value(std::move(entry->value));
    reply.set_found(true);
    reply.set_refreshed_at(entry->refreshed_at);
  }
  co_return reply;
}

Unary<pb::CacheSetReply> KubernetesServer::cache_set(Request<pb::CacheSetRequest> request) {
  const cache::SetResult result = cache_->set(request.message.key(), request.message.value());
  pb::CacheSetReply reply;
  // ok tells the client whether the entry is really stored, so it never trusts a value
  // that a later CacheGet cannot give back.
  reply.set_ok(result.written);
  reply.set_refreshed_at(result.refreshed_at);
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::cache_delete(Request<pb::CacheDeleteRequest> request) {
  pb::AckReply reply;
  reply.set_ok(cache_->remove(request.message.key()));
  co_return reply;
}

// ---- Clusters ------------------------------------------------------------------------

Unary<pb::ListClustersReply> KubernetesServer::list_clusters(Request<pb::ListClustersRequest>) {
  const std::shared_ptr<cluster::ClusterRegistry>& registry = kube_.registry;
  pb::ListClustersReply reply;
  // This first pass needs no network: each cluster gets its row from the registry before a
  // connector is asked, so a silent connector cannot remove anything from the list.
  for (cluster::ClusterEntry& entry : registry->list()) {
    pb::ClusterRow* row = reply.add_clusters();
    row->set_context(std::move(entry.context));
    row->set_cluster(std::move(entry.cluster));
    row->set_server(std::move(entry.server));
    row->set_namespace_(std::move(entry.ns));
    row->set_user(std::move(entry.user));
    row->set_connected(entry.connected);
    row->set_current(entry.current);
    row->set_is_connector(entry.is_connector);
    row->set_read_only(entry.read_only);
  }
  // One connector after another; one that does not answer in time keeps its row as it is.
  for (int i = 0; i < reply.clusters_size(); ++i) {
    // The pointer is held across the wait below. It stays valid because this loop adds no rows to
    // the reply.
    pb::ClusterRow* row = reply.mutable_clusters(i);
    if (!row->is_connector()) continue;
    // Looked up again for each row, because the connector may have been removed while an earlier
    // one was being probed.
    std::optional<cluster::PersistedConnector> record = registry->connector_for(row->context());
    if (!record) continue;
    const connector::ConnectorClient client = connector_client(*record);
    Task<Result<connector::ConnectorManifest>> probe = client.manifest();
    // The limit applies to each connector and the probes run in turn, so the waits add up: with
    // the default of 6 seconds, three silent connectors delay the reply by about 18 seconds.
    std::optional<Result<connector::ConnectorManifest>> manifest =
        co_await within(std::move(probe), limits_.manifest_probe);
    // There are two layers: an empty optional is a timeout, a failed Result inside it is an error
    // from the connector. Both leave the row with what the registry knew.
    if (!manifest || !manifest->ok()) continue;
    // The connector's current answer replaces the registry's flag as well as the row's, so the two
    // show the same state.
    registry->set_connector_read_only(row->context(), (*manifest)->read_only);
    row->set_read_only((*manifest)->read_only);
    for (std::string& name : (*manifest)->force_exec) row->add_force_exec(std::move(name));
  }
  co_return reply;
}

Unary<pb::ContextReply> KubernetesServer::get_context(Request<pb::GetContextRequest>) {
  pb::ContextReply reply;
  reply.set_context(kube_.registry->current_context().value_or(""));
  co_return reply;
}

Unary<pb::ContextReply> KubernetesServer::set_context(Request<pb::SetContextRequest> request) {
  Outcome set = kube_.registry->set_current_context(request.message.context());
  if (!set) co_return status(StatusCode::invalid_argument, set.error().message);
  pb::ContextReply reply;
  // The name is moved out of the request only now, since the registry had to read it above.
  reply.set_context(std::move(*request.message.mutable_context()));
  co_return reply;
}

Unary<pb::ConnectReply> KubernetesServer::connect_cluster(Request<pb::ConnectRequest> request) {
  const std::string& requested = request.message.context();
  // A name that cannot be resolved is not an error yet. The text is tried as a connector name as
  // it stands, and if none matches, client_for below decides and supplies the error text.
  Result<std::string> resolved = kube_.registry->resolve_context(requested);
  const std::string context = resolved ? *resolved : requested;
  pb::ConnectReply reply;

  // Connectors are tried first. For them a real answer is needed: a failed "cluster_info" makes
  // the whole connect fail, unlike the version call further down.
  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(context)) {
    Task<Result<ClusterInfo>> lookup = connector_cluster_info(*record);
    Result<ClusterInfo> info = co_await std::move(lookup);
    if (!info) {
      reply.set_error(std::move(info.error().message));
      co_return reply;
    }
    reply.set_ok(true);
    reply.set_server_version(std::move(info->version));
    co_return reply;
  }

  Task<Result<kube::Client>> lookup = kube_.registry->client_for(requested);
  Result<kube::Client> client = co_await std::move(lookup);
  if (!client) {
    reply.set_error(std::move(client.error().message));
    co_return reply;
  }
  // A cluster whose client could be built counts as connected even when it does not answer.
  kube::ApiResult<json::value> version = co_await client->version();
  reply.set_ok(true);
  // A failed version call, or an answer without "gitVersion", leaves the server version empty.
  if (version) reply.set_server_version(string_member(*version, "gitVersion"));
  co_return reply;
}

Unary<pb::HealthReply> KubernetesServer::cluster_health(Request<pb::HealthRequest> request) {
  const std::string& requested = request.message.context();
  // Same look-up as in connect_cluster, with the same fallback to the text as it was sent.
  Result<std::string> resolved = kube_.registry->resolve_context(requested);
  const std::string context = resolved ? *resolved : requested;
  pb::HealthReply reply;

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(context)) {
    Task<Result<ClusterInfo>> lookup = connector_cluster_info(*record);
    Result<ClusterInfo> info = co_await std::move(lookup);
    if (!info) {
      reply.set_error(std::move(info.error().message));
      co_return reply;
    }
    reply.set_healthy(true);
    reply.set_server_version(std::move(info->version));
    reply.set_nodes_total(info->nodes_total);
    reply.set_nodes_ready(info->nodes_ready);
    co_return reply;
  }

  Task<Result<kube::Client>> lookup = kube_.registry->client_for(requested);
  Result<kube::Client> client = co_await std::move(lookup);
  if (!client) {
    reply.set_error(std::move(client.error().message));
    co_return reply;
  }
  kube::ApiResult<json::value> version = co_await client->version();
  // Stricter than connect_cluster: an API server that does not answer is unhealthy here, although
  // its client could be built.
  if (!version) {
    reply.set_error("api unreachable: " + version.error().message);
    co_return reply;
  }
  reply.set_server_version(string_member(*version, "gitVersion"));
  // The node counts are a bonus: a failed listing leaves them at 0 and is not reported.
  Task<Result<std::vector<pb::NodeRow>>> listing = kube_ops::nodes::list_nodes(*client);
  Result<std::vector<pb::NodeRow>> nodes = co_await std::move(listing);
  if (nodes) {
    // Three rows of which two are ready give 3 and 2.
    reply.set_nodes_total(static_cast<std::uint32_t>(nodes->size()));
    reply.set_nodes_ready(static_cast<std::uint32_t>(
        std::count_if(nodes->begin(), nodes->end(), [](const pb::NodeRow& row) { return row.ready(); })));
  }
  // Healthy means that the API server answered the version call. The node counts have no say: 0
  // ready nodes out of 3 is still reported as healthy.
  reply.set_healthy(true);
  co_return reply;
}

Unary<pb::AddKubeconfigReply> KubernetesServer::add_kubeconfig(Request<pb::AddKubeconfigRequest> request) {
  // One kubeconfig can bring in several contexts, so the names come back as a list. A refusal is
  // reported in the reply and not as a status.
  Result<std::vector<std::string>> added =
      kube_.registry->add_kubeconfig(request.message.yaml(), request.message.name());
  pb::AddKubeconfigReply reply;
  if (!added) {
    reply.set_error(std::move(added.error().message));
    co_return reply;
  }
  reply.set_ok(true);
  for (std::string& context : *added) reply.add_contexts(std::move(context));
  co_return reply;
}

Unary<pb::AddConnectorReply> KubernetesServer::add_connector_cluster(
    Request<pb::AddConnectorRequest> request) {
  const pb::AddConnectorRequest& message = request.message;
  // The trimmed name and address are views into the request. The request lives in the coroutine
  // frame, so they stay valid across the wait for the manifest.
  const std::string_view name = util::trim(message.name());
  const std::string_view url = util::trim(message.url());
  pb::AddConnectorReply reply;
  // Tested after trimming, so a name made only of spaces is refused too.
  if (name.empty()) {
    reply.set_error("connector name is required");
    co_return reply;
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    reply.set_error("connector url must start with http:// or https://");
    co_return reply;
  }

  const connector::ConnectorClient client =
      connector::ConnectorClient::with_auth(url, message.api_key(), message.auth_token())
          .with_write_key(message.write_key());
  // The connector has to answer before anything is stored, so one that cannot be reached leaves no
  // entry behind. Its answer also supplies the read-only flag that is saved with it.
  Result<connector::ConnectorManifest> manifest = co_await client.manifest();
  if (!manifest) {
    reply.set_error("connector unreachable: " + manifest.error().message);
    co_return reply;
  }

  const bool read_only = manifest->read_only;
  // Set before the registry is asked, so the client learns the flag even when adding the connector
  // fails.
  reply.set_read_only(read_only);
  Result<std::string> context = kube_.registry->add_connector(
      name, url, message.api_key(), message.auth_token(), message.write_key(), read_only);
  if (!context) {
    reply.set_error(std::move(context.error().message));
    co_return reply;
  }
  reply.set_ok(true);
  reply.set_context(std::move(*context));
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::remove_connector_cluster(Request<pb::RemoveConnectorRequest> request) {
  Outcome removed = kube_.registry->remove_connector(request.message.context());
  pb::AckReply reply;
  reply.set_ok(removed.ok());
  if (!removed) reply.set_error(std::move(removed.error().message));
  co_return reply;
}

Unary<pb::GetConnectorReply> KubernetesServer::get_connector(Request<pb::GetConnectorRequest> request) {
  pb::GetConnectorReply reply;
  // The context is used exactly as sent, without the resolve_context step of connect_cluster. With
  // no match the reply keeps its defaults, and found stays false.
  std::optional<cluster::PersistedConnector> record =
      kube_.registry->connector_for(request.message.context());
  if (!record) co_return reply;
  reply.set_found(true);
  reply.set_name(std::move(record->name));
  reply.set_base_url(std::move(record->base_url));
  reply.set_api_key(std::move(record->api_key));
  reply.set_auth_token(std::move(record->auth_token));
  reply.set_write_key(std::move(record->write_key));
  co_return reply;
}

// ---- Completion ----------------------------------------------------------------------

Unary<pb::CompleteExecReply> KubernetesServer::complete_exec(Request<pb::CompleteExecRequest> request) {
  const pb::CompleteExecRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  // Only an unresolvable context ends the call with a status. The failures after this point go
  // into the reply's error text.
  if (!context) co_return context_status(context.error());

  pb::CompleteExecReply reply;
  std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context);
  if (!record) {
    reply.set_error("completion is only served for connector clusters");
    co_return reply;
  }

  // Built from the resolved name, not from the request's text, so that different ways of naming
  // one context lead to the same shell state.
  const std::string key =
      kube_ops::terminal_key(*context, message.namespace_(), message.pod(), message.container());
  // Read only: a completion never stores a shell state, it only renews the one it reads.
  const std::optional<json::value> state = kube_.shells.get(key);
  const std::string stored_cwd = cwd_of(state ? &*state : nullptr).value_or("");

  // Three cases follow. Without a target only the working directory is wanted; a bare command name
  // needs no listing; anything else lists a directory.
  const std::optional<kube_ops::complete::CompletionTarget> target =
      kube_ops::complete::target_for(message.line());
  std::string command;
  if (!target) {
    // The stored directory already answers the question, so the pod is not contacted at all.
    if (!stored_cwd.empty()) {
      reply.set_cwd(stored_cwd);
      co_return reply;
    }
    command = "true";  // run only to learn the working directory
  } else if (target->first_word && !target->has_slash) {
    // A command name is being typed: nothing to list.
    reply.set_prefix(target->partial);
    reply.set_cwd(stored_cwd);
    co_return reply;
  } else {
    // A first word that contains a slash comes here too, since it is a path and not a bare command
    // name.
    command = kube_ops::complete::ls_command(target->dir);
  }

  const connector::ConnectorClient client = connector_client(*record);
  // The stored shell state goes along, when there is one, so the connector gets the earlier state
  // together with the command.
  json::value arguments = pod_exec_arguments(message, command, state);
  Task<Result<json::value>> call = client.call("pod_exec", std::move(arguments));
  std::optional<Result<json::value>> answer = co_await within(std::move(call), limits_.completion);
  // An empty optional means the time ran out, a failed Result carries the connector's own message.
  // Either way the client still gets the last known directory.
  if (!answer || !answer->ok()) {
    reply.set_error(answer ? std::move(answer->error().message) : std::string("completion timed out"));
    reply.set_cwd(stored_cwd);
    co_return reply;
  }

  const json::value& result = answer->value();
  const json::value* answered_state = member(result, "state");
  // The directory from the answer wins over the stored one, which remains the fallback when the
  // answer has none.
  reply.set_cwd(cwd_of(answered_state).value_or(stored_cwd));
  if (!target) co_return reply;
  // An answer without a "stdout" string gives no candidates but is not an error.
  if (const json::value* out = member(result, "stdout"); out != nullptr && out->is_string()) {
    for (std::string& name : kube_ops::complete::parse_listing(out->get_string())) {
      reply.add_candidates(std::move(name));
    }
  }
  // The candidates are not narrowed here: neither the command nor parse_listing is given the typed
  // part. The client receives it as the prefix and can match the names against it.
  reply.set_prefix(target->partial);
  co_return reply;
}

// ---- Methods whose bodies this build does not have yet --------------------------------

#define TOLVANE_NOT_AVAILABLE(Rpc, snake, Req, Rep, Kind) \
  Kind<pb::Rep> KubernetesServer::snake(Request<pb::Req>) { co_return not_available(#Rpc); }

// Each line defines one whole method; this one returns Unary<pb::NamespacesReply> and fails with
// "ListNamespaces is not available yet". A streaming method ends the same way, without sending an
// event. When a method gets a real body its line must go, or it would be defined twice.
TOLVANE_NOT_AVAILABLE(ListNamespaces, list_namespaces, NamespacesRequest, NamespacesReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResourceKinds, list_resource_kinds, KindsRequest, KindsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListResources, list_resources, ListResourcesRequest, ListResourcesReply, Unary)
TOLVANE_NOT_AVAILABLE(GetResource, get_resource, GetResourceRequest, GetResourceReply, Unary)
TOLVANE_NOT_AVAILABLE(DescribeResource, describe_resource, GetResourceRequest, DescribeReply, Unary)
TOLVANE_NOT_AVAILABLE(ApplyResource, apply_resource, ApplyRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DeleteResource, delete_resource, DeleteResourceRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(WatchResources, watch_resources, ListResourcesRequest, ResourceEvent, Streaming)
TOLVANE_NOT_AVAILABLE(ListPods, list_pods, ListPodsRequest, ListPodsReply, Unary)
TOLVANE_NOT_AVAILABLE(GetPodLogs, get_pod_logs, LogsRequest, LogChunk, Streaming)
TOLVANE_NOT_AVAILABLE(ExecPod, exec_pod, ExecRequest, ExecEvent, Streaming)
TOLVANE_NOT_AVAILABLE(WriteExec, write_exec, WriteExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ResizeExec, resize_exec, ResizeExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(CloseExec, close_exec, CloseExecRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(StartPortForward, start_port_forward, PortForwardRequest, StartPortForwardReply, Unary)
TOLVANE_NOT_AVAILABLE(StopPortForward, stop_port_forward, StopPortForwardRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(ListPortForwards, list_port_forwards, PortForwardsRequest, PortForwardsReply, Unary)
TOLVANE_NOT_AVAILABLE(WatchEvents, watch_events, EventsRequest, EventRow, Streaming)
TOLVANE_NOT_AVAILABLE(HelmList, helm_list, HelmListRequest, HelmListReply, Unary)
TOLVANE_NOT_AVAILABLE(HelmInstall, helm_install, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUpgrade, helm_upgrade, HelmInstallRequest, ProgressEvent, Streaming)
TOLVANE_NOT_AVAILABLE(HelmUninstall, helm_uninstall, HelmUninstallRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(GetMetrics, get_metrics, MetricsRequest, MetricsReply, Unary)
TOLVANE_NOT_AVAILABLE(ListNodes, list_nodes, NodesRequest, ListNodesReply, Unary)
TOLVANE_NOT_AVAILABLE(CordonNode, cordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(UncordonNode, uncordon_node, NodeOpRequest, AckReply, Unary)
TOLVANE_NOT_AVAILABLE(DrainNode, drain_node, NodeOpRequest, ProgressEvent, Streaming)

#undef TOLVANE_NOT_AVAILABLE

}  // namespace tolvane::grpc
