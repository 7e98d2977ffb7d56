// The server side of service Kubernetes: the route table from gRPC paths to methods, the
// method adapters, unary and server-streaming call handling, and the interceptor in front.
//
// KubernetesService is a template over the handler (KubernetesServer in the engine) so that
// the dispatch can be exercised with a handler of another kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dispatch/reply.h"
#include "dispatch/request.h"
#include "util/asio.h"
#include "util/result.h"
#include "wire/call.h"
#include "wire/messages.h"
#include "wire/methods.h"

namespace tolvane::handlers {
class KubernetesServer;
}  // namespace tolvane::handlers

namespace tolvane::dispatch {

namespace pb = ::tolvane::kubernetes::v1;

// One call as the HTTP front hands it on: the body is already collected whole.
struct HttpRequest {
  std::string method;
  std::string uri;  // path and query text as received
  Headers headers;
  Extensions extensions;
  std::string body;
};

// The methods of the service, in service order.
enum class Method : std::uint8_t {
#define TOLVANE_METHOD_ENUM(Rpc, snake, Req, Rep, Kind) Rpc,
  TOLVANE_KUBERNETES_METHODS(TOLVANE_METHOD_ENUM)
#undef TOLVANE_METHOD_ENUM
};

// "/tolvane.kubernetes.v1.Kubernetes/" followed by the RPC name.
std::string_view method_path(Method method);

// The method whose path is exactly `path` (byte for byte: no decoding, no normalising).
std::optional<Method> find_method(std::string_view path);

// The path of a request target: the text before '?', "/" when only a query is left, ""
// for an empty target.
std::string_view request_path(std::string_view uri);

// The fixed answer for a path outside the table: "grpc-status" "12", then "content-type".
HttpResponse unimplemented_response();

// The size settings a call runs with; both unset in the engine.
struct CallLimits {
  std::optional<std::size_t> request_size_limit;  // unset: DEFAULT_REQUEST_SIZE_LIMIT
  std::optional<std::uint64_t> reply_size_limit;  // unset: only the frame's length bound
};

// One adapter per method, named after its RPC with "Svc": it runs the handler operation of
// its row with the decoded request and hands back exactly what the operation completes with.
// It keeps its own share of the handler for as long as the operation runs.
#define TOLVANE_DEFINE_ADAPTER(Rpc, snake, Req, Rep, Kind)                         \
  template <class Handler>                                                         \
  struct Rpc##Svc {                                                                \
    using RequestMessage = pb::Req;                                                \
    using ReplyMessage = pb::Rep;                                                  \
    using Outcome = Kind<pb::Rep>;                                                 \
    static constexpr bool streaming = std::is_same_v<Outcome, Streaming<pb::Rep>>; \
                                                                                   \
    std::shared_ptr<Handler> handler;                                              \
                                                                                   \
    Outcome operator()(Request<pb::Req> request) const {                           \
      std::shared_ptr<Handler> held = handler;                                     \
      co_return co_await held->snake(std::move(request));                          \
    }                                                                              \
  };
TOLVANE_KUBERNETES_METHODS(TOLVANE_DEFINE_ADAPTER)
#undef TOLVANE_DEFINE_ADAPTER

// The request step, shared by both kinds of call: the body is read and released, and the
// headers and extensions move into the decoded request.
template <class M>
Result<Request<M>, Status> decode_call(HttpRequest& request, std::optional<std::size_t> request_size_limit) {
  M message;
  auto read = read_request(request.headers, request.body, message, request_size_limit);
  std::string().swap(request.body);
  if (!read) return std::move(read.error());
  return Request<M>{std::move(message), std::move(request.headers), std::move(request.extensions)};
}

// A unary call: one request message in, one reply message (or a status) out. Nothing of the
// response exists before the handler operation has completed.
template <class Adapter>
Task<HttpResponse> serve_unary(Adapter adapter, CallLimits limits, HttpRequest request) {
  using Reply = typename Adapter::ReplyMessage;
  auto decoded = decode_call<typename Adapter::RequestMessage>(request, limits.request_size_limit);
  if (!decoded) co_return status_response(decoded.error());
  auto result = co_await adapter(std::move(*decoded));
  if (!result) co_return status_response(result.error());
  ReplyOutcome reply{{}, std::make_unique<MessageSource<Reply>>(std::move(*result))};
  co_return build_reply(std::move(reply), limits.reply_size_limit);
}

// A server-streaming call: the head goes up as soon as the method hands back its stream;
// items are pulled only when the HTTP layer asks the body for a frame.
template <class Adapter>
Task<HttpResponse> serve_server_streaming(Adapter adapter, CallLimits limits, HttpRequest request) {
  using Item = typename Adapter::ReplyMessage;
  auto decoded = decode_call<typename Adapter::RequestMessage>(request, limits.request_size_limit);
  if (!decoded) co_return status_response(decoded.error());
  auto result = co_await adapter(std::move(*decoded));
  if (!result) co_return status_response(result.error());
  ReplyOutcome reply{{}, std::make_unique<StreamSource<Item>>(std::move(*result))};
  co_return build_reply(std::move(reply), limits.reply_size_limit);
}

template <class Handler, class Interceptor>
class InterceptedService;

template <class Handler = handlers::KubernetesServer>
class KubernetesService {
 public:
  explicit KubernetesService(std::shared_ptr<Handler> handler, CallLimits limits = {})
      : handler_(std::move(handler)), limits_(limits) {}

  // The service behind `interceptor`: any callable (Headers&, Extensions&) ->
  // std::optional<Status>, run before routing; a status refuses the call. It may change the
  // headers and extensions it is given, and it is called concurrently for many calls.
  template <class Interceptor>
  static InterceptedService<Handler, Interceptor> with_interceptor(std::shared_ptr<Handler> handler,
                                                                   Interceptor interceptor) {
    return InterceptedService<Handler, Interceptor>(KubernetesService(std::move(handler)),
                                                    std::move(interceptor));
  }

  // Routes one request by its path and runs its call. The call works on its own copy of the
  // service, so the service may go before the call ends. Never fails: every outcome is a
  // response. Cancelling the task abandons the call; the handler operation stops at its
  // current wait, tasks it started go on.
  Task<HttpResponse> call(HttpRequest request) const { return dispatch(*this, std::move(request)); }

 private:
  // Adapters are built as named locals: GCC 12 destroys a braced temporary inside a co_await
  // operand twice.
  static Task<HttpResponse> dispatch(KubernetesService self, HttpRequest request) {
    std::optional<Method> method = find_method(request_path(request.uri));
    if (!method) co_return unimplemented_response();
    switch (*method) {
#define TOLVANE_ROUTE(Rpc, snake, Req, Rep, Kind)                                                      \
  case Method::Rpc: {                                                                                  \
    Rpc##Svc<Handler> adapter{std::move(self.handler_)};                                               \
    if constexpr (Rpc##Svc<Handler>::streaming) {                                                      \
      co_return co_await serve_server_streaming(std::move(adapter), self.limits_, std::move(request)); \
    } else {                                                                                           \
      co_return co_await serve_unary(std::move(adapter), self.limits_, std::move(request));            \
    }                                                                                                  \
  }
      TOLVANE_KUBERNETES_METHODS(TOLVANE_ROUTE)
#undef TOLVANE_ROUTE
    }
    co_return unimplemented_response();
  }

  std::shared_ptr<Handler> handler_;
  CallLimits limits_;
};

template <class Handler, class Interceptor>
class InterceptedService {
 public:
  InterceptedService(KubernetesService<Handler> service, Interceptor interceptor)
      : service_(std::move(service)),
        interceptor_(std::make_shared<const Interceptor>(std::move(interceptor))) {}

  // Runs the interceptor on the headers and extensions (never the body); a refusal is
  // answered with status_response and the route table is never reached.
  Task<HttpResponse> call(HttpRequest request) const { return run(*this, std::move(request)); }

 private:
  static Task<HttpResponse> run(InterceptedService self, HttpRequest request) {
    std::optional<Status> refusal = std::invoke(*self.interceptor_, request.headers, request.extensions);
    if (refusal) co_return status_response(*refusal);
    co_return co_await self.service_.call(std::move(request));
  }

  KubernetesService<Handler> service_;
  std::shared_ptr<const Interceptor> interceptor_;  // shared: copies of the service are cheap
};

}  // namespace tolvane::dispatch
