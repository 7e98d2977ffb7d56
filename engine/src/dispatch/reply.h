// The reply side of every call: statuses as headers, message framing, and the reply body
// that the HTTP front pulls frame by frame.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/asio.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/call.h"

namespace tolvane::dispatch {

using wire::Headers;
using wire::StreamPtr;

using util::End;

// Room the reply buffer starts with, and the size at which framed messages are handed on
// without waiting for more.
inline constexpr std::size_t REPLY_BUFFER_SIZE = 8192;
inline constexpr std::size_t CHUNK_THRESHOLD = 32768;

// The most a frame's 4-byte length field can announce.
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD = 0xFFFFFFFFu;

// One or more whole framed messages.
struct Data {
  std::string bytes;
};

// The status that ends a reply.
struct Trailers {
  Headers headers;
};

// What one pull of a response body gives.
using Frame = std::variant<Data, Trailers, End>;

// Percent-encodes a status message for the "grpc-message" header: every byte outside the
// unreserved set (control bytes, space, DEL, non-ASCII bytes and " # % < > ? ` { }) becomes
// "%XX" with upper-case hex digits.
std::string encode_status_message(std::string_view message);

// The headers that carry a status: its metadata (reserved names left out), "grpc-status",
// then "grpc-message" when the message is not empty.
Headers status_headers(const Status& status);

// The status a reply payload of `payload_size` bytes ends the call with, if any: 11 over
// `reply_size_limit`, 8 beyond what the frame's length field can hold.
std::optional<Status> check_reply_length(std::uint64_t payload_size,
                                         std::optional<std::uint64_t> reply_size_limit);

// Fills the 5-byte prefix reserved at `prefix_at` for the payload that follows it to the end
// of `buffer`, or gives the status of check_reply_length.
std::optional<Status> frame_message(std::string& buffer, std::size_t prefix_at,
                                    std::optional<std::uint64_t> reply_size_limit);

// What a reply body pulls: the one reply message, or the items of a stream, seen as
// protobuf messages. A message pointer stays valid until the next pull.
class ReplySource {
 public:
  using Pull = std::variant<const google::protobuf::Message*, Status, End>;

  virtual ~ReplySource() = default;
  // What is ready now; nullopt when nothing is.
  virtual std::optional<Pull> try_next() = 0;
  // Waits for the next pull's answer; cancellable.
  virtual Task<Pull> next() = 0;
};

// The source of a unary reply: its message, then the end.
template <class R>
class MessageSource final : public ReplySource {
 public:
  explicit MessageSource(R message) : message_(std::move(message)) {}

  std::optional<Pull> try_next() override {
    if (given_) return Pull(End{});
    given_ = true;
    return Pull(std::in_place_index<0>, &message_);
  }
  Task<Pull> next() override { co_return *try_next(); }

 private:
  R message_;
  bool given_ = false;
};

// The source of a server-streaming reply, over the method's item stream.
template <class I>
class StreamSource final : public ReplySource {
 public:
  explicit StreamSource(StreamPtr<I> stream) : stream_(std::move(stream)) {}

  std::optional<Pull> try_next() override {
    std::optional<util::Next<I>> next = stream_->try_next();
    if (!next) return std::nullopt;
    return take(std::move(*next));
  }
  Task<Pull> next() override { co_return take(co_await stream_->next()); }

 private:
  Pull take(util::Next<I> next) {
    switch (next.index()) {
      case 0:
        current_.emplace(std::get<0>(std::move(next)));
        return Pull(std::in_place_index<0>, &*current_);
      case 1:
        return Pull(std::get<1>(std::move(next)));
      default:
        return Pull(End{});
    }
  }

  StreamPtr<I> stream_;
  std::optional<I> current_;
};

// The body of a reply that has started: frames messages as the HTTP layer pulls, groups
// what is ready into chunks, and ends with the trailers.
class ReplyBody {
 public:
  ReplyBody(std::unique_ptr<ReplySource> source, std::optional<std::uint64_t> reply_size_limit);

  // A chunk of whole frames, the trailers, or (once the trailers are out) the end. Waits
  // only when nothing is buffered. Cancellable while it waits; the body stays usable.
  // The body must outlive the returned task.
  Task<Frame> next_frame();
  // What next_frame would give without waiting; nothing when it would wait.
  std::optional<Frame> try_frame();

  // True once the trailers have been handed on.
  bool is_end() const { return ended_; }

 private:
  // Frames one message into the buffer; a status when it cannot be sent.
  std::optional<Status> append(const google::protobuf::Message& message);
  std::optional<ReplySource::Pull> pull_ready();
  // Takes one pull into the buffer; the frame to hand on, or nothing to go on pulling.
  std::optional<Frame> take(ReplySource::Pull pulled);
  Frame take_chunk();
  Frame finish(const Status& status);

  std::unique_ptr<ReplySource> source_;  // released as soon as it reports its end
  std::string buffer_;
  std::optional<std::uint64_t> reply_size_limit_;
  std::optional<Status> held_;  // a status waiting behind buffered messages
  bool ended_ = false;
};

// A response body as the HTTP front sees it. Empty (a Trailers-Only response) it has ended
// from the start and allocates nothing.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::unique_ptr<ReplyBody> reply) : reply_(std::move(reply)) {}

  // See ReplyBody::next_frame. Releasing the body while a pull waits is allowed only after
  // that pull has been cancelled and has unwound.
  Task<Frame> next_frame();
  std::optional<Frame> try_frame();
  bool is_end() const { return !reply_ || reply_->is_end(); }

 private:
  std::unique_ptr<ReplyBody> reply_;
};

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  ResponseBody body;
};

// A call that produced a reply: its metadata for the head, and what the body sends.
struct ReplyOutcome {
  Headers metadata;
  std::unique_ptr<ReplySource> source;
};

using CallOutcome = std::variant<Status, ReplyOutcome>;

// The Trailers-Only response of a status: "content-type", then status_headers; empty body.
HttpResponse status_response(const Status& status);

// The response of a finished call: status_response for a status; otherwise a head of the
// reply metadata (reserved names left out) and "content-type", and a ReplyBody.
HttpResponse build_reply(CallOutcome outcome, std::optional<std::uint64_t> reply_size_limit);

}  // namespace tolvane::dispatch
