// The engine's client of a connector service: a remote HTTPS service that runs cluster
// operations by op name. Three endpoints: "/call-stream" (newline-delimited JSON events),
// "/call" (one JSON reply) and "/manifest" (the service's self-description).
//
// A ConnectorClient is a plain value built per request; every request opens its own HTTP
// client and connection, and nothing outlives the request (or, for a stream, its consumer).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/client.h"
#include "util/asio.h"
#include "util/channel.h"
#include "util/result.h"

namespace tolvane::connector {

namespace json = boost::json;
using Duration = std::chrono::milliseconds;

// The failure text by which a streamed call says that the service has no streamed call;
// the generic call falls back to "/call" on this text and on nothing else.
inline constexpr std::string_view kStreamUnsupported = "__connector_stream_unsupported__";

// What a rejected credential (HTTP 401 or 403) reports first, followed by a colon.
inline constexpr std::string_view kUnauthorized = "CLUSTER_UNAUTHORIZED";

// What one reply of a generic call may cost: the bytes it takes in (the streamed body, or the
// "/call" body) and the memory its parsed values hold at once (the events not yet folded and
// the answer built from them). A list of 50,000 pods as the API server writes them is about
// 140 MB of JSON and 400 MB once parsed; both fit.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{192} << 20;
inline constexpr std::size_t kMaxReplyMemory = std::size_t{512} << 20;
// A manifest is a few fields and an error reply one message; a longer body is not read.
inline constexpr std::size_t kMaxSmallReply = std::size_t{64} << 10;
// The parsed events of an open stream (a log, an exec) that its consumer has not yet dropped:
// a few lines' worth, and one line of the longest kind.
inline constexpr std::size_t kMaxStreamMemory = std::size_t{64} << 20;

// Thrown by an allocation within a ReplyBudget that would take it past its memory limit.
struct OverBudget : std::bad_alloc {
  explicit OverBudget(std::size_t limit) : limit(limit) {}
  const char* what() const noexcept override { return "connector reply past its memory budget"; }
  std::size_t limit;
};

// The bounds of one reply. Values parsed or built with storage() are counted against the
// memory limit while they live (an allocation past it throws OverBudget) and keep the count
// alive; the body bytes are counted by whoever reads it. Copies share one count.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t max_bytes = kMaxReplyBytes, std::size_t max_memory = kMaxReplyMemory);

  // A raw stream's: no bound on its bytes (a followed log runs as long as it runs), and
  // kMaxStreamMemory for its parsed events.
  static ReplyBudget open_ended();

  std::size_t max_bytes() const { return max_bytes_; }
  const json::storage_ptr& storage() const { return storage_; }
  // The memory its values hold now.
  std::size_t used() const;
  // No limit from now on: the answer is handed on and may be added to.
  void lift() const;

  // The failure texts that name the two bounds.
  std::string bytes_exceeded() const;
  static std::string memory_exceeded(std::size_t limit);

  struct Count;

 private:
  std::size_t max_bytes_;
  std::shared_ptr<Count> count_;
  json::storage_ptr storage_;
};

// The time limits of the three requests and the bounds of a reply. Callers that want shorter
// limits wrap the call in their own deadline; tests shorten these.
struct Limits {
  // The generic call's deadline over its whole streamed attempt (request, reply, every event).
  Duration stream = std::chrono::seconds(60);
  // "/call", from the request to the end of the reply body.
  Duration call = std::chrono::seconds(30);
  // "/manifest", likewise.
  Duration manifest = std::chrono::seconds(20);
  std::size_t reply_bytes = kMaxReplyBytes;
  std::size_t reply_memory = kMaxReplyMemory;
};

// The service's self-description.
struct ConnectorManifest {
  bool read_only = false;               // "readOnly" is the JSON value true
  bool read_only_capable = false;       // "readOnlyCapable" is the JSON value true
  std::vector<std::string> force_exec;  // the string elements of the "forceExec" array
};

// One line of a streamed reply: any valid JSON value, normally an object whose "t" is "meta",
// "chunk", "error" or "end". Members the engine does not read are left for the consumers.
using StreamEvent = json::value;

// The event of one line of a streamed reply, made with `storage`; nothing for a blank line or
// one that is not JSON, which the stream skips. With a budget's storage it may throw OverBudget.
std::optional<StreamEvent> parse_event_line(std::string_view line, json::storage_ptr storage = {});

// The "t" of an event; empty when the event is no object or its "t" is no string.
std::string_view event_type(const StreamEvent& event);

// The receiving side of one stream's events. Dropping it stops the reader task at its next
// wait, which closes the connection.
class EventStream {
 public:
  EventStream(util::Receiver<StreamEvent> events, util::Sender<std::monostate> alive)
      : events_(std::move(events)), alive_(std::move(alive)) {}

  // The next event; nullopt once the reader has stopped and everything it sent has been
  // taken. Cancellable (operation_aborted is thrown), taking nothing.
  Task<std::optional<StreamEvent>> recv() { return events_.recv(); }

 private:
  util::Receiver<StreamEvent> events_;
  util::Sender<std::monostate> alive_;  // the reader waits for this to go away
};

// The longest event line a stream may carry: one piece of an answer, far below this in practice.
inline constexpr std::size_t kMaxEventLine = std::size_t{16} << 20;

// Reads a streamed reply body line by line into `events`, each parsed within `budget`, until
// the body ends, reading it fails (after one synthetic {"t":"error"} event with the client's
// message), a line runs past kMaxEventLine bytes (after one {"t":"error"} event "connector
// stream line longer than 16 MiB"), the body or its parsed events pass a bound of the budget
// (after one {"t":"error"} event naming it) or the consumer goes away (`consumer` closes or a
// send finds the receiver gone). Run it detached, on a strand of its own.
Task<void> read_event_lines(http::Response body, util::Sender<StreamEvent> events,
                            util::Receiver<std::monostate> consumer,
                            ReplyBudget budget = ReplyBudget::open_ended());

// What a streamed call collects from "meta" and "chunk" events, in `storage` (a budget's).
struct StreamAccumulator {
  explicit StreamAccumulator(const json::storage_ptr& storage = {})
      : meta(storage), items(storage), rows(storage), documents(storage), text(storage),
        stdout_text(storage), stderr_text(storage) {}

  std::string kind;
  json::object meta;
  json::array items;
  json::array rows;
  json::array documents;
  json::string text;
  json::string stdout_text;
  json::string stderr_text;
};

// The answer of a stream that ended without a ready-made "result", by kind: "query",
// "list", "logs" or "exec"; JSON null for any other kind. `trailer` may be null (absent). The
// answer is made in the accumulator's storage, taking over what it collected.
json::value reduce_end(StreamAccumulator acc, const json::value* trailer);

// Takes one event into the accumulator, moving its pieces over; gives the streamed call's
// outcome once an "error" or "end" event settles it, or once the accumulator's budget is spent.
std::optional<Result<json::value>> fold_event(StreamAccumulator& acc, StreamEvent event);

// The answer of a plain call to `op` from the reply's HTTP status (not 401 or 403) and body:
// the reply's "error" string, a failure for a status outside 2xx, else its "result" (moved out).
Result<json::value> read_call_reply(std::string_view op, unsigned status, json::value reply);
Result<json::value> read_call_reply(std::string_view op, unsigned status, std::string_view text);

// The service's self-description from the body of a successful /manifest reply.
Result<ConnectorManifest> read_manifest(std::string_view text);

// Copies the members of an object trailer into `answer`, replacing members of the same
// name; an absent trailer or one of another type changes nothing.
void merge_trailer(const json::value* trailer, json::object& answer);

// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> string_array(const json::array& elements);

// Adds "x-write-key" to the request when the key is not empty.
http::Request write_key_req(http::Request request, std::string_view write_key);

// The address and credentials of one connector cluster.
struct ConnectorClient {
  std::string base_url;    // trimmed, without trailing "/"
  std::string api_key;     // trimmed; may be empty
  std::string auth_token;  // trimmed; may be empty
  std::string write_key;   // trimmed; may be empty

  static ConnectorClient with_auth(std::string_view base_url, std::string_view api_key,
                                   std::string_view auth_token);
  ConnectorClient with_write_key(std::string_view key) const;

  // The generic call: the streamed call under the stream deadline, then "/call" when (and
  // only when) the streamed call fails with kStreamUnsupported.
  Task<Result<json::value>> call(std::string op, json::value arguments, Limits limits = {}) const;

  // POST "/call": the reply's "result" member, or a failure.
  Task<Result<json::value>> plain_call(std::string op, json::value arguments,
                                       Duration timeout = Limits{}.call, ReplyBudget budget = ReplyBudget()) const;

  // POST "/call-stream" with its events folded into one answer.
  Task<Result<json::value>> call_stream(std::string op, json::value arguments,
                                        ReplyBudget budget = ReplyBudget()) const;

  // POST "/call-stream": returns once the reply's status is known; the events follow through
  // the stream, read by a detached task within `budget`. No time limit of its own.
  Task<Result<EventStream>> open_stream(std::string op, json::value arguments,
                                        ReplyBudget budget = ReplyBudget::open_ended()) const;

  // GET "/manifest".
  Task<Result<ConnectorManifest>> manifest(Duration timeout = Limits{}.manifest) const;
};

}  // namespace tolvane::connector
