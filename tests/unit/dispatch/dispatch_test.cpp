#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/reply.h"
#include "dispatch/request.h"
#include "dispatch/service.h"
#include "recording_handler.h"
#include "util/item_stream.h"

namespace tolvane::dispatch {
namespace {

using namespace std::chrono_literals;
using util::make_item_channel;

// ---- Helpers ----------------------------------------------------------------------------

std::string prefix(std::uint8_t flag, std::uint32_t length) {
  std::string p(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((length >> shift) & 0xFF);
  return p;
}

std::string frame(std::string_view payload, std::uint8_t flag = 0) {
  return prefix(flag, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

std::string frame_of(const google::protobuf::Message& message) { return frame(message.SerializeAsString()); }

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Runs a task on `io` until it completes and gives its result.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  return run(io, std::move(task));
}

Headers trailers_of(const Frame& frame) {
  EXPECT_TRUE(std::holds_alternative<Trailers>(frame)) << "frame " << frame.index();
  if (!std::holds_alternative<Trailers>(frame)) return {};
  return std::get<Trailers>(frame).headers;
}

std::string data_of(const Frame& frame) {
  EXPECT_TRUE(std::holds_alternative<Data>(frame)) << "frame " << frame.index();
  if (!std::holds_alternative<Data>(frame)) return {};
  return std::get<Data>(frame).bytes;
}

const Headers OK_TRAILERS = {{"grpc-status", "0"}};

Headers trailers_only(std::string code, std::string encoded_message = "") {
  Headers h = {{"content-type", "application/grpc"}, {"grpc-status", std::move(code)}};
  if (!encoded_message.empty()) h.emplace_back("grpc-message", std::move(encoded_message));
  return h;
}

// The whole body of a response that needs no waiting: data chunks, then the trailers.
struct Pulled {
  std::vector<std::string> chunks;
  Headers trailers;
};

Pulled pull_all(asio::io_context& io, ResponseBody& body) {
  Pulled out;
  for (;;) {
    Frame f = run(io, body.next_frame());
    if (auto* d = std::get_if<Data>(&f)) {
      out.chunks.push_back(std::move(d->bytes));
      continue;
    }
    if (auto* t = std::get_if<Trailers>(&f)) {
      out.trailers = std::move(t->headers);
      EXPECT_TRUE(body.is_end());
      EXPECT_TRUE(std::holds_alternative<End>(run(io, body.next_frame())));
    }
    return out;
  }
}

// A stream that counts what it hands out and tells when it is released.
template <class T>
class ProbeStream : public util::ItemStream<T> {
 public:
  struct Probe {
    int handed = 0;
    bool released = false;
  };

  ProbeStream(std::unique_ptr<util::ItemStream<T>> inner, std::shared_ptr<Probe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  ~ProbeStream() override { probe_->released = true; }

  std::optional<util::Next<T>> try_next() override {
    auto n = inner_->try_next();
    if (n) ++probe_->handed;
    return n;
  }
  Task<util::Next<T>> next() override {
    auto n = co_await inner_->next();
    ++probe_->handed;
    co_return n;
  }

 private:
  std::unique_ptr<util::ItemStream<T>> inner_;
  std::shared_ptr<Probe> probe_;
};

pb::EventRow event(std::string message) {
  pb::EventRow row;
  row.set_message(std::move(message));
  return row;
}

// A stream body over a channel of EventRow items that the test feeds.
struct EventFeed {
  util::Sender<util::StreamItem<pb::EventRow>> sender;
  std::shared_ptr<ProbeStream<pb::EventRow>::Probe> probe =
      std::make_shared<ProbeStream<pb::EventRow>::Probe>();
  StreamPtr<pb::EventRow> stream;

  EventFeed() : EventFeed(make_item_channel<pb::EventRow>()) {}
  explicit EventFeed(util::ItemChannel<pb::EventRow> channel)
      : sender(std::move(channel.sender)),
        stream(std::make_unique<ProbeStream<pb::EventRow>>(std::move(channel.stream), probe)) {}

  void send(pb::EventRow row) { sender.send(util::StreamItem<pb::EventRow>(std::move(row))); }
  void fail(Status s) { sender.send(util::StreamItem<pb::EventRow>(std::move(s))); }
  void close() { auto gone = std::move(sender); }

  ResponseBody body(std::optional<std::uint64_t> limit = std::nullopt) {
    HttpResponse r =
        build_reply(ReplyOutcome{{}, std::make_unique<StreamSource<pb::EventRow>>(std::move(stream))}, limit);
    return std::move(r.body);
  }
};

// ---- Request step -----------------------------------------------------------------------

struct RequestCase {
  const char* name;
  Headers headers;
  std::string body;
  StatusCode code;  // ok: the message decodes
  std::string message;
  Headers metadata = {};
};

std::string list_pods_frame(std::string session_id) {
  pb::ListPodsRequest r;
  r.set_session_id(std::move(session_id));
  return frame_of(r);
}

TEST(ReadRequest, FramingLimitsAndEncodingTable) {
  const std::string good = list_pods_frame("first");
  const std::string eof = "Unexpected EOF decoding stream.";
  const std::string missing = "Missing request message.";
  const std::string compressed =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const std::string too_large =
      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes";
  const Headers accept = {{"grpc-accept-encoding", "identity"}};
  const std::vector<RequestCase> cases = {
      {"empty body", {}, "", StatusCode::internal, missing},
      {"one empty frame", {}, prefix(0, 0), StatusCode::ok, ""},
      {"over the limit, no payload", {}, prefix(0, 4194305), StatusCode::out_of_range, too_large},
      {"exactly the limit, body stops after the prefix",
       {},
       prefix(0, 4194304),
       StatusCode::internal,
       missing},
      {"1 byte", {}, bytes({0}), StatusCode::internal, eof},
      {"4 bytes", {}, bytes({0, 0, 0, 0}), StatusCode::internal, eof},
      {"flag 1 in a short body is still EOF", {}, bytes({1}), StatusCode::internal, eof},
      {"payload cut short", {}, prefix(0, 10) + "abc", StatusCode::internal, eof},
      {"prefix without payload", {}, prefix(0, 10), StatusCode::internal, missing},
      {"good frame then a bare prefix", {}, good + prefix(0, 7), StatusCode::ok, ""},
      {"good frame then a cut frame", {}, good + prefix(0, 7) + "x", StatusCode::internal, eof},
      {"good frame then a compressed one", {}, good + frame("", 1), StatusCode::internal, compressed},
      {"good frame then one over the limit",
       {},
       good + prefix(0, 4194305),
       StatusCode::out_of_range,
       too_large},
      {"good frame then one that does not decode",
       {},
       good + frame(bytes({0x0A, 0x05})),
       StatusCode::internal,
       "failed to decode Protobuf message: ListPodsRequest.session_id: buffer underflow"},
      {"three frames", {}, good + list_pods_frame("second") + frame(""), StatusCode::ok, ""},
      {"flag 1", {}, frame("", 1), StatusCode::internal, compressed},
      {"flag 1 with identity",
       {{"grpc-encoding", "identity"}},
       frame("", 1),
       StatusCode::internal,
       compressed},
      {"flag 128",
       {},
       frame("", 128),
       StatusCode::internal,
       "protocol error: received message with invalid compression flag: 128 (valid flags are 0 and 1), while "
       "sending request"},
      {"gzip, empty body",
       {{"grpc-encoding", "gzip"}},
       "",
       StatusCode::unimplemented,
       "Content is compressed with `gzip` which isn't supported",
       accept},
      {"gzip, plain frames",
       {{"grpc-encoding", "gzip"}},
       good,
       StatusCode::unimplemented,
       "Content is compressed with `gzip` which isn't supported",
       accept},
      {"Identity",
       {{"grpc-encoding", "Identity"}},
       good,
       StatusCode::unimplemented,
       "Content is compressed with `Identity` which isn't supported",
       accept},
      {"empty encoding",
       {{"grpc-encoding", ""}},
       good,
       StatusCode::unimplemented,
       "Content is compressed with `` which isn't supported",
       accept},
      {"non-UTF-8 encoding",
       {{"grpc-encoding", bytes({255, 65})}},
       good,
       StatusCode::unimplemented,
       "Content is compressed with `[255, 65]` which isn't supported",
       accept},
      {"identity passes", {{"grpc-encoding", "identity"}}, good, StatusCode::ok, ""},
      {"only the first value counts",
       {{"grpc-encoding", "identity"}, {"grpc-encoding", "gzip"}},
       good,
       StatusCode::ok,
       ""},
      {"grpc-timeout is not read", {{"grpc-timeout", "1n"}}, good, StatusCode::ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request<pb::ListPodsRequest>(c.headers, c.body);
    if (c.code == StatusCode::ok) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().metadata, c.metadata);
  }
}

TEST(ReadRequest, TakesTheFirstMessageAndDrainsTheRest) {
  auto read = read_request<pb::ListPodsRequest>({}, list_pods_frame("first") + list_pods_frame("second"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->session_id(), "first");

  auto empty = read_request<pb::ListPodsRequest>({}, prefix(0, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->SerializeAsString(), "");
}

TEST(ReadRequest, AFrameOfExactlyTheLimitIsDecoded) {
  // session_id of 4194299 bytes: key, 4-byte length, text = 4194304 bytes of payload.
  pb::ListPodsRequest big;
  big.set_session_id(std::string(4194299, 'a'));
  ASSERT_EQ(big.ByteSizeLong(), 4194304u);
  auto read = read_request<pb::ListPodsRequest>({}, frame_of(big));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->session_id().size(), 4194299u);

  auto limited = read_request<pb::ListPodsRequest>({}, list_pods_frame("four"), 5);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().message,
            "Error, decoded message length too large: found 6 bytes, the limit is: 5 bytes");
}

TEST(ReadRequest, PayloadDecodingTable) {
  struct Case {
    const char* name;
    std::string payload;
    std::string message;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"undeclared fields of every wire type are skipped",
       bytes({0x78, 0x01,                                      // 15: varint
              0x82, 0x01, 0x02, 'h',  'i',                     // 16: length-delimited
              0x8B, 0x01, 0x08, 0x05, 0x8C, 0x01,              // 17: group holding a varint
              0x95, 0x01, 1,    2,    3,    4,                 // 18: fixed32
              0x99, 0x01, 1,    2,    3,    4,    5, 6, 7, 8,  // 19: fixed64
              0x12, 0x01, 'c'}),                               // context = "c"
       ""},
      {"ref with wire type 0", bytes({0x18, 0x01}),
       "failed to decode Protobuf message: GetResourceRequest.r#ref: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"field number 0", bytes({0x00, 0x01}), "failed to decode Protobuf message: invalid tag value: 0"},
      {"kind inside ref is not UTF-8", bytes({0x1A, 0x03, 0x0A, 0x01, 0xFF}),
       "failed to decode Protobuf message: ResourceRef.kind: GetResourceRequest.r#ref: invalid string value: "
       "data is not UTF-8 encoded"},
      {"stray end group", bytes({0x8C, 0x01}), "failed to decode Protobuf message: unexpected end group tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request<pb::GetResourceRequest>({}, frame(c.payload));
    if (c.message.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read->context(), "c");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, StatusCode::internal);
    EXPECT_EQ(read.error().message, c.message);
  }
}

// ---- Statuses as headers ----------------------------------------------------------------

TEST(StatusHeaders, PercentEncodingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Missing request message.", "Missing%20request%20message."},
      {"a%b", "a%25b"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"line\nbreak", "line%0Abreak"},
      {"AZaz09!$&'()*+,-./:;=@[\\]^_|~", "AZaz09!$&'()*+,-./:;=@[\\]^_|~"},
      {"\"#%<>?`{}", "%22%23%25%3C%3E%3F%60%7B%7D"},
      {bytes({0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF}), "%00%1F%20%7F%80%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_status_message(text), encoded) << encoded;
}

TEST(StatusHeaders, OrderAndReservedNames) {
  Status s = status(StatusCode::internal, "");
  EXPECT_EQ(status_headers(s), (Headers{{"grpc-status", "13"}}));

  s.message = "boom";
  s.metadata = {
      {"x-a", "1"},        {"grpc-status", "0"},  {"Content-Type", "text/plain"}, {"te", "trailers"},
      {"user-agent", "u"}, {"grpc-message", "m"}, {"grpc-message-type", "t"},     {"x-b", "2"}};
  EXPECT_EQ(status_headers(s),
            (Headers{{"x-a", "1"}, {"x-b", "2"}, {"grpc-status", "13"}, {"grpc-message", "boom"}}));
}

TEST(StatusResponse, IsTrailersOnly) {
  asio::io_context io;
  HttpResponse r = status_response(status(StatusCode::unauthenticated, "no credential presented"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers, trailers_only("16", "no%20credential%20presented"));
  EXPECT_TRUE(r.body.is_end());
  EXPECT_TRUE(std::holds_alternative<End>(run(io, r.body.next_frame())));

  auto refused = read_request<pb::ListPodsRequest>({{"grpc-encoding", "gzip"}}, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(status_response(refused.error()).headers,
            (Headers{{"content-type", "application/grpc"},
                     {"grpc-accept-encoding", "identity"},
                     {"grpc-status", "12"},
                     {"grpc-message",
                      "Content%20is%20compressed%20with%20%60gzip%60%20which%20isn't%20supported"}}));
}

// ---- Framing ----------------------------------------------------------------------------

TEST(FrameMessage, LengthBounds) {
  EXPECT_FALSE(check_reply_length(0, std::nullopt));
  EXPECT_FALSE(check_reply_length(4294967295u, std::nullopt));
  auto too_long = check_reply_length(4294967296u, std::nullopt);
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->code, StatusCode::resource_exhausted);
  EXPECT_EQ(too_long->message, "Cannot return body with more than 4GB of data but got 4294967296 bytes");

  EXPECT_FALSE(check_reply_length(10, 10));
  auto over = check_reply_length(11, 10);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->code, StatusCode::out_of_range);
  EXPECT_EQ(over->message, "Error, encoded message length too large: found 11 bytes, the limit is: 10 bytes");

  std::string buffer = "xx" + std::string(5, '?') + "payload";
  EXPECT_FALSE(frame_message(buffer, 2, std::nullopt));
  EXPECT_EQ(buffer, "xx" + prefix(0, 7) + "payload");
}

// ---- Unary replies ----------------------------------------------------------------------

Pulled unary_body(const pb::AckReply& reply, Headers metadata, Headers* head,
                  std::optional<std::uint64_t> limit = std::nullopt) {
  asio::io_context io;
  HttpResponse r = build_reply(
      ReplyOutcome{std::move(metadata), std::make_unique<MessageSource<pb::AckReply>>(reply)}, limit);
  *head = r.headers;
  EXPECT_FALSE(r.body.is_end());
  return pull_all(io, r.body);
}

TEST(UnaryReply, ByteExamples) {
  Headers head;
  pb::AckReply defaults;
  Pulled p = unary_body(defaults, {}, &head);
  EXPECT_EQ(head, (Headers{{"content-type", "application/grpc"}}));
  EXPECT_EQ(p.chunks, (std::vector<std::string>{bytes({0, 0, 0, 0, 0})}));
  EXPECT_EQ(p.trailers, OK_TRAILERS);

  pb::AckReply ok;
  ok.set_ok(true);
  p = unary_body(ok, {{"x-meta", "1"}, {"grpc-status", "3"}, {"content-type", "text/plain"}}, &head);
  EXPECT_EQ(head, (Headers{{"x-meta", "1"}, {"content-type", "application/grpc"}}));
  EXPECT_EQ(p.chunks, (std::vector<std::string>{bytes({0, 0, 0, 0, 2, 0x08, 0x01})}));

  // 40000 bytes of payload: key, 3-byte length, 39996 bytes of text. Never split.
  pb::AckReply large;
  large.set_error(std::string(39996, 'e'));
  p = unary_body(large, {}, &head);
  ASSERT_EQ(p.chunks.size(), 1u);
  EXPECT_EQ(p.chunks[0].size(), 40005u);
  EXPECT_EQ(p.chunks[0].substr(0, 5), bytes({0, 0, 0, 0x9C, 0x40}));
  EXPECT_EQ(p.trailers, OK_TRAILERS);
}

TEST(UnaryReply, OverTheReplyLimitEndsWithStatus11AndNoData) {
  Headers head;
  pb::AckReply ok;
  ok.set_ok(true);
  Pulled p = unary_body(ok, {}, &head, 1);
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(
      p.trailers,
      (Headers{{"grpc-status", "11"},
               {"grpc-message",
                "Error,%20encoded%20message%20length%20too%20large:%20found%202%20bytes,%20the%20limit%20is:%"
                "201%20bytes"}}));
}

// ---- Stream replies ---------------------------------------------------------------------

TEST(StreamReply, ReadyItemsShareAChunkInOrder) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  feed.send(event("a"));
  feed.send(event("b"));
  feed.send(event("c"));
  std::string chunk = data_of(run(io, body.next_frame()));
  EXPECT_EQ(chunk, frame_of(event("a")) + frame_of(event("b")) + frame_of(event("c")));
  EXPECT_FALSE(body.is_end());
}

TEST(StreamReply, TryFrameGivesWhatIsReadyAndNothingWhenItWouldWait) {
  EventFeed feed;
  ResponseBody body = feed.body();
  EXPECT_FALSE(body.try_frame().has_value()) << "nothing sent yet";
  feed.send(event("a"));
  feed.send(event("b"));
  std::optional<Frame> ready = body.try_frame();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(data_of(std::move(*ready)), frame_of(event("a")) + frame_of(event("b")));
  EXPECT_FALSE(body.try_frame().has_value());
  feed.fail(status(StatusCode::internal, "watch failed"));
  ready = body.try_frame();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(trailers_of(std::move(*ready)), (Headers{{"grpc-status", "13"}, {"grpc-message", "watch%20failed"}}));
  ready = body.try_frame();
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(std::holds_alternative<End>(*ready));
}

TEST(StreamReply, ItemsArrivingOneAtATimeGoOutOneChunkEach) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  // The producer sends the next item only after the previous chunk has gone out.
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (const char* m : {"one", "two"}) {
          feed.send(event(m));
          asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        feed.close();
      },
      asio::detached);
  EXPECT_EQ(data_of(run(io, body.next_frame())), frame_of(event("one")));
  EXPECT_EQ(data_of(run(io, body.next_frame())), frame_of(event("two")));
  EXPECT_EQ(trailers_of(run(io, body.next_frame())), OK_TRAILERS);
}

TEST(StreamReply, AChunkClosesAtTheThreshold) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  // Items of 20000 encoded bytes: key, 3-byte length, 19996 bytes of text.
  pb::EventRow row = event(std::string(19996, 'x'));
  ASSERT_EQ(row.ByteSizeLong(), 20000u);
  for (int i = 0; i < 3; ++i) feed.send(row);
  feed.close();
  Pulled p = pull_all(io, body);
  ASSERT_EQ(p.chunks.size(), 2u);
  EXPECT_EQ(p.chunks[0].size(), 40010u);
  EXPECT_EQ(p.chunks[1], frame_of(row));
  EXPECT_EQ(p.trailers, OK_TRAILERS);
}

TEST(StreamReply, AnErrorItemEndsTheReplyAndNothingIsPulledAfterIt) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  feed.send(event("a"));
  feed.send(event("b"));
  feed.fail(status(StatusCode::internal, "watch failed"));
  feed.send(event("never"));
  EXPECT_EQ(data_of(run(io, body.next_frame())), frame_of(event("a")) + frame_of(event("b")));
  EXPECT_EQ(trailers_of(run(io, body.next_frame())),
            (Headers{{"grpc-status", "13"}, {"grpc-message", "watch%20failed"}}));
  EXPECT_TRUE(body.is_end());
  EXPECT_TRUE(std::holds_alternative<End>(run(io, body.next_frame())));
  EXPECT_EQ(feed.probe->handed, 3);
}

TEST(StreamReply, FirstItemAnErrorGivesTrailersWithoutData) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  feed.fail(status(StatusCode::failed_precondition, "gone"));
  Pulled p = pull_all(io, body);
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(p.trailers, (Headers{{"grpc-status", "9"}, {"grpc-message", "gone"}}));
}

TEST(StreamReply, EndingAtOnceGivesOnlyOkTrailers) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  feed.close();
  Pulled p = pull_all(io, body);
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(p.trailers, OK_TRAILERS);
  EXPECT_TRUE(feed.probe->released);
}

TEST(StreamReply, TheStreamIsReleasedAsSoonAsItReportsItsEnd) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  feed.send(event("last"));
  feed.close();
  EXPECT_EQ(data_of(run(io, body.next_frame())), frame_of(event("last")));
  EXPECT_TRUE(feed.probe->released);  // before the trailers were asked for
  EXPECT_EQ(trailers_of(run(io, body.next_frame())), OK_TRAILERS);
}

TEST(StreamReply, ACancelledPullLeavesTheBodyUsableAndDroppingItReleasesTheStream) {
  asio::io_context io;
  EventFeed feed;
  ResponseBody body = feed.body();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, body.next_frame(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Frame) {
                   error = e;
                   done = true;
                 }));
  io.poll();
  ASSERT_FALSE(done);  // waiting for an item
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);

  feed.send(event("after"));
  EXPECT_EQ(data_of(run(io, body.next_frame())), frame_of(event("after")));

  EXPECT_FALSE(feed.probe->released);
  body = ResponseBody();
  EXPECT_TRUE(feed.probe->released);
  EXPECT_TRUE(feed.sender.closed());  // the producer learns that nobody listens
}

// ---- The service ------------------------------------------------------------------------

using FakeHandler = test::RecordingHandler;
using Service = KubernetesService<FakeHandler>;

HttpRequest post(std::string uri, std::string body = prefix(0, 0), Headers headers = {}) {
  return HttpRequest{"POST", std::move(uri), std::move(headers), {}, std::move(body)};
}

const std::string PKG = "/tolvane.kubernetes.v1.Kubernetes/";

TEST(Service, EveryPathReachesItsOwnOperation) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"CreateSession", "create_session"},
      {"GetUpdateStatus", "get_update_status"},
      {"RestartEngine", "restart_engine"},
      {"ListClusters", "list_clusters"},
      {"GetContext", "get_context"},
      {"SetContext", "set_context"},
      {"ConnectCluster", "connect_cluster"},
      {"ClusterHealth", "cluster_health"},
      {"AddKubeconfig", "add_kubeconfig"},
      {"AddConnectorCluster", "add_connector_cluster"},
      {"RemoveConnectorCluster", "remove_connector_cluster"},
      {"GetConnector", "get_connector"},
      {"ListNamespaces", "list_namespaces"},
      {"ListResourceKinds", "list_resource_kinds"},
      {"ListResources", "list_resources"},
      {"GetResource", "get_resource"},
      {"DescribeResource", "describe_resource"},
      {"ApplyResource", "apply_resource"},
      {"DeleteResource", "delete_resource"},
      {"WatchResources", "watch_resources"},
      {"ListPods", "list_pods"},
      {"GetPodLogs", "get_pod_logs"},
      {"ExecPod", "exec_pod"},
      {"WriteExec", "write_exec"},
      {"ResizeExec", "resize_exec"},
      {"CloseExec", "close_exec"},
      {"CompleteExec", "complete_exec"},
      {"StartPortForward", "start_port_forward"},
      {"StopPortForward", "stop_port_forward"},
      {"ListPortForwards", "list_port_forwards"},
      {"WatchEvents", "watch_events"},
      {"HelmList", "helm_list"},
      {"HelmInstall", "helm_install"},
      {"HelmUpgrade", "helm_upgrade"},
      {"HelmUninstall", "helm_uninstall"},
      {"GetMetrics", "get_metrics"},
      {"ListNodes", "list_nodes"},
      {"CordonNode", "cordon_node"},
      {"UncordonNode", "uncordon_node"},
      {"DrainNode", "drain_node"},
      {"GetClientState", "get_client_state"},
      {"SetClientState", "set_client_state"},
      {"CacheGet", "cache_get"},
      {"CacheSet", "cache_set"},
      {"CacheDelete", "cache_delete"},
  };
  ASSERT_EQ(table.size(), 45u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [rpc, op] = table[i];
    SCOPED_TRACE(rpc);
    EXPECT_EQ(method_path(static_cast<Method>(i)), PKG + rpc);
    auto handler = std::make_shared<FakeHandler>();
    asio::io_context io;
    // Any HTTP method will do; the path alone decides.
    HttpRequest request = post(PKG + rpc);
    request.method = "GET";
    HttpResponse r = run(io, Service(handler).call(std::move(request)));
    EXPECT_EQ(handler->calls, std::vector<std::string>{op});
    EXPECT_EQ(r.headers, (Headers{{"content-type", "application/grpc"}}));
    Pulled p = pull_all(io, r.body);
    EXPECT_EQ(p.trailers, OK_TRAILERS);
  }
}

TEST(Service, MethodsSharingARequestTypeDifferOnlyByPath) {
  pb::GetResourceRequest get;
  get.set_context("ctx");
  get.mutable_ref()->set_kind("Pod");
  pb::NodeOpRequest node;
  node.set_name("n1");
  const std::vector<std::pair<std::vector<const char*>, std::string>> groups = {
      {{"GetResource", "DescribeResource"}, get.SerializeAsString()},
      {{"ListResources", "WatchResources"}, ""},
      {{"HelmInstall", "HelmUpgrade"}, ""},
      {{"CordonNode", "UncordonNode", "DrainNode"}, node.SerializeAsString()},
  };
  for (const auto& [rpcs, payload] : groups) {
    auto handler = std::make_shared<FakeHandler>();
    asio::io_context io;
    for (const char* rpc : rpcs) {
      HttpResponse r = run(io, Service(handler).call(post(PKG + rpc, frame(payload))));
      pull_all(io, r.body);
    }
    ASSERT_EQ(handler->calls.size(), rpcs.size());
    for (std::size_t i = 0; i < rpcs.size(); ++i) EXPECT_EQ(handler->requests[i], payload) << rpcs[i];
    EXPECT_NE(handler->calls.front(), handler->calls.back());
  }
}

TEST(Service, AQueryIsIgnored) {
  auto handler = std::make_shared<FakeHandler>();
  run(Service(handler).call(post(PKG + "ListPods?watch=1&x")));
  EXPECT_EQ(handler->calls, std::vector<std::string>{"list_pods"});
}

TEST(Service, UnmatchedPathsGetStatus12AndTheBodyIsNeverRead) {
  const std::vector<std::string> uris = {
      PKG + "ListPods/",
      PKG + "listpods",
      PKG + "List%50ods",
      "/tolvane.kubernetes.v2.Kubernetes/ListPods",
      "/tolvane.kubernetes.v1.Other/ListPods",
      "/",
      "",
      "?only=query",
      "/tolvane/handshake",
  };
  EXPECT_EQ(request_path(""), "");
  EXPECT_EQ(request_path("?only=query"), "/");
  EXPECT_EQ(request_path("/a?b?c"), "/a");
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    auto handler = std::make_shared<FakeHandler>();
    asio::io_context io;
    HttpResponse r = run(io, Service(handler).call(post(uri, "not gRPC framing at all")));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers, (Headers{{"grpc-status", "12"}, {"content-type", "application/grpc"}}));
    EXPECT_TRUE(r.body.is_end());
    EXPECT_TRUE(std::holds_alternative<End>(run(io, r.body.next_frame())));
    EXPECT_TRUE(handler->calls.empty());
  }
}

TEST(Service, TheInterceptorRunsFirstAndCanRefuseOrAddAPrincipal) {
  auto handler = std::make_shared<FakeHandler>();
  auto svc =
      Service::with_interceptor(handler, [](Headers& headers, Extensions& ext) -> std::optional<Status> {
        for (const auto& [name, value] : headers) {
          if (name == "x-tolvane-local-token" && value == "secret") {
            ext.principal = Principal{"user-1"};
            return std::nullopt;
          }
        }
        return status(StatusCode::unauthenticated, "no credential presented");
      });

  asio::io_context io;
  HttpResponse refused = run(io, svc.call(post("/nowhere")));
  EXPECT_EQ(refused.headers, trailers_only("16", "no%20credential%20presented"));
  EXPECT_TRUE(refused.body.is_end());

  HttpResponse unknown = run(io, svc.call(post("/nowhere", "", {{"x-tolvane-local-token", "secret"}})));
  EXPECT_EQ(unknown.headers, (Headers{{"grpc-status", "12"}, {"content-type", "application/grpc"}}));
  EXPECT_TRUE(handler->calls.empty());

  // Every header reaches the method, repeated ones with all their values in order.
  const Headers sent = {{"x-tolvane-local-token", "secret"},
                        {"x-dup", "1"},
                        {"grpc-timeout", "1n"},
                        {"grpc-accept-encoding", "gzip"},
                        {"x-dup", "2"}};
  HttpResponse ok = run(io, svc.call(post(PKG + "ListPods", prefix(0, 0), sent)));
  EXPECT_EQ(handler->calls, std::vector<std::string>{"list_pods"});
  EXPECT_EQ(handler->metadata, sent);
  ASSERT_TRUE(handler->extensions.principal);
  EXPECT_EQ(handler->extensions.principal->user_id, "user-1");
  EXPECT_EQ(pull_all(io, ok.body).chunks, (std::vector<std::string>{prefix(0, 0)}));  // not compressed
}

TEST(Service, RequestFailuresNeverReachTheHandler) {
  for (auto [rpc, type] :
       {std::pair{"ListPods", "ListPodsRequest"}, std::pair{"WatchResources", "ListResourcesRequest"}}) {
    const std::vector<std::pair<std::string, Headers>> cases = {
        {"", trailers_only("13", "Missing%20request%20message.")},
        {list_pods_frame("a") + frame(bytes({0x0A, 0x05})),
         trailers_only("13", std::string("failed%20to%20decode%20Protobuf%20message:%20") + type +
                                 ".session_id:%20buffer%20underflow")},
    };
    for (const auto& [body, headers] : cases) {
      auto handler = std::make_shared<FakeHandler>();
      asio::io_context io;
      HttpResponse r = run(io, Service(handler).call(post(PKG + rpc, body)));
      EXPECT_EQ(r.headers, headers) << rpc;
      EXPECT_TRUE(r.body.is_end());
      EXPECT_TRUE(handler->calls.empty());
    }
  }
}

TEST(Service, AHandlerStatusIsAnsweredTrailersOnly) {
  for (const char* rpc : {"ApplyResource", "WatchEvents"}) {
    auto handler = std::make_shared<FakeHandler>();
    handler->fail = status(StatusCode::permission_denied, "cluster is read-only");
    HttpResponse r = run(Service(handler).call(post(PKG + rpc)));
    EXPECT_EQ(r.headers, trailers_only("7", "cluster%20is%20read-only")) << rpc;
    EXPECT_TRUE(r.body.is_end());
  }
}

TEST(Service, AStreamingCallHandsTheHeadUpBeforeAnyItemIsPulled) {
  auto handler = std::make_shared<FakeHandler>();
  EventFeed feed;
  handler->events = [&]() { return std::move(feed.stream); };
  asio::io_context io;
  HttpResponse r = run(io, Service(handler).call(post(PKG + "WatchEvents")));
  EXPECT_EQ(r.headers, (Headers{{"content-type", "application/grpc"}}));
  EXPECT_EQ(feed.probe->handed, 0);
  EXPECT_EQ(handler.use_count(), 1);  // the body holds nothing of the service

  feed.send(event("e1"));
  feed.close();
  Pulled p = pull_all(io, r.body);
  EXPECT_EQ(p.chunks, (std::vector<std::string>{frame_of(event("e1"))}));
  EXPECT_EQ(p.trailers, OK_TRAILERS);
}

TEST(Service, ACallThatIsNeverPolledNeverStartsTheOperation) {
  auto handler = std::make_shared<FakeHandler>();
  { Task<HttpResponse> pending = Service(handler).call(post(PKG + "ListPods")); }
  EXPECT_TRUE(handler->calls.empty());
  EXPECT_EQ(handler.use_count(), 1);
}

TEST(Service, ADroppedCallStopsItsHandlerAtItsWaitWhileADetachedTaskGoesOn) {
  asio::io_context io;
  auto handler = std::make_shared<FakeHandler>();
  bool waiting = false;
  bool after_wait = false;
  bool detached_done = false;
  handler->before_reply = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          co_await t.async_wait(asio::use_awaitable);
          detached_done = true;
        },
        asio::detached);
    asio::steady_timer forever(ex, 1h);
    waiting = true;
    co_await forever.async_wait(asio::use_awaitable);
    after_wait = true;
  };

  asio::cancellation_signal cancel;
  bool completed = false;
  std::exception_ptr error;
  asio::co_spawn(io, Service(handler).call(post(PKG + "ListPods")),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpResponse) {
                   completed = true;
                   error = e;
                 }));
  while (!waiting) io.run_one();
  EXPECT_EQ(handler->calls, std::vector<std::string>{"list_pods"});
  cancel.emit(asio::cancellation_type::terminal);
  io.run();  // until nothing is left: the dropped call and the detached task

  EXPECT_TRUE(completed);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(after_wait);
  EXPECT_TRUE(detached_done);
  EXPECT_EQ(handler.use_count(), 1);  // the call let go of the handler
}

}  // namespace
}  // namespace tolvane::dispatch
