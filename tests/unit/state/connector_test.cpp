// The connector client against the connector double (tests/doubles/connector.mjs): requests and
// headers as they arrive on the wire, "/call" and "/manifest" replies, the stream reader under
// every fault the double can make, the folding of events, the fallback to "/call", the time
// limits (shortened) and the end of the reader when its consumer goes away.
#include "state/connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "node_process.h"
#include "support.h"
#include "util/base64.h"
#include "util/hop.h"

namespace tolvane::connector {
namespace {

using test::read_file;
using test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Boost.JSON's parse throws on malformed text, so a typing slip in a scripted literal ends the
// test with an exception instead of passing as some other value.
json::value j(std::string_view text) { return json::parse(text); }

// ---- running tasks ----

// A reader left running keeps the runtime busy, which fails the test instead of hanging it.
template <class T>
T run(Task<T> task) {
  return test::run_pooled(std::move(task), std::chrono::seconds(20));
}

// ---- the double ----

// tests/doubles/connector.mjs with a script file and a log file in `dir`.
class ConnectorDouble {
 public:
  // Builds the two paths first and the process last, because the lambda that makes the command
  // line reads script_ and log_. That holds through the order in which the members are declared,
  // not the order written here.
  ConnectorDouble(const fs::path& dir, std::vector<std::string> extra = {})
      : script_(dir / "script.json"), log_(dir / "log.jsonl"), process_("doubles/connector.mjs", [&] {
          // The script and log options go in front of the caller's own, so `extra` adds to the
          // command line and cannot leave them out. `extra` is captured by reference, hence the
          // explicit move on return; a plain return would copy it.
          extra.insert(extra.begin(), {"--script", script_.string(), "--log", log_.string()});
          return std::move(extra);
        }()) {}

  // The scheme changes only the text of the URL. A double started with a certificate and key has
  // to be addressed with "https", as the HTTPS tests do.
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(process_.port());
  }

  // Replaces the script; the double reads it again for every request.
  void script(const json::value& script) const { std::ofstream(script_) << json::serialize(script); }

  // The requests received so far, in order.
  std::vector<json::object> requests() const {
    std::vector<json::object> out;
    for (const auto& e : entries()) {
      // The log holds more than one sort of record: a request carries its number in "n", while the
      // end of a connection carries that same number in "closed". Filtering on "n" keeps the
      // second sort out of the counts.
      if (e.contains("n")) out.push_back(e);
    }
    return out;
  }

  // Gives one element for each logged request, repeats included, so comparing the whole vector
  // checks the number and order of requests as well as their targets.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("path").as_string());
    return out;
  }

  // Waits until the connection of request n has closed.
  bool wait_closed(std::int64_t n, std::chrono::milliseconds limit = 10s) const {
    // The close is logged by another process and may appear after the client already has its
    // answer, so the log is read again every 10 ms until the deadline. Running out of time gives
    // false rather than a failure; callers have to check the result.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const auto& e : entries()) {
        if (e.contains("closed") && e.at("closed").as_int64() == n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Reads and parses the whole log anew on each call, with nothing cached, so callers see what the
  // double had written at that moment. Holding on to an earlier result, as some tests do, gives a
  // snapshot.
  std::vector<json::object> entries() const {
    std::vector<json::object> out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    }
    return out;
  }

  // The paths must stay declared ahead of the process: they are then built before it, when its
  // command line needs them, and destroyed after it.
  fs::path script_, log_;
  test::NodeProcess process_;
};

// The values of a header in a raw request head: the text after "name:" less one space, so that
// trailing blanks stay visible ("Bearer ").
std::vector<std::string> raw_header(const std::string& head, std::string_view name) {
  std::vector<std::string> out;
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the newline alone, so the carriage return of an HTTP line end is still
    // there and would otherwise become part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length test comes first so that the index is in range. Asking for the colon right behind
    // the name also rejects longer names with the same beginning: "x-api-key" has 9 characters, so
    // line[9] must be ':'.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    // HTTP header names are case-insensitive, so "X-Api-Key" has to match "x-api-key". The
    // comparison reads exactly name.size() characters of the line, which the check above has shown
    // to exist.
    if (!std::equal(name.begin(), name.end(), line.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      continue;
    }
    // For "authorization: Bearer key" the name has 13 characters, so the text from index 14 is "
    // Bearer key", and dropping one space leaves "Bearer key".
    std::string value = line.substr(name.size() + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header sent twice gives two elements. Tests that compare with a one-element vector
    // therefore also fail on duplicates, and an empty vector means the header was absent, which
    // differs from present with an empty value.
    out.push_back(value);
  }
  return out;
}

// A port where nobody listens.
std::uint16_t closed_port() {
  // Binding to port 0 lets the system choose a free port. The acceptor closes when the function
  // returns, so a connection to the returned port is refused.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Every event of a stream, in order.
Task<Result<std::vector<StreamEvent>>> collect(ConnectorClient client, std::string op) {
  // The client and the op name are taken by value because a coroutine keeps its parameters in its
  // own frame; references to a caller's temporaries could dangle once the task suspends.
  Result<EventStream> opened = co_await client.open_stream(op, json::object());
  // An error result means that the stream could not be opened. Trouble after that point arrives as
  // an ordinary event inside the returned vector, so callers must look at the last event to notice
  // a body that broke off.
  if (!opened) co_return std::move(opened.error());
  std::vector<StreamEvent> events;
  for (;;) {
    // An empty optional marks the end of the stream and is the sole way out of this loop. A JSON
    // null event is not an end: it comes as a filled optional holding null.
    std::optional<StreamEvent> event = co_await opened->recv();
    if (!event) co_return events;
    events.push_back(std::move(*event));
  }
}

// Puts success and failure into one string so that a table needs a single expected column. The
// value is compared as serialized text, which makes the order of object members part of the
// expectation.
std::string describe(const Result<json::value>& r) {
  return r ? "value " + json::serialize(*r) : "error \"" + r.error().message + "\"";
}

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests to the double go straight to it.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    // The process starts once per test, so its log begins empty and the first request of a test
    // has number 1, which is what calls such as wait_closed(1) count on.
    double_.emplace(dir_.path);
  }

  // With no token given, the key serves twice: as x-api-key and as the bearer value of the
  // authorization header.
  ConnectorClient client() const { return ConnectorClient::with_auth(double_->url(), "key", ""); }

  // One op answered by `entry` ({"call": ..., "stream": ...}).
  void script_op(const std::string& op, const json::value& entry) const {
    // Writes a whole new script, so an op or a "manifest" reply set earlier in the same test is
    // gone afterwards. The log is not reset; requests keep adding up across calls.
    json::object ops;
    ops[op] = entry;
    json::object script;
    script["ops"] = std::move(ops);
    double_->script(script);
  }

  // Declared before the double so that it is destroyed after it: the script and log files live in
  // this directory while the process is running.
  TempDir dir_;
  std::optional<ConnectorDouble> double_;
};

// ---- the client value ----

TEST(ConnectorClientValue, WithAuthTrimsAndDropsTrailingSlashes) {
  struct Case {
    std::string url, key, token, write, want_url, want_key, want_token, want_write;
  } cases[] = {
      {"  https://c.example//  ", " k ", "\tt\n", " w ", "https://c.example", "k", "t", "w"},
      {"https://c.example", "", "", "   ", "https://c.example", "", "", ""},
      // Trailing slashes go one after another; blanks they uncover stay.
      {"https://c.example/ //", "k", "", "", "https://c.example/ ", "k", "", ""},
      // Unicode white space is trimmed too.
      {"\u00a0https://c.example/\u3000", "\u2003k", "", "", "https://c.example", "k", "", ""},
  };
  for (const auto& c : cases) {
    ConnectorClient client = ConnectorClient::with_auth(c.url, c.key, c.token).with_write_key(c.write);
    EXPECT_EQ(client.base_url, c.want_url) << c.url;
    EXPECT_EQ(client.api_key, c.want_key) << c.url;
    EXPECT_EQ(client.auth_token, c.want_token) << c.url;
    EXPECT_EQ(client.write_key, c.want_write) << c.url;
  }
  EXPECT_EQ(ConnectorClient::with_auth("u", "k", "t").write_key, "");
}

// Pins the limits a caller gets without asking. The time limit tests set their own shorter values,
// so a changed default would not show up there.
TEST(ConnectorClientValue, DefaultLimits) {
  EXPECT_EQ(Limits{}.stream, 60s);
  EXPECT_EQ(Limits{}.call, 30s);
  EXPECT_EQ(Limits{}.manifest, 20s);
}

TEST(ConnectorClientValue, WriteKeyReqAddsTheHeaderOnlyWhenSet) {
  http::Request with = write_key_req(http::Request("GET", "http://x"), "w");
  // An assertion rather than an expectation, because the next line reads headers[0], which must
  // not happen on an empty list.
  ASSERT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(with.headers[0], (std::pair<std::string, std::string>("x-write-key", "w")));
  EXPECT_TRUE(write_key_req(http::Request("GET", "http://x"), "").headers.empty());
}

// Elements that are not strings are dropped, not converted, and nested arrays are not flattened:
// "e" inside ["e"] does not come through. An empty string is still a string and is kept.
TEST(ConnectorClientValue, StringArrayKeepsStringsInOrder) {
  EXPECT_EQ(string_array(j(R"(["a", 1, null, "b", {"c": "d"}, ["e"], true, ""])").as_array()),
            (std::vector<std::string>{"a", "b", ""}));
}

TEST(ConnectorClientValue, MergeTrailerAndReduceEnd) {
  json::object answer = j(R"({"a": 1, "b": 2})").as_object();
  // A null pointer stands for an end event without a trailer. That and a trailer which is no
  // object must both leave the answer as it was.
  merge_trailer(nullptr, answer);
  const json::value not_object = j("[1]");
  merge_trailer(&not_object, answer);
  EXPECT_EQ(answer, j(R"({"a": 1, "b": 2})").as_object());
  const json::value trailer = j(R"({"b": 3, "c": 4})");
  // The trailer wins where both have a member: "b" goes from 2 to 3, "c" is added, and "a", which
  // the trailer lacks, keeps its value.
  merge_trailer(&trailer, answer);
  EXPECT_EQ(answer, j(R"({"a": 1, "b": 3, "c": 4})").as_object());

  StreamAccumulator acc;
  acc.meta = j(R"({"m": 1, "logs": "old"})").as_object();
  acc.text = "t";
  // With these kinds the answer is null even though meta and text are filled in. The comparison is
  // exact, so "LIST" is not taken for "list".
  for (const char* kind : {"", "other", "LIST"}) {
    acc.kind = kind;
    EXPECT_TRUE(reduce_end(acc, &trailer).is_null()) << kind;
  }
  acc.kind = "logs";  // the trailer is not used for logs
  // The meta object is the base of the answer and the collected text replaces its "logs" member:
  // "m" stays, "old" becomes "t", and neither "b" nor "c" from the trailer appears.
  EXPECT_EQ(reduce_end(acc, &trailer), j(R"({"m": 1, "logs": "t"})"));
}

// ---- requests on the wire ----

TEST_F(ConnectorTest, HeadersExactlyAsConfigured) {
  // A token takes over the authorization header but leaves x-api-key to the key, so both
  // credentials travel when both are set. The write key's expectation is a vector because that
  // header may be missing altogether, whereas x-api-key is sent even when empty.
  struct Case {
    const char* api_key;
    const char* token;
    const char* write_key;
    const char* want_api_key;
    const char* want_authorization;
    std::vector<std::string> want_write_key;
  } cases[] = {
      {"key", "", "", "key", "Bearer key", {}},
      // Both empty: an empty x-api-key and "Bearer " alone, which arrives as "Bearer" because an
      // HTTP field value never keeps blanks at its end.
      {"", "", "", "", "Bearer", {}},
      {"key", "token", "write", "key", "Bearer token", {"write"}},
      {"", "token", "  ", "", "Bearer token", {}},  // a write key of blanks sends none
  };
  script_op("op", j(R"({"call": {"json": {"result": 1}}})"));
  for (const auto& c : cases) {
    ConnectorClient client =
        ConnectorClient::with_auth(double_->url(), c.api_key, c.token).with_write_key(c.write_key);
    Result<json::value> r = run(client.plain_call("op", json::object()));
    ASSERT_TRUE(r) << r.error().message;
    // The log grows across the rows of the table, so the last request is the one this row has just
    // made.
    const std::string head(double_->requests().back().at("head").as_string());
    EXPECT_EQ(raw_header(head, "x-api-key"), std::vector<std::string>{c.want_api_key}) << head;
    EXPECT_EQ(raw_header(head, "authorization"), std::vector<std::string>{c.want_authorization}) << head;
    EXPECT_EQ(raw_header(head, "x-write-key"), c.want_write_key) << head;
    EXPECT_TRUE(raw_header(head, "user-agent").empty()) << head;
  }
}

TEST_F(ConnectorTest, AllThreeEndpointsCarryTheHeaders) {
  script_op("op",
            j(R"({"call": {"json": {"result": 1}}, "stream": {"events": [{"t": "end", "result": 2}]}})"));
  // The slash added here must be trimmed from the base URL, or the request lines checked below
  // would read "//manifest" and so on.
  ConnectorClient client =
      ConnectorClient::with_auth(double_->url() + "/", "key", "token").with_write_key("w");
  ASSERT_TRUE(run(client.manifest()));
  ASSERT_TRUE(run(client.plain_call("op", json::object())));
  ASSERT_TRUE(run(client.call_stream("op", json::object())));
  // Each run() returns only after its call has ended, so the log order is the call order and can
  // be compared by index with the table below.
  const auto requests = double_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"GET", "/manifest"}, {"POST", "/call"}, {"POST", "/call-stream"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string head(requests[i].at("head").as_string());
    EXPECT_THAT(head, StartsWith(std::string(want[i].first) + " " + want[i].second + " HTTP/1.1\r\n"));
    EXPECT_EQ(raw_header(head, "x-api-key"), std::vector<std::string>{"key"});
    EXPECT_EQ(raw_header(head, "authorization"), std::vector<std::string>{"Bearer token"});
    EXPECT_EQ(raw_header(head, "x-write-key"), std::vector<std::string>{"w"});
  }
  // The manifest is a plain GET: it has no body and therefore must not announce a content type,
  // unlike the two POST requests.
  EXPECT_EQ(requests[0].at("body"), "");
  EXPECT_TRUE(raw_header(std::string(requests[0].at("head").as_string()), "content-type").empty());
}

TEST_F(ConnectorTest, CallBodyHasSortedMembers) {
  script_op("list_pods", j(R"({"call": {"json": {"result": 1}}})"));
  // The members are inserted out of order at three depths on purpose: y before b, k before j, and
  // z before a and list. An object inside an array has to be sorted too, while the array's own
  // elements keep their places.
  json::object inner;
  inner["y"] = 2;
  inner["b"] = 3;
  json::object element;
  element["k"] = 1;
  element["j"] = nullptr;
  json::object args;
  args["z"] = "\xc3\xa9\n";
  args["a"] = std::move(inner);
  args["list"] = json::array{std::move(element), 1.5, "s"};
  ASSERT_TRUE(run(client().plain_call("list_pods", args)));
  const auto request = double_->requests().back();
  // The exact text is compared. Sorting gives a, list, z and puts "arguments" before "name"; 1.5
  // appears as 1.5E0, the way Boost.JSON writes doubles; the two UTF-8 bytes pass through as they
  // are, and the newline is escaped.
  EXPECT_EQ(request.at("body"),
            "{\"arguments\":{\"a\":{\"b\":3,\"y\":2},\"list\":[{\"j\":null,\"k\":1},1.5E0,\"s\"],"
            "\"z\":\"\xc3\xa9\\n\"},\"name\":\"list_pods\"}");
  EXPECT_EQ(raw_header(std::string(request.at("head").as_string()), "content-type"),
            std::vector<std::string>{"application/json"});
}

// ---- "/call" ----

TEST_F(ConnectorTest, PlainCallReplies) {
  // The rows fix an order of precedence. 401 and 403 give a fixed text and ignore the body.
  // Otherwise a string in "error" is the failure, even with status 200 and a result beside it. An
  // "error" that is no string is ignored, so {"error": 7, "result": 1} gives 1. A result of null
  // is an answer, a missing one is a failure.
  struct Case {
    const char* reply;  // the double's REPLY
    const char* want;   // "value <json>" or "error <text>"
  } cases[] = {
      {R"({"json": {"result": {"items": [1]}}})", R"(value {"items":[1]})"},
      {R"({"json": {"result": null}})", "value null"},
      {R"({"status": 201, "json": {"result": "x", "other": 1}})", R"(value "x")"},
      {R"({"json": {"error": "boom", "result": 1}})", R"e(error "boom")e"},
      {R"({"json": {"error": 7, "result": 1}})", "value 1"},
      {R"({"text": "not json"})", R"e(error "connector call 'op' returned no result")e"},
      {R"({"json": {}})", R"e(error "connector call 'op' returned no result")e"},
      {R"({"json": [{"result": 1}]})", R"e(error "connector call 'op' returned no result")e"},
      {R"({"status": 500, "json": {"error": "down"}})", R"e(error "down")e"},
      {R"({"status": 500, "json": {"error": 5}})", R"e(error "connector call 'op' failed (HTTP 500)")e"},
      {R"({"status": 500})", R"e(error "connector call 'op' failed (HTTP 500)")e"},
      {R"({"status": 302, "json": {"result": 1}})", R"e(error "connector call 'op' failed (HTTP 302)")e"},
      {R"({"status": 404, "json": {"error": "unknown op"}})", R"e(error "unknown op")e"},
      {R"({"status": 401, "json": {"error": "bad key"}})",
       R"e(error "CLUSTER_UNAUTHORIZED: connector call 'op' (HTTP 401)")e"},
      {R"({"status": 403})", R"e(error "CLUSTER_UNAUTHORIZED: connector call 'op' (HTTP 403)")e"},
      // A body that breaks off counts as empty.
      {R"({"json": {"result": 1, "pad": "0123456789"}, "reset": true})",
       R"e(error "connector call 'op' returned no result")e"},
      {R"({"status": 500, "json": {"error": "down"}, "reset": true})",
       R"e(error "connector call 'op' failed (HTTP 500)")e"},
  };
  for (const auto& c : cases) {
    json::object entry;
    entry["call"] = j(c.reply);
    script_op("op", entry);
    EXPECT_EQ(describe(run(client().plain_call("op", json::object()))), c.want) << c.reply;
  }
  // plain_call goes straight to "/call"; trying the streamed endpoint first is the business of
  // call().
  for (const auto& path : double_->paths()) EXPECT_EQ(path, "/call");
}

TEST_F(ConnectorTest, PlainCallRequestFailures) {
  ConnectorClient nobody =
      ConnectorClient::with_auth("http://127.0.0.1:" + std::to_string(closed_port()), "", "");
  Result<json::value> refused = run(nobody.plain_call("op", json::object()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("connector call 'op': connect to 127.0.0.1:"));

  // A header value that HTTP does not allow fails before anything is sent.
  ConnectorClient bad_key = ConnectorClient::with_auth(double_->url(), "a\x01z", "");
  Result<json::value> refused_header = run(bad_key.plain_call("op", json::object()));
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error().message, "connector call 'op': invalid value for header \"x-api-key\"");
  // The newline stands in the middle of the key because with_write_key trims the ends, and a
  // trimmed key would be a valid header value.
  ConnectorClient bad_write = ConnectorClient::with_auth(double_->url(), "k", "").with_write_key("a\nb");
  Result<ConnectorManifest> refused_write = run(bad_write.manifest());
  ASSERT_FALSE(refused_write);
  EXPECT_EQ(refused_write.error().message, "connector manifest: invalid value for header \"x-write-key\"");
  // Covers both refused requests at once: neither the bad key nor the bad write key led to a
  // request in the log.
  EXPECT_TRUE(double_->requests().empty());
}

// The reply is held back for 20 s against a limit of 2 s. Ending in under 8 s shows that the limit
// cut the call short, with room left for a slow machine, and the closed connection shows that the
// request was given up, not left waiting in the background.
TEST_F(ConnectorTest, PlainCallTimeLimit) {
  script_op("slow", j(R"({"call": {"delayMs": 20000, "json": {"result": 1}}})"));
  const auto start = Clock::now();
  Result<json::value> r = run(client().plain_call("slow", json::object(), 2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connector call 'slow': request timed out after 2s");
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_TRUE(double_->wait_closed(1));
}

// ---- "/manifest" ----

TEST_F(ConnectorTest, ManifestReplies) {
  // The flags count only as real JSON booleans: "true" and 1 both read as false, and a missing
  // flag is false. A forceExec that is no array gives an empty list. Unlike "/call", a failed
  // manifest never passes on the body's "error" text; the message is made from the status alone.
  struct Case {
    const char* reply;
    bool read_only, capable;
    std::vector<std::string> force_exec;
    const char* error;  // empty: success
  } cases[] = {
      {R"({"json": {"readOnly": true, "readOnlyCapable": true, "forceExec": ["a", 1, "b", null]}})",
       true,
       true,
       {"a", "b"},
       ""},
      {R"({"json": {"readOnly": "true", "readOnlyCapable": 1, "forceExec": "a"}})", false, false, {}, ""},
      {R"({"json": {"readOnly": false, "forceExec": []}})", false, false, {}, ""},
      {R"({"json": [true]})", false, false, {}, ""},
      {R"({"json": null})", false, false, {}, ""},
      {R"({"status": 401, "json": {"error": "x"}})",
       false,
       false,
       {},
       "CLUSTER_UNAUTHORIZED: connector manifest (HTTP 401)"},
      {R"({"status": 403})", false, false, {}, "CLUSTER_UNAUTHORIZED: connector manifest (HTTP 403)"},
      {R"({"status": 500, "json": {"error": "x"}})",
       false,
       false,
       {},
       "connector manifest failed (HTTP 500)"},
      {R"({"status": 404})", false, false, {}, "connector manifest failed (HTTP 404)"},
  };
  for (const auto& c : cases) {
    json::object script;
    script["manifest"] = j(c.reply);
    double_->script(script);
    Result<ConnectorManifest> m = run(client().manifest());
    // An empty expected error marks a success row. In the failure rows the flag and list columns
    // are fillers and are not compared.
    if (*c.error != '\0') {
      ASSERT_FALSE(m) << c.reply;
      EXPECT_EQ(m.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(m) << c.reply << ": " << m.error().message;
    EXPECT_EQ(m->read_only, c.read_only) << c.reply;
    EXPECT_EQ(m->read_only_capable, c.capable) << c.reply;
    EXPECT_EQ(m->force_exec, c.force_exec) << c.reply;
  }
}

// Text that does not parse is an error, whereas valid JSON of the wrong shape, such as null or
// [true], yields a default manifest in the test above. A body that breaks off ends up here as
// well, as text that cannot be parsed.
TEST_F(ConnectorTest, ManifestThatIsNotJsonFails) {
  for (const char* reply :
       {R"({"text": ""})", R"({"text": "<html>"})", R"({"json": {"readOnly": true}, "reset": true})"}) {
    json::object script;
    script["manifest"] = j(reply);
    double_->script(script);
    Result<ConnectorManifest> m = run(client().manifest());
    ASSERT_FALSE(m) << reply;
    EXPECT_THAT(m.error().message, StartsWith("connector manifest parse: ")) << reply;
    // Checks that a reason follows the prefix without tying the test to the JSON library's
    // wording.
    EXPECT_GT(m.error().message.size(), std::string("connector manifest parse: ").size());
  }
}

TEST_F(ConnectorTest, ManifestRequestFailuresAndTimeLimit) {
  ConnectorClient nobody =
      ConnectorClient::with_auth("http://127.0.0.1:" + std::to_string(closed_port()), "", "");
  Result<ConnectorManifest> refused = run(nobody.manifest());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("connector manifest: connect to 127.0.0.1:"));

  // Unlike a whole number of seconds, a limit of 250 ms has to be reported in milliseconds, so the
  // message must choose its unit from the value.
  double_->script(j(R"({"manifest": {"delayMs": 5000, "json": {}}})"));
  Result<ConnectorManifest> slow = run(client().manifest(250ms));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "connector manifest: request timed out after 250ms");
}

// ---- opening a stream ----

TEST_F(ConnectorTest, OpenStreamFailures) {
  // A 404 has two meanings, told apart by the body. With a string in "error" the op itself failed
  // and that text is the message. Without one the endpoint is taken to be missing, and the marker
  // tells call() to fall back to "/call". Where a body breaks off, the message is made from the
  // status.
  struct Case {
    const char* stream;  // null: the op has no streamed call
    const char* want;
  } cases[] = {
      {nullptr, "__connector_stream_unsupported__"},
      {R"({"status": 404, "text": "no such route"})", "__connector_stream_unsupported__"},
      {R"({"status": 404, "json": {"error": 3}})", "__connector_stream_unsupported__"},
      {R"({"status": 404, "json": {"error": "no such op"}})", "no such op"},
      {R"({"status": 401, "json": {"error": "no"}})",
       "CLUSTER_UNAUTHORIZED: connector stream 'op' (HTTP 401)"},
      {R"({"status": 403})", "CLUSTER_UNAUTHORIZED: connector stream 'op' (HTTP 403)"},
      {R"({"status": 500, "json": {"error": "down"}})", "down"},
      {R"({"status": 500, "text": "oops"})", "connector stream 'op' failed (HTTP 500)"},
      {R"({"status": 302})", "connector stream 'op' failed (HTTP 302)"},
      {R"({"status": 502, "json": {"error": "down"}, "reset": true})",
       "connector stream 'op' failed (HTTP 502)"},
  };
  for (const auto& c : cases) {
    json::object entry;
    // Leaving "stream" out, rather than setting it to null, gives an op that exists but has no
    // streamed form.
    if (c.stream != nullptr) entry["stream"] = j(c.stream);
    script_op("op", entry);
    // collect() returns an error only when opening fails, so a failed result here shows that the
    // refusal came before any event was delivered.
    Result<std::vector<StreamEvent>> r = run(collect(client(), "op"));
    ASSERT_FALSE(r) << (c.stream ? c.stream : "none");
    EXPECT_EQ(r.error().message, c.want);
  }

  ConnectorClient nobody =
      ConnectorClient::with_auth("http://127.0.0.1:" + std::to_string(closed_port()), "", "");
  Result<std::vector<StreamEvent>> refused = run(collect(nobody, "op"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("connector stream 'op': connect to 127.0.0.1:"));
}

// ---- the stream reader ----

std::string b64(std::string_view bytes) { return util::base64_encode(bytes); }

TEST_F(ConnectorTest, ReaderDeliversEveryValidLineWhateverTheFault) {
  const std::string events = R"([{"t": "meta", "kind": "logs", "meta": {"pod": "p"}},
                                   {"t": "chunk", "data": {"text": "h\u00e9llo \u20ac"}},
                                   {"t": "end"}])";
  // A line whose bytes are cut inside the two-byte "é".
  const std::string line = R"({"t":"chunk","data":{"text":"h)"
                           "\xc3\xa9"
                           R"(llo"}})";
  // find() gives the index of the first of the character's two bytes, 30 in this line, so the cut
  // is at 31: the first piece ends in 0xC3 and the second starts with 0xA9. Neither piece is valid
  // UTF-8 by itself; the reader has to join the bytes before it decodes them.
  const std::size_t cut = line.find('\xc3') + 1;
  // The pieces travel as base64 because half a character cannot be written in a JSON string. The
  // newline that ends the line is added to the second piece only, so the first write holds no
  // complete line.
  const std::string utf8_pieces = R"({"pieces": [{"base64": ")" + b64(line.substr(0, cut)) +
                                  R"("}, {"base64": ")" + b64(line.substr(cut) + "\n") +
                                  R"("}], "intervalMs": 40})";
  // The flags change how the same events are laid out on the wire, so those rows expect the
  // unchanged list. The "pieces" rows write raw text and show the rules for one line: any single
  // JSON value is an event, whatever its type; a line with two values, such as "{} {}", is dropped
  // whole; and the last line counts without a newline as long as it parses.
  struct Case {
    std::string name;
    std::string stream;
    std::string want;  // the events, as a JSON array
  } cases[] = {
      {"plain", R"({"events": )" + events + "}", events},
      {"crlf", R"({"crlf": true, "events": )" + events + "}", events},
      {"blank lines", R"({"blank": true, "events": )" + events + "}", events},
      {"malformed lines", R"({"malformed": true, "events": )" + events + "}", events},
      {"lines split across writes", R"({"split": true, "events": )" + events + "}", events},
      {"split after the first byte", R"({"split": 1, "intervalMs": 20, "events": )" + events + "}", events},
      {"no final newline", R"({"noFinalNewline": true, "events": )" + events + "}", events},
      {"every fault at once",
       R"({"crlf": true, "blank": true, "malformed": true, "split": true, "noFinalNewline": true, "events": )" +
           events + "}",
       events},
      {"a character cut between writes", utf8_pieces, R"([{"t":"chunk","data":{"text":"h\u00e9llo"}}])"},
      {"empty body", R"({"events": []})", "[]"},
      {"any JSON value", R"({"pieces": ["42\n\"s\"\r\nnull\n[1]\n{\"t\":5}\n"]})",
       R"([42, "s", null, [1], {"t": 5}])"},
      {"two values on one line", R"({"pieces": ["{} {}\n{\"t\":\"a\"}\n"]})", R"([{"t": "a"}])"},
      {"control bytes and non-JSON", R"({"pieces": ["\u000b\n\u0000\n{\"t\":\"a\"}\nnot json\n"]})",
       R"([{"t": "a"}])"},
      {"a last line of blanks", R"({"pieces": ["{\"t\":\"a\"}\n", " \t\r\f"]})", R"([{"t": "a"}])"},
      {"a last line that is not JSON", R"({"pieces": ["{\"t\":\"a\"}\n{\"t\":"]})", R"([{"t": "a"}])"},
      {"a last line in two writes", R"({"pieces": ["{\"t\":", "\"a\"}"], "intervalMs": 30})",
       R"([{"t": "a"}])"},
      {"many lines in one write", R"({"pieces": ["{\"t\":1}\n{\"t\":2}\n\n{\"t\":3}\n"]})",
       R"([{"t":1},{"t":2},{"t":3}])"},
  };
  for (const auto& c : cases) {
    json::object entry;
    entry["stream"] = j(c.stream);
    script_op("op", entry);
    Result<std::vector<StreamEvent>> r = run(collect(client(), "op"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // The events are compared as JSON values, not as text, so spacing and the order of object
    // members do not matter, but the order of the events does.
    EXPECT_EQ(json::value_from(*r), j(c.want)) << c.name;
  }
}

// The two complete events must come through before the fault is reported, and the fault comes as a
// third event rather than as a failed result, because the stream was opened successfully.
TEST_F(ConnectorTest, ReaderAddsAnErrorEventWhenTheBodyBreaksOff) {
  script_op(
      "op",
      j(R"({"stream": {"events": [{"t": "meta", "kind": "list"}, {"t": "chunk", "data": {"items": [1]}}],
                        "reset": true}})"));
  Result<std::vector<StreamEvent>> r = run(collect(client(), "op"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], j(R"({"t": "meta", "kind": "list"})"));
  EXPECT_EQ((*r)[1], j(R"({"t": "chunk", "data": {"items": [1]}})"));
  const json::object& last = (*r)[2].as_object();
  // The added event has just "t" and "error". That is the same shape as an error sent by the
  // service, so the code that folds events needs no separate path for a broken body.
  EXPECT_EQ(last.size(), 2u);
  EXPECT_EQ(last.at("t"), "error");
  const std::string message(last.at("error").as_string());
  EXPECT_THAT(message, StartsWith("read body: "));

  // The streamed call fails with that message.
  Result<json::value> folded = run(client().call_stream("op", json::object()));
  ASSERT_FALSE(folded);
  EXPECT_THAT(folded.error().message, StartsWith("read body: "));
}

TEST_F(ConnectorTest, ReaderBoundsTheLengthOfALine) {
  // A local constant, since the one at namespace scope is declared further down and cannot be seen
  // from here.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const json::value meta = j(R"({"t": "meta", "kind": "list"})");
  // The two lengths lie clearly on either side of the bound, 1 MiB below and 4 MiB above. The
  // shorter line is merely malformed, so it is skipped and the stream ends normally; the longer
  // one has to stop the reader.
  struct Case {
    const char* name;
    std::size_t line;  // bytes of a line with no JSON in it, after the meta event
    bool refused;
  } cases[] = {
      {"a long line within the bound is read and dropped as malformed", kMaxEventLine - kMiB, false},
      {"a line past the bound ends the stream", kMaxEventLine + 4 * kMiB, true},
  };
  for (const Case& c : cases) {
    json::object stream{{"events", json::array{meta}}, {"longLine", c.line}};
    script_op("op", json::object{{"stream", stream}});
    Result<std::vector<StreamEvent>> r = run(collect(client(), "op"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    // One event is the meta alone, with the long line dropped silently. Two events are the meta
    // and the error the reader adds.
    ASSERT_EQ(r->size(), c.refused ? 2u : 1u) << c.name;
    EXPECT_EQ((*r)[0], meta) << c.name;
    if (c.refused) {
      EXPECT_EQ((*r)[1], j(R"({"t": "error", "error": "connector stream line longer than 16 MiB"})")) << c.name;
    }
  }
  // Uses the script left by the last row, so the row that is refused has to stay last in the
  // table.
  Result<json::value> folded = run(client().call_stream("op", json::object()));
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().message, "connector stream line longer than 16 MiB");
}

// ---- folding events into one answer ----

TEST_F(ConnectorTest, CallStreamFoldsEvents) {
  // What the answer is built from depends on the kind. A list holds the items alone, without meta
  // or trailer. Exec and query start from the meta object, put the collected members over it and
  // the trailer over both. Logs do the same but ignore the trailer. A missing or unknown kind
  // gives null, whatever the chunks held.
  struct Case {
    const char* name;
    // In the exec row, "a" and "b" join to "ab" and replace the "old" of the meta; stderr 5 is no
    // string and adds nothing, leaving "". In the query row the chunks collect [1,2], but the
    // trailer's rows replace them with ["t"].
    const char* events;
    // A "result" member on the end event wins over what was collected, even when it is null:
    // presence decides, not the value. A body that stops without an end event still gives what was
    // collected, so "x" and "y" become "xy".
    const char* want;  // "value <json>" or "error <text>"
  } cases[] = {
      {"end with a null result",
       R"([{"t":"meta","kind":"list"},{"t":"end","result":null,"trailer":{"a":1}}])", "value null"},
      {"end with a result wins over the collected items",
       R"([{"t":"meta","kind":"list"},{"t":"chunk","data":{"items":[1]}},{"t":"end","result":{"r":1}}])",
       R"(value {"r":1})"},
      {"list", R"([{"t":"meta","kind":"list","meta":{"m":1}},{"t":"chunk","data":{"items":[1,2]}},
                   {"t":"chunk","data":{"items":[3,{"x":4}]}},{"t":"end","trailer":{"t":1}}])",
       R"(value {"items":[1,2,3,{"x":4}]})"},
      {"exec", R"([{"t":"meta","kind":"exec","meta":{"pod":"p","stdout":"old"}},
                   {"t":"chunk","data":{"stdout":"a"}},{"t":"chunk","data":{"stdout":"b","stderr":5}},
                   {"t":"end","trailer":{"exitCode":0}}])",
       R"(value {"pod":"p","stdout":"ab","stderr":"","exitCode":0})"},
      {"query with trailer rows", R"([{"t":"meta","kind":"query","meta":{"kind":"Pod","rows":"old"}},
                   {"t":"chunk","data":{"rows":[1],"documents":["d1"]}},{"t":"chunk","data":{"rows":[2]}},
                   {"t":"end","trailer":{"rows":["t"],"extra":true}}])",
       R"(value {"kind":"Pod","rows":["t"],"documents":["d1"],"extra":true})"},
      {"query with a trailer that is no object",
       R"([{"t":"meta","kind":"query"},{"t":"chunk","data":{"rows":[1]}},
                   {"t":"end","trailer":[1]}])",
       R"(value {"rows":[1],"documents":[]})"},
      {"logs",
       R"([{"t":"meta","kind":"logs","meta":{"pod":"p","logs":"old"}},{"t":"chunk","data":{"text":"x\n"}},
                   {"t":"chunk","data":{"text":"y"}},{"t":"end","trailer":{"ignored":1}}])",
       R"(value {"pod":"p","logs":"x\ny"})"},
      {"no meta event", R"([{"t":"chunk","data":{"items":[1]}},{"t":"end"}])", "value null"},
      {"an unknown kind", R"([{"t":"meta","kind":"table"},{"t":"end"}])", "value null"},
      {"a kind that is no string", R"([{"t":"meta","kind":1,"meta":{"a":1}},{"t":"end"}])", "value null"},
      {"body ends without end",
       R"([{"t":"meta","kind":"logs","meta":{"pod":"p"}},{"t":"chunk","data":{"text":"x"}},
                   {"t":"chunk","data":{"text":"y"}}])",
       R"(value {"pod":"p","logs":"xy"})"},
      {"body ends without any event", "[]", "value null"},
      {"a second meta resets the kind and keeps the meta",
       R"([{"t":"meta","kind":"list","meta":{"a":1}},{"t":"meta","kind":"logs","meta":"no"},
           {"t":"chunk","data":{"text":"t"}},{"t":"end"}])",
       R"(value {"a":1,"logs":"t"})"},
      {"a second meta without a kind", R"([{"t":"meta","kind":"list"},{"t":"meta"},{"t":"end"}])",
       "value null"},
      {"a later meta object replaces the earlier",
       R"([{"t":"meta","kind":"logs","meta":{"a":1}},{"t":"meta","kind":"logs","meta":{"b":2}},{"t":"end"}])",
       R"(value {"b":2,"logs":""})"},
      {"events the call does not read",
       R"([42,"s",{"x":1},{"t":7},{"t":"progress"},{"t":"meta","kind":"list"},
                   {"t":"chunk"},{"t":"chunk","data":[1]},{"t":"chunk","data":{"items":{"a":1},"text":[1]}},
                   {"t":"chunk","data":{"items":[5]}},{"t":"end"}])",
       R"(value {"items":[5]})"},
      {"an error event",
       R"([{"t":"meta","kind":"list"},{"t":"error","error":"boom"},{"t":"end","result":1}])",
       R"e(error "boom")e"},
      {"an error event without a message", R"([{"t":"error"}])", R"e(error "stream error")e"},
      {"an error event whose message is no string", R"([{"t":"error","error":{"m":"x"}}])",
       R"e(error "stream error")e"},
  };
  // The events are sent through the double each time, so a row exercises the reader and the
  // folding together.
  for (const auto& c : cases) {
    json::object stream;
    stream["events"] = j(c.events);
    json::object entry;
    entry["stream"] = std::move(stream);
    script_op("op", entry);
    EXPECT_EQ(describe(run(client().call_stream("op", json::object()))), c.want) << c.name;
  }
}

// ---- the generic call ----

TEST_F(ConnectorTest, GenericCallFallsBackOnlyOnTheMarker) {
  // The streamed reply is scripted to give 1 and the plain one 2, so the value alone tells which
  // endpoint answered. The marker must match exactly: with one space behind it, it is an ordinary
  // error message. Authorization failures and other statuses do not lead to a second attempt.
  struct Case {
    const char* name;
    const char* entry;
    const char* want;
    // The expected requests in order. Without them, a needless "/call" made after the stream had
    // already decided the outcome would go unnoticed.
    std::vector<std::string> paths;
  } cases[] = {
      {"the stream answers",
       R"({"stream": {"events": [{"t": "end", "result": 1}]}, "call": {"json": {"result": 2}}})",
       "value 1",
       {"/call-stream"}},
      {"no streamed call", R"({"call": {"json": {"result": 2}}})", "value 2", {"/call-stream", "/call"}},
      {"404 whose error is no string",
       R"({"stream": {"status": 404, "json": {"error": 1}}, "call": {"json": {"result": 2}}})",
       "value 2",
       {"/call-stream", "/call"}},
      {"an error event with the marker",
       R"({"stream": {"events": [{"t": "error", "error": "__connector_stream_unsupported__"}]},
           "call": {"json": {"result": 2}}})",
       "value 2",
       {"/call-stream", "/call"}},
      {"the fallback fails",
       R"({"call": {"status": 401}})",
       R"e(error "CLUSTER_UNAUTHORIZED: connector call 'op' (HTTP 401)")e",
       {"/call-stream", "/call"}},
      {"404 with an error string",
       R"({"stream": {"status": 404, "json": {"error": "gone"}}, "call": {"json": {"result": 2}}})",
       R"e(error "gone")e",
       {"/call-stream"}},
      {"401",
       R"({"stream": {"status": 401}, "call": {"json": {"result": 2}}})",
       R"e(error "CLUSTER_UNAUTHORIZED: connector stream 'op' (HTTP 401)")e",
       {"/call-stream"}},
      {"403",
       R"({"stream": {"status": 403}, "call": {"json": {"result": 2}}})",
       R"e(error "CLUSTER_UNAUTHORIZED: connector stream 'op' (HTTP 403)")e",
       {"/call-stream"}},
      {"500",
       R"({"stream": {"status": 500}, "call": {"json": {"result": 2}}})",
       R"e(error "connector stream 'op' failed (HTTP 500)")e",
       {"/call-stream"}},
      {"another error event",
       R"({"stream": {"events": [{"t": "error", "error": "boom"}]}, "call": {"json": {"result": 2}}})",
       R"e(error "boom")e",
       {"/call-stream"}},
      {"the marker inside a longer text",
       R"({"stream": {"events": [{"t": "error", "error": "__connector_stream_unsupported__ "}]},
           "call": {"json": {"result": 2}}})",
       R"e(error "__connector_stream_unsupported__ ")e",
       {"/call-stream"}},
  };
  json::object args;
  args["namespace"] = "default";
  args["all"] = true;
  for (const auto& c : cases) {
    // Each row gets its own directory and process, so the log holds this row's requests alone and
    // can be compared as a whole.
    TempDir dir;
    ConnectorDouble service(dir.path);
    json::object ops;
    ops["op"] = j(c.entry);
    json::object script;
    script["ops"] = std::move(ops);
    service.script(script);
    ConnectorClient client = ConnectorClient::with_auth(service.url(), "key", "").with_write_key("w");
    EXPECT_EQ(describe(run(client.call("op", args))), c.want) << c.name;
    EXPECT_EQ(service.paths(), c.paths) << c.name;
    // Both requests carry the same body and credentials.
    for (const auto& request : service.requests()) {
      // The arguments were inserted as namespace, then all; the sorted text shows that both
      // endpoints receive the same canonical body.
      EXPECT_EQ(request.at("body"), R"({"arguments":{"all":true,"namespace":"default"},"name":"op"})")
          << c.name;
      EXPECT_EQ(raw_header(std::string(request.at("head").as_string()), "x-write-key"),
                std::vector<std::string>{"w"});
    }
  }
}

// A refused connection says nothing about whether the service supports streaming, so it is not
// turned into the marker. The prefix "connector stream" shows that the first attempt's error is
// the one returned.
TEST_F(ConnectorTest, GenericCallStreamRequestFailureHasNoFallback) {
  ConnectorClient nobody =
      ConnectorClient::with_auth("http://127.0.0.1:" + std::to_string(closed_port()), "", "");
  Result<json::value> r = run(nobody.call("op", json::object()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("connector stream 'op': connect to 127.0.0.1:"));
}

TEST_F(ConnectorTest, GenericCallDeadlineCoversTheWholeStream) {
  // Still delivering events when the deadline passes: whatever arrived is dropped.
  json::array many;
  // With a meta, 200 chunks and an end at 50 ms apart, the stream needs about 10 s. That is well
  // past the 3 s limit, yet events keep coming, so a limit that started again with each event
  // would never run out.
  many.push_back(j(R"({"t": "meta", "kind": "list"})"));
  for (int i = 0; i < 200; ++i) many.push_back(j(R"({"t": "chunk", "data": {"items": [1]}})"));
  many.push_back(j(R"({"t": "end"})"));
  json::object stream;
  stream["events"] = many;
  stream["intervalMs"] = 50;
  json::object delivering;
  delivering["stream"] = stream;
  // A working "/call" is scripted as well, so a fallback after the timeout would show up as the
  // value 2 instead of the expected error.
  delivering["call"] = j(R"({"json": {"result": 2}})");

  struct Case {
    const char* name;
    json::value entry;
  } cases[] = {
      {"still delivering", delivering},
      {"no reply head",
       j(R"({"stream": {"delayMs": 20000, "events": []}, "call": {"json": {"result": 2}}})")},
      {"a stream that holds", j(R"({"stream": {"events": [{"t": "meta", "kind": "list"}], "hold": true},
                                   "call": {"json": {"result": 2}}})")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ConnectorDouble service(dir.path);
    json::object ops;
    ops["slow"] = c.entry;
    json::object script;
    script["ops"] = std::move(ops);
    service.script(script);
    Limits limits;
    limits.stream = 3s;
    const auto start = Clock::now();
    Result<json::value> r =
        run(ConnectorClient::with_auth(service.url(), "", "").call("slow", json::object(), limits));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "connector 'slow' stream timed out") << c.name;
    // The lower bound rules out a failure that came before the limit. The upper one rules out
    // waiting for the stream to finish by itself, at about 10 s, or for the reply head delayed by
    // 20 s.
    EXPECT_GE(took, 3s) << c.name;
    EXPECT_LT(took, 8s) << c.name;
    // The abandoned stream's connection is closed, and there is no fallback.
    EXPECT_TRUE(service.wait_closed(1)) << c.name;
    EXPECT_EQ(service.paths(), std::vector<std::string>{"/call-stream"}) << c.name;
  }
}

// With no streamed form scripted, the first request yields the marker and the call goes on to
// "/call". Only limits.call is shortened, so a timeout after 300 ms shows that the fallback obeys
// its own limit and not the stream's 60 s.
TEST_F(ConnectorTest, GenericCallFallbackUsesTheCallLimit) {
  script_op("op", j(R"({"call": {"delayMs": 5000, "json": {"result": 2}}})"));
  Limits limits;
  limits.call = 300ms;
  Result<json::value> r = run(client().call("op", json::object(), limits));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connector call 'op': request timed out after 300ms");
}

// ---- what a reply may cost ----

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A REPLY body of `count` copies of `unit` between `head` and `tail`, sent as fast as it is taken.
json::value bulk(std::string head, std::string unit, std::size_t count, std::string tail) {
  // The units carry their own trailing comma, so the tail has to begin with a last element. For
  // example, head {"result": [, unit [], with its comma, count 1000 and tail []]} make an array of
  // 1001 empty arrays.
  return json::object{{"bulk", json::object{{"head", head}, {"unit", unit}, {"count", count}, {"tail", tail}}}};
}

// A stream of `event` after a "meta" event of `kind`, `count` times, as fast as it is taken.
json::value flood(std::string_view kind, std::string_view event, double count) {
  // The event is parsed here, so a malformed one throws in the test and never reaches the double.
  // The count is a double, which lets callers write 1e12 for a stream that does not end within a
  // test.
  return json::object{{"events", json::array{json::object{{"t", "meta"}, {"kind", kind}}}},
                      {"flood", json::object{{"count", count}, {"event", j(event)}}}};
}

TEST_F(ConnectorTest, ReplyPastABoundFailsNamingIt) {
  // One zero and 999 more make 1000 items per event: little text for each item, but a full JSON
  // value for each once parsed.
  std::string zeros = "0";
  for (int i = 0; i < 999; ++i) zeros += ",0";
  const std::string items_event = R"({"t": "chunk", "data": {"items": [)" + zeros + "]}}";
  const std::string text_event = R"({"t": "chunk", "data": {"text": ")" + std::string(4000, 'x') + R"("}})";
  // Builds a single event line of about 3 MiB: one empty array, then 1,048,576 times the three
  // characters of a comma and another empty array. It stays under the limit for a line, so the
  // failure has to come from the memory limit while that line is being parsed.
  std::string long_line = R"({"t": "chunk", "data": {"items": [[])";
  for (std::size_t i = 0; i < kMiB; ++i) long_line += ",[]";
  long_line += "]}}";
  struct Case {
    const char* name;
    json::value entry;  // the op's script
    // In the failing rows one limit is 1 MiB and the other 64 MiB, so the message shows which of
    // the two was reached. Small items cost more memory than text and run into the second limit;
    // long strings run into the first.
    std::size_t bytes, memory;
    std::string want;  // the failure, or "" for an answer
  } cases[] = {
      {"small items without end", json::object{{"stream", flood("list", items_event, 1e12)}}, 64 * kMiB, kMiB,
       "connector reply larger than 1 MiB once parsed"},
      {"text without end", json::object{{"stream", flood("logs", text_event, 1e12)}}, kMiB, 64 * kMiB,
       "connector reply larger than 1 MiB"},
      {"one line of 3 MiB in small items", json::object{{"stream", json::object{{"events", json::array{j(long_line)}}}}},
       64 * kMiB, kMiB, "connector reply larger than 1 MiB once parsed"},
      {"a small list streamed", json::object{{"stream", flood("list", items_event, 10)}}, kMiB, kMiB, ""},
      {"a \"/call\" reply of 24 MiB in small items",
       json::object{{"call", bulk(R"({"result": [)", "[],", 8 * kMiB, "[]]}")}}, 64 * kMiB, kMiB,
       "connector reply larger than 1 MiB once parsed"},
      {"a \"/call\" reply of 16 MiB in long strings",
       json::object{{"call", bulk(R"({"result": [)", "\"" + std::string(1020, 'x') + "\",", 16 * 1024, "0]}")}},
       kMiB, 64 * kMiB, "connector reply larger than 1 MiB"},
      {"a small \"/call\" reply", json::object{{"call", bulk(R"({"result": [)", "[],", 1000, "[]]}")}}, kMiB, kMiB, ""},
  };
  for (const Case& c : cases) {
    script_op("op", c.entry);
    // Counts the requests so far, so that the check below can tell this row's requests from those
    // of earlier rows.
    const std::size_t seen = double_->requests().size();
    Limits limits;
    limits.reply_bytes = c.bytes;
    limits.reply_memory = c.memory;
    Result<json::value> r = run(client().call("op", json::object(), limits));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    // The engine let go of the reply at the bound: the connection is closed.
    const auto requests = double_->requests();
    ASSERT_GT(requests.size(), seen) << c.name;
    EXPECT_TRUE(double_->wait_closed(requests.back().at("n").as_int64())) << c.name;
  }
}

TEST_F(ConnectorTest, AnswerIsTheParsedReplyMovedOut) {
  const char* pod = R"({"name": "web", "namespace": "demo", "status": "Running", "ready": "1/1",
                        "labels": {"app": "web", "tier": "front-end-with-a-long-name"}})";
  // Both endpoints give 1000 pods: the plain reply has 999 units and one more in the tail, the
  // stream has 1000 events of one pod each. The member "other" lies outside the result, so its
  // memory has to be released when the result is taken out.
  script_op("op", json::object{{"call", bulk(R"({"other": [1, 2, 3], "result": {"items": [)",
                                             std::string(pod) + ",", 999, std::string(pod) + "]}}")},
                               {"stream", flood("list", std::string(R"({"t": "chunk", "data": {"items": [)") + pod + "]}}", 1000)}});
  for (const bool streamed : {false, true}) {
    // Declared before the result and fresh for each round: the result's memory comes from this
    // budget, and used() must count one reply only.
    ReplyBudget budget(kMiB, 4 * kMiB);
    Result<json::value> r = run(streamed ? client().call_stream("op", json::object(), budget)
                                         : client().plain_call("op", json::object(), Limits{}.call, budget));
    ASSERT_TRUE(r) << streamed << ": " << r.error().message;
    ASSERT_EQ(r->at("items").as_array().size(), 1000u) << streamed;
    // The answer is what was parsed, not a copy: its memory is the budget's, and all of it.
    EXPECT_EQ(r->storage().get(), budget.storage().get()) << streamed;
    const std::size_t held = budget.used();
    // A lower bound on the memory. The long label has 28 bytes with its quotes and occurs in 1000
    // pods, so at least 28,000 bytes must still be charged to the budget.
    EXPECT_GT(held, 1000 * std::strlen(R"("front-end-with-a-long-name")")) << streamed;
    // Handed on, the answer is no longer limited.
    r->as_object()["more"] = json::string(8 * kMiB, 'x');
    // Moving the answer out and then setting it to null releases its memory. If used() were not 0
    // after that, some part of the reply other than the answer would still be alive.
    json::value gone = std::move(*r);
    gone = nullptr;
    EXPECT_EQ(budget.used(), 0u) << streamed;
  }
}

TEST_F(ConnectorTest, ManifestAndFailureBodiesAreSmall) {
  // The padding alone is as long as the cap, so the JSON around it takes the body past the limit.
  // The accepted manifest drops 100 characters, which leaves room for the braces and member names.
  const std::string pad(kMaxSmallReply, 'x');
  auto manifest = [](std::string_view padding) {
    return json::object{{"manifest", json::object{{"json", json::object{{"readOnly", true}, {"pad", padding}}}}}};
  };
  // Here the cap works differently from the manifest's: a failed reply whose body is too long is
  // still reported as a failure, but by its status, because the message inside the body is not
  // used.
  auto failed = [](const char* endpoint, std::string_view message) {
    json::object reply{{"status", 500}, {"json", json::object{{"error", message}}}};
    return json::object{{"ops", json::object{{"op", json::object{{endpoint, std::move(reply)}}}}}};
  };
  struct Case {
    const char* name;
    json::value script;
    std::string want;
  } cases[] = {
      {"a manifest past the cap", manifest(pad), "connector manifest: reply larger than 64 KiB"},
      {"a manifest under it", manifest(std::string_view(pad).substr(100)), "read-only"},
      {"a failed \"/call\" whose message is past the cap", failed("call", pad), "connector call 'op' failed (HTTP 500)"},
      {"a failed \"/call\" whose message is under it", failed("call", "down"), "down"},
      {"a failed stream whose message is past the cap", failed("stream", pad), "connector stream 'op' failed (HTTP 500)"},
  };
  for (const Case& c : cases) {
    double_->script(c.script);
    std::string got;
    // The script itself decides which request to make. For the "call" rows, call() first learns
    // that the op has no streamed form and then meets the scripted 500 at "/call"; a 500 from the
    // stream is final.
    if (c.script.as_object().contains("manifest")) {
      Result<ConnectorManifest> m = run(client().manifest());
      got = m ? (m->read_only ? "read-only" : "writable") : m.error().message;
    } else {
      Result<json::value> r = run(client().call("op", json::object()));
      got = r ? json::serialize(*r) : r.error().message;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- the reader's end ----

TEST_F(ConnectorTest, DroppingTheStreamStopsTheReader) {
  // The two rows catch the reader in different states when its consumer leaves: waiting for bytes
  // that do not come, and with more events still arriving every 200 ms.
  struct Case {
    const char* name;
    const char* stream;
  } cases[] = {
      {"a stream that holds", R"({"events": [{"t": "meta", "kind": "list"}], "hold": true})"},
      {"a stream that keeps sending",
       R"({"events": [{"t": "meta", "kind": "list"}, {"t": "chunk"}, {"t": "chunk"}, {"t": "chunk"}, {"t": "chunk"},
                      {"t": "chunk"}, {"t": "chunk"}, {"t": "chunk"}, {"t": "chunk"}, {"t": "chunk"}, {"t": "end"}],
           "intervalMs": 200})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ConnectorDouble service(dir.path);
    json::object ops;
    json::object entry;
    entry["stream"] = j(c.stream);
    ops["op"] = std::move(entry);
    json::object script;
    script["ops"] = std::move(ops);
    service.script(script);
    ConnectorClient client = ConnectorClient::with_auth(service.url(), "", "");
    // The client comes in as a parameter, not as a capture. Parameters are kept in the coroutine's
    // frame, while captures would live in the lambda object and have to outlive the task.
    auto first_event = [](ConnectorClient client) -> Task<Result<StreamEvent>> {
      Result<EventStream> opened = co_await client.open_stream("op", json::object());
      if (!opened) co_return std::move(opened.error());
      std::optional<StreamEvent> event = co_await opened->recv();
      if (!event) co_return error("no event");
      co_return std::move(*event);  // the stream goes here, with the reader still at work
    };
    Result<StreamEvent> first = run(first_event(client));
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    EXPECT_EQ(*first, j(R"({"t": "meta", "kind": "list"})")) << c.name;
    EXPECT_TRUE(service.wait_closed(1)) << c.name;
  }
}

// The body stays open after the end event, so a call that read on to the end of the body would not
// return here. The answer is complete once the end event has been folded, and dropping the stream
// then closes the connection.
TEST_F(ConnectorTest, AnsweredCallStreamDoesNotWaitForTheBody) {
  script_op("op", j(R"({"stream": {"events": [{"t": "end", "result": 1}], "hold": true}})"));
  EXPECT_EQ(describe(run(client().call("op", json::object()))), "value 1");
  EXPECT_TRUE(double_->wait_closed(1));
}

// Reduces the call to a bool so that the race below yields a simple variant: index 0 for the call,
// index 1 for the timer.
Task<bool> call_succeeds(ConnectorClient client) {
  Result<json::value> r = co_await client.call("op", json::object());
  co_return r.ok();
}

// True when `limit` passes before the call ends; the call is then cancelled.
Task<bool> call_times_out(ConnectorClient client, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer counts from its construction, before the call is started, so the limit includes the
  // time it takes to open the stream.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Task<bool> attempt = call_succeeds(std::move(client));
  Task<void> expiry = timer.async_wait(asio::use_awaitable);
  // Neither task runs before this line, as awaitables start only when awaited. The operator
  // finishes with the first one to complete, cancels the other and waits for it to wind down, so
  // the call is no longer running when the result is read.
  std::variant<bool, std::monostate> first = co_await (std::move(attempt) || std::move(expiry));
  co_return first.index() == 1;
}

// The operator above runs its two sides concurrently, with shared cancellation state. On an
// executor served by several threads they need a strand so that their handlers do not run at the
// same time.
Task<bool> on_strand(Task<bool> task) {
  auto ex = co_await asio::this_coro::executor;
  bool result = co_await util::hop(asio::make_strand(ex), std::move(task));
  co_return result;
}

TEST_F(ConnectorTest, CancellingTheConsumerStopsTheReader) {
  // The caller's own, shorter deadline around a streamed call.
  script_op("op", j(R"({"stream": {"events": [{"t": "meta", "kind": "list"}], "hold": true}})"));
  // The call has its default stream limit of 60 s, so it is the outer 2 s timer that ends it. True
  // means that the timer won, and the closed connection then shows that the cancellation reached
  // the reader.
  EXPECT_TRUE(run(on_strand(call_times_out(client(), 2s))));
  EXPECT_TRUE(double_->wait_closed(1));
}

// ---- over HTTPS ----

// A test CA and a leaf for 127.0.0.1, made with the openssl command; the client trusts the CA
// through SSL_CERT_FILE, the way it trusts the system's roots.
class ConnectorHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    const std::string script = "set -e\ncd " + dir_.path.string() + R"(
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
  -days 2 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; }
ca ca "Connector Test CA"
ca other "Other CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=connector"
printf '%s\n' "subjectAltName=IP:127.0.0.1" basicConstraints=CA:FALSE > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile leaf.ext -out leaf.pem
)";
    // The stream is a temporary, closed and written out at the end of this statement, so the
    // script is complete before bash reads it.
    std::ofstream(dir_.path / "make.sh") << script;
    const std::string command = "bash " + (dir_.path / "make.sh").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl failed";
    // Comes after the script has run, since the double is given the certificate and key files that
    // the script makes.
    double_.emplace(dir_.path, std::vector<std::string>{"--cert", (dir_.path / "leaf.pem").string(), "--key",
                                                        (dir_.path / "leaf.key").string()});
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (old != nullptr) saved_cert_file_ = old;
    trust(dir_.path / "ca.pem");
  }
  // The environment belongs to the whole process, so later tests would inherit a CA file from a
  // deleted directory if the old value were not put back. The optional tells a variable that was
  // not set from one set to an empty string.
  void TearDown() override {
    if (saved_cert_file_) {
      ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  void trust(const fs::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }

  TempDir dir_;
  std::optional<ConnectorDouble> double_;
  std::optional<std::string> saved_cert_file_;
};

TEST_F(ConnectorHttpsTest, CallsAndManifestOverTls) {
  // The streamed op arrives in split writes, so lines also have to be put together from decrypted
  // pieces. The other op has no stream and goes through the fallback, which takes the generic call
  // over both endpoints in one test.
  double_->script(j(R"({"manifest": {"json": {"readOnly": true, "forceExec": ["sh"]}},
                        "ops": {"streamed": {"stream": {"split": true, "events": [
                                   {"t": "meta", "kind": "list"}, {"t": "chunk", "data": {"items": [1, 2]}}, {"t": "end"}]}},
                                "plain": {"call": {"json": {"result": "p"}}}}})"));
  ConnectorClient client = ConnectorClient::with_auth(double_->url("https") + "/", "key", "");
  Result<ConnectorManifest> m = run(client.manifest());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(m->read_only);
  EXPECT_EQ(m->force_exec, std::vector<std::string>{"sh"});
  EXPECT_EQ(describe(run(client.call("streamed", json::object()))), R"(value {"items":[1,2]})");
  EXPECT_EQ(describe(run(client.call("plain", json::object()))), R"(value "p")");
  // Four requests for three calls: the op without a streamed form accounts for the last two.
  EXPECT_EQ(double_->paths(),
            (std::vector<std::string>{"/manifest", "/call-stream", "/call-stream", "/call"}));
}

TEST_F(ConnectorHttpsTest, UntrustedServerIsARequestFailure) {
  // Replaces the CA that SetUp installed with one that did not sign the leaf. TearDown still
  // restores the value from before the test, because that was saved earlier.
  trust(dir_.path / "other.pem");
  ConnectorClient client = ConnectorClient::with_auth(double_->url("https"), "key", "");
  Result<ConnectorManifest> m = run(client.manifest());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message, StartsWith("connector manifest: TLS handshake with 127.0.0.1:"));
  // The same fault appears under a different prefix, since call() begins with the stream. A failed
  // handshake is not the marker, so "/call" is not tried.
  Result<json::value> r = run(client.call("op", json::object()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("connector stream 'op': TLS handshake with 127.0.0.1:"));
  // The handshake fails before any HTTP is sent, so the credentials never leave the client and the
  // double has no request to log.
  EXPECT_TRUE(double_->requests().empty());
}

}  // namespace
}  // namespace tolvane::connector
