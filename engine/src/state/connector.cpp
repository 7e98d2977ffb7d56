#include "state/connector.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <limits>
#include <memory>
#include <utility>

#include "util/hop.h"
#include "util/item_stream.h"
#include "util/line_buffer.h"
#include "util/strand.h"
#include "util/text.h"

namespace tolvane::connector {

// What the values of one budget hold, and how much they may. Values are made and dropped on
// different threads (a stream's reader parses, its consumer folds), hence the atomics.
struct ReplyBudget::Count {
  explicit Count(std::size_t limit) : limit(limit) {}
  std::atomic<std::size_t> used{0};
  std::atomic<std::size_t> limit;
};

namespace {

// Allocates from the heap and counts against a budget; an allocation that would pass its limit
// throws. The values made with it keep it, and so the count, alive.
class MemoryBudget final : public json::memory_resource {
 public:
  explicit MemoryBudget(std::shared_ptr<ReplyBudget::Count> count) : count_(std::move(count)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    const std::size_t limit = count_->limit.load(std::memory_order_relaxed);
    const std::size_t before = count_->used.fetch_add(n, std::memory_order_relaxed);
    if (n > limit || before > limit - n) {
      count_->used.fetch_sub(n, std::memory_order_relaxed);
      throw OverBudget(limit);
    }
    try {
      // As the default resource does: the library asks no more than the default alignment, and
      // does not always give the same alignment back.
      return ::operator new(n);
    } catch (...) {
      count_->used.fetch_sub(n, std::memory_order_relaxed);
      throw;
    }
  }

  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    ::operator delete(p);
    count_->used.fetch_sub(n, std::memory_order_relaxed);
  }

  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<ReplyBudget::Count> count_;
};

// "192 MiB", "64 KiB", "1000 bytes".
std::string size_text(std::size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1u << 10) && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }
bool is_unauthorized(unsigned status) { return status == 401 || status == 403; }

std::string quoted(std::string_view op) { return "'" + std::string(op) + "'"; }

std::string http_status(unsigned status) { return "(HTTP " + std::to_string(status) + ")"; }

// Deep enough for any Kubernetes object; the default of 32 would drop some valid replies.
json::parse_options parse_options() {
  json::parse_options options;
  options.max_depth = 1024;
  return options;
}

// The parser's own stack lives in `storage` too: for a long array of small values it is as
// large as the value it builds.
std::optional<json::value> parse_json(std::string_view text, boost::system::error_code& ec,
                                      const json::storage_ptr& storage = {}) {
  json::parser parser(storage, parse_options());
  parser.reset(storage);
  parser.write(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return parser.release();
}

std::optional<json::value> parse_json(std::string_view text, const json::storage_ptr& storage = {}) {
  boost::system::error_code ec;
  return parse_json(text, ec, storage);
}

// The "error" member of a reply when it is an object holding a string there.
std::optional<std::string> error_member(const json::value& reply) {
  const json::object* obj = reply.if_object();
  if (obj == nullptr) return std::nullopt;
  const json::value* e = obj->if_contains("error");
  if (e == nullptr || !e->is_string()) return std::nullopt;
  return std::string(e->get_string());
}

// JSON text with every object's members sorted by key, the engine's convention for what it builds.
void append_sorted(std::string& out, const json::value& v) {
  if (const json::object* obj = v.if_object()) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(obj->size());
    for (const auto& kv : *obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += json::serialize(json::string(members[i]->key()));
      out.push_back(':');
      append_sorted(out, members[i]->value());
    }
    out.push_back('}');
  } else if (const json::array* arr = v.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_sorted(out, (*arr)[i]);
    }
    out.push_back(']');
  } else {
    out += json::serialize(v);
  }
}

std::string call_body(std::string_view op, const json::value& arguments) {
  std::string body = "{\"arguments\":";
  append_sorted(body, arguments);
  body += ",\"name\":";
  body += json::serialize(json::string(op));
  body.push_back('}');
  return body;
}

// The headers common to the three endpoints; a POST carries `body` as JSON.
http::Request connector_request(const ConnectorClient& client, const char* method, std::string_view path,
                                std::optional<std::string> body) {
  http::Headers headers;
  if (body) headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("x-api-key", client.api_key);
  headers.emplace_back("Authorization",
                       "Bearer " + (client.auth_token.empty() ? client.api_key : client.auth_token));
  http::Request request(method, client.base_url + std::string(path), std::move(headers),
                        std::move(body).value_or(std::string()));
  return write_key_req(std::move(request), client.write_key);
}

// Every request gets an HTTP client of its own with the default settings.
Task<Result<http::Response>> send(http::Request request) {
  Result<http::Client> client = http::Client::create();
  if (!client) co_return std::move(client.error());
  Result<http::Response> response = co_await client->send(std::move(request));
  co_return std::move(response);
}

// A small body whole ("/manifest", a failure reply): nullopt past kMaxSmallReply, without
// reading further. A body that cannot be read counts as empty.
Task<std::optional<std::string>> read_small(http::Response& response) {
  std::string text;
  for (;;) {
    Result<std::string> piece = co_await response.read_some();
    if (!piece) co_return std::string();
    if (piece->empty()) co_return text;
    if (piece->size() > kMaxSmallReply - text.size()) co_return std::nullopt;
    text += *piece;
  }
}

// A failure reply's text; one past the bound counts as empty, like one that cannot be read.
Task<std::string> read_failure_text(http::Response& response) {
  std::optional<std::string> text = co_await read_small(response);
  co_return std::move(text).value_or(std::string());
}

// A successful "/call" body, parsed piece by piece as it arrives (no copy of its text is kept)
// within the budget: fails past either of its bounds; a body that cannot be read or is not JSON
// gives null.
Task<Result<json::value>> read_json_within(http::Response& response, const ReplyBudget& budget) {
  std::size_t taken = 0;
  try {
    json::stream_parser parser(budget.storage(), parse_options());
    parser.reset(budget.storage());
    boost::system::error_code ec;
    for (;;) {
      Result<std::string> piece = co_await response.read_some();
      if (!piece) co_return json::value(nullptr);
      if (piece->empty()) break;
      taken += piece->size();
      if (taken > budget.max_bytes()) co_return error(budget.bytes_exceeded());
      parser.write(piece->data(), piece->size(), ec);
      if (ec) co_return json::value(nullptr);
    }
    parser.finish(ec);
    if (ec) co_return json::value(nullptr);
    co_return parser.release();
  } catch (const OverBudget& e) {
    co_return error(ReplyBudget::memory_exceeded(e.limit));
  }
}

std::string line_too_long_message() {
  return "connector stream line longer than " + std::to_string(kMaxEventLine >> 20) + " MiB";
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The reader's own last event when it gives up.
void send_failure(const util::Sender<StreamEvent>& events, std::string message) {
  json::object failure;
  failure["t"] = "error";
  failure["error"] = std::move(message);
  events.send(std::move(failure));
}

// Queues the line's event, then waits while the consumer has a full queue not yet taken; the
// body is not read meanwhile. Blank and unparsable lines send nothing. False once the consumer
// has gone, or once the line's event does not fit the budget (after an event saying so).
Task<bool> deliver_line(std::string_view line, const util::Sender<StreamEvent>& events,
                        const ReplyBudget& budget) {
  std::optional<StreamEvent> event;
  try {
    event = parse_event_line(line, budget.storage());
  } catch (const OverBudget& e) {
    send_failure(events, ReplyBudget::memory_exceeded(e.limit));
    co_return false;
  }
  if (!event) co_return true;
  Task<bool> sending = events.send_async(std::move(*event), line.size() + util::kQueuedItemOverhead);
  co_return co_await std::move(sending);
}

// Wrappers that give the racing operations default-constructible results, as the awaitable
// operators need.
Task<std::optional<Result<std::string>>> next_piece(http::Response& body) {
  Result<std::string> piece = co_await body.read_some();
  co_return std::optional<Result<std::string>>(std::move(piece));
}

Task<bool> consumer_gone(util::Receiver<std::monostate>& consumer) {
  // Nothing is ever sent: this returns when the consumer's side is dropped.
  (void)co_await consumer.recv();
  co_return true;
}

Task<std::optional<Result<json::value>>> optional_of(Task<Result<json::value>> task) {
  Result<json::value> r = co_await std::move(task);
  co_return std::optional<Result<json::value>>(std::move(r));
}

// The streamed attempt of the generic call; nullopt when the stream limit passes first (the
// attempt is cancelled, which drops its stream and stops its reader). Runs on a strand of its own.
Task<std::optional<Result<json::value>>> call_stream_within(ConnectorClient client, std::string op,
                                                            json::value arguments, Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limits.stream);
  Task<std::optional<Result<json::value>>> attempt = optional_of(
      client.call_stream(op, std::move(arguments), ReplyBudget(limits.reply_bytes, limits.reply_memory)));
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  std::variant<std::optional<Result<json::value>>, std::monostate> first =
      co_await (std::move(attempt) || std::move(expiry));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// reduce_end within the accumulator's budget.
Result<json::value> reduce_within(StreamAccumulator acc, const json::value* trailer) {
  try {
    return reduce_end(std::move(acc), trailer);
  } catch (const OverBudget& e) {
    return error(ReplyBudget::memory_exceeded(e.limit));
  }
}

}  // namespace

ReplyBudget::ReplyBudget(std::size_t max_bytes, std::size_t max_memory)
    : max_bytes_(max_bytes),
      count_(std::make_shared<Count>(max_memory)),
      storage_(json::make_shared_resource<MemoryBudget>(count_)) {}

ReplyBudget ReplyBudget::open_ended() {
  return ReplyBudget(std::numeric_limits<std::size_t>::max(), kMaxStreamMemory);
}

std::size_t ReplyBudget::used() const { return count_->used.load(std::memory_order_relaxed); }

void ReplyBudget::lift() const { count_->limit.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed); }

std::string ReplyBudget::bytes_exceeded() const { return "connector reply larger than " + size_text(max_bytes_); }

std::string ReplyBudget::memory_exceeded(std::size_t limit) {
  return "connector reply larger than " + size_text(limit) + " once parsed";
}

std::optional<StreamEvent> parse_event_line(std::string_view line, json::storage_ptr storage) {
  if (std::all_of(line.begin(), line.end(), is_ascii_space)) return std::nullopt;
  return parse_json(line, storage);
}

std::string_view event_type(const StreamEvent& event) {
  const json::object* obj = event.if_object();
  if (obj == nullptr) return {};
  const json::value* t = obj->if_contains("t");
  if (t == nullptr || !t->is_string()) return {};
  return t->get_string();
}

Task<void> read_event_lines(http::Response body, util::Sender<StreamEvent> events,
                            util::Receiver<std::monostate> consumer, ReplyBudget budget) {
  using namespace asio::experimental::awaitable_operators;
  util::LineBuffer buffer;
  std::size_t taken = 0;  // bytes of the body so far
  for (;;) {
    Task<std::optional<Result<std::string>>> piece_wait = next_piece(body);
    Task<bool> gone_wait = consumer_gone(consumer);
    std::variant<std::optional<Result<std::string>>, bool> next =
        co_await (std::move(piece_wait) || std::move(gone_wait));
    if (next.index() == 1) co_return;
    Result<std::string>& piece = *std::get<0>(next);
    if (!piece) {
      send_failure(events, piece.error().message);
      co_return;
    }
    if (piece->empty()) {  // the end of the body: a last line without a line feed still counts
      const std::string rest = buffer.take_rest();
      Task<bool> last = deliver_line(rest, events, budget);
      (void)co_await std::move(last);
      co_return;
    }
    taken += piece->size();
    if (taken > budget.max_bytes()) {
      send_failure(events, budget.bytes_exceeded());
      co_return;
    }
    buffer.append(std::move(*piece));
    while (std::optional<std::string_view> line = buffer.next_line()) {
      if (line->size() > kMaxEventLine) {
        send_failure(events, line_too_long_message());
        co_return;
      }
      Task<bool> delivering = deliver_line(*line, events, budget);
      if (!co_await std::move(delivering)) co_return;
    }
    // A service that never ends its line would otherwise grow the buffer without end.
    if (buffer.size() > kMaxEventLine) {
      send_failure(events, line_too_long_message());
      co_return;
    }
  }
}

void merge_trailer(const json::value* trailer, json::object& answer) {
  if (trailer == nullptr || !trailer->is_object()) return;
  const json::object& members = trailer->get_object();
  std::vector<const json::key_value_pair*> sorted;
  for (const auto& kv : members) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const auto* kv : sorted) answer[kv->key()] = kv->value();
}

json::value reduce_end(StreamAccumulator acc, const json::value* trailer) {
  // Built in the storage of what it takes over, so that the pieces move instead of being copied.
  const json::storage_ptr storage = acc.items.storage();
  if (acc.kind == "query") {
    json::object answer(std::move(acc.meta), storage);
    answer["rows"] = std::move(acc.rows);
    answer["documents"] = std::move(acc.documents);
    merge_trailer(trailer, answer);
    return answer;
  }
  if (acc.kind == "list") {
    json::object answer(storage);
    answer["items"] = std::move(acc.items);
    return answer;
  }
  if (acc.kind == "logs") {
    json::object answer(std::move(acc.meta), storage);
    answer["logs"] = std::move(acc.text);
    return answer;
  }
  if (acc.kind == "exec") {
    json::object answer(std::move(acc.meta), storage);
    answer["stdout"] = std::move(acc.stdout_text);
    answer["stderr"] = std::move(acc.stderr_text);
    merge_trailer(trailer, answer);
    return answer;
  }
  return json::value(nullptr, storage);
}

std::vector<std::string> string_array(const json::array& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

http::Request write_key_req(http::Request request, std::string_view write_key) {
  if (!write_key.empty()) request.headers.emplace_back("x-write-key", std::string(write_key));
  return request;
}

ConnectorClient ConnectorClient::with_auth(std::string_view base_url, std::string_view api_key,
                                           std::string_view auth_token) {
  std::string_view url = util::trim(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  ConnectorClient client;
  client.base_url = std::string(url);
  client.api_key = std::string(util::trim(api_key));
  client.auth_token = std::string(util::trim(auth_token));
  return client;
}

ConnectorClient ConnectorClient::with_write_key(std::string_view key) const {
  ConnectorClient client = *this;
  client.write_key = std::string(util::trim(key));
  return client;
}

std::optional<Result<json::value>> fold_event(StreamAccumulator& acc, StreamEvent event) {
  const std::string_view type = event_type(event);
  if (type.empty()) return std::nullopt;
  json::object& obj = event.get_object();
  if (type == "meta") {
    const json::value* kind = obj.if_contains("kind");
    acc.kind = kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : std::string();
    json::value* meta = obj.if_contains("meta");
    try {
      if (meta != nullptr && meta->is_object()) acc.meta = std::move(meta->get_object());
    } catch (const OverBudget& e) {
      return Result<json::value>(error(ReplyBudget::memory_exceeded(e.limit)));
    }
  } else if (type == "chunk") {
    json::value* data_member = obj.if_contains("data");
    if (data_member == nullptr || !data_member->is_object()) return std::nullopt;
    json::object& data = data_member->get_object();
    const std::pair<const char*, json::array*> lists[] = {
        {"items", &acc.items}, {"rows", &acc.rows}, {"documents", &acc.documents}};
    const std::pair<const char*, json::string*> texts[] = {
        {"text", &acc.text}, {"stdout", &acc.stdout_text}, {"stderr", &acc.stderr_text}};
    try {
      for (const auto& [name, list] : lists) {
        json::value* v = data.if_contains(name);
        if (v == nullptr || !v->is_array()) continue;
        for (json::value& element : v->get_array()) list->push_back(std::move(element));
      }
      for (const auto& [name, text] : texts) {
        const json::value* v = data.if_contains(name);
        if (v != nullptr && v->is_string()) text->append(v->get_string());
      }
    } catch (const OverBudget& e) {
      return Result<json::value>(error(ReplyBudget::memory_exceeded(e.limit)));
    }
  } else if (type == "error") {
    const json::value* message = obj.if_contains("error");
    return Result<json::value>(error(message != nullptr && message->is_string()
                                         ? std::string(message->get_string())
                                         : std::string("stream error")));
  } else if (type == "end") {
    if (json::value* result = obj.if_contains("result")) return Result<json::value>(std::move(*result));
    return reduce_within(std::move(acc), obj.if_contains("trailer"));
  }
  return std::nullopt;
}

Result<json::value> read_call_reply(std::string_view op, unsigned status, json::value reply) {
  if (std::optional<std::string> message = error_member(reply)) return error(std::move(*message));
  if (!is_success(status)) return error("connector call " + quoted(op) + " failed " + http_status(status));
  if (json::object* obj = reply.if_object()) {
    if (json::value* result = obj->if_contains("result")) return std::move(*result);
  }
  return error("connector call " + quoted(op) + " returned no result");
}

Result<json::value> read_call_reply(std::string_view op, unsigned status, std::string_view text) {
  return read_call_reply(op, status, parse_json(text).value_or(nullptr));
}

Result<ConnectorManifest> read_manifest(std::string_view text) {
  boost::system::error_code ec;
  const std::optional<json::value> reply = parse_json(text, ec);
  if (!reply) return error("connector manifest parse: " + ec.message());
  ConnectorManifest manifest;
  if (const json::object* obj = reply->if_object()) {
    auto is_true = [obj](const char* name) {
      const json::value* v = obj->if_contains(name);
      return v != nullptr && v->is_bool() && v->get_bool();
    };
    manifest.read_only = is_true("readOnly");
    manifest.read_only_capable = is_true("readOnlyCapable");
    if (const json::value* force = obj->if_contains("forceExec"); force != nullptr && force->is_array()) {
      manifest.force_exec = string_array(force->get_array());
    }
  }
  return manifest;
}


Task<Result<json::value>> ConnectorClient::call(std::string op, json::value arguments, Limits limits) const {
  // The race against the deadline runs on a strand: racing waits on a multi-threaded pool
  // without one lets cancellation collide with completion.
  auto ex = co_await asio::this_coro::executor;
  Task<std::optional<Result<json::value>>> attempt = call_stream_within(*this, op, arguments, limits);
  std::optional<Result<json::value>> streamed = co_await util::hop(util::make_strand(ex), std::move(attempt));
  if (!streamed) co_return error("connector " + quoted(op) + " stream timed out");
  if (streamed->ok() || streamed->error().message != kStreamUnsupported) co_return std::move(*streamed);
  Result<json::value> plain = co_await plain_call(std::move(op), std::move(arguments), limits.call,
                                                  ReplyBudget(limits.reply_bytes, limits.reply_memory));
  co_return std::move(plain);
}

Task<Result<json::value>> ConnectorClient::plain_call(std::string op, json::value arguments,
                                                      Duration timeout, ReplyBudget budget) const {
  http::Request request = connector_request(*this, "POST", "/call", call_body(op, arguments));
  request.total_timeout = timeout;
  Result<http::Response> response = co_await send(std::move(request));
  if (!response) co_return error("connector call " + quoted(op) + ": " + response.error().message);
  const unsigned status = response->status();
  if (is_unauthorized(status)) {
    co_return error(std::string(kUnauthorized) + ": connector call " + quoted(op) + " " +
                    http_status(status));
  }
  if (!is_success(status)) {
    const std::string text = co_await read_failure_text(*response);
    co_return read_call_reply(op, status, text);
  }
  Result<json::value> reply = co_await read_json_within(*response, budget);
  if (!reply) co_return std::move(reply.error());
  Result<json::value> answer = read_call_reply(op, status, std::move(reply).value());
  budget.lift();
  co_return answer;
}

Task<Result<EventStream>> ConnectorClient::open_stream(std::string op, json::value arguments,
                                                       ReplyBudget budget) const {
  http::Request request = connector_request(*this, "POST", "/call-stream", call_body(op, arguments));
  // No limit: a followed log or an exec runs as long as it runs.
  request.total_timeout = Duration(0);
  request.read_timeout = Duration(0);
  Result<http::Response> response = co_await send(std::move(request));
  if (!response) co_return error("connector stream " + quoted(op) + ": " + response.error().message);
  const unsigned status = response->status();
  if (is_unauthorized(status)) {
    co_return error(std::string(kUnauthorized) + ": connector stream " + quoted(op) + " " +
                    http_status(status));
  }
  if (!is_success(status)) {
    const std::string text = co_await read_failure_text(*response);
    if (std::optional<std::string> message = error_member(parse_json(text).value_or(nullptr))) {
      co_return error(std::move(*message));
    }
    if (status == 404) co_return error(std::string(kStreamUnsupported));
    co_return error("connector stream " + quoted(op) + " failed " + http_status(status));
  }
  util::Channel<StreamEvent> events = util::make_channel<StreamEvent>(util::kReplyQueueBytes);
  util::Channel<std::monostate> alive = util::make_channel<std::monostate>();
  auto ex = co_await asio::this_coro::executor;
  Task<void> reader = read_event_lines(std::move(response).value(), std::move(events.sender),
                                       std::move(alive.receiver), std::move(budget));
  asio::co_spawn(asio::make_strand(ex), std::move(reader), asio::detached);
  co_return EventStream(std::move(events.receiver), std::move(alive.sender));
}

Task<Result<json::value>> ConnectorClient::call_stream(std::string op, json::value arguments,
                                                       ReplyBudget budget) const {
  Result<EventStream> opened = co_await open_stream(op, std::move(arguments), budget);
  if (!opened) co_return std::move(opened.error());
  EventStream stream = std::move(opened).value();
  // The events and what is collected from them share the budget.
  StreamAccumulator acc(budget.storage());
  // Returning drops the stream, which stops the reader.
  for (;;) {
    std::optional<StreamEvent> event = co_await stream.recv();
    std::optional<Result<json::value>> answer =
        event ? fold_event(acc, std::move(*event)) : reduce_within(std::move(acc), nullptr);
    if (!answer) continue;
    if (answer->ok()) budget.lift();
    co_return std::move(*answer);
  }
}

Task<Result<ConnectorManifest>> ConnectorClient::manifest(Duration timeout) const {
  http::Request request = connector_request(*this, "GET", "/manifest", std::nullopt);
  request.total_timeout = timeout;
  Result<http::Response> response = co_await send(std::move(request));
  if (!response) co_return error("connector manifest: " + response.error().message);
  const unsigned status = response->status();
  if (is_unauthorized(status)) {
    co_return error(std::string(kUnauthorized) + ": connector manifest " + http_status(status));
  }
  if (!is_success(status)) co_return error("connector manifest failed " + http_status(status));
  const std::optional<std::string> text = co_await read_small(*response);
  if (!text) co_return error("connector manifest: reply larger than " + size_text(kMaxSmallReply));
  co_return read_manifest(*text);
}

}  // namespace tolvane::connector
