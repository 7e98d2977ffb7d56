// Our Kubernetes API client: the configuration of one kubeconfig context (server, TLS,
// proxy, credentials), JSON requests, paged lists, server-side apply, discovery, watches,
// streamed bodies and WebSocket channel streams (exec, port-forward).
//
// Paths are the part of the URL after the server: "/api/v1/namespaces/demo/pods?limit=5".
// Objects are Boost.JSON values exactly as the server sent them.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "kube/kubeconfig.h"
#include "util/asio.h"
#include "util/result.h"

namespace tolvane::kube {

// A failed request. `message` is what callers report: the message of a Kubernetes Status
// when the server sent one, otherwise a short text naming the HTTP status or the transport
// failure. `code` is the HTTP status (0 when no answer came), `reason` the Status reason
// ("NotFound", "Conflict", "Expired", ...), empty when there was none.
struct ApiError : Error {
  unsigned code = 0;
  std::string reason;
};

template <class T>
using ApiResult = Result<T, ApiError>;

// What a context's user entry says about authentication, resolved to values.
struct Credentials {
  std::string token;       // a static bearer token
  std::string token_file;  // read again when it may have changed
  std::string username;    // basic authentication, with password
  std::string password;
  std::optional<ExecConfig> exec;  // a credential plugin
  json::value exec_cluster;        // ExecCredential spec.cluster when the plugin asks for it; else null
};

struct Config {
  std::string server;             // scheme, host, port and path prefix; no trailing "/"
  std::string default_namespace;  // the context's namespace, "default" when it names none
  http::ClientOptions transport;  // CA, client certificate, server name, proxy, time-outs
  Credentials credentials;
};

// The configuration of one context of `kubeconfig`. Fails when the context, its cluster
// entry or its server is missing, the server URL or proxy URL does not parse, certificate
// material cannot be read or decoded, or the user entry names an auth provider.
Result<Config> config_for_context(const Kubeconfig& kubeconfig, std::string_view context);

// Parameters of a list or a watch; empty and zero members are not sent.
// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary twice when it stands
// in a co_await expression, and `co_await client.list(path)` makes one of the default argument.
struct ListParams {
  ListParams() = default;

  std::string label_selector;
  std::string field_selector;
  std::uint32_t limit = 0;
  std::string continue_token;
  std::string resource_version;
};

// Percent-encodes a query value or a path segment.
std::string escape(std::string_view text);

// "/api/v1" or "/apis/{group}/{version}" for an apiVersion ("v1", "apps/v1"), then
// "/namespaces/{ns}" when ns is not empty, then "/{plural}", "/{name}" and "/{subresource}"
// when not empty. Segments are escaped.
std::string resource_path(std::string_view api_version, std::string_view plural, std::string_view ns = {},
                          std::string_view name = {}, std::string_view subresource = {});

// One event of a watcher. A watcher first lists (init, one init_apply per object, init_done),
// then follows changes (apply for added and modified objects, remove for deleted ones).
// After a 410 Gone, a lost position or a failed page it pauses, then lists again, starting with
// a new init.
struct WatchEvent {
  enum class Type { init, init_apply, init_done, apply, remove, error };
  Type type = Type::init;
  json::value object;  // init_apply, apply, remove
  std::string error;   // error: what failed; the watcher goes on with its next call
};

class Client;

// How a watcher paces itself after failures.
struct WatchBackoff {
  std::chrono::milliseconds first{800};            // the first back-off; a pause lasts between it and twice it
  std::chrono::milliseconds max{30000};            // where the doubling stops
  std::chrono::milliseconds reset_after{120000};   // no failure for this long: the next pause is the first
  std::chrono::milliseconds short_watch{1000};     // a watch that ends sooner without progress failed
};

// Lists then watches one collection; driven only by its consumer, with no task of its own.
// Destroying it closes its connection.
class Watcher {
 public:
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  // The next event; never ends. Every cycle without progress is a failure (a list or a watch
  // that cannot open, a lost position, an expired or repeated continue token, a line in the
  // stream that is too long or does not read, a watch that ends within short_watch of its
  // request without moving the position forward) and is followed by a pause of between the
  // back-off and twice it, the back-off doubling with each failure, so a broken server or proxy
  // never makes a hot loop nor a flood of lists. Progress is a list that completes or an event
  // or bookmark at a later resourceVersion. A watch that ends after a while, or after progress,
  // opens again at once. After paging failed, the list is asked whole, without a limit.
  // Cancellable (operation_aborted is thrown); the watcher stays usable.
  Task<WatchEvent> next();

  // For tests: shorter pauses.
  void set_backoff(WatchBackoff backoff);

 private:
  friend class Client;
  struct State;
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One message of a channel stream: the channel byte and its payload.
struct ChannelMessage {
  std::uint8_t channel = 0;
  std::string data;
};

// A WebSocket speaking the Kubernetes channel protocol ("v4.channel.k8s.io" or
// "v5.channel.k8s.io"): every binary message starts with its channel byte. Channels of
// exec: 0 stdin, 1 stdout, 2 stderr, 3 error/status (a JSON Status), 4 terminal size
// ({"Width":w,"Height":h}). Port-forward uses a pair per port (data, error), each opening
// with the port as two bytes, little-endian. Use from one reading task and one writing
// task at most; writes are serialised inside.
class ChannelSocket {
 public:
  ChannelSocket(ChannelSocket&&) noexcept;
  ChannelSocket& operator=(ChannelSocket&&) noexcept;
  ~ChannelSocket();

  // The subprotocol the server chose.
  const std::string& protocol() const;

  Task<Outcome> send(std::uint8_t channel, std::string_view data);
  // Terminal size on channel 4.
  Task<Outcome> resize(std::uint16_t width, std::uint16_t height);
  // v5: tells the server that a channel's input is over (a close message for stdin). On v4
  // there is no such message and this does nothing.
  Task<Outcome> close_channel(std::uint8_t channel);
  // The next message; nullopt when the server closed the socket. Cancellable.
  Task<Result<std::optional<ChannelMessage>>> recv();
  // A normal close; safe to call more than once.
  Task<void> close();

  struct State;
  explicit ChannelSocket(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// A shareable handle: copies share the configuration, the transport and the credential
// cache (an exec plugin's credential is kept until its expirationTimestamp, and fetched
// again then or after a 401).
class Client {
 public:
  // Prepares TLS and credentials; makes no request.
  static Result<Client> create(Config config);

  const std::string& server() const;
  const std::string& default_namespace() const;

  // GET, JSON answer.
  Task<ApiResult<json::value>> get(std::string path) const;
  // One page of a list: the list object as sent (items, metadata.continue, ...).
  Task<ApiResult<json::value>> list(std::string path, ListParams params = {}) const;
  // Every page, following metadata.continue with `page_size` objects a page (0: one request
  // without a limit): the first page's list object with the items of all pages.
  Task<ApiResult<json::value>> list_all(std::string path, ListParams params = {},
                                        std::uint32_t page_size = 0) const;
  // One list request on `path` (with any query already in it) whose items go to `on_item`
  // one at a time as the answer is read; each is built alone and dropped after the call, so
  // a list of any length costs the memory of one item. Fails with the texts of `list`.
  Task<Outcome> list_each(std::string path, std::function<void(json::value)> on_item) const;
  // POST of a JSON body (create, eviction); the answer as sent.
  Task<ApiResult<json::value>> post(std::string path, json::value body) const;
  // PATCH with the given content type (merge, strategic merge, JSON patch).
  Task<ApiResult<json::value>> patch(std::string path, std::string content_type, std::string body) const;
  // Server-side apply: PATCH application/apply-patch+yaml with fieldManager and force.
  Task<ApiResult<json::value>> apply(std::string path, std::string body, std::string field_manager = "tolvane",
                                     bool force = true) const;
  // DELETE, with DeleteOptions when `options` is not null; the answer as sent (the object
  // or a Status).
  Task<ApiResult<json::value>> remove(std::string path, json::value options = nullptr) const;

  // GET /version.
  Task<ApiResult<json::value>> version() const;
  // Discovery: /api (APIVersions), /apis (APIGroupList), and one group version's
  // APIResourceList ("v1" reads /api/v1, "apps/v1" reads /apis/apps/v1).
  Task<ApiResult<json::value>> core_versions() const;
  Task<ApiResult<json::value>> api_groups() const;
  Task<ApiResult<json::value>> api_resources(std::string group_version) const;

  // A GET whose body is read as it comes (logs): no per-read time-out. A status outside
  // 200-299 is an error (its body read for the message).
  Task<ApiResult<http::Response>> open_stream(std::string path) const;

  // A watcher on a collection path (without query): initial list in pages of 500, then
  // watches with bookmarks that ask the server to close them before the read time-out.
  Watcher watch(std::string path, ListParams params = {}) const;

  // Upgrades a GET on `path` to a WebSocket with the given subprotocols, in order of
  // preference (exec and portforward paths).
  Task<ApiResult<ChannelSocket>> connect_channels(
      std::string path, std::vector<std::string> protocols = {"v5.channel.k8s.io", "v4.channel.k8s.io"}) const;

  // The request with the server prefix and the Authorization header added. When `refresh`
  // is set, a cached exec credential is dropped and fetched again first (after a 401).
  Task<ApiResult<http::Request>> authorize(http::Request request, bool refresh = false) const;
  // Sends through the credentials: on a 401 with an exec plugin, fetches a new credential and
  // sends once more. Any status is returned as a response; only transport and credential
  // failures are errors.
  Task<ApiResult<http::Response>> send(http::Request request) const;
  // The transport for `authorize`d requests (it changes when an exec plugin hands out a
  // client certificate).
  Task<ApiResult<http::Client>> transport() const;

  // The error of a reply whose status is outside 200-299, from its body.
  static ApiError error_from(unsigned status, std::string_view body);

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::kube
