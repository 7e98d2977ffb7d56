/*
 * Turns pod and event JSON into protobuf rows and a pod's log body into a stream of chunks. The
 * row builders are plain functions that read missing members as defaults, and the listing and the
 * event stream call them on each object as it arrives. For a log, a request path is built and
 * opened, then a detached task cuts the body into lines and pushes them through a bounded channel
 * to the reply. A second channel runs the other way and carries no values: its closing tells the
 * task that the reply was dropped. The log task closes with a single notice, either empty or
 * naming the error.
 */
#include "kube_ops/pods.h"

#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <utility>

#include "kube_ops/quantity.h"
#include "state/panic.h"
#include "util/json_members.h"
#include "util/line_buffer.h"
#include "util/rfc3339.h"
#include "util/text.h"

namespace tolvane::kube_ops::pods {

namespace {

using util::array_at;
using util::integer_at;
using util::object_at;
using util::string_at;
using util::true_at;

// A log line longer than this ends the log with an error instead of growing without bound.
constexpr std::size_t kMaxLogLine = http::Response::kMaxLine;

// Clamps instead of wrapping: 4294967296 gives 4294967295, where a bare cast would give 0.
std::uint32_t saturated_u32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The time as RFC 3339 text in UTC; empty when absent or unreadable.
std::string time_text(std::optional<std::string_view> timestamp) {
  if (!timestamp) return {};
  // Parsing and formatting again brings times with different offsets to one form, and text that
  // does not parse never reaches a row.
  std::optional<std::chrono::system_clock::time_point> when = util::parse_rfc3339(*timestamp);
  return when ? util::format_rfc3339(*when) : std::string();
}

// A decimal number with an optional sign ("+" always allowed, "-" when `negative_ok`), ASCII
// digits only.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool negative_ok) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !negative_ok) return std::nullopt;
    // Only one sign is taken off, so "+-5" still fails in the digit check below.
    text.remove_prefix(1);
  }
  // Catches both empty text and a lone sign.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads the digits; the sign goes back in front for the range check.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  // from_chars accepts a leading minus but no plus, which is why a plus is dropped for good.
  // Reading the minus together with the digits lets the lowest value of a signed type through; its
  // digits alone would be out of range.
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for Int ends here as nothing; it is not clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// One side of a "ready" text such as "2/3". Blanks around the number are fine; a minus sign, other
// characters or a value beyond 32 bits give 0, without affecting the other side.
std::uint32_t ready_side(std::string_view side) {
  return parse_decimal<std::uint32_t>(util::trim(side), false).value_or(0);
}

pb::LogChunk line_chunk(std::string text, std::string timestamp) {
  pb::LogChunk chunk;
  pb::LogLine* line = chunk.mutable_line();
  line->set_text(std::move(text));
  line->set_timestamp(std::move(timestamp));
  return chunk;
}

pb::LogChunk notice_chunk(std::string text) {
  pb::LogChunk chunk;
  chunk.mutable_notice()->set_text(std::move(text));
  return chunk;
}

// The reply stream of a log: the channel's receiving end, and the signal that keeps the
// producer told that the reply is still there.
class LogStream final : public util::ItemStream<pb::LogChunk> {
 public:
  LogStream(util::Receiver<util::StreamItem<pb::LogChunk>> items, util::Sender<std::monostate> alive)
      : items_(std::move(items)), alive_(std::move(alive)) {}

  std::optional<util::Next<pb::LogChunk>> try_next() override { return items_.try_next(); }
  Task<util::Next<pb::LogChunk>> next() override { return items_.next(); }

 private:
  util::ChannelStream<pb::LogChunk> items_;
  // Never sent through. Its destruction together with the stream closes the channel on which
  // LogSink::reply_gone waits, so it must live exactly as long as the stream.
  util::Sender<std::monostate> alive_;
};

// The watcher's objects as rows; every other watcher event is passed over.
class EventRows final : public util::ItemStream<pb::EventRow> {
 public:
  explicit EventRows(kube::Watcher watcher) : watcher_(std::move(watcher)) {}

  // Nothing is known without asking the server.
  std::optional<util::Next<pb::EventRow>> try_next() override { return std::nullopt; }

  // Leaves the loop only with a row, so a run of other events keeps the consumer waiting here.
  // Objects from the initial listing (init_apply) and later changes (apply) become rows in the
  // same way.
  Task<util::Next<pb::EventRow>> next() override {
    for (;;) {
      kube::WatchEvent event = co_await watcher_.next();
      if (event.type == kube::WatchEvent::Type::init_apply || event.type == kube::WatchEvent::Type::apply) {
        co_return util::Next<pb::EventRow>(std::in_place_index<0>, event_row(event.object));
      }
    }
  }

 private:
  kube::Watcher watcher_;
};

// Takes the body by reference, so the caller must keep it alive until the read is finished or
// cancelled; follow_logs holds it in its own frame. The optional is always filled here, and
// unless_gone adds a second one around it.
Task<std::optional<Result<std::string>>> next_piece(http::Response& body) {
  Result<std::string> piece = co_await body.read_some();
  co_return std::optional<Result<std::string>>(std::move(piece));
}

// What one log line comes to; false when the line ends the log (not UTF-8) or the reply has
// gone, and the reading stops.
enum class LineOutcome { sent, reply_gone, invalid };

// Checks the whole line before splitting it, so neither the timestamp nor the text can hold
// invalid UTF-8 when it is queued.
Task<LineOutcome> deliver_line(std::string_view line, const LogSink& sink) {
  if (!util::is_utf8(line)) co_return LineOutcome::invalid;
  const TimestampedLine split = split_log_timestamp(line);
  // The split parts are views into the caller's line. They are copied because the send may suspend
  // and the chunk outlives this call.
  Task<bool> sending = sink.line(std::string(split.text), std::string(split.timestamp));
  const bool sent = co_await std::move(sending);
  co_return sent ? LineOutcome::sent : LineOutcome::reply_gone;
}

}  // namespace

// ---- Rows ---------------------------------------------------------------------------

pb::PodRow pod_row(const json::value& pod, std::chrono::system_clock::time_point now) {
  pb::PodRow row;
  // Null when the value is no object. The lookups below pass such nulls on, so a missing
  // "metadata" or "status" simply leaves its fields at their defaults.
  const json::object* obj = pod.if_object();
  const json::object* metadata = object_at(obj, "metadata");
  const json::object* spec = object_at(obj, "spec");
  const json::object* status = object_at(obj, "status");

  // A pod without a name yet is shown by its generateName prefix.
  if (auto name = string_at(metadata, "name")) {
    row.set_name(std::string(*name));
  } else if (auto generate = string_at(metadata, "generateName")) {
    row.set_name(std::string(*generate));
  }
  row.set_namespace_(std::string(string_at(metadata, "namespace").value_or("")));
  row.set_status(std::string(string_at(status, "phase").value_or("")));
  row.set_node(std::string(string_at(spec, "nodeName").value_or("")));
  row.set_ip(std::string(string_at(status, "podIP").value_or("")));

  const json::array* containers = array_at(spec, "containers");
  // The status list is preferred because it alone tells readiness and restarts. Three entries with
  // restart counts 1, 0 and 4, two of them ready, give restarts 5, ready 2 and total 3. Without
  // the list, the total comes from the spec and the other two stay unset.
  if (const json::array* statuses = array_at(status, "containerStatuses")) {
    std::uint64_t restarts = 0;
    std::uint32_t ready = 0;
    for (const json::value& entry : *statuses) {
      const json::object* container = entry.if_object();
      // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a huge
      // number. The sum is kept in 64 bits and clamped once after the loop.
      restarts += static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_at(container, "restartCount").value_or(0)));
      if (true_at(container, "ready")) ++ready;
    }
    row.set_restarts(saturated_u32(restarts));
    row.set_ready(ready);
    row.set_total(saturated_u32(statuses->size()));
  } else {
    row.set_total(containers != nullptr ? saturated_u32(containers->size()) : 0);
  }

  row.set_age(age_since(string_at(metadata, "creationTimestamp"), now));
  if (containers != nullptr) {
    for (const json::value& container : *containers) {
      // A container without a name still adds an empty entry, so the names keep the order and
      // number of the spec's containers.
      row.add_containers(std::string(string_at(container.if_object(), "name").value_or("")));
    }
  }
  return row;
}

// Fills only what the item carries: node, IP, restarts and container names stay unset, unlike in
// pod_row.
pb::PodRow pod_row_from_json(const json::value& item, std::chrono::system_clock::time_point now) {
  pb::PodRow row;
  const json::object* obj = item.if_object();
  row.set_name(std::string(string_at(obj, "name").value_or("")));
  row.set_namespace_(std::string(string_at(obj, "namespace").value_or("")));
  row.set_status(std::string(string_at(obj, "status").value_or("")));
  if (auto ready = string_at(obj, "ready")) {
    const std::size_t slash = ready->find('/');
    // Split at the first slash: "2/3" gives ready 2 and total 3. Text without a slash leaves both
    // unset.
    if (slash != std::string_view::npos) {
      row.set_ready(ready_side(ready->substr(0, slash)));
      row.set_total(ready_side(ready->substr(slash + 1)));
    }
  }
  row.set_age(age_since(string_at(obj, "created"), now));
  return row;
}

std::vector<pb::PodRow> pod_rows_from_json(const json::array& items, std::chrono::system_clock::time_point now) {
  std::vector<pb::PodRow> rows;
  rows.reserve(items.size());
  for (const json::value& item : items) rows.push_back(pod_row_from_json(item, now));
  return rows;
}

pb::EventRow event_row(const json::value& event) {
  pb::EventRow row;
  const json::object* obj = event.if_object();
  const json::object* involved = object_at(obj, "involvedObject");
  row.set_type(std::string(string_at(obj, "type").value_or("")));
  row.set_reason(std::string(string_at(obj, "reason").value_or("")));
  row.set_message(std::string(string_at(obj, "message").value_or("")));
  std::string object(string_at(involved, "kind").value_or(""));
  // The slash is added even when a part is missing, so an event without an involved object shows
  // "/".
  object.append("/").append(string_at(involved, "name").value_or(""));
  row.set_object(std::move(object));
  row.set_namespace_(std::string(string_at(object_at(obj, "metadata"), "namespace").value_or("")));
  std::string seen = time_text(string_at(obj, "lastTimestamp"));
  // The fallback also applies when lastTimestamp is present but null or unreadable, since
  // time_text returns empty text for both.
  if (seen.empty()) seen = time_text(string_at(obj, "eventTime"));
  row.set_last_seen(std::move(seen));
  const std::int64_t count = integer_at(obj, "count").value_or(0);
  // Zero, negative and missing counts all give 0; the sign is tested before the cast to unsigned.
  row.set_count(count > 0 ? saturated_u32(static_cast<std::uint64_t>(count)) : 0);
  return row;
}

// ---- Log requests -------------------------------------------------------------------

std::optional<std::int64_t> parse_since_seconds(std::string_view text) {
  text = util::trim(text);
  if (text.empty()) return std::nullopt;
  std::int64_t unit = 1;
  // Only the last character is looked at as a unit. "5m" becomes 5 times 60, so 300; "-2h" becomes
  // -7200; "1h30m" loses its "m" and then fails as "1h30".
  switch (text.back()) {
    case 'h':
      unit = 3600;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      break;
    default:
      // Zero serves only as a mark that nothing is to be cut off; it is set back to 1 below, so
      // "30" stays 30 seconds.
      unit = 0;  // no unit letter: seconds, and the last character stays
  }
  if (unit != 0) {
    text.remove_suffix(1);
  } else {
    unit = 1;
  }
  // The text is not trimmed again after the unit is removed, so "5 m" is refused, and a lone "h"
  // fails as empty.
  std::optional<std::int64_t> number = parse_decimal<std::int64_t>(text, true);
  if (!number) return std::nullopt;
  std::int64_t seconds = 0;
  // The builtin reports a product that does not fit, so a huge number of hours yields nothing
  // instead of a wrapped value.
  if (__builtin_mul_overflow(*number, unit, &seconds)) return std::nullopt;
  return seconds;
}

TimestampedLine split_log_timestamp(std::string_view line) {
  const std::size_t space = line.find(' ');
  // Twenty bytes is the length of a time in whole seconds, such as "2024-05-01T10:00:00Z". The
  // length test also comes before front(), so that is never called on an empty line.
  if (space != std::string_view::npos && space >= 20 && line.front() >= '0' && line.front() <= '9' &&
      line.substr(0, space).find('T') != std::string_view::npos) {
    // Drops exactly one space; further spaces belong to the message and are kept.
    return TimestampedLine{line.substr(0, space), line.substr(space + 1)};
  }
  return TimestampedLine{{}, line};
}

std::string log_path(const LogOptions& options) {
  std::string path = kube::resource_path("v1", "pods", options.ns, options.pod, "log");
  std::string query;
  auto add = [&query](std::string_view key, std::string_view value) {
    // The first parameter gets "?" and later ones "&". Container "app" with follow and 50 tail
    // lines gives "?container=app&follow=true&tailLines=50&timestamps=true". Values are escaped,
    // keys are literals.
    query.append(query.empty() ? "?" : "&").append(key).append("=").append(kube::escape(value));
  };
  if (!options.container.empty()) add("container", options.container);
  if (options.follow) add("follow", "true");
  if (options.previous) add("previous", "true");
  if (std::optional<std::int64_t> since = parse_since_seconds(options.since)) {
    add("sinceSeconds", std::to_string(*since));
  }
  if (options.tail_lines > 0) add("tailLines", std::to_string(options.tail_lines));
  // Always requested, because deliver_line splits a leading time off each line.
  add("timestamps", "true");
  return path + query;
}

// ---- Log streams --------------------------------------------------------------------

Task<bool> LogSink::line(std::string text, std::string timestamp) const {
  pb::LogChunk chunk = line_chunk(std::move(text), std::move(timestamp));
  // Measured before the send, because the chunk is moved into that call and the order in which
  // arguments are evaluated is not fixed.
  const std::size_t cost = util::item_bytes(chunk);
  Task<bool> sending = items_.send_async(std::move(chunk), cost);
  co_return co_await std::move(sending);
}

bool LogSink::notice(std::string text) const { return items_.send(notice_chunk(std::move(text))); }

Task<void> LogSink::reply_gone() {
  // Nothing is ever sent: this returns when the reply's side is dropped.
  (void)co_await reply_alive_.recv();
}

LogChannel make_log_channel() {
  // The two channels run in opposite directions: the sink sends items and the stream receives
  // them, while the stream holds the sender of the second and the sink its receiver. Swapping the
  // second pair would leave the sink unable to notice a dropped stream.
  auto [items_sender, items_receiver] = util::make_channel<util::StreamItem<pb::LogChunk>>(util::kReplyQueueBytes);
  auto [alive_sender, alive_receiver] = util::make_channel<std::monostate>();
  return LogChannel{LogSink(std::move(items_sender), std::move(alive_receiver)),
                    std::make_unique<LogStream>(std::move(items_receiver), std::move(alive_sender))};
}

// ---- Kubernetes operations ----------------------------------------------------------

Task<Result<std::vector<pb::PodRow>>> list_pods(kube::Client client, std::string ns) {
  std::vector<pb::PodRow> rows;
  // Taken once, so the ages of all rows are counted to the same moment however long the listing
  // takes.
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // Each pod becomes its row as it is read: the list is never whole beside the rows.
  Task<Outcome> listing = client.list_each(kube::resource_path("v1", "pods", ns),
                                           [&rows, now](json::value pod) { rows.push_back(pod_row(pod, now)); });
  // The callback writes to `rows` by reference, so the listing has to finish within this frame. On
  // failure the rows gathered so far are discarded.
  Outcome listed = co_await std::move(listing);
  if (!listed) co_return error("list pods: " + listed.error().message);
  co_return rows;
}

std::unique_ptr<util::ItemStream<pb::EventRow>> watch_events(kube::Client client, std::string ns) {
  return std::make_unique<EventRows>(client.watch(kube::resource_path("v1", "events", ns)));
}

Task<Result<std::unique_ptr<util::ItemStream<pb::LogChunk>>>> stream_logs(kube::Client client,
                                                                         LogOptions options) {
  std::string path = log_path(options);
  kube::ApiResult<http::Response> opened = co_await client.open_stream(std::move(path));
  // Failure to open is returned directly, before a channel or task exists; errors after this point
  // reach the client as a notice in the stream.
  if (!opened) co_return error("log stream " + options.pod + ": " + opened.error().message);
  LogChannel channel = make_log_channel();
  const auto executor = co_await asio::this_coro::executor;
  // The strand keeps the two waits raced in unless_gone from running their handlers at the same
  // time. Nobody awaits the task: it owns the body and the sink, and stops once the returned
  // stream is dropped. Lines may be queued before the caller first reads.
  asio::co_spawn(asio::make_strand(executor), follow_logs(std::move(opened).value(), std::move(channel.sink)),
                 panic::PanicBarrier{});
  co_return std::move(channel.stream);
}

Task<void> follow_logs(http::Response body, LogSink sink) {
  // Holds the unfinished end of a line between reads: the pieces "ab\ncd" and "ef\n" give the
  // lines "ab" and "cdef".
  util::LineBuffer buffer;
  for (;;) {
    Task<std::optional<Result<std::string>>> read = next_piece(body);
    std::optional<std::optional<Result<std::string>>> next = co_await sink.unless_gone(std::move(read));
    if (!next) break;  // the reply has gone: `body` closes with this frame
    // The outer optional was tested above and next_piece always fills the inner one, so both can
    // be dereferenced.
    Result<std::string>& piece = **next;
    if (!piece) {
      sink.notice("log stream error: " + piece.error().message);
      // Returns instead of breaking, so the empty notice at the end does not follow the error.
      co_return;
    }
    if (piece->empty()) {  // the end of the body: a last line without a line feed still counts
      if (!buffer.empty()) {
        const std::string rest = buffer.take_rest();
        Task<LineOutcome> delivering = deliver_line(rest, sink);
        const LineOutcome last = co_await std::move(delivering);
        // Only invalid text needs its own ending here; a reply that has gone falls through to the
        // break like a delivered line.
        if (last == LineOutcome::invalid) {
          sink.notice("log stream error: a log line is not valid UTF-8");
          co_return;
        }
      }
      break;
    }
    buffer.append(std::move(*piece));
    LineOutcome outcome = LineOutcome::sent;
    std::optional<std::string_view> line;
    // Stops at the first line that is not delivered. Each line is a view into the buffer, so
    // nothing may be appended until its delivery is over; the next piece is read only after this
    // loop.
    while (outcome == LineOutcome::sent && (line = buffer.next_line())) {
      // Removes one carriage return, so lines ending in CRLF arrive without it.
      if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
      // Waits while the reply is full: the connection is not read meanwhile, so the server's
      // writes are held back by TCP.
      Task<LineOutcome> delivering = deliver_line(*line, sink);
      outcome = co_await std::move(delivering);
    }
    if (outcome == LineOutcome::invalid) {
      sink.notice("log stream error: a log line is not valid UTF-8");
      co_return;
    }
    if (outcome == LineOutcome::reply_gone) break;
    // Checked after the complete lines have been taken out, so many short lines in one piece do
    // not count together; what remains is the start of a line whose end has not arrived.
    if (buffer.size() > kMaxLogLine) {
      sink.notice("log stream error: a log line is longer than " + std::to_string(kMaxLogLine) + " bytes");
      co_return;
    }
  }
  // Reached at the end of the body and also when the reply has gone. In the second case the notice
  // has no receiver, and its false result is ignored.
  sink.notice("");
}

}  // namespace tolvane::kube_ops::pods
