// Pod and event rows from realistic objects and connector items, the since and timestamp
// readers, the log request's query, and a log body followed through to the reply stream.
#include "kube_ops/pods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "util/rfc3339.h"

namespace tolvane::kube_ops::pods {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
namespace tcp = asio::ip;

// Reference time for the ages in pod rows: a pod created 2024-05-26T12:00:00Z is "6d" old, one
// created at 11:59:30 on the same day "30s".
const std::chrono::system_clock::time_point kNow = *util::parse_rfc3339("2024-06-01T12:00:00Z");

// The row as one comparable text: name|ns|status|node|ip|restarts|ready/total|age|containers.
std::string describe(const pb::PodRow& row) {
  // Fields that are empty leave their bars side by side, so "p|||||0|0/2||a,b" says at once that
  // namespace, status, node, IP and age are unset. A single comparison thus also catches a value
  // that lands in the wrong field. The accessor is namespace_() because namespace is a C++
  // keyword.
  std::string out = row.name() + "|" + row.namespace_() + "|" + row.status() + "|" + row.node() + "|" +
                    row.ip() + "|" + std::to_string(row.restarts()) + "|" + std::to_string(row.ready()) + "/" +
                    std::to_string(row.total()) + "|" + row.age() + "|";
  for (int i = 0; i < row.containers_size(); ++i) out += (i ? "," : "") + row.containers(i);
  return out;
}

// The total comes from containerStatuses whenever that is an array, and from the spec's containers
// otherwise. The evicted pod has an empty status array and so reads 0/0 despite one container in
// its spec, while the pending pod has no such array and reads 0/1. The container names come from
// the spec in either case, which is why the pod with two statuses but no spec shows 0/2 and no
// names.
TEST(PodRow, RealisticPods) {
  struct Case {
    std::string what;
    std::string pod;
    std::string row;
  };
  // Restarts are summed over the regular containers: api-1 gives 1 + 2 = 3, and the 4 restarts of
  // its init container stay out. A negative count is skipped and not subtracted, so 3 and -1 give
  // 3. The status is the plain phase; waiting reasons, "Evicted" and a deletion timestamp don't
  // change it.
  const Case cases[] = {
      {"running, two containers, init container not listed",
       R"({"metadata": {"name": "api-1", "namespace": "demo", "creationTimestamp": "2024-05-26T12:00:00Z"},
           "spec": {"nodeName": "n1", "initContainers": [{"name": "migrate"}],
                    "containers": [{"name": "api"}, {"name": "log-shipper"}]},
           "status": {"phase": "Running", "podIP": "10.0.0.7",
                      "initContainerStatuses": [{"name": "migrate", "ready": true, "restartCount": 4}],
                      "containerStatuses": [{"name": "api", "ready": true, "restartCount": 1},
                                            {"name": "log-shipper", "ready": false, "restartCount": 2}]}})",
       "api-1|demo|Running|n1|10.0.0.7|3|1/2|6d|api,log-shipper"},
      {"CrashLoopBackOff keeps the phase",
       R"({"metadata": {"name": "worker", "namespace": "demo", "creationTimestamp": "2024-06-01T09:00:00Z"},
           "spec": {"nodeName": "n2", "containers": [{"name": "worker"}]},
           "status": {"phase": "Running", "podIP": "10.0.0.9",
                      "containerStatuses": [{"name": "worker", "ready": false, "restartCount": 27,
                                             "state": {"waiting": {"reason": "CrashLoopBackOff"}}}]}})",
       "worker|demo|Running|n2|10.0.0.9|27|0/1|3h|worker"},
      {"pending and unscheduled: counts from the spec",
       R"({"metadata": {"name": "trainer", "namespace": "demo", "creationTimestamp": "2024-06-01T11:59:30Z"},
           "spec": {"containers": [{"name": "train"}]},
           "status": {"phase": "Pending", "conditions": [{"type": "PodScheduled", "status": "False"}]}})",
       "trainer|demo|Pending|||0|0/1|30s|train"},
      {"succeeded",
       R"({"metadata": {"name": "migrate-x", "namespace": "demo", "creationTimestamp": "2024-05-31T12:00:00Z"},
           "spec": {"nodeName": "n1", "containers": [{"name": "migrate"}]},
           "status": {"phase": "Succeeded", "podIP": "10.0.0.3",
                      "containerStatuses": [{"name": "migrate", "ready": false, "restartCount": 0,
                                             "state": {"terminated": {"reason": "Completed", "exitCode": 0}}}]}})",
       "migrate-x|demo|Succeeded|n1|10.0.0.3|0|0/1|1d|migrate"},
      {"evicted: the phase only",
       R"({"metadata": {"name": "ev", "namespace": "demo", "creationTimestamp": "2024-06-01T11:00:00Z"},
           "spec": {"nodeName": "n3", "containers": [{"name": "c"}]},
           "status": {"phase": "Failed", "reason": "Evicted", "containerStatuses": []}})",
       "ev|demo|Failed|n3||0|0/0|1h|c"},
      {"terminating: a pending deletion changes nothing",
       R"({"metadata": {"name": "old", "namespace": "demo", "creationTimestamp": "2024-06-01T11:58:00Z",
                        "deletionTimestamp": "2024-06-01T11:59:59Z"},
           "spec": {"nodeName": "n1", "containers": [{"name": "c"}]},
           "status": {"phase": "Running", "podIP": "10.0.0.4",
                      "containerStatuses": [{"name": "c", "ready": true, "restartCount": 0}]}})",
       "old|demo|Running|n1|10.0.0.4|0|1/1|2m|c"},
      {"generateName stands in for a missing name",
       R"({"metadata": {"generateName": "web-"}, "spec": {"containers": [{"name": "a"}]}})",
       "web-|||||0|0/1||a"},
      {"no status: total from the spec, nothing else",
       R"({"metadata": {"name": "p"}, "spec": {"containers": [{"name": "a"}, {"name": "b"}]}})",
       "p|||||0|0/2||a,b"},
      {"negative restart counts add nothing",
       R"({"metadata": {"name": "p"}, "status": {"containerStatuses": [{"restartCount": 3}, {"restartCount": -1}]}})",
       "p|||||3|0/2||"},
      {"fields of other types read as absent",
       R"({"metadata": {"name": 7, "namespace": ["x"], "creationTimestamp": "yesterday"},
           "spec": {"containers": "a"}, "status": {"phase": 1, "containerStatuses": {"a": 1}}})",
       "|||||0|0/0||"},
      {"not an object", R"("pod")", "|||||0|0/0||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(pod_row(json::parse(c.pod), kNow)), c.row);
  }
}

TEST(PodRow, ConnectorItems) {
  struct Case {
    std::string item;
    std::string row;
  };
  // The ready text is cut at its first slash and both halves are read on their own, with blanks
  // around them and a plus sign allowed. A half that isn't a number, is negative or doesn't fit 32
  // bits becomes 0 without spoiling the other: "x/3" gives 0/3, and "1/2/3" gives 1/0 because
  // "2/3" is no number. Without a slash both are 0. The item's node, ip and restarts are not taken
  // over, as the first case shows.
  const Case cases[] = {
      {R"({"name": "web", "namespace": "demo", "status": "Running", "ready": "1/2",
           "created": "2024-06-01T11:00:00Z", "node": "n1", "ip": "10.0.0.1", "restarts": 4})",
       "web|demo|Running|||0|1/2|1h|"},
      {R"({"name": "a", "ready": " 1 / 2 "})", "a|||||0|1/2||"},
      {R"({"name": "a", "ready": "+3/+4"})", "a|||||0|3/4||"},
      {R"({"name": "a", "ready": "2"})", "a|||||0|0/0||"},
      {R"({"name": "a", "ready": "1/2/3"})", "a|||||0|1/0||"},
      {R"({"name": "a", "ready": "x/3"})", "a|||||0|0/3||"},
      {R"({"name": "a", "ready": "-1/3"})", "a|||||0|0/3||"},
      {R"({"name": "a", "ready": "1/99999999999"})", "a|||||0|1/0||"},
      {R"({"name": "a", "ready": 1})", "a|||||0|0/0||"},
      {R"({"name": "a", "created": "2024-06-01T13:00:00+02:00"})", "a|||||0|0/0|1h|"},
      {R"({"name": "a", "created": "June 1st"})", "a|||||0|0/0||"},
      {R"({"name": "a", "created": 1717243200})", "a|||||0|0/0||"},
      {R"("a string")", "|||||0|0/0||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(describe(pod_row_from_json(json::parse(c.item), kNow)), c.row);
  }
  // Rows match the items one to one and in order. The number 3 gives a row with an empty name
  // instead of being dropped, and nothing is sorted.
  const json::array items = json::parse(R"([{"name": "b"}, 3, {"name": "a"}])").as_array();
  std::vector<std::string> names;
  for (const pb::PodRow& row : pod_rows_from_json(items, kNow)) names.push_back(row.name());
  EXPECT_THAT(names, ElementsAre("b", "", "a"));
}

TEST(EventRow, TimesObjectAndCount) {
  struct Case {
    std::string event;
    std::string object, last_seen;
    std::uint32_t count;
  };
  // lastTimestamp wins over eventTime, which serves only when the first is missing or null. Times
  // are rewritten in UTC with "+00:00", so 09:08:09.5+02:00 becomes 07:08:09.500; a fraction is
  // shown with three or six digits here and left out when there is none. The count is clamped to
  // an unsigned 32-bit value: -1 gives 0 and 99999999999 gives 4294967295. The slash in object
  // stays even if kind, name or both are missing.
  const Case cases[] = {
      {R"({"involvedObject": {"kind": "Pod", "name": "web-1"}, "lastTimestamp": "2024-05-06T07:08:09Z",
           "eventTime": "2024-05-06T07:08:10.123456Z", "count": 3})",
       "Pod/web-1", "2024-05-06T07:08:09+00:00", 3},
      {R"({"involvedObject": {"kind": "Node"}, "eventTime": "2024-05-06T07:08:09.123456Z"})", "Node/",
       "2024-05-06T07:08:09.123456+00:00", 0},
      {R"({"lastTimestamp": null, "eventTime": "2024-05-06T09:08:09.5+02:00", "count": -1})", "/",
       "2024-05-06T07:08:09.500+00:00", 0},
      {R"({"involvedObject": {"name": "x"}, "count": 0})", "/x", "", 0},
      {R"({"count": 99999999999})", "/", "", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const pb::EventRow row = event_row(json::parse(c.event));
    EXPECT_EQ(row.object(), c.object);
    EXPECT_EQ(row.last_seen(), c.last_seen);
    EXPECT_EQ(row.count(), c.count);
  }
  // This event also has a firstTimestamp, five days before the last one; last_seen must not pick
  // it up.
  const pb::EventRow full = event_row(json::parse(R"({
      "metadata": {"name": "web-1.17c", "namespace": "demo"}, "type": "Warning", "reason": "BackOff",
      "message": "Back-off restarting failed container", "involvedObject": {"kind": "Pod", "name": "web-1"},
      "firstTimestamp": "2024-05-01T00:00:00Z", "lastTimestamp": "2024-05-06T07:08:09Z", "count": 12})"));
  EXPECT_EQ(full.type(), "Warning");
  EXPECT_EQ(full.reason(), "BackOff");
  EXPECT_EQ(full.message(), "Back-off restarting failed container");
  EXPECT_EQ(full.namespace_(), "demo");
  EXPECT_EQ(full.last_seen(), "2024-05-06T07:08:09+00:00");
  EXPECT_EQ(full.count(), 12u);
}

TEST(ParseSinceSeconds, UnitsSignsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  // The accepted form is an optional single sign, digits and at most one lowercase unit out of s,
  // m and h, with blanks allowed only around the whole. No unit means seconds. The largest 64-bit
  // value passes as it stands, one more is refused, and the same value with "h" is refused because
  // multiplying by 3600 would overflow. Zero and negative results are valid values, distinct from
  // nullopt.
  const Case cases[] = {
      {"30", 30},
      {"5m", 300},
      {"2h", 7200},
      {"10s", 10},
      {"  5m \t", 300},
      {"-5m", -300},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"h", std::nullopt},
      {"m", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"1.5h", std::nullopt},
      {"5 m", std::nullopt},
      {"1d", std::nullopt},
      {"1h30m", std::nullopt},
      {"abc", std::nullopt},
      {"5M", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807h", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(parse_since_seconds(c.text), c.seconds);
  }
}

TEST(SplitLogTimestamp, SplitsOnlyWhatLooksLikeATime) {
  struct Case {
    std::string line, timestamp, text;
  };
  // A split needs a time-like start followed by a space. Exactly one space is removed, so a second
  // one stays in the text, and a time followed by one space gives an empty text. The near misses
  // each break one condition: a blank in place of the T, no space at the end, a start one
  // character too short, a first character that isn't a digit. The line then comes back whole with
  // an empty timestamp, and a timestamp that is found keeps all its digits.
  const Case cases[] = {
      {"2024-05-06T07:08:09.123456789Z hello world", "2024-05-06T07:08:09.123456789Z", "hello world"},
      {"2024-05-06T07:08:09Z x", "2024-05-06T07:08:09Z", "x"},
      {"2024-05-06T07:08:09Z  two spaces", "2024-05-06T07:08:09Z", " two spaces"},
      {"2024-05-06T07:08:09Z ", "2024-05-06T07:08:09Z", ""},
      {"2024-05-06 07:08:09 not split", "", "2024-05-06 07:08:09 not split"},
      {"2024-05-06T07:08:09Z", "", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:9Z x", "", "2024-05-06T07:08:9Z x"},
      {"x024-05-06T07:08:09.1Z x", "", "x024-05-06T07:08:09.1Z x"},
      {"12345678901234567890 no letter T", "", "12345678901234567890 no letter T"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TimestampedLine split = split_log_timestamp(c.line);
    EXPECT_EQ(split.timestamp, c.timestamp);
    EXPECT_EQ(split.text, c.text);
  }
}

TEST(LogPath, SendsOnlyWhatIsSet) {
  struct Case {
    std::string what;
    LogOptions options;
    std::string path;
  };
  // The parameters are positional, and follow and previous are neighbouring bools: swapping them
  // in a case compiles without complaint and tests the wrong flag.
  auto options = [](std::string ns, std::string pod, std::string container, bool follow, bool previous,
                    std::uint32_t tail, std::string since) {
    LogOptions o;
    o.ns = std::move(ns);
    o.pod = std::move(pod);
    o.container = std::move(container);
    o.follow = follow;
    o.previous = previous;
    o.tail_lines = tail;
    o.since = std::move(since);
    return o;
  };
  // Parameters appear in alphabetical order, and those that are empty, false or zero are left out;
  // timestamps=true is sent in all these cases. A since value goes through the same reading as in
  // parse_since_seconds: "5m" becomes 300, "-5m" is passed on as -300, and "1d", which has no
  // valid unit, drops the parameter without an error. Escaping covers path segments as well as
  // query values, so the slash in "p/q" cannot start a new segment.
  const Case cases[] = {
      {"defaults", options("demo", "web", "", false, false, 0, ""),
       "/api/v1/namespaces/demo/pods/web/log?timestamps=true"},
      {"everything", options("demo", "web", "nginx", true, true, 20, "5m"),
       "/api/v1/namespaces/demo/pods/web/log?container=nginx&follow=true&previous=true&sinceSeconds=300&"
       "tailLines=20&timestamps=true"},
      {"an unreadable since sends none", options("demo", "web", "", false, false, 0, "1d"),
       "/api/v1/namespaces/demo/pods/web/log?timestamps=true"},
      {"a negative since goes unchanged", options("demo", "web", "", false, false, 0, "-5m"),
       "/api/v1/namespaces/demo/pods/web/log?sinceSeconds=-300&timestamps=true"},
      {"names are escaped", options("a b", "p/q", "c&d", false, false, 0, ""),
       "/api/v1/namespaces/a%20b/pods/p%2Fq/log?container=c%26d&timestamps=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_path(c.options), c.path);
  }
}

// ---- Following a log body --------------------------------------------------------------

// How the server finishes the body after its pieces.
enum class BodyEnd { finish, cut, hold };

// A loopback listener for one HTTP/1.1 reply whose chunked body goes out piece by piece; the
// server then ends the body, cuts the connection mid-chunk, or holds it open.
struct LogBodyServer {
  // Must stay declared before url: members are initialised in declaration order, and url's
  // initialiser asks the acceptor for its port.
  tcp::tcp::acceptor acceptor;
  std::string url;

  // Port 0 lets the system choose a free port, so tests running side by side don't collide. The
  // acceptor is already listening when the constructor ends, which means a client may connect
  // before serve_log_body reaches its accept.
  explicit LogBodyServer(asio::any_io_executor executor)
      : acceptor(executor, tcp::tcp::endpoint(tcp::make_address("127.0.0.1"), 0)),
        url("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/log") {}
};

// Serves the reply; returns once the client has closed its side (or, for `cut`, at once).
Task<void> serve_log_body(tcp::tcp::acceptor acceptor, std::vector<std::string> pieces, BodyEnd end) {
  tcp::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  // Reads the request up to the blank line that ends its headers. The content is not examined;
  // whatever is asked for, the same reply follows.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;  // an empty chunk would end the body
    char size[32];
    // A chunk is its size in hexadecimal, a line break, the bytes and another line break: the
    // piece "ab" goes out as "2\r\nab\r\n", and ten bytes would be announced as "a". The buffer
    // has room for the 16 digits of a 64-bit size, the line break and the terminator.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out = size + piece + "\r\n";
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  }
  if (end == BodyEnd::cut) {
    // Announces 0x10 = 16 bytes, sends four and closes, so the client meets the end of the
    // connection inside a chunk and cannot take it for a finished body.
    out = "10\r\nhalf";
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
    socket.close();
    co_return;
  }
  if (end == BodyEnd::finish) {
    // The chunk of size zero is what marks a chunked body as complete. For `hold` it is not sent,
    // so the client keeps waiting for more.
    out = "0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  }
  char byte;
  boost::system::error_code ec;
  // Keeps the socket open until the peer goes away, for `finish` and `hold` alike. The close
  // arrives as an error code through redirect_error; without that it would be thrown out of the
  // coroutine. Incoming bytes are read and discarded.
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// An item as a comparable text: "line <timestamp>|<text>" or "notice <text>".
std::string describe(const pb::LogChunk& chunk) {
  // The notice that ends a log normally has no text and so reads "notice " with its trailing
  // space, as the expected lists below show.
  if (chunk.has_line()) return "line " + chunk.line().timestamp() + "|" + chunk.line().text();
  return "notice " + chunk.notice().text();
}

// Opens the server's log body and follows it; the items until the stream ends.
Task<std::vector<std::string>> follow_body(std::vector<std::string> pieces, BodyEnd end) {
  auto executor = co_await asio::this_coro::executor;
  LogBodyServer server(executor);
  const std::string url = server.url;
  // The server has to be running before the request is sent, because send waits for reply headers
  // that only this coroutine writes. The acceptor is moved into it, which leaves `server` without
  // one.
  asio::co_spawn(executor, serve_log_body(std::move(server.acceptor), std::move(pieces), end), asio::detached);
  Result<http::Client> client = http::Client::create();
  Result<http::Response> response = co_await client->send(http::Request("GET", url));
  if (!response) throw std::runtime_error(response.error().message);
  // The channel has two ends: follow_logs takes the sink and writes to it, while this coroutine
  // keeps the stream and reads from it.
  LogChannel channel = make_log_channel();
  // The strand keeps the handlers of follow_logs from running at the same time, even if several
  // threads serve the underlying executor.
  asio::co_spawn(asio::make_strand(executor), follow_logs(std::move(*response), std::move(channel.sink)),
                 asio::detached);
  std::vector<std::string> items;
  for (;;) {
    util::Next<pb::LogChunk> next = co_await channel.stream->next();
    // Alternative 0 is an item; the other alternatives end the reading here. Notices arrive as
    // items, so the closing notice is collected before the loop ends.
    if (next.index() != 0) break;
    items.push_back(describe(std::get<0>(next)));
  }
  co_return items;
}

TEST(FollowLogs, LinesThenOneNoticeAtTheEnd) {
  struct Case {
    std::string what;
    std::vector<std::string> pieces;
    BodyEnd end;
    std::vector<std::string> items;
  };
  // In each case exactly one notice comes last, empty after a normal end and with an error text
  // otherwise. Lines are put together across pieces: "ab", "c\nd", "e\r" and "\nf\n" give abc, de
  // and f, with the carriage return dropped although its line feed arrives in a later piece. A
  // line that isn't UTF-8 ends the log at once, so "later" is not delivered. The lone byte 0xC3
  // starts a two-byte character that is missing its second byte, and is found only when the body
  // ends.
  const Case cases[] = {
      {"timestamped lines",
       {"2024-05-06T07:08:09.123456789Z hello world\n2024-05-06T07:08:10.000000001Z  indented\n"},
       BodyEnd::finish,
       {"line 2024-05-06T07:08:09.123456789Z|hello world", "line 2024-05-06T07:08:10.000000001Z| indented",
        "notice "}},
      {"a last line without a line feed", {"a\nb"}, BodyEnd::finish, {"line |a", "line |b", "notice "}},
      {"carriage returns before line feeds go, empty lines stay",
       {"a\r\n\r\nb\r\n\n"},
       BodyEnd::finish,
       {"line |a", "line |", "line |b", "line |", "notice "}},
      {"lines cut across pieces", {"ab", "c\nd", "", "e\r", "\nf\n"}, BodyEnd::finish,
       {"line |abc", "line |de", "line |f", "notice "}},
      {"an empty log", {}, BodyEnd::finish, {"notice "}},
      {"a line that is not UTF-8 ends the log", {"ok\n", "bad \xff\xfe\nlater\n"}, BodyEnd::finish,
       {"line |ok", "notice log stream error: a log line is not valid UTF-8"}},
      {"a last line that is not UTF-8", {"ok\n\xc3"}, BodyEnd::finish,
       {"line |ok", "notice log stream error: a log line is not valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(test::run_pooled(follow_body(c.pieces, c.end), std::chrono::seconds(60)),
                ElementsAreArray(c.items));
  }
}

TEST(FollowLogs, ABrokenBodyEndsWithAnErrorNotice) {
  const std::vector<std::string> items =
      test::run_pooled(follow_body({"first\n"}, BodyEnd::cut), std::chrono::seconds(60));
  // Indexing below needs both items, so a wrong count stops the test here. It also shows that the
  // broken end adds one notice and no partial line for the bytes "half".
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "line |first");
  EXPECT_THAT(items[1], StartsWith("notice log stream error: "));
  // The wording after the prefix comes from the failed read, so only its presence is checked and
  // not its text.
  EXPECT_GT(items[1].size(), std::string("notice log stream error: ").size());
}

TEST(FollowLogs, AReplyThatGoesAwayClosesAQuietLogAtOnce) {
  // The server holds the body open after one line and returns only when the client closes its
  // side: the test ends only if dropping the reply stream closes the connection.
  auto body = []() -> Task<std::string> {
    auto executor = co_await asio::this_coro::executor;
    LogBodyServer server(executor);
    const std::string url = server.url;
    // The flag is set in the server's completion handler and polled by this coroutine, possibly on
    // different threads, hence the atomic. Shared ownership keeps it alive for whichever of the
    // two finishes last.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(executor,
                   serve_log_body(std::move(server.acceptor), {"2024-05-06T07:08:09Z only line\n"}, BodyEnd::hold),
                   [closed](std::exception_ptr) { *closed = true; });
    Result<http::Client> client = http::Client::create();
    Result<http::Response> response = co_await client->send(http::Request("GET", url));
    if (!response) throw std::runtime_error(response.error().message);
    LogChannel channel = make_log_channel();
    asio::co_spawn(asio::make_strand(executor), follow_logs(std::move(*response), std::move(channel.sink)),
                   asio::detached);
    // Waiting for the one line first makes sure that follow_logs is running and that nothing
    // further will arrive. The close must then be noticed without new data, not at the next
    // attempt to deliver a line.
    util::Next<pb::LogChunk> first = co_await channel.stream->next();
    // Destroys the reading end while the body is still open. follow_logs has to give up its
    // pending read and release the response, and with it the connection.
    channel.stream.reset();
    // Wait until the server has seen the close.
    while (!*closed) {
      // Waiting on a timer suspends the coroutine between looks at the flag, so the thread stays
      // free for the server and follow_logs; a plain loop could keep them from running at all.
      asio::steady_timer tick(executor, std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    // `first` was taken out of the stream before the reset and holds its item itself, so it can
    // still be read here. Anything but an item turns into a text that cannot match the expected
    // line.
    co_return first.index() == 0 ? describe(std::get<0>(first)) : std::string("no item");
  };
  EXPECT_EQ(test::run_pooled(body(), std::chrono::seconds(60)), "line 2024-05-06T07:08:09Z|only line");
}

}  // namespace
}  // namespace tolvane::kube_ops::pods
