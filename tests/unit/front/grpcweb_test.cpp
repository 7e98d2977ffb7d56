/*
 * Drives the gRPC-Web front in-process: host and origin rules, CORS, the local token, frame
 * cutting, sealing, and the body plan made from a request's head. A test builds a ServerRequest,
 * passes it to the service, and pulls the reply body chunk by chunk on an io_context that the test
 * thread runs by hand. The lower layers are tested on their own first, with SealedBody fed from a
 * scripted inner body; the later tests send whole requests through the fixture Front to a
 * recording handler. Expected bytes come mostly from the small frame helpers here rather than from
 * the framing code under test. Sessions have to be registered in the seal registry before the call
 * that is meant to find them.
 */
#include "front/grpcweb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/reply.h"
#include "dispatch/service.h"
#include "front/http_server_internal.h"
#include "front/local_token.h"
#include "front/peer.h"
#include "recording_handler.h"
#include "util/item_stream.h"
#include "wire/seal.h"

namespace tolvane::front {
namespace {

using dispatch::End;
using dispatch::Frame;
using grpcweb::GrpcWebService;
using grpcweb::SealedBody;
using grpcweb::WireFrame;
using local_token::AuthInterceptor;
using wire::Extensions;
using wire::Principal;
using wire::Request;
using wire::Streaming;
using wire::Unary;
using namespace std::string_literals;

// ---- Helpers -----------------------------------------------------------------------------

std::string prefix(std::uint8_t flag, std::uint32_t length) {
  // A gRPC frame starts with five bytes: the flag, then the payload length with its highest byte
  // first. For a length of 70000 (0x00011170) the loop shifts by 24, 16, 8 and 0 and appends 00 01
  // 11 70.
  std::string p(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((length >> shift) & 0xFF);
  return p;
}

// Made without grpcweb::frame_bytes, so an expectation built from it does not inherit a mistake of
// the code under test. The default flag 0 marks an uncompressed message.
std::string frame(std::string_view payload, std::uint8_t flag = 0) {
  return prefix(flag, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// The top bit of the flag marks a frame that carries trailers as text lines instead of a message.
std::string trailer_frame(std::string_view text) { return frame(text, 0x80); }

const std::string OK_TRAILER_FRAME = trailer_frame("grpc-status: 0\r\n");

// Bridges a task with a result to co_spawn's handler, which receives just an exception pointer
// here. The task is taken by value so that the coroutine owns it; `out` has to stay alive until
// the coroutine ends.
template <class T>
Task<void> store(Task<T> task, std::optional<T>* out) {
  // If the task throws, nothing is stored and the exception reaches the completion handler in
  // run().
  out->emplace(co_await std::move(task));
}

// Runs `io` until nothing holds it as busy, a second at most.
void settle(asio::io_context& io) {
  // An io_context that ran out of work stays stopped, and a later run returns at once until it is
  // restarted. Since the tests use one context for many tasks, this is needed before each run.
  io.restart();
  io.run_for(std::chrono::seconds(1));
}

// Runs a task on `io` until it completes and gives its result.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  // These three locals are written by the spawned coroutine and its handler while the loop below
  // runs, which is why the function stays here until the task reports its end.
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // The handler gets a null exception pointer on success. `done` is kept apart from `error` so
  // that a finished task can be told from one that is still waiting.
  asio::co_spawn(io, store(std::move(task), &result), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  // Handlers run one at a time, so the loop stops as soon as the task is done even if other work
  // is still queued. run_one() gives 0 once the context has no work left, which means that nothing
  // can wake the task any more.
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
  // The value is present here: store() fills it before it completes without an exception.
  return std::move(*result);
}

// Pulls one chunk and expects no error. An error also gives nothing, but it marks the test as
// failed, so a caller may read nothing as the end. Tests that want the error call run() on the
// body directly.
std::optional<std::string> next_chunk(asio::io_context& io, BodySource& body) {
  Result<std::optional<std::string>> chunk = run(io, body.next_chunk());
  EXPECT_TRUE(chunk.ok()) << (chunk.ok() ? "" : chunk.error().message);
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

// Every chunk of a body that needs no waiting, up to its end.
std::vector<std::string> chunks_of(asio::io_context& io, BodySource* body) {
  std::vector<std::string> chunks;
  // A missing body and an empty one give the same list. Where the difference matters, as in
  // expect_forbidden, the pointer is checked separately.
  if (body == nullptr) return chunks;
  while (std::optional<std::string> chunk = next_chunk(io, *body)) chunks.push_back(std::move(*chunk));
  // Asking once more after the end has to give the end again, not repeat a chunk or a trailer
  // frame.
  EXPECT_FALSE(next_chunk(io, *body).has_value()) << "the body goes on after its end";
  return chunks;
}

// The frames of a whole body; the body must hold nothing but whole frames.
std::vector<WireFrame> frames_of(std::string bytes) {
  // take_frames removes what it consumed from its argument, so whatever is left belongs to an
  // incomplete frame. The string came in by value, and the caller's copy is untouched.
  std::vector<WireFrame> frames = grpcweb::take_frames(bytes);
  EXPECT_TRUE(bytes.empty()) << "bytes after the last whole frame";
  return frames;
}

// Drops the chunk boundaries, for tests where the bytes count but not how they were split.
std::string join(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

// An inner reply body that gives what the test scripted, then the end.
class ScriptedBody final : public grpcweb::InnerBody {
 public:
  // What the script body leaves behind. It is shared with the test because the relay owns the body
  // and may destroy it while the test still wants to look.
  struct Log {
    // Counts the entries taken, including each time the end was given, through either of the two
    // ways to ask.
    int polls = 0;
    bool destroyed = false;
  };

  // The first `ready` entries of the script are ready without waiting.
  ScriptedBody(std::vector<Result<dispatch::Frame>> script, std::shared_ptr<Log> log, std::size_t ready = 0)
      : script_(script.begin(), script.end()), log_(std::move(log)), ready_(ready) {}
  // Lets a test see that the relay released the inner reply as soon as it was finished, not just
  // when the relay itself went away.
  ~ScriptedBody() override { log_->destroyed = true; }

  // Completes without suspending and does not touch `ready_`, so the count of ready entries is
  // meaningful for a script that is first read through try_frame().
  Task<Result<dispatch::Frame>> next_frame() override { co_return take(); }
  // Nothing here means that the caller would have to wait, which is different from the end, given
  // as an End frame. The result is dereferenced unchecked, so the ready entries of a script must
  // be frames and not errors.
  std::optional<dispatch::Frame> try_frame() override {
    if (ready_ == 0) return std::nullopt;
    --ready_;
    return std::move(*take());
  }

 private:
  Result<dispatch::Frame> take() {
    ++log_->polls;
    // Once the script is used up, the end is given again on each further call, so asking past the
    // end is harmless and still counted.
    if (script_.empty()) return Frame(End{});
    Result<dispatch::Frame> next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::deque<Result<dispatch::Frame>> script_;
  std::shared_ptr<Log> log_;
  std::size_t ready_;
};

// The bytes need not be whole gRPC frames; the relay tests cut them anywhere. The Result type lets
// frames and errors stand in one script.
Result<dispatch::Frame> data(std::string bytes) { return Frame(dispatch::Data{std::move(bytes)}); }
Result<dispatch::Frame> trailers(Headers headers) { return Frame(dispatch::Trailers{std::move(headers)}); }

struct RelayFixture {
  // Has to stay declared before `body`: members are initialized in this order, and the initializer
  // of `body` hands this log to the ScriptedBody it creates.
  std::shared_ptr<ScriptedBody::Log> log = std::make_shared<ScriptedBody::Log>();
  SealedBody body;

  // `seed` stands for trailers already known from the reply's headers. `client_pub` turns sealing
  // on, and without it messages pass in plain. `ready` is the number of script entries that
  // try_frame() may give.
  RelayFixture(std::vector<Result<dispatch::Frame>> script, std::optional<Headers> seed = std::nullopt,
               std::optional<std::string> client_pub = std::nullopt, std::size_t ready = 0)
      : body(SealedBody::Relay(std::make_unique<ScriptedBody>(std::move(script), log, ready), std::move(seed),
                               std::move(client_pub))) {}
};

// ---- Local-token interceptor --------------------------------------------------------------

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The samples sit on the edges of the range: 0x1F is just below the space, `~` is 0x7E and the
// last one allowed, and 0x7F is just above it. An empty value passes.
TEST(HeaderRule, OnlyTabAndPrintableAsciiPass) {
  EXPECT_TRUE(wire::header_value_ok(""));
  EXPECT_TRUE(wire::header_value_ok("a\tb ~"));
  EXPECT_FALSE(wire::header_value_ok("a\x1f"));
  EXPECT_FALSE(wire::header_value_ok("a\x7f"));
  EXPECT_FALSE(wire::header_value_ok("caf\xc3\xa9"));
  // The explicit length is needed: without it the string would end at the zero byte, leaving
  // \"a\", which is a valid value.
  EXPECT_FALSE(wire::header_value_ok(std::string("a\0b", 3)));
}

// Checks results, not timing. The differing byte is put once at the front and once at the back, so
// a comparison that skips either end fails, and the 47-byte value covers unequal lengths.
TEST(ConstantTimeEqual, ComparesEveryByte) {
  EXPECT_TRUE(local_token::constant_time_equal("", ""));
  EXPECT_TRUE(local_token::constant_time_equal(TOKEN, TOKEN));
  EXPECT_FALSE(local_token::constant_time_equal(TOKEN, TOKEN.substr(1)));
  std::string last = TOKEN;
  last.back() = 'x';
  EXPECT_FALSE(local_token::constant_time_equal(TOKEN, last));
  std::string first = TOKEN;
  first.front() = 'x';
  EXPECT_FALSE(local_token::constant_time_equal(TOKEN, first));
}

// The first header of the name decides and later ones are not looked at. If it is absent or
// unreadable the call is unauthenticated; if it is readable but not exactly the token, permission
// is denied. The value is compared without trimming, while the header name matches in either case.
TEST(AuthInterceptor, DecisionTable) {
  struct Case {
    const char* name;
    Headers headers;
    // Nothing means that the interceptor holds no token. A presented value is then denied rather
    // than let through, and a missing one still counts as unauthenticated.
    std::optional<std::string> expected;
    std::optional<StatusCode> code;  // nothing: the call passes
  };
  // The same hex digits in capitals: equal as a number, but not as bytes, so it has to be refused.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"no header", {}, TOKEN, StatusCode::unauthenticated},
      {"no header, no token set", {}, std::nullopt, StatusCode::unauthenticated},
      {"byte above 0x7E counts as absent",
       {{"x-tolvane-local-token", TOKEN + "\x80"}},
       TOKEN,
       StatusCode::unauthenticated},
      {"first header unreadable, second right",
       {{"x-tolvane-local-token", "\x01"}, {"x-tolvane-local-token", TOKEN}},
       TOKEN,
       StatusCode::unauthenticated},
      {"token presented, none set",
       {{"x-tolvane-local-token", TOKEN}},
       std::nullopt,
       StatusCode::permission_denied},
      {"wrong value", {{"x-tolvane-local-token", upper}}, TOKEN, StatusCode::permission_denied},
      {"trailing space", {{"x-tolvane-local-token", TOKEN + " "}}, TOKEN, StatusCode::permission_denied},
      {"leading tab", {{"x-tolvane-local-token", "\t" + TOKEN}}, TOKEN, StatusCode::permission_denied},
      {"empty value", {{"x-tolvane-local-token", ""}}, TOKEN, StatusCode::permission_denied},
      {"first wrong, second right",
       {{"x-tolvane-local-token", "nope"}, {"x-tolvane-local-token", TOKEN}},
       TOKEN,
       StatusCode::permission_denied},
      {"right", {{"x-tolvane-local-token", TOKEN}}, TOKEN, std::nullopt},
      {"right, then a wrong one",
       {{"x-tolvane-local-token", TOKEN}, {"x-tolvane-local-token", "x"}},
       TOKEN,
       std::nullopt},
      {"name in other case", {{"X-Tolvane-Local-Token", TOKEN}}, TOKEN, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthInterceptor interceptor{"user-1", c.expected};
    // The interceptor gets a changeable copy, and comparing it afterwards shows that it neither
    // strips nor rewrites the token header on its way inward.
    Headers headers = c.headers;
    Extensions extensions;
    std::optional<Status> refusal = interceptor(headers, extensions);
    EXPECT_EQ(headers, c.headers);
    if (!c.code) {
      EXPECT_FALSE(refusal);
      ASSERT_TRUE(extensions.principal);
      EXPECT_EQ(extensions.principal->user_id, "user-1");
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, *c.code);
    // The text depends on the code alone, so a caller cannot tell a wrong value from an engine
    // that has no token set.
    EXPECT_EQ(refusal->message,
              *c.code == StatusCode::unauthenticated ? "no credential presented" : "invalid credential");
    EXPECT_TRUE(refusal->metadata.empty());
    // A refused call must not leave an identity behind that later code could take for a checked
    // one.
    EXPECT_FALSE(extensions.principal);
  }
}

// An identity that was already in the extensions must not survive a successful check; the
// interceptor's own user takes its place.
TEST(AuthInterceptor, ReplacesAnEarlierPrincipal) {
  Headers headers = {{"x-tolvane-local-token", TOKEN}};
  Extensions extensions{Principal{"someone-else"}};
  // The additional parentheses keep the comma inside the braces from splitting the macro argument
  // in two.
  EXPECT_FALSE((AuthInterceptor{"user-1", TOKEN}.call(headers, extensions)));
  EXPECT_EQ(extensions.principal->user_id, "user-1");
}

// ---- Host and origin rules, CORS ------------------------------------------------------------

TEST(Settings, ThreeHttpsOrigins) {
  // The build setting is one string with commas between the origins. Joining the first three array
  // entries has to give it back exactly, so a change in order, a space after a comma or a fourth
  // origin in the setting fails here.
  std::string list = TOLVANE_HOSTED_UI_ORIGINS;
  EXPECT_EQ(std::string(grpcweb::kHostedUiOrigins[0]) + "," + std::string(grpcweb::kHostedUiOrigins[1]) +
                "," + std::string(grpcweb::kHostedUiOrigins[2]),
            list);
  EXPECT_EQ(grpcweb::kPublicEngineHost, TOLVANE_PUBLIC_ENGINE_HOST);
}

TEST(HostAllowList, Cases) {
  const std::string pub(grpcweb::kPublicEngineHost);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"localhost:50054", true},
      {"127.0.0.1", true},
      {"127.0.0.1:50054", true},
      {"[::1]:50054", true},
      {"[::1]", true},
      {"[::1", true},  // no closing bracket: the rest is the name
      {pub, true},
      {pub + ":50054", true},
      {"  localhost:50054\t", true},
      {"\xc2\xa0localhost", true},  // no-break space is white space too
      {"LOCALHOST", false},
      {"::1", false},  // unbracketed IPv6 never matches
      {"[localhost]x", true},
      {"localhost.", false},
      {"evil.example", false},
      {"127.0.0.2", false},
      {"", false},
      {":50054", false},
  };
  for (const auto& [host, allowed] : cases)
    EXPECT_EQ(grpcweb::host_allowed(host), allowed) << "'" << host << "'";
}

// Origins are compared as whole strings, unlike hosts: no trimming, no case folding, and no
// removal of a port, even when it is the https default 443.
TEST(OriginAllowList, ExactMatchOnly) {
  for (std::string_view origin : grpcweb::kHostedUiOrigins) {
    std::string o(origin);
    EXPECT_TRUE(grpcweb::origin_allowed(o)) << o;
    EXPECT_FALSE(grpcweb::origin_allowed(o + "/")) << o;
    EXPECT_FALSE(grpcweb::origin_allowed(o + ":443")) << o;
    EXPECT_FALSE(grpcweb::origin_allowed(" " + o)) << o;
    std::string upper = o;
    // toupper is defined for values of unsigned char and EOF, so a plain char that may be negative
    // has to be cast first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(grpcweb::origin_allowed(upper)) << o;
  }
  for (const char* other :
       {"", "null", "https://localhost", "http://127.0.0.1:3000", "https://evil.example"}) {
    EXPECT_FALSE(grpcweb::origin_allowed(other)) << other;
  }
}

// One listed origin stands for the others in the tests below, since OriginAllowList goes through
// the whole list.
const std::string ALLOWED_ORIGIN(grpcweb::kHostedUiOrigins[1]);

// The order is part of the expectation, because the tests compare whole header lists. ApplyCors
// also picks entries by index, where 1 is `vary`, so a new entry belongs at the end or those
// indexes have to change.
Headers cors_headers(const std::string& origin) {
  return {
      {"access-control-allow-origin", origin},
      {"vary", "Origin"},
      {"access-control-allow-headers",
       "content-type,x-grpc-web,x-tolvane-local-token,x-tolvane-session,x-user-agent,grpc-timeout"},
      {"access-control-allow-methods", "POST,GET,OPTIONS"},
      {"access-control-expose-headers", "grpc-status,grpc-message"},
      {"access-control-allow-private-network", "true"},
  };
}

TEST(ApplyCors, SetsSixHeadersReplacingEarlierValues) {
  // The two `vary` headers differ in case on purpose: both count as the same name, so one is
  // overwritten and the other removed.
  Headers headers = {{"vary", "Accept"}, {"x-other", "1"}, {"Vary", "Cookie"}};
  grpcweb::apply_cors(headers, ALLOWED_ORIGIN);
  // "vary" keeps its first place and loses its second value; the others follow in order.
  Headers cors = cors_headers(ALLOWED_ORIGIN);
  // cors[1] is missing from the tail because its value already replaced the first `vary` at the
  // front. The unrelated header keeps its place.
  EXPECT_EQ(headers,
            (Headers{{"vary", "Origin"}, {"x-other", "1"}, cors[0], cors[2], cors[3], cors[4], cors[5]}));

  // Neither a request without an origin nor one from an unlisted origin gets a header, not even
  // `vary`. One list serves both calls, so an addition by either would show.
  Headers none;
  grpcweb::apply_cors(none, std::nullopt);
  grpcweb::apply_cors(none, std::string("https://evil.example"));
  EXPECT_TRUE(none.empty());
}

// ---- Framing ------------------------------------------------------------------------------

TEST(Framing, FrameBytesAndTakeFrames) {
  EXPECT_EQ(grpcweb::frame_bytes(0, ""), std::string(5, '\0'));
  EXPECT_EQ(grpcweb::frame_bytes(0x80, "ab"), prefix(0x80, 2) + "ab");
  // 70000 does not fit into two bytes, so this reaches the third length byte, which the short
  // payloads leave at zero.
  std::string big(70000, 'x');
  EXPECT_EQ(grpcweb::frame_bytes(0, big).substr(0, 5), prefix(0, 70000));

  // Three whole frames with different flags, then six bytes of a fourth: its five-byte prefix and
  // the `t`. Whole frames are taken whatever their flag is, and an empty payload still counts as a
  // frame.
  std::string buffer = frame("one") + frame("", 0x01) + frame("two", 0x80) + frame("three").substr(0, 6);
  std::vector<WireFrame> frames = grpcweb::take_frames(buffer);
  EXPECT_EQ(frames, (std::vector<WireFrame>{{0, "one"}, {0x01, ""}, {0x80, "two"}}));
  // The incomplete frame has to stay in the buffer from its prefix on, because the caller appends
  // the next bytes there. With the four bytes `hree` the announced length of 5 is reached.
  EXPECT_EQ(buffer, frame("three").substr(0, 6));
  buffer += "hree";
  EXPECT_EQ(grpcweb::take_frames(buffer), (std::vector<WireFrame>{{0, "three"}}));
  EXPECT_TRUE(buffer.empty());

  // The suffix keeps the zero bytes; a plain literal converted to a string would be empty. With
  // three bytes even the length cannot be read yet, and the buffer must stay as it is.
  std::string short_prefix = "\0\0\0"s;
  EXPECT_TRUE(grpcweb::take_frames(short_prefix).empty());
  EXPECT_EQ(short_prefix.size(), 3u);
}

TEST(Trailers, EncodeTrailerFrame) {
  // No map at all: the 21-byte status-0 frame.
  std::string empty = grpcweb::encode_trailer_frame(std::nullopt);
  // The length byte 0x10 is 16: fourteen characters of `grpc-status: 0` and the line end of two.
  // With the five-byte prefix this makes 21.
  EXPECT_EQ(empty, "\x80\x00\x00\x00\x10grpc-status: 0\r\n"s);
  EXPECT_EQ(empty.size(), 21u);

  EXPECT_EQ(
      grpcweb::encode_trailer_frame(Headers{{"grpc-status", "7"}, {"grpc-message", "invalid%20credential"}}),
      trailer_frame("grpc-status: 7\r\ngrpc-message: invalid%20credential\r\n"));
  // A header with a byte above 0x7E is left out; without another status line, status 0 is added.
  EXPECT_EQ(grpcweb::encode_trailer_frame(Headers{{"grpc-status", "13\xff"}, {"x-note", "a\tb"}}),
            trailer_frame("x-note: a\tb\r\ngrpc-status: 0\r\n"));
  // The search for "grpc-status" covers values too.
  EXPECT_EQ(grpcweb::encode_trailer_frame(Headers{{"x-why", "no grpc-status here"}}),
            trailer_frame("x-why: no grpc-status here\r\n"));
  // Several values of one name each get a line.
  EXPECT_EQ(grpcweb::encode_trailer_frame(Headers{{"grpc-status", "0"}, {"x-a", "1"}, {"x-a", "2"}}),
            trailer_frame("grpc-status: 0\r\nx-a: 1\r\nx-a: 2\r\n"));
}

TEST(Trailers, SeedAndMerge) {
  // Without a status or a message there is no seed at all, rather than an empty list.
  EXPECT_FALSE(grpcweb::seed_trailers({{"content-type", "application/grpc"}}));
  // The status is put first wherever it stood in the headers, and of two messages the first one
  // stays. This is the opposite of merge_trailers below, where the last of several values stays.
  EXPECT_EQ(grpcweb::seed_trailers({{"content-type", "application/grpc"},
                                    {"grpc-message", "first"},
                                    {"grpc-status", "16"},
                                    {"grpc-message", "second"}}),
            (Headers{{"grpc-status", "16"}, {"grpc-message", "first"}}));
  EXPECT_EQ(grpcweb::seed_trailers({{"grpc-status", "12"}, {"content-type", "application/grpc"}}),
            (Headers{{"grpc-status", "12"}}));

  // The section's values win; each name keeps the seed's place; of several values the last stays.
  Headers seed = {{"grpc-status", "16"}, {"grpc-message", "seed"}, {"x-keep", "k"}};
  Headers section = {{"x-new", "1"}, {"grpc-message", "section"}, {"grpc-status", "0"}, {"x-new", "2"}};
  // `grpc-status` stays at the front although the section names it last, `x-keep` is untouched
  // because the section does not mention it, and `x-new` is unknown to the seed and so goes to the
  // end with its second value.
  EXPECT_EQ(grpcweb::merge_trailers(seed, section),
            (Headers{{"grpc-status", "0"}, {"grpc-message", "section"}, {"x-keep", "k"}, {"x-new", "2"}}));
  EXPECT_EQ(grpcweb::merge_trailers(std::nullopt, {{"grpc-status", "0"}}), (Headers{{"grpc-status", "0"}}));
}

// ---- Request unsealing ----------------------------------------------------------------------

std::string sealed_frame(const std::string& recipient_pub, std::string_view plaintext) {
  // Sealing uses a fresh key and nonce, so two frames made from the same text differ. The
  // envelope's bytes become the payload of an ordinary message frame with flag 0, and nothing but
  // the payload shows that it is sealed.
  auto envelope = seal::seal(recipient_pub, plaintext);
  EXPECT_TRUE(envelope.ok());
  return frame(seal::envelope_to_bytes(*envelope));
}

// Opening is all or nothing: one message frame that does not open makes the whole result absent,
// not shorter. The front relies on this to pass such a body on unchanged, as
// WhatReachesTheInnerService shows.
TEST(UnsealFrames, Cases) {
  seal::KeyPair engine = seal::generate_keypair();
  seal::KeyPair other = seal::generate_keypair();
  const std::string one = sealed_frame(engine.public_key, "message one");
  // An empty message is sealed too: its envelope has bytes, and it has to open to a frame of
  // length 0 instead of vanishing.
  const std::string two = sealed_frame(engine.public_key, "");

  EXPECT_EQ(grpcweb::unseal_frames(one + two, engine.secret), frame("message one") + frame(""));
  // Stray bytes after the last whole frame are dropped.
  EXPECT_EQ(grpcweb::unseal_frames(one + "\x00\x00\x00"s, engine.secret), frame("message one"));
  // A trailer frame stays as it is.
  EXPECT_EQ(grpcweb::unseal_frames(one + trailer_frame("x: y\r\n"), engine.secret),
            frame("message one") + trailer_frame("x: y\r\n"));

  EXPECT_FALSE(
      grpcweb::unseal_frames(one + frame("plain"), engine.secret));         // a plain frame among sealed ones
  EXPECT_FALSE(grpcweb::unseal_frames(frame("{\"v\":1}"), engine.secret));  // not an envelope
  EXPECT_FALSE(grpcweb::unseal_frames(one, other.secret));                  // wrong key
  EXPECT_FALSE(grpcweb::unseal_frames("", engine.secret));                  // no whole frame
  // One missing byte leaves the only frame incomplete, so there is no whole frame to open and the
  // result is the same as for an empty body.
  EXPECT_FALSE(grpcweb::unseal_frames(one.substr(0, one.size() - 1), engine.secret));
}

// ---- The relay body -------------------------------------------------------------------------

TEST(SealedBodyFixed, BytesOnceThenEnd) {
  asio::io_context io;
  SealedBody token(SealedBody::Fixed{TOKEN});
  EXPECT_EQ(chunks_of(io, &token), std::vector<std::string>{TOKEN});
  // Empty fixed bytes lead straight to the end. An empty chunk in between would make the list one
  // entry long.
  SealedBody none(SealedBody::Fixed{});
  EXPECT_TRUE(chunks_of(io, &none).empty());
}

// A reply without messages, trailers or a seed still has to tell the client how it ended, so the
// relay makes up a frame with status 0.
TEST(SealedBodyRelay, EmptyInnerReplyGivesTheStatusZeroFrame) {
  asio::io_context io;
  RelayFixture relay({});
  std::vector<std::string> chunks = chunks_of(io, &relay.body);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "\x80\x00\x00\x00\x10grpc-status: 0\r\n"s);
}

TEST(SealedBodyRelay, FramesAreCutAcrossInnerChunks) {
  asio::io_context io;
  // The first three bytes of `a` do not even complete its prefix. `d` is 40005 bytes long, and its
  // first ten are its prefix and five bytes of payload, so the relay knows the length and has to
  // keep waiting.
  const std::string a = frame("alpha"), b = frame("beta"), c = frame("gamma"),
                    d = frame(std::string(40000, 'd'));
  RelayFixture relay({
      data(a.substr(0, 3)),           // half a frame: nothing leaves
      data(a.substr(3)),              // the rest: one frame
      data(b + c + d.substr(0, 10)),  // two whole and a third begun: one chunk, two frames
      trailers({{"grpc-status", "0"}}), data(d.substr(10)),
      data(frame("tail").substr(0, 4)),  // incomplete at the end: dropped
  });
  std::vector<std::string> chunks = chunks_of(io, &relay.body);
  // The trailer section came before the rest of `d`, yet its frame leaves last, since trailers are
  // held back until the inner reply ends. The four bytes of the last piece are dropped without an
  // error.
  EXPECT_EQ(chunks, (std::vector<std::string>{a, b + c, d, OK_TRAILER_FRAME}));
  EXPECT_TRUE(relay.log->destroyed);  // released once it ended
}

// What try_chunk gives: the chunk (nothing at the end), or "waits" when it would wait.
std::string tried(SealedBody& body) {
  // There are three layers to tell apart: no outer value means it would wait, the Result holds an
  // error, and an empty inner value is the end. Mixing up the first and the last would cut a
  // stream short.
  std::optional<Result<std::optional<std::string>>> chunk = body.try_chunk();
  if (!chunk) return "waits";
  EXPECT_TRUE(chunk->ok());
  if (!chunk->ok() || !chunk->value()) return "end";
  return std::move(*chunk->value());
}

TEST(SealedBodyRelay, TryChunkTakesOnlyWhatIsReady) {
  asio::io_context io;
  // Ready: a message, half of the next one, a trailer section. Then a wait for the rest.
  const std::string b = frame("beta");
  // The last argument makes three of the four entries ready. The second half of `beta` is
  // therefore out of reach for try_chunk() and comes with a waiting call.
  RelayFixture relay({data(frame("alpha")), data(b.substr(0, 4)), trailers({{"x-late", "1"}}), data(b.substr(4))},
                     std::nullopt, std::nullopt, 3);
  EXPECT_EQ(tried(relay.body), frame("alpha"));
  // This try takes the half frame and the trailer section and then finds nothing ready. With
  // `alpha` from the first try that makes the three polls checked below.
  EXPECT_EQ(tried(relay.body), "waits");
  EXPECT_EQ(relay.log->polls, 3);
  // What the unsuccessful try had already taken is kept in the relay: the waiting call adds the
  // missing bytes and gives the frame whole.
  EXPECT_EQ(next_chunk(io, relay.body), b);
  // The section carried no status, so status 0 is added after its own line.
  EXPECT_EQ(next_chunk(io, relay.body), trailer_frame("x-late: 1\r\ngrpc-status: 0\r\n"));
  EXPECT_EQ(tried(relay.body), "end");
  // A fixed body is always ready.
  SealedBody token(SealedBody::Fixed{TOKEN});
  // A fixed body has nothing to wait for, so it answers its bytes and then its end without a task
  // being run.
  EXPECT_EQ(tried(token), TOKEN);
  EXPECT_EQ(tried(token), "end");
}

TEST(SealedBodyRelay, TrailerSectionOverridesTheSeed) {
  asio::io_context io;
  // The section names the message before the status, but the seed's order decides the result.
  // `x-bad` holds bytes above 0x7E and is left out of the frame.
  RelayFixture relay({data(frame("m")),
                      trailers({{"grpc-message", "late"}, {"grpc-status", "4"}, {"x-bad", "\xe2\x82\xac"}})},
                     Headers{{"grpc-status", "16"}, {"grpc-message", "early"}});
  EXPECT_EQ(
      chunks_of(io, &relay.body),
      (std::vector<std::string>{frame("m"), trailer_frame("grpc-status: 4\r\ngrpc-message: late\r\n")}));
}

TEST(SealedBodyRelay, TrailersOnlyReplyUsesTheSeed) {
  asio::io_context io;
  // A reply that failed before its first message has its status in the headers alone. Without the
  // seed the relay would end it with status 0, and the client would take the failure for a
  // success.
  RelayFixture relay({}, Headers{{"grpc-status", "12"}});
  EXPECT_EQ(chunks_of(io, &relay.body), std::vector<std::string>{trailer_frame("grpc-status: 12\r\n")});
}

// A broken reply must not look complete. The messages before the error still go out, then the
// error itself takes the place of the trailer frame.
TEST(SealedBodyRelay, InnerErrorIsPassedOnWithoutTrailerFrame) {
  asio::io_context io;
  RelayFixture relay({data(frame("m")), Result<dispatch::Frame>(error("connection reset"))});
  EXPECT_EQ(next_chunk(io, relay.body), frame("m"));
  // Uses run() directly, because the next_chunk helper would record the expected error as a test
  // failure.
  Result<std::optional<std::string>> failed = run(io, relay.body.next_chunk());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "connection reset");
}

TEST(SealedBodyRelay, SealsEachMessageToTheClient) {
  asio::io_context io;
  seal::KeyPair client = seal::generate_keypair();
  // One inner chunk with two equal messages and a trailer frame, then a second chunk with one
  // message. Sealing works on single frames, so the first chunk leaves as one chunk of three
  // frames.
  RelayFixture relay({data(frame("same") + frame("same") + trailer_frame("x: y\r\n")), data(frame("other"))},
                     std::nullopt, client.public_key);
  std::vector<std::string> chunks = chunks_of(io, &relay.body);
  ASSERT_EQ(chunks.size(), 3u);

  std::vector<WireFrame> first = frames_of(chunks[0]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], (WireFrame{0x80, "x: y\r\n"}));  // trailer frames are never sealed
  std::vector<std::string> opened;
  for (const WireFrame& f : {first[0], first[1], frames_of(chunks[1]).at(0)}) {
    EXPECT_EQ(f.flag, 0);
    auto envelope = seal::envelope_from_bytes(f.payload);
    ASSERT_TRUE(envelope.ok());
    // Writing the parsed envelope again has to give the same bytes, so the payload holds nothing
    // beyond the envelope, such as white space.
    EXPECT_EQ(seal::envelope_to_bytes(*envelope), f.payload);  // compact JSON of an envelope
    auto plain = seal::open(client.secret, *envelope);
    ASSERT_TRUE(plain.ok());
    opened.push_back(*plain);
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"same", "same", "other"}));
  // Equal messages must not be recognizable as equal from outside.
  EXPECT_NE(first[0].payload, first[1].payload);  // fresh key and nonce per message
  EXPECT_EQ(chunks[2], OK_TRAILER_FRAME);
}

TEST(SealedBodyRelay, UnsealableReplyEndsWithStatus13) {
  asio::io_context io;
  // Both messages are in reach when sealing fails, the first two even in the same chunk. Neither
  // may leave in plain, so the whole chunk is replaced by the error trailer.
  RelayFixture relay({data(frame("secret one") + frame("secret two")), data(frame("secret three"))},
                     std::nullopt, std::string("not a key"));
  std::vector<std::string> chunks = chunks_of(io, &relay.body);
  EXPECT_EQ(chunks, std::vector<std::string>{trailer_frame(
                        "grpc-status: 13\r\ngrpc-message: reply%20could%20not%20be%20sealed\r\n")});
  EXPECT_EQ(join(chunks).find("secret"), std::string::npos);
  // The single poll is the first chunk. After the failure the rest of the reply is of no use, so
  // the inner body is released at once instead of being read to its end.
  EXPECT_EQ(relay.log->polls, 1);  // nothing more is pulled
  EXPECT_TRUE(relay.log->destroyed);
}

// ---- The service ----------------------------------------------------------------------------

namespace pb = ::tolvane::kubernetes::v1;

using FakeHandler = test::RecordingHandler;

// Every ContextReply names "ctx-reply", so a test can tell a real reply from an empty one.
std::shared_ptr<FakeHandler> replying_handler() {
  auto handler = std::make_shared<FakeHandler>();
  handler->context_reply = "ctx-reply";
  return handler;
}

// A method's path is this prefix and its name, and the slash at the end belongs to it.
const std::string PKG = "/tolvane.kubernetes.v1.Kubernetes/";

// A whole front with its handler, for one test. The peer check captures `this`, so a Front must
// not be copied or moved. The handler is shared with the service so that a test can look at what
// reached it.
struct Front {
  std::shared_ptr<FakeHandler> handler = replying_handler();
  // Sessions may be registered after the service is built: the service sees what the tests insert
  // here later.
  wire::SealRegistry seals;
  // Atomic, as is the counter below, because the check reads and changes them on a thread other
  // than the test's.
  std::atomic<bool> peer_ok = true;
  std::atomic<int> peer_checks = 0;
  // Declared after the handler, the registry and the peer flags, which its initializer uses or
  // captures. The token is given twice: the interceptor compares calls with it, and the front
  // hands it out on the handshake route.
  GrpcWebService service{
      dispatch::KubernetesService<FakeHandler>::with_interceptor(handler, AuthInterceptor{"user-1", TOKEN}),
      TOKEN, seals, [this](const grpcweb::Endpoint&, const grpcweb::Endpoint&) {
        ++peer_checks;
        return peer_ok.load();
      }};
  // Declared last and so destroyed first. The destructor's body runs before that and can still
  // settle it.
  asio::io_context io;

  // Returns when the response head is ready. The body is pulled afterwards with next_chunk or
  // chunks_of on the same `io`, so the Front has to outlive the response's use.
  ServerResponse call(ServerRequest request) { return run(io, service.call(std::move(request))); }

  // run() returns once its task is done; the thread that checked a peer may still be letting go
  // of its hold on `io` (the work it counted while it woke the task), so `io` waits for that.
  ~Front() { settle(io); }
};

// Fills what most requests need. The authority, the endpoints, the peer verdict and the oversize
// prefix keep their defaults, and the tests that depend on them set them afterwards.
ServerRequest request(std::string method, std::string target, Headers headers = {}, std::string body = "") {
  ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The additional headers come after the two fixed ones. A second content type or token given here
// is therefore a later duplicate and does not replace the first.
ServerRequest grpc_call(std::string rpc, std::string body, Headers extra = {}) {
  Headers headers = {{"content-type", "application/grpc-web+proto"}, {"x-tolvane-local-token", TOKEN}};
  for (auto& h : extra) headers.push_back(std::move(h));
  return request("POST", PKG + rpc, std::move(headers), std::move(body));
}

// A refusal says nothing beyond its status: no body object, and no CORS headers even when the
// origin is an allowed one.
void expect_forbidden(const ServerResponse& r) {
  EXPECT_EQ(r.status, 403u);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, nullptr);
}

TEST(GrpcWebFront, HostAndOriginRefusals) {
  struct Case {
    const char* name;
    // When present, it decides instead of the host header, even if that header would be allowed.
    std::optional<std::string> authority;
    Headers headers;
    bool forbidden;
  };
  // An absent host or origin is accepted, and an unreadable one counts as absent. An empty origin
  // is readable, however, and is refused because it is not in the list.
  const std::vector<Case> cases = {
      {"neither host nor origin", std::nullopt, {}, false},
      {"host header localhost:50054", std::nullopt, {{"host", "localhost:50054"}}, false},
      {"authority [::1]:50054", "[::1]:50054", {}, false},
      {"host LOCALHOST", std::nullopt, {{"host", "LOCALHOST"}}, true},
      {"host unbracketed ::1", std::nullopt, {{"host", "::1"}}, true},
      {"host other name", std::nullopt, {{"host", "evil.example"}}, true},
      {"authority wins over host", "evil.example", {{"host", "localhost"}}, true},
      {"unreadable host counts as absent", std::nullopt, {{"host", "evil\x80"}}, false},
      {"only the first host header counts",
       std::nullopt,
       {{"host", "localhost"}, {"host", "evil.example"}},
       false},
      {"empty origin", std::nullopt, {{"origin", ""}}, true},
      {"opaque origin", std::nullopt, {{"origin", "null"}}, true},
      {"origin with trailing slash", std::nullopt, {{"origin", ALLOWED_ORIGIN + "/"}}, true},
      {"loopback origin", std::nullopt, {{"origin", "http://localhost:50054"}}, true},
      {"unreadable origin counts as absent", std::nullopt, {{"origin", "https://\xff"}}, false},
      {"allowed origin", std::nullopt, {{"origin", ALLOWED_ORIGIN}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three methods lead to the preflight answer, the handshake and the inner service. Running
    // each case through them shows that the refusal comes before that choice.
    for (const char* method : {"OPTIONS", "GET", "POST"}) {
      SCOPED_TRACE(method);
      Front front;
      ServerRequest r = request(method, "/tolvane/handshake", c.headers);
      r.authority = c.authority;
      ServerResponse response = front.call(std::move(r));
      if (c.forbidden) {
        expect_forbidden(response);
        EXPECT_TRUE(front.handler->calls.empty());
      } else {
        // The allowed cases end differently, with 204 for OPTIONS, 200 for the handshake and a
        // gRPC refusal for the POST without a token, so just the absence of 403 is checked.
        EXPECT_NE(response.status, 403u);
      }
    }
  }
}

TEST(GrpcWebFront, Preflight) {
  Front front;
  // The path is not looked at and no token is needed: a browser sends a preflight without the
  // custom header that it asks about.
  ServerResponse allowed = front.call(request("OPTIONS", "/any/path", {{"origin", ALLOWED_ORIGIN}}));
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.headers, cors_headers(ALLOWED_ORIGIN));
  EXPECT_TRUE(chunks_of(front.io, allowed.body.get()).empty());

  // Without an origin it is still answered with 204, but there is no origin to name in CORS
  // headers, so none are set.
  ServerResponse bare = front.call(request("OPTIONS", PKG + "ListPods"));
  EXPECT_EQ(bare.status, 204u);
  EXPECT_TRUE(bare.headers.empty());
  EXPECT_TRUE(chunks_of(front.io, bare.body.get()).empty());

  expect_forbidden(front.call(request("OPTIONS", "/", {{"origin", "https://evil.example"}})));
  EXPECT_TRUE(front.handler->calls.empty());
}

TEST(GrpcWebFront, HandshakeRoute) {
  Front front;
  // The query is not part of the route. A comparison with the whole target would miss here and
  // send the request on to the inner service.
  ServerResponse r = front.call(request("GET", "/tolvane/handshake?nocache=1", {{"origin", ALLOWED_ORIGIN}}));
  EXPECT_EQ(r.status, 200u);
  // On this route the CORS headers come before the content type, while a relayed call has them at
  // the end. The lists are compared in order.
  Headers expected = cors_headers(ALLOWED_ORIGIN);
  expected.emplace_back("content-type", "text/plain");
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(chunks_of(front.io, r.body.get()), std::vector<std::string>{TOKEN});

  // An absolute request target names the same route.
  ServerResponse absolute = front.call(request("GET", "https://localhost:50054/tolvane/handshake"));
  EXPECT_EQ(absolute.headers, (Headers{{"content-type", "text/plain"}}));
  EXPECT_EQ(chunks_of(front.io, absolute.body.get()), std::vector<std::string>{TOKEN});

  // A peer that is not the engine's own user gets nothing.
  front.peer_ok = false;
  // The allowed origin does not help: the peer check is a condition of its own. These requests
  // carry no verdict of an earlier one, so the changed flag takes effect at once.
  expect_forbidden(front.call(request("GET", "/tolvane/handshake", {{"origin", ALLOWED_ORIGIN}})));
}

TEST(GrpcWebFront, TheHandshakeRouteChecksThePeerOncePerConnection) {
  Front front;
  // The place where the result of the check is kept. Requests that share this object count as
  // coming over one connection.
  const auto connection = std::make_shared<peer::Verdict>();
  auto handshake = [&](std::shared_ptr<peer::Verdict> verdict) {
    ServerRequest r = request("GET", "/tolvane/handshake");
    r.peer_verdict = std::move(verdict);
    return front.call(std::move(r));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handshake(connection).status, 200u);
  EXPECT_EQ(front.peer_checks.load(), 1);
  // The peer of a connection does not change: its verdict stands. Another connection is
  // checked on its own.
  front.peer_ok = false;
  // The check would now say no, but the stored verdict is used and the check is not run. The new
  // verdict object in the next line starts empty and brings the count to 2.
  EXPECT_EQ(handshake(connection).status, 200u);
  expect_forbidden(handshake(std::make_shared<peer::Verdict>()));
  EXPECT_EQ(front.peer_checks.load(), 2);
}

// The body of a response as gRPC-Web frames.
std::vector<WireFrame> reply_frames(Front& front, ServerResponse& r) {
  // Expects the joined body to be whole frames and nothing else, and hides how they were split
  // into chunks.
  return frames_of(join(chunks_of(front.io, r.body.get())));
}

TEST(GrpcWebFront, OtherRoutesGoToTheInterceptedService) {
  Front front;
  // POST to the handshake path and GET of another path need the token and a route.
  ServerResponse post = front.call(request("POST", "/tolvane/handshake"));
  EXPECT_EQ(
      reply_frames(front, post),
      (std::vector<WireFrame>{{0x80, "grpc-status: 16\r\ngrpc-message: no%20credential%20presented\r\n"}}));
  // With the right token the unknown path gives status 12, while the wrong token below gives 7 for
  // the same path. The token is thus checked before the route, and a caller without it does not
  // learn which paths exist.
  ServerResponse get = front.call(request("GET", "/tolvane/other", {{"x-tolvane-local-token", TOKEN}}));
  EXPECT_EQ(reply_frames(front, get), (std::vector<WireFrame>{{0x80, "grpc-status: 12\r\n"}}));
  ServerResponse wrong = front.call(request("GET", "/tolvane/other", {{"x-tolvane-local-token", "nope"}}));
  EXPECT_EQ(reply_frames(front, wrong),
            (std::vector<WireFrame>{{0x80, "grpc-status: 7\r\ngrpc-message: invalid%20credential\r\n"}}));
  // Creating a session is no exception: it runs unsealed, but not without the token.
  ServerResponse create = front.call(request("POST", PKG + "CreateSession", {}, frame("")));
  EXPECT_EQ(
      reply_frames(front, create),
      (std::vector<WireFrame>{{0x80, "grpc-status: 16\r\ngrpc-message: no%20credential%20presented\r\n"}}));
  EXPECT_TRUE(front.handler->calls.empty());
}

TEST(GrpcWebFront, CallWithoutTokenFromAllowedOrigin) {
  Front front;
  ServerResponse r = front.call(request("POST", PKG + "ListPods", {{"origin", ALLOWED_ORIGIN}}, frame("")));
  EXPECT_EQ(r.status, 200u);
  // A gRPC failure is still HTTP 200. Its status stands both in the headers and in the trailer
  // frame, and the CORS headers follow so that a page of the allowed origin can read it.
  Headers expected = {{"content-type", "application/grpc-web+proto"},
                      {"grpc-status", "16"},
                      {"grpc-message", "no%20credential%20presented"}};
  for (auto& h : cors_headers(ALLOWED_ORIGIN)) expected.push_back(h);
  EXPECT_EQ(r.headers, expected);
  std::string body = join(chunks_of(front.io, r.body.get()));
  EXPECT_EQ(body, "\x80\x00\x00\x00\x3cgrpc-status: 16\r\ngrpc-message: no%20credential%20presented\r\n"s);
}

TEST(GrpcWebFront, PlainCallReachesTheMethod) {
  Front front;
  pb::GetContextRequest message;
  message.set_session_id("ses_x");
  // The second content type differs in case and value. It has to disappear, because the inner
  // service would otherwise see two types for one call.
  ServerResponse r = front.call(grpc_call("GetContext", frame(message.SerializeAsString()),
                                          {{"Content-Type", "text/plain"}, {"x-custom", "kept"}}));
  ASSERT_EQ(front.handler->calls, std::vector<std::string>{"get_context"});
  // The content type goes inward as plain gRPC, once; other headers as they came.
  EXPECT_EQ(front.handler->metadata, (Headers{{"content-type", "application/grpc"},
                                              {"x-tolvane-local-token", TOKEN},
                                              {"x-custom", "kept"}}));
  ASSERT_TRUE(front.handler->extensions.principal);
  EXPECT_EQ(front.handler->extensions.principal->user_id, "user-1");

  EXPECT_EQ(r.headers, (Headers{{"content-type", "application/grpc-web+proto"}}));
  pb::ContextReply reply;
  reply.set_context("ctx-reply");
  // The message and the trailer frame leave as separate chunks, so the client can use the message
  // before the call has ended.
  EXPECT_EQ(chunks_of(front.io, r.body.get()),
            (std::vector<std::string>{frame(reply.SerializeAsString()), OK_TRAILER_FRAME}));
}

TEST(GrpcWebFront, UnreadableBodyGoesOnEmpty) {
  Front front;
  ServerRequest r = grpc_call("ListPods", frame(""));
  // The frame given above would be a valid request, but with this flag off its bytes are not used.
  // The inner service sees an empty body and answers with its own error, so the handler is not
  // reached.
  r.body_ok = false;
  ServerResponse response = front.call(std::move(r));
  EXPECT_TRUE(front.handler->calls.empty());
  EXPECT_EQ(
      reply_frames(front, response),
      (std::vector<WireFrame>{{0x80, "grpc-status: 13\r\ngrpc-message: Missing%20request%20message.\r\n"}}));
}

// Both ends of a sealed session. The test plays the client: it seals requests to the engine's
// public key and opens replies with the client's secret, while the registry gets just the other
// two halves.
struct Session {
  seal::KeyPair engine = seal::generate_keypair();
  seal::KeyPair client = seal::generate_keypair();
  std::string id = "ses_6f1c2f64-8a3e-4f0b-9d51-0d5c1a2b3c4d";

  // `client_pub` replaces the client's key, so that a test can register one that nothing can be
  // sealed to.
  void register_in(const wire::SealRegistry& seals,
                   std::optional<std::string> client_pub = std::nullopt) const {
    seals.insert(id, wire::SessionKeys{engine.secret, client_pub.value_or(client.public_key)});
  }
  Headers header() const { return {{"x-tolvane-session", id}}; }

  std::string open(const WireFrame& f) const {
    EXPECT_EQ(f.flag, 0);
    auto envelope = seal::envelope_from_bytes(f.payload);
    // The ASSERT macros return without a value and cannot be used in a function that gives a
    // string. The failure is therefore recorded by hand, and an empty text is returned.
    if (!envelope.ok()) {
      ADD_FAILURE() << "not an envelope";
      return {};
    }
    auto plain = seal::open(client.secret, *envelope);
    if (!plain.ok()) {
      ADD_FAILURE() << "does not open";
      return {};
    }
    return *plain;
  }
};

TEST(GrpcWebFront, SealedSessionEndToEnd) {
  Front front;
  Session session;
  session.register_in(front.seals);

  pb::GetContextRequest message;
  message.set_session_id(session.id);
  // The request is sealed to the engine's key, not to the client's; the reply comes back the other
  // way round.
  std::string body = sealed_frame(session.engine.public_key, message.SerializeAsString());
  ServerResponse r = front.call(grpc_call("GetContext", body, session.header()));

  // The method saw the opened request.
  ASSERT_EQ(front.handler->requests.size(), 1u);
  // The handler has to see the original message bytes. It does not know that the call was sealed.
  EXPECT_EQ(front.handler->requests[0], message.SerializeAsString());

  std::vector<WireFrame> frames = reply_frames(front, r);
  ASSERT_EQ(frames.size(), 2u);
  pb::ContextReply reply;
  reply.set_context("ctx-reply");
  EXPECT_EQ(session.open(frames[0]), reply.SerializeAsString());
  // The trailer frame of a sealed reply stays readable, since it is needed to tell how the call
  // ended.
  EXPECT_EQ(frames[1], (WireFrame{0x80, "grpc-status: 0\r\n"}));
}

TEST(GrpcWebFront, SessionWithPlainRequestFramesStillSealsTheReply) {
  Front front;
  Session session;
  session.register_in(front.seals);
  // The empty plain frame is no envelope, so opening fails and the body goes on as it came. The
  // reply depends on the registered session alone and is sealed nevertheless.
  ServerResponse r = front.call(grpc_call("GetContext", frame(""), session.header()));
  EXPECT_EQ(front.handler->calls, std::vector<std::string>{"get_context"});
  std::vector<WireFrame> frames = reply_frames(front, r);
  ASSERT_EQ(frames.size(), 2u);
  pb::ContextReply reply;
  reply.set_context("ctx-reply");
  EXPECT_EQ(session.open(frames[0]), reply.SerializeAsString());
}

TEST(GrpcWebFront, CreateSessionAndUnknownSessionsRunUnsealed) {
  Session session;
  // The second path ends with the same method name but names no known service. It gets status 12
  // from the inner service, and that reply holds no message.
  for (const char* target : {"/tolvane.kubernetes.v1.Kubernetes/CreateSession", "/anything/CreateSession"}) {
    SCOPED_TRACE(target);
    Front front;
    session.register_in(front.seals);
    // The method name is left empty because the target is set as a whole in the next line.
    ServerRequest r = grpc_call("", frame(""), session.header());
    r.target = target;
    ServerResponse response = front.call(std::move(r));
    std::string body = join(chunks_of(front.io, response.body.get()));
    if (std::string_view(target).starts_with(PKG)) {
      EXPECT_EQ(front.handler->calls, std::vector<std::string>{"create_session"});
      // The empty payload shows that nothing was sealed: the envelope of an empty message would
      // have bytes of its own.
      EXPECT_EQ(body, frame("") + OK_TRAILER_FRAME);  // the reply goes out as it is
    } else {
      EXPECT_EQ(body, trailer_frame("grpc-status: 12\r\n"));
    }
  }

  Front front;
  session.register_in(front.seals);
  // A session header that names no registered session does not fail the call. It runs like one
  // without the header, and its reply is plain.
  ServerResponse other =
      front.call(grpc_call("GetContext", frame(""), {{"x-tolvane-session", "ses_unknown"}}));
  pb::ContextReply reply;
  reply.set_context("ctx-reply");
  EXPECT_EQ(join(chunks_of(front.io, other.body.get())), frame(reply.SerializeAsString()) + OK_TRAILER_FRAME);
}

// ---- The body plan: what is decided from the head alone ----

TEST(GrpcWebFront, BodyPlanDropsTheBodyOfEveryRequestAnsweredWithoutIt) {
  const std::string ok = ALLOWED_ORIGIN;
  Session session;
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    bool keep;
    // The largest payload that the first frame may announce. It counts just for the cases that
    // keep their body.
    std::uint64_t frame_limit = 0;
  };
  const Headers token = {{"x-tolvane-local-token", TOKEN}};
  auto with = [&](Headers extra) {
    Headers h = token;
    for (auto& e : extra) h.push_back(std::move(e));
    return h;
  };
  const std::uint64_t plain = dispatch::DEFAULT_REQUEST_SIZE_LIMIT;
  // An envelope is larger than the message in it, so a sealed call gets a higher bound. Otherwise
  // a message within the plain limit could be refused just because it was sealed.
  const std::uint64_t sealed = grpcweb::sealed_payload_bound(plain);
  const std::vector<Case> cases = {
      {"foreign host", "POST", PKG + "ListPods", with({{"host", "example.com"}}), false},
      {"foreign origin", "POST", PKG + "ListPods", with({{"origin", "https://evil.example"}}), false},
      {"preflight", "OPTIONS", PKG + "ListPods", {{"origin", ok}}, false},
      {"handshake route", "GET", "/tolvane/handshake?x", {}, false},
      {"no token", "POST", PKG + "ListPods", {{"origin", ok}}, false},
      {"wrong token", "POST", PKG + "ListPods", {{"x-tolvane-local-token", TOKEN + " "}}, false},
      {"token with a byte above 0x7e", "POST", PKG + "ListPods", {{"x-tolvane-local-token", "\xff"}}, false},
      {"path outside the route table", "POST", PKG + "NoSuchMethod", token, false},
      {"compressed messages", "POST", PKG + "ListPods", with({{"grpc-encoding", "gzip"}}), false},
      {"a call", "POST", PKG + "ListPods", with({{"origin", ok}}), true, plain},
      {"a call of a sealed session", "POST", PKG + "GetContext", with(session.header()), true, sealed},
      {"CreateSession with a session header", "POST", PKG + "CreateSession", with(session.header()), true, plain},
      {"an unknown session", "POST", PKG + "GetContext", with({{"x-tolvane-session", "ses_unknown"}}), true,
       plain},
      {"handshake path by POST", "POST", "/tolvane/handshake", token, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front front;
    session.register_in(front.seals);
    const ServerRequest head = request(c.method, c.target, c.headers);
    // The request given here has no body: the decision rests on method, target and headers, which
    // include the token and the session id.
    const BodyPlan plan = front.service.plan_body(head);
    EXPECT_EQ(plan.keep, c.keep);
    if (c.keep) {
      EXPECT_EQ(plan.frame_limit, c.frame_limit);
      // The five bytes are the frame prefix. A message at the plain limit of 4194304 bytes thus
      // makes a body of 4194309.
      EXPECT_EQ(plan.limit, c.frame_limit + 5);
      continue;
    }
    // What is answered without the body is what the body would have got.
    pb::GetContextRequest message;
    message.set_session_id("ses_x");
    ServerResponse with_body = front.call(request(c.method, c.target, c.headers, frame(message.SerializeAsString())));
    ServerResponse without = front.call(request(c.method, c.target, c.headers));
    EXPECT_EQ(with_body.status, without.status);
    EXPECT_EQ(with_body.headers, without.headers);
    EXPECT_EQ(join(chunks_of(front.io, with_body.body.get())), join(chunks_of(front.io, without.body.get())));
    // Holds for both calls above: neither of them may have reached a method.
    EXPECT_TRUE(front.handler->calls.empty());
  }
}

TEST(GrpcWebFront, BodyRefusedForItsSizeGetsStatus11AsAFrameOverTheLimitWould) {
  Session session;
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed session" : "plain");
    const Headers extra = sealed ? session.header() : Headers{};
    // The first value is the limit of 4194304 plus one, the smallest that is refused; the second
    // is far beyond it. The number announced also has to appear in the message.
    for (std::uint64_t announced : {std::uint64_t{4194305}, std::uint64_t{200'000'000}}) {
      Front front;
      session.register_in(front.seals);
      ServerRequest refused = grpc_call("ListPods", "", extra);
      refused.body_ok = false;
      // Stands for what the server reports when it stopped reading: flag and announced length of
      // the first frame, without its payload.
      refused.oversize = FramePrefix{0, announced};
      ServerResponse answer = front.call(std::move(refused));
      const std::vector<WireFrame> early = reply_frames(front, answer);
      const std::vector<WireFrame> expected = {
          {0x80, "grpc-status: 11\r\ngrpc-message: Error,%20decoded%20message%20length%20too%20large:%20found%20" +
                     std::to_string(announced) + "%20bytes,%20the%20limit%20is:%204194304%20bytes\r\n"}};
      EXPECT_EQ(early, expected);
      // The same answer as a whole body with a frame announcing that much gets.
      if (!sealed) {
        // One byte of payload is enough, because the inner service refuses the announced length
        // before it waits for the rest.
        ServerResponse whole =
            front.call(grpc_call("ListPods", prefix(0, static_cast<std::uint32_t>(announced)) + "x", extra));
        EXPECT_EQ(early, reply_frames(front, whole));
      }
      EXPECT_TRUE(front.handler->calls.empty());
    }
  }
}

// The trailer frame of a failure status, as the inner service writes it.
WireFrame status_frame(int code, std::string_view message) {
  // The message is percent-encoded as in the real trailers, so a space becomes %20 and the cases
  // below can be written as plain text.
  return {0x80, "grpc-status: " + std::to_string(code) + "\r\ngrpc-message: " + dispatch::encode_status_message(message) +
                    "\r\n"};
}

// A server may stop reading after the first five bytes just when they settle the answer. Each case
// compares that early answer with the one for the whole body, since a client must not notice the
// difference.
TEST(GrpcWebFront, AFirstFrameRefusedBeforeTheRestGetsWhatTheWholeBodyWould) {
  // A text body is not decoded from base64 but read as frames. Its first byte `A` is 0x41, which
  // is flag 65, and four more of them announce a length of 0x41414141, or 1094795585.
  const std::string flag_65 =
      "protocol error: received message with invalid compression flag: 65 (valid flags are 0 and 1), while "
      "sending request";
  // Flag 1 means a compressed message. The requests here name no encoding, so it is refused
  // although the flag itself is valid.
  const std::string flag_1 = "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const std::string flag_2 =
      "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
      "sending request";
  const std::string flag_128 =
      "protocol error: received message with invalid compression flag: 128 (valid flags are 0 and 1), while "
      "sending request";
  // This text belongs to flag 0 alone. The flag is read before the length, so a frame with a bad
  // flag and too great a length ends with status 13 and not with 11.
  const std::string too_large =
      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes";
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;  // what the client sends: for a large length, the prefix and a little more
    bool sealed;
    // Nothing means that the server has to keep reading, and it must then not report the frame as
    // oversize.
    std::optional<WireFrame> early;  // the answer, when the first frame decides it
  };
  const std::vector<Case> cases = {
      {"text: an empty frame in base64", "application/grpc-web-text", "AAAAAAA=", false, status_frame(13, flag_65)},
      {"text: a longer body in base64", "application/grpc-web-text", "AAAAAAUKA3Nlcw==", false,
       status_frame(13, flag_65)},
      {"flag 0, a small length", "application/grpc-web+proto", frame(""), false, std::nullopt},
      {"flag 0, a length over the limit", "application/grpc-web+proto", prefix(0, 4194305) + "x", false,
       status_frame(11, too_large)},
      {"flag 1, a small length", "application/grpc-web+proto", frame("abc", 1), false, status_frame(13, flag_1)},
      {"flag 1, a length over the limit", "application/grpc-web+proto", prefix(1, 4194305) + "x", false,
       status_frame(13, flag_1)},
      {"flag 1 in text, a length over the limit", "application/grpc-web-text", prefix(1, 0xFFFFFFFF) + "x", false,
       status_frame(13, flag_1)},
      {"flag 2, a small length", "application/grpc-web+proto", frame("abc", 2), false, status_frame(13, flag_2)},
      {"flag 2, a length over the limit", "application/grpc-web+proto", prefix(2, 0xFFFFFFFF) + "x", false,
       status_frame(13, flag_2)},
      {"flag 65, a small length", "application/grpc-web+proto", frame("abc", 65), false, status_frame(13, flag_65)},
      // A sealed call's frames are opened first, and an opened frame has flag 0: only a flag with
      // the trailer bit is sure to be refused before the rest.
      {"sealed: flag 1, a small length", "application/grpc-web+proto", frame("abc", 1), true, std::nullopt},
      // Past the sealed bound the frame is refused for its length; its flag is still read first.
      {"sealed: flag 65 in text", "application/grpc-web-text", "AAAAAAA=", true, status_frame(13, flag_65)},
      {"sealed: flag 128, a small length", "application/grpc-web+proto", frame("abc", 128), true,
       status_frame(13, flag_128)},
      {"sealed: flag 128, a length over the limit", "application/grpc-web+proto", prefix(128, 0xFFFFFFFF) + "x",
       true, status_frame(13, flag_128)},
  };
  Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front front;
    session.register_in(front.seals);
    Headers headers = {{"content-type", c.content_type}};
    if (c.sealed) headers.push_back(session.header().front());

    // What the server makes of the body under the front's plan, as it arrives.
    const BodyPlan plan = front.service.plan_body(grpc_call("ListPods", "", headers));
    std::string kept;
    std::optional<FramePrefix> oversize;
    // Runs the server's own body intake on the bytes. It fills `oversize` when the first frame's
    // prefix breaks the plan, and leaves it empty when the body may go on.
    detail::take_body(kept, plan, c.body, oversize);
    ASSERT_EQ(oversize.has_value(), c.early.has_value());
    // For a frame that was not refused there is no early answer to compare.
    if (!oversize) continue;
    ServerRequest refused = grpc_call("ListPods", "", headers);
    refused.body_ok = false;
    refused.oversize = oversize;
    ServerResponse early = front.call(std::move(refused));
    const std::vector<WireFrame> early_frames = reply_frames(front, early);
    EXPECT_EQ(early_frames, std::vector<WireFrame>{*c.early});
    // The whole body, read to its end, gets the same.
    ServerResponse whole = front.call(grpc_call("ListPods", c.body, headers));
    // Compared as frames and not just by status, so the message text has to agree as well.
    EXPECT_EQ(early_frames, reply_frames(front, whole));
    EXPECT_TRUE(front.handler->calls.empty());
  }
}

// The bound is exact and not an estimate. Keys and nonces are fresh for each seal, so equality
// holds just because the envelope's size depends on the message's length and not on its content.
TEST(SealedPayloadBound, IsTheCompactEnvelopeOfAMessageAtTheLimitPlusSlack) {
  const seal::KeyPair engine = seal::generate_keypair();
  // Repeats the slack of 65536 bytes that the bound adds. If the bound's own slack changes, this
  // has to change with it.
  constexpr std::uint64_t kSlack = 64 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000},
                           std::size_t{dispatch::DEFAULT_REQUEST_SIZE_LIMIT}}) {
    SCOPED_TRACE(size);
    auto envelope = seal::seal(engine.public_key, std::string(size, 'm'));
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(seal::envelope_to_bytes(*envelope).size() + kSlack, grpcweb::sealed_payload_bound(size));
  }
}

// An inner service that keeps what reaches it and answers status 12.
struct RecordingInner {
  // Shared, because the service works with its own copy of this object while the test reads the
  // requests through the one it kept.
  std::shared_ptr<std::vector<dispatch::HttpRequest>> seen =
      std::make_shared<std::vector<dispatch::HttpRequest>>();

  // Not a coroutine itself: it passes a copy of the shared list to a static one. The task thus
  // holds no pointer to this object and may outlive the service.
  Task<dispatch::HttpResponse> call(dispatch::HttpRequest request) const {
    return answer(seen, std::move(request));
  }
  static Task<dispatch::HttpResponse> answer(std::shared_ptr<std::vector<dispatch::HttpRequest>> seen,
                                             dispatch::HttpRequest request) {
    seen->push_back(std::move(request));
    // With an empty text the reply has a status but no message header, which is what the expected
    // header lists below rely on.
    co_return dispatch::status_response(status(StatusCode::unimplemented, ""));
  }
};

// Shows the request as the inner service gets it. There is no interceptor here and the requests
// carry no token, so it also shows that the front leaves that check to the inner service.
TEST(GrpcWebFront, WhatReachesTheInnerService) {
  Session session;
  // A key that the registry does not know. A frame sealed to it is a valid envelope but does not
  // open with the session's secret.
  seal::KeyPair stranger = seal::generate_keypair();
  const std::string plain = frame("payload");
  const std::string to_stranger = sealed_frame(stranger.public_key, "payload");
  const std::string to_engine = sealed_frame(session.engine.public_key, "payload");
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    bool body_ok;
    std::string expected_uri;
    std::string expected_body;
  };
  const std::vector<Case> cases = {
      {"sealed to another key: unchanged", PKG + "ListPods", to_stranger, true, PKG + "ListPods",
       to_stranger},
      {"plain frames: unchanged", PKG + "ListPods", plain, true, PKG + "ListPods", plain},
      {"sealed frame and stray bytes: opened, stray bytes dropped", PKG + "ListPods",
       to_engine + "\x01\x02\x03", true, PKG + "ListPods", plain},
      {"CreateSession is never opened", PKG + "CreateSession", to_engine, true, PKG + "CreateSession",
       to_engine},
      {"unreadable body: empty", PKG + "ListPods", plain, false, PKG + "ListPods", ""},
      {"absolute target: origin form with query", "https://localhost:50054" + PKG + "ListPods?x=1", plain,
       true, PKG + "ListPods?x=1", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingInner inner;
    wire::SealRegistry seals;
    session.register_in(seals);
    // The peer check says no, and the calls still go through: it concerns the handshake route
    // alone.
    GrpcWebService service(inner, TOKEN, seals,
                           [](const grpcweb::Endpoint&, const grpcweb::Endpoint&) { return false; });
    // An unusual method and content type on purpose. The method goes inward as it came, while the
    // type is replaced by plain gRPC whatever it was.
    ServerRequest r =
        request("PUT", c.target, {{"x-tolvane-session", session.id}, {"content-type", "a/b"}}, c.body);
    r.body_ok = c.body_ok;
    asio::io_context io;
    ServerResponse response = run(io, service.call(std::move(r)));
    // The front must call the inner service exactly once. A new inner service for each case keeps
    // the count from adding up.
    ASSERT_EQ(inner.seen->size(), 1u);
    const dispatch::HttpRequest& seen = inner.seen->front();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.uri, c.expected_uri);
    EXPECT_EQ(seen.headers,
              (Headers{{"x-tolvane-session", session.id}, {"content-type", "application/grpc"}}));
    EXPECT_EQ(seen.body, c.expected_body);
    EXPECT_EQ(response.headers,
              (Headers{{"content-type", "application/grpc-web+proto"}, {"grpc-status", "12"}}));
    EXPECT_EQ(join(chunks_of(io, response.body.get())), trailer_frame("grpc-status: 12\r\n"));
  }
}

TEST(GrpcWebFront, StreamIsRelayedChunkByChunkAndSealed) {
  Front front;
  Session session;
  session.register_in(front.seals);
  auto channel = util::make_item_channel<pb::EventRow>();
  auto sender = std::move(channel.sender);
  // The stream can be moved but not copied. Holding it through a shared pointer keeps the lambda
  // below copyable; as the lambda moves the stream out, it serves one call.
  auto stream = std::make_shared<wire::StreamPtr<pb::EventRow>>(std::move(channel.stream));
  front.handler->events = [stream] { return std::move(*stream); };

  pb::EventRow row;
  row.set_reason("Pulled");
  // Both items are sent before the call, so they are ready when the body is first pulled. This is
  // the condition for them to share a chunk.
  sender.send(util::StreamItem<pb::EventRow>(row));
  sender.send(util::StreamItem<pb::EventRow>(row));
  ServerResponse r = front.call(grpc_call("WatchEvents", frame(""), session.header()));
  ASSERT_NE(r.body, nullptr);

  // Both ready items leave in one chunk, each sealed on its own.
  std::optional<std::string> first = next_chunk(front.io, *r.body);
  ASSERT_TRUE(first);
  std::vector<WireFrame> frames = frames_of(*first);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(session.open(frames[0]), row.SerializeAsString());
  EXPECT_EQ(session.open(frames[1]), row.SerializeAsString());
  EXPECT_NE(frames[0].payload, frames[1].payload);

  row.set_reason("Started");
  // Sent after the first chunk was taken, this item must not wait for further ones and leaves in a
  // chunk of its own.
  sender.send(util::StreamItem<pb::EventRow>(row));
  std::optional<std::string> second = next_chunk(front.io, *r.body);
  ASSERT_TRUE(second);
  frames = frames_of(*second);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(session.open(frames[0]), row.SerializeAsString());

  // A status in place of a row ends the stream. It becomes the trailer frame, which is not sealed
  // even in a sealed session.
  sender.send(util::StreamItem<pb::EventRow>(status(StatusCode::internal, "watch ended")));
  EXPECT_EQ(next_chunk(front.io, *r.body),
            trailer_frame("grpc-status: 13\r\ngrpc-message: watch%20ended\r\n"));
  EXPECT_FALSE(next_chunk(front.io, *r.body));
}

TEST(GrpcWebFront, UnsealableReplyOfASessionEndsWithStatus13) {
  Front front;
  Session session;
  session.register_in(front.seals, std::string("not base64 of 32 bytes"));
  ServerResponse r = front.call(grpc_call("GetContext", frame(""), session.header()));
  // The bad key shows up when the reply is sealed, so the method has already run by then. The
  // client gets an error although the call had its effect.
  EXPECT_EQ(front.handler->calls, std::vector<std::string>{"get_context"});
  EXPECT_EQ(join(chunks_of(front.io, r.body.get())),
            trailer_frame("grpc-status: 13\r\ngrpc-message: reply%20could%20not%20be%20sealed\r\n"));
}

TEST(GrpcWebFront, ServiceMayGoBeforeTheResponse) {
  Front front;
  // A copy of the front's service on the heap, so that it can be destroyed before the call has
  // finished.
  auto service = std::make_unique<GrpcWebService>(front.service);
  Task<ServerResponse> pending = service->call(grpc_call("GetContext", frame("")));
  // The task has not been run on `io` yet. Whatever the call needs from the service must already
  // be held by the task itself, or running it would use a destroyed object.
  service.reset();
  ServerResponse r = run(front.io, std::move(pending));
  // One chunk for the message and one for the trailer frame: the reply is complete although its
  // service is gone.
  EXPECT_EQ(chunks_of(front.io, r.body.get()).size(), 2u);
}

// ---- Who may read the handshake token -----------------------------------------------------

using asio::ip::make_address;
using grpcweb::Endpoint;

TEST(GrpcWebFront, HandshakeTokenGoesToOurOwnLoopbackConnectionOnly) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so runs side by side do not collide.
  asio::ip::tcp::acceptor acceptor(io, Endpoint(make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  // Connecting does not wait for accept(): the system completes the connection in the listening
  // queue. One thread can therefore do both in turn.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  // Seen from the server, the peer is the client's end of the connection. The check needs both
  // ends to find this one connection.
  const Endpoint peer = accepted.remote_endpoint();
  const Endpoint local = accepted.local_endpoint();

  // Through the front with the real check: the token goes to our own connection only.
  auto handler = replying_handler();
  // No check is given here, so the service uses its built-in one, unlike the Front fixture with
  // its flag.
  GrpcWebService service(
      dispatch::KubernetesService<FakeHandler>::with_interceptor(handler, AuthInterceptor{"u", TOKEN}), TOKEN,
      wire::SealRegistry());
  ServerRequest own = request("GET", "/tolvane/handshake");
  own.peer = peer;
  own.local = local;
  // The request is passed as a copy, because the stranger below is made from the same one.
  ServerResponse r = run(io, service.call(own));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(chunks_of(io, r.body.get()), std::vector<std::string>{TOKEN});

  ServerRequest stranger = own;
  // Flipping the lowest bit gives a neighbouring port, for example 40001 for 40000. The acceptor
  // took a single connection, so no connection of ours has this pair of ends, and the address
  // alone must not be enough.
  stranger.peer = Endpoint(peer.address(), static_cast<unsigned short>(peer.port() ^ 1));
  expect_forbidden(run(io, service.call(stranger)));
  // There is no Front here to do this in its destructor: the thread that checked the peer may
  // still hold `io`, which is about to be destroyed.
  settle(io);
}

}  // namespace
}  // namespace tolvane::front
