// The pod methods: the pod table, a pod's log and the Events of a namespace.
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <utility>

#include "handlers/server.h"
#include "kube_ops/pods.h"
#include "state/connector.h"
#include "state/panic.h"
#include "util/line_buffer.h"

namespace tolvane::handlers {

namespace json = boost::json;

namespace {

// The arguments of a connector's "pod_logs"; since is not sent on this path.
json::object connector_log_arguments(const pb::LogsRequest& request) {
  json::object args;
  if (!request.container().empty()) args["container"] = request.container();
  if (request.follow()) args["follow"] = "true";
  args["name"] = request.pod();
  if (!request.namespace_().empty()) args["namespace"] = request.namespace_();
  if (request.previous()) args["previous"] = "true";
  if (request.tail_lines() > 0) args["tailLines"] = request.tail_lines();
  return args;
}

// The "text" of a "chunk" event's "data", when it is a string.
const json::string* chunk_text(const connector::StreamEvent& event) {
  const json::value* data = member(event, "data");
  const json::value* text = data != nullptr ? member(*data, "text") : nullptr;
  return text != nullptr ? text->if_string() : nullptr;
}

// Follows a connector's "pod_logs" stream into the reply: its "chunk" texts cut into lines,
// then one empty notice; a failure to open it or an "error" event is the one last notice.
// Ends at once when the reply goes away, which drops the stream and its connection.
Task<void> pump_connector_logs(connector::ConnectorClient client, json::object arguments,
                               kube_ops::pods::LogSink sink) {
  Task<Result<connector::EventStream>> opening = client.open_stream("pod_logs", std::move(arguments));
  std::optional<Result<connector::EventStream>> opened = co_await sink.unless_gone(std::move(opening));
  if (!opened) co_return;
  if (!*opened) {
    sink.notice(std::move(opened->error().message));
    co_return;
  }
  connector::EventStream events = std::move(*opened).value();
  util::LineBuffer buffer;
  for (;;) {
    Task<std::optional<connector::StreamEvent>> receiving = events.recv();
    std::optional<std::optional<connector::StreamEvent>> next = co_await sink.unless_gone(std::move(receiving));
    if (!next) co_return;  // the reply has gone: dropping `events` stops the reader
    if (!*next) break;     // the stream ended without an "end" event
    const connector::StreamEvent& event = **next;
    const std::string_view type = connector::event_type(event);
    if (type == "chunk") {
      const json::string* text = chunk_text(event);
      if (text == nullptr) continue;
      buffer.append(std::string_view(text->data(), text->size()));
      while (std::optional<std::string_view> line = buffer.next_line()) {
        // Waits while the reply is full; the connector's stream is not read meanwhile.
        Task<bool> sending = sink.line(std::string(*line));
        if (!co_await std::move(sending)) co_return;
      }
      // Text that never ends its line would otherwise grow the buffer without end.
      if (buffer.size() > connector::kMaxEventLine) {
        sink.notice("connector log line longer than " + std::to_string(connector::kMaxEventLine >> 20) + " MiB");
        co_return;
      }
    } else if (type == "error") {
      const json::value* error = member(event, "error");
      sink.notice(error != nullptr && error->is_string() ? std::string(error->get_string()) : "stream error");
      co_return;
    } else if (type == "end") {
      break;
    }
  }
  if (!buffer.empty()) {
    Task<bool> sending = sink.line(buffer.take_rest());
    if (!co_await std::move(sending)) co_return;
  }
  sink.notice("");
}

}  // namespace

Unary<pb::ListPodsReply> KubernetesServer::list_pods(Request<pb::ListPodsRequest> request) {
  const pb::ListPodsRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  pb::ListPodsReply reply;
  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    const connector::ConnectorClient client = connector_client(*record);
    json::object args;
    if (!message.namespace_().empty()) args["namespace"] = message.namespace_();
    Task<Result<json::value>> call = client.call("list_pods", std::move(args));
    Result<json::value> answer = co_await std::move(call);
    if (!answer) co_return status(StatusCode::internal, std::move(answer.error().message));
    const json::object* obj = answer->if_object();
    const json::value* items = obj != nullptr ? obj->if_contains("items") : nullptr;
    if (items != nullptr && items->is_array()) {
      for (pb::PodRow& row : kube_ops::pods::pod_rows_from_json(items->get_array())) {
        *reply.add_pods() = std::move(row);
      }
    }
    co_return reply;
  }

  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client.error());
  Task<Result<std::vector<pb::PodRow>>> listing = kube_ops::pods::list_pods(*client, message.namespace_());
  Result<std::vector<pb::PodRow>> rows = co_await std::move(listing);
  if (!rows) co_return status(StatusCode::internal, std::move(rows.error().message));
  reply.mutable_pods()->Reserve(static_cast<int>(rows->size()));
  for (pb::PodRow& row : *rows) *reply.add_pods() = std::move(row);
  co_return reply;
}

Streaming<pb::LogChunk> KubernetesServer::get_pod_logs(Request<pb::LogsRequest> request) {
  pb::LogsRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    kube_ops::pods::LogChannel channel = kube_ops::pods::make_log_channel();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor),
                   pump_connector_logs(connector_client(*record), connector_log_arguments(message),
                                       std::move(channel.sink)),
                   panic::PanicBarrier{});
    co_return std::move(channel.stream);
  }

  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client.error());
  kube_ops::pods::LogOptions options;
  options.ns = std::move(*message.mutable_namespace_());
  options.pod = std::move(*message.mutable_pod());
  options.container = std::move(*message.mutable_container());
  options.follow = message.follow();
  options.previous = message.previous();
  options.tail_lines = message.tail_lines();
  options.since = std::move(*message.mutable_since());
  Task<Result<StreamPtr<pb::LogChunk>>> opening = kube_ops::pods::stream_logs(*client, std::move(options));
  Result<StreamPtr<pb::LogChunk>> opened = co_await std::move(opening);
  if (!opened) co_return status(StatusCode::internal, std::move(opened.error().message));
  co_return std::move(opened).value();
}

Streaming<pb::EventRow> KubernetesServer::watch_events(Request<pb::EventsRequest> request) {
  Result<kube::Client, Status> client = co_await client_for(request.message.context());
  if (!client) co_return std::move(client.error());
  co_return kube_ops::pods::watch_events(*client, request.message.namespace_());
}

}  // namespace tolvane::handlers
