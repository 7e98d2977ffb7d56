// A stand-in for KubernetesServer that records each call and answers with default replies,
// for tests of the route table and of the fronts in front of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/item_stream.h"
#include "wire/call.h"
#include "wire/messages.h"
#include "wire/methods.h"

namespace tolvane::test {

class RecordingHandler {
 public:
  std::vector<std::string> calls;     // snake_case method names, in call order
  std::vector<std::string> requests;  // each call's request message, encoded
  wire::Headers metadata;             // of the last call
  wire::Extensions extensions;        // of the last call
  std::optional<Status> fail;         // answered instead of a reply or stream
  std::string context_reply;          // the context that every ContextReply names
  std::function<Task<void>()> before_reply;                              // awaited by unary calls
  std::function<wire::StreamPtr<kubernetes::v1::EventRow>()> events;  // WatchEvents' stream

#define TOLVANE_RECORDING_METHOD(Rpc, snake, Req, Rep, Kind)                           \
  wire::Kind<kubernetes::v1::Rep> snake(wire::Request<kubernetes::v1::Req> request) { \
    return Kind##Answer<kubernetes::v1::Rep>(#snake, std::move(request));             \
  }
  TOLVANE_KUBERNETES_METHODS(TOLVANE_RECORDING_METHOD)
#undef TOLVANE_RECORDING_METHOD

 private:
  template <class Req>
  void record(const char* op, wire::Request<Req>& request) {
    calls.push_back(op);
    requests.push_back(request.message.SerializeAsString());
    metadata = std::move(request.metadata);
    extensions = std::move(request.extensions);
  }

  template <class Rep, class Req>
  wire::Unary<Rep> UnaryAnswer(const char* op, wire::Request<Req> request) {
    record(op, request);
    if (before_reply) co_await before_reply();
    if (fail) co_return *fail;
    Rep reply;
    if constexpr (std::is_same_v<Rep, kubernetes::v1::ContextReply>) reply.set_context(context_reply);
    co_return reply;
  }

  template <class Item, class Req>
  wire::Streaming<Item> StreamingAnswer(const char* op, wire::Request<Req> request) {
    record(op, request);
    if (fail) co_return *fail;
    if constexpr (std::is_same_v<Item, kubernetes::v1::EventRow>) {
      if (events) co_return events();
    }
    co_return util::make_item_channel<Item>().stream;  // no sender left: ends at once
  }
};

}  // namespace tolvane::test
