// Error values and gRPC statuses shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tolvane {

// gRPC status codes, numbered as on the wire.
enum class StatusCode : std::uint8_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// What a call ends with: a code, a short English message and, rarely, metadata
// that travels with the status (such as "grpc-accept-encoding").
struct Status {
  StatusCode code = StatusCode::ok;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;

  static Status ok() { return {}; }
  bool is_ok() const { return code == StatusCode::ok; }
};

inline Status status(StatusCode code, std::string message) {
  return Status{code, std::move(message), {}};
}

// An internal failure: a short text naming what failed, then its cause
// ("list pods: connection refused"). Turned into a Status or a printed line at the edge.
struct Error {
  std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

// "what: cause", the one way errors are wrapped on their way out.
inline Error wrap(std::string_view what, const Error& cause) {
  std::string m;
  m.reserve(what.size() + 2 + cause.message.size());
  m.append(what).append(": ").append(cause.message);
  return Error{std::move(m)};
}

// A value or an error. Small on purpose: check with ok(), then take value() or error().
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A success without a value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E err) : err_(std::move(err)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return err_; }
  const E& error() const& { return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

using Outcome = Result<void>;

}  // namespace tolvane
