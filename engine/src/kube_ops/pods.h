// Pods: the PodRow of a Kubernetes Pod or of a connector's item, the EventRow of a core Event,
// the pod listing, the Events of a namespace as an endless stream, and a pod's log followed
// line by line.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/client.h"
#include "kube/client.h"
#include "util/asio.h"
#include "util/channel.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/messages.h"

namespace tolvane::kube_ops::pods {

namespace json = boost::json;
namespace pb = ::tolvane::kubernetes::v1;

// ---- Rows ---------------------------------------------------------------------------

// The row of a Pod object as the API server sends it. Whatever is missing or of another type
// reads as absent; never fails. The age is counted up to `now`.
pb::PodRow pod_row(const json::value& pod,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The row of one item of a connector's "list_pods" answer: "name", "namespace", "status",
// "ready" ("a/b") and "created" (RFC 3339, any offset). A value that is no object gives an
// empty row.
pb::PodRow pod_row_from_json(const json::value& item,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One row per item, in order, none left out.
std::vector<pb::PodRow> pod_rows_from_json(const json::array& items,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The row of a core Event: its last time seen (lastTimestamp, else eventTime) as RFC 3339 text
// in UTC, its object as "Kind/name".
pb::EventRow event_row(const json::value& event);

// ---- Log requests -------------------------------------------------------------------

// A since value in seconds: a signed whole number with an optional unit "h", "m" or "s"
// ("30", "5m", "-2h"), blanks around it allowed. Nothing for anything else ("1d", "1.5h",
// "1h30m", "") and when the number or its product leaves the signed 64-bit range.
std::optional<std::int64_t> parse_since_seconds(std::string_view text);

// A log line as the API server writes it with timestamps on: the time, one space, the text.
struct TimestampedLine {
  std::string_view timestamp;  // empty when the line carries none
  std::string_view text;       // the rest after that one space, or the whole line
};

// Splits at the first space when what comes before it looks like an RFC 3339 time (at least
// 20 bytes, a digit first, a "T" inside); otherwise the whole line is the text.
TimestampedLine split_log_timestamp(std::string_view line);

// What to read of a pod's log; the values of a log request, unchanged.
struct LogOptions {
  LogOptions() = default;  // not an aggregate: it stands in co_await expressions

  std::string ns;  // not defaulted when empty
  std::string pod;
  std::string container;  // empty: the server's choice
  bool follow = false;
  bool previous = false;
  std::uint32_t tail_lines = 0;  // 0: every line
  std::string since;             // read with parse_since_seconds; unreadable: no limit
};

// The log path of the pod with its query: container, follow, previous, sinceSeconds and
// tailLines when set, and timestamps=true always.
std::string log_path(const LogOptions& options);

// ---- Log streams --------------------------------------------------------------------

// The producing side of a log stream: the items for the reply and a signal that the reply
// has gone. Used from one task at a time, on a strand of its own (it races waits).
class LogSink {
 public:
  LogSink(util::Sender<util::StreamItem<pb::LogChunk>> items, util::Receiver<std::monostate> reply_alive)
      : items_(std::move(items)), reply_alive_(std::move(reply_alive)) {}

  // Queues a line, then, while the reply holds kReplyQueueBytes of items its client has not
  // taken, waits: the caller reads no more of its source meanwhile. False once the reply has
  // gone, also while waiting.
  Task<bool> line(std::string text, std::string timestamp = {}) const;
  // Queues a notice (a stream's last item) without waiting, behind every line; false once
  // the reply has gone.
  bool notice(std::string text) const;

  // The work's result, or nothing when the reply goes away first; the work is then cancelled
  // (which drops its connection). Waits as long as the work does: no time limit.
  template <class T>
  Task<std::optional<T>> unless_gone(Task<T> work) {
    using namespace asio::experimental::awaitable_operators;
    Task<std::optional<T>> done = as_optional(std::move(work));
    Task<void> gone = reply_gone();
    std::variant<std::optional<T>, std::monostate> first = co_await (std::move(done) || std::move(gone));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
  }

 private:
  template <class T>
  static Task<std::optional<T>> as_optional(Task<T> work) {
    T value = co_await std::move(work);
    co_return std::optional<T>(std::move(value));
  }
  Task<void> reply_gone();

  util::Sender<util::StreamItem<pb::LogChunk>> items_;
  util::Receiver<std::monostate> reply_alive_;  // nothing is ever sent: it closes with the reply
};

// A reply stream of log items and the sink that feeds it. Dropping the stream tells the sink
// at once, even while its task waits for a quiet log.
struct LogChannel {
  LogSink sink;
  std::unique_ptr<util::ItemStream<pb::LogChunk>> stream;
};
LogChannel make_log_channel();

// ---- Kubernetes operations ----------------------------------------------------------

// Every pod of the namespace (every namespace when empty) in one list call, in the order the
// server lists them. Fails with "list pods: {}".
Task<Result<std::vector<pb::PodRow>>> list_pods(kube::Client client, std::string ns);

// The Events of the namespace (every namespace when empty): one row for each Event that
// exists, then one for each Event added or changed. Deletions and watch failures give no row;
// an expired watch lists again (and repeats the rows). Never ends; driven only by its consumer
// (no task of its own); dropping it closes the watch.
std::unique_ptr<util::ItemStream<pb::EventRow>> watch_events(kube::Client client, std::string ns);

// Opens the pod's log with timestamps and starts follow_logs on it; gives the stream of its
// items. Fails with "log stream {pod}: {cause}" when the log cannot be opened.
Task<Result<std::unique_ptr<util::ItemStream<pb::LogChunk>>>> stream_logs(kube::Client client,
                                                                         LogOptions options);

// Reads a log body line by line into the sink, each line split into its timestamp and text,
// until the body ends (then one empty notice), reading fails or a line is not UTF-8 (then one
// "log stream error: {}" notice) or the reply goes away (then the body is closed at once).
// No read time-out: a followed log may stay quiet for hours. Run it detached on a strand.
Task<void> follow_logs(http::Response body, LogSink sink);

}  // namespace tolvane::kube_ops::pods
