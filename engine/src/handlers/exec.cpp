// The pod terminal: ExecPod, WriteExec, ResizeExec and CloseExec. On a kubeconfig cluster an
// exec is a live session with an id; on a connector cluster it is one command run to its end,
// whose shell state is carried to the next command on the same terminal.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "handlers/server.h"
#include "kube_ops/exec.h"
#include "state/connector.h"
#include "state/panic.h"
#include "util/item_stream.h"

namespace tolvane::handlers {

namespace json = boost::json;
namespace pods = kube_ops::pods;

namespace {

pb::ExecEvent exit_event(std::int32_t code, bool exited, std::string error, std::string cwd) {
  pb::ExecEvent event;
  pb::ExecExit* exit = event.mutable_exit();
  exit->set_exit_code(code);
  exit->set_exited(exited);
  exit->set_error(std::move(error));
  exit->set_cwd(std::move(cwd));
  return event;
}

pb::ExecEvent output_event(std::string data) {
  pb::ExecEvent event;
  event.mutable_output()->set_data(std::move(data));
  return event;
}

pb::ExecEvent to_event(pods::ExecItem item) {
  if (auto* started = std::get_if<pods::ExecStarted>(&item)) {
    pb::ExecEvent event;
    event.mutable_started()->set_exec_id(std::move(started->exec_id));
    return event;
  }
  if (auto* output = std::get_if<pods::ExecOutput>(&item)) return output_event(std::move(output->data));
  auto& exit = std::get<pods::ExecExit>(item);
  return exit_event(exit.code.value_or(0), exit.code.has_value(), std::move(exit.status), {});
}

// A kubeconfig session's items as the reply stream. Dropping it (the caller has gone) ends
// the session.
class SessionStream final : public util::ItemStream<pb::ExecEvent> {
 public:
  explicit SessionStream(pods::ExecItems items) : items_(std::move(items)) {}

  std::optional<util::Next<pb::ExecEvent>> try_next() override {
    util::TryRecv<pods::ExecItem> next = items_.try_next();
    if (std::holds_alternative<util::ChannelEmpty>(next)) return std::nullopt;
    if (std::holds_alternative<util::ChannelClosed>(next)) return util::Next<pb::ExecEvent>(util::End{});
    return util::Next<pb::ExecEvent>(std::in_place_index<0>, to_event(std::get<0>(std::move(next))));
  }

  Task<util::Next<pb::ExecEvent>> next() override {
    std::optional<pods::ExecItem> item = co_await items_.next();
    if (!item) co_return util::Next<pb::ExecEvent>(util::End{});
    co_return util::Next<pb::ExecEvent>(std::in_place_index<0>, to_event(std::move(*item)));
  }

 private:
  pods::ExecItems items_;
};

// A connector exec's reply stream. Dropping it tells the pump, which stops reading the
// connector at once (closing its request) instead of at its next event.
class ConnectorExecStream final : public util::ItemStream<pb::ExecEvent> {
 public:
  ConnectorExecStream(std::unique_ptr<util::ItemStream<pb::ExecEvent>> items, util::Sender<std::monostate> alive)
      : items_(std::move(items)), alive_(std::move(alive)) {}

  std::optional<util::Next<pb::ExecEvent>> try_next() override { return items_->try_next(); }
  Task<util::Next<pb::ExecEvent>> next() override { return items_->next(); }

 private:
  std::unique_ptr<util::ItemStream<pb::ExecEvent>> items_;
  util::Sender<std::monostate> alive_;  // the pump waits for this to go away
};

// The member `key` of `v` (which may be null); null when either is missing.
const json::value* member_of(const json::value* v, std::string_view key) {
  return v != nullptr ? member(*v, key) : nullptr;
}

// The member `key` of `v` when it is a string; null otherwise.
const json::string* text_of(const json::value* v, std::string_view key) {
  const json::value* m = member_of(v, key);
  return m != nullptr ? m->if_string() : nullptr;
}

// The arguments of a command on a connector pod terminal (members in key order).
json::object connector_exec_arguments(const pb::ExecRequest& request, std::optional<json::value> state) {
  json::object args;
  args["command"] = request.command();
  if (!request.container().empty()) args["container"] = request.container();
  args["name"] = request.pod();
  if (!request.namespace_().empty()) args["namespace"] = request.namespace_();
  if (state) args["state"] = std::move(*state);
  return args;
}

// The exit code of a connector's trailer: an integer that fits 64 bits, kept to its low 32.
std::optional<std::int32_t> trailer_exit_code(const json::value* trailer) {
  const json::value* code = member_of(trailer, "exitCode");
  if (code == nullptr) return std::nullopt;
  std::uint64_t bits = 0;
  if (code->is_int64()) {
    bits = static_cast<std::uint64_t>(code->get_int64());
  } else if (code->is_uint64() && code->get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    bits = code->get_uint64();
  } else {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// Output of any size goes out in items the size of the kubeconfig path's, each waiting while
// the reply is full. False once the caller has gone.
Task<bool> send_output(const util::Sender<util::StreamItem<pb::ExecEvent>>& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); at += pods::kExecOutputChunk) {
    pb::ExecEvent event = output_event(std::string(text.substr(at, pods::kExecOutputChunk)));
    const std::size_t cost = util::item_bytes(event);
    Task<bool> sending = out.send_async(std::move(event), cost);
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

Task<bool> consumer_gone(util::Receiver<std::monostate>& consumer) {
  (void)co_await consumer.recv();  // nothing is ever sent: this returns when the stream is dropped
  co_return true;
}

// The work's result, or nothing when the caller went away first (the work is then cancelled).
template <class T>
Task<std::optional<T>> unless_gone(Task<T> work, util::Receiver<std::monostate>& consumer) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (detail::as_optional(std::move(work)) || consumer_gone(consumer));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// An event other than output: an exit item (without waiting: it is the last) when it ends
// the stream; true then.
bool finish_event(const connector::StreamEvent& event, std::string_view type,
                  const util::Sender<util::StreamItem<pb::ExecEvent>>& out,
                  const kube_ops::ConnectorShellStore& shells, const std::string& key) {
  if (type == "error") {
    const json::string* text = text_of(&event, "error");
    out.send(exit_event(0, false, text != nullptr ? std::string(*text) : std::string("stream error"), {}));
    return true;
  }
  if (type != "end") return false;
  const json::value* trailer = member(event, "trailer");
  const json::value* state = member_of(trailer, "state");
  std::string cwd;
  if (state != nullptr) {
    if (const json::string* dir = text_of(state, "cwd")) cwd = std::string(*dir);
    shells.set(key, *state);
  }
  const std::optional<std::int32_t> code = trailer_exit_code(trailer);
  out.send(exit_event(code.value_or(0), code.has_value(), {}, std::move(cwd)));
  return true;
}

// What one event of the connector's stream does to the reply; true when the stream is over.
// Waits while the reply is full.
Task<bool> forward_event(const connector::StreamEvent& event,
                         const util::Sender<util::StreamItem<pb::ExecEvent>>& out,
                         const kube_ops::ConnectorShellStore& shells, const std::string& key) {
  const std::string_view type = connector::event_type(event);
  if (type == "chunk") {
    const json::value* data = member(event, "data");
    const json::string* text = text_of(data, "stdout");
    if (text == nullptr) text = text_of(data, "stderr");
    if (text == nullptr) co_return false;
    Task<bool> sending = send_output(out, *text);
    co_return !co_await std::move(sending);
  }
  co_return finish_event(event, type, out, shells, key);
}

// Runs one command through the connector's streamed "pod_exec" and turns its events into the
// reply: output items, then one exit item. Ends at once when the caller goes away.
Task<void> pump_connector_exec(connector::ConnectorClient client, json::value arguments,
                               util::Sender<util::StreamItem<pb::ExecEvent>> out,
                               util::Receiver<std::monostate> consumer, kube_ops::ConnectorShellStore shells,
                               std::string key) {
  Task<Result<connector::EventStream>> open = client.open_stream("pod_exec", std::move(arguments));
  std::optional<Result<connector::EventStream>> opened = co_await unless_gone(std::move(open), consumer);
  if (!opened) co_return;
  if (!opened->ok()) {
    out.send(exit_event(0, false, std::move(opened->error().message), {}));
    co_return;
  }
  connector::EventStream events = std::move(*opened).value();
  for (;;) {
    std::optional<std::optional<connector::StreamEvent>> event = co_await unless_gone(events.recv(), consumer);
    if (!event) co_return;  // dropping `events` stops the reader and closes the request
    if (!*event) break;
    Task<bool> forwarding = forward_event(**event, out, shells, key);
    if (co_await std::move(forwarding)) co_return;
  }
  out.send(exit_event(0, false, {}, {}));
}

}  // namespace

Streaming<pb::ExecEvent> KubernetesServer::exec_pod(Request<pb::ExecRequest> request) {
  const pb::ExecRequest& message = request.message;
  Result<std::string> context = kube_.registry->resolve_context(message.context());
  if (!context) co_return context_status(context.error());

  if (std::optional<cluster::PersistedConnector> record = kube_.registry->connector_for(*context)) {
    std::string key = kube_ops::terminal_key(*context, message.namespace_(), message.pod(), message.container());
    json::value arguments = connector_exec_arguments(message, kube_.shells.get(key));
    util::ItemChannel<pb::ExecEvent> channel = util::make_item_channel<pb::ExecEvent>(util::kReplyQueueBytes);
    util::Channel<std::monostate> alive = util::make_channel<std::monostate>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor),
                   pump_connector_exec(connector_client(*record), std::move(arguments), std::move(channel.sender),
                                       std::move(alive.receiver), kube_.shells, std::move(key)),
                   panic::PanicBarrier{});
    co_return std::make_unique<ConnectorExecStream>(std::move(channel.stream), std::move(alive.sender));
  }

  Result<kube::Client, Status> client = co_await client_for(*context);
  if (!client) co_return std::move(client).error();
  Task<Result<pods::ExecItems>> start =
      pods::start_exec(std::move(client).value(), kube_.execs, message.namespace_(), message.pod(),
                       message.container(), message.command(), message.cols(), message.rows());
  Result<pods::ExecItems> items = co_await std::move(start);
  if (!items) co_return status(StatusCode::internal, std::move(items.error().message));
  co_return std::make_unique<SessionStream>(std::move(items).value());
}

Unary<pb::AckReply> KubernetesServer::write_exec(Request<pb::WriteExecRequest> request) {
  pb::AckReply reply;
  std::shared_ptr<kube_ops::ExecSession> session = kube_.execs.get(request.message.exec_id());
  if (!session) co_return reply;
  Outcome written = co_await session->write(std::move(*request.message.mutable_data()));
  reply.set_ok(written.ok());
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::resize_exec(Request<pb::ResizeExecRequest> request) {
  pb::AckReply reply;
  std::shared_ptr<kube_ops::ExecSession> session = kube_.execs.get(request.message.exec_id());
  if (!session) co_return reply;
  Outcome sent = co_await session->resize(pods::terminal_dimension(request.message.cols()),
                                          pods::terminal_dimension(request.message.rows()));
  reply.set_ok(sent.ok());
  co_return reply;
}

Unary<pb::AckReply> KubernetesServer::close_exec(Request<pb::CloseExecRequest> request) {
  pb::AckReply reply;
  std::shared_ptr<kube_ops::ExecSession> session = kube_.execs.remove(request.message.exec_id());
  if (!session) co_return reply;
  session->close();
  reply.set_ok(true);
  co_return reply;
}

}  // namespace tolvane::handlers
