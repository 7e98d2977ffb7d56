// The keys of every sealed session, by session id. Shared between the service
// (which adds sessions) and the gRPC-Web front (which looks them up per request).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::wire {

struct SessionKeys {
  std::string engine_secret;  // base64 of the engine's X25519 secret key for the session
  std::string client_pub;     // the client's X25519 public key text, exactly as the client sent it

  bool operator==(const SessionKeys&) const = default;
};

// A cheap, copyable handle: every copy reaches the same table, which lives as
// long as its last handle. Sessions are only ever added.
class SealRegistry {
 public:
  // A handle to a new, empty table.
  SealRegistry();

  // Stores the keys under the id, replacing any session already stored there.
  void insert(std::string session_id, SessionKeys keys) const;

  // A copy of the session's keys; nothing when the id (compared byte for byte) is unknown.
  std::optional<SessionKeys> get(std::string_view session_id) const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace tolvane::wire
