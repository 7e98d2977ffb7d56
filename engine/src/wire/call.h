// What one gRPC call is made of inside the engine, between the HTTP front, the route
// table and the methods of KubernetesServer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/asio.h"
#include "util/item_stream.h"
#include "util/result.h"
#include "wire/headers.h"

namespace tolvane::wire {

// The caller that the local-token check let through: the engine's user id.
struct Principal {
  std::string user_id;
};

// Values that travel with a request beside its headers.
struct Extensions {
  std::optional<Principal> principal;
};

// A decoded request as a method receives it.
template <class M>
struct Request {
  M message;
  Headers metadata;
  Extensions extensions;
};

// What a unary method completes with: its reply message, or a status.
template <class R>
using Unary = Task<Result<R, Status>>;

// What a server-streaming method completes with: its item stream, or a status given
// before any stream exists.
template <class I>
using StreamPtr = std::unique_ptr<util::ItemStream<I>>;
template <class I>
using Streaming = Task<Result<StreamPtr<I>, Status>>;

}  // namespace tolvane::wire
