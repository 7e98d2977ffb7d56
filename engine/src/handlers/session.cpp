// Session creation, update status and restart.
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <vector>

#include "handlers/server.h"
#include "state/panic.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/uuid.h"
#include "wire/seal.h"

namespace tolvane::handlers {
namespace {

constexpr std::size_t kClientKeyBytes = 32;

// The login name of the effective user, or "unknown" when the account database has no
// usable name for it.
std::string effective_user_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  const uid_t euid = ::geteuid();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "unknown";
    std::string name = found->pw_name;
    if (!util::is_utf8(name)) return "unknown";
    return name;
  }
}

// A client key that the session can seal to: standard base64 of exactly 32 bytes.
bool usable_client_key(std::string_view text) {
  std::optional<std::string> raw = util::base64_decode(text);
  return raw && raw->size() == kClientKeyBytes;
}

// One status line on the standard error stream, written in one piece.
void print_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// RestartEngine's task: waits a moment so the reply reaches the client, then replaces the
// process with the engine's executable, carrying the account. Returns only on failure.
Task<void> restart_after_delay(std::string staged, std::string uid, std::optional<std::string> token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the runtime is going away
  print_line("tolvane-kubernetes: restarting the engine on UI request (\u2192 v" + staged + ")\u2026");
  Error failed = selfupdate::reexec_for_restart(uid, token);
  print_line("tolvane-kubernetes: engine restart re-exec failed: " + failed.message);
}

}  // namespace

Unary<pb::CreateSessionReply> KubernetesServer::create_session(Request<pb::CreateSessionRequest> request) {
  const pb::CreateSessionRequest& message = request.message;
  // An old client that sends no version speaks the first protocol.
  const std::uint32_t client_major = message.has_client_version() ? message.client_version().major() : 1;

  pb::CreateSessionReply reply;
  reply.set_session_id("ses_" + util::uuid_v4());
  reply.mutable_engine_version()->set_major(messages::ENGINE_PROTOCOL_MAJOR);
  reply.mutable_engine_version()->set_minor(messages::ENGINE_PROTOCOL_MINOR);

  const bool compatible = client_major == messages::ENGINE_PROTOCOL_MAJOR;
  reply.set_compatible(compatible);
  if (!compatible) {
    reply.set_mismatch_reason(messages::mismatch_reason(client_major, messages::ENGINE_PROTOCOL_MAJOR));
  } else if (usable_client_key(message.client_pub())) {
    seal::KeyPair keys = seal::generate_keypair();
    seals_.insert(reply.session_id(), wire::SessionKeys{std::move(keys.secret), message.client_pub()});
    reply.set_engine_pub(std::move(keys.public_key));
  }
  // Any other key leaves the session unsealed; that is not an error.

  reply.set_user(effective_user_name());
  reply.set_current_context(kube_.registry->current_context().value_or(""));
  reply.set_engine_build(std::string(selfupdate::kEngineVersion));
  std::optional<std::string> staged = updates_->staged_version();
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::GetUpdateStatusReply> KubernetesServer::get_update_status(Request<pb::GetUpdateStatusRequest>) {
  std::optional<std::string> staged = updates_->staged_version();
  pb::GetUpdateStatusReply reply;
  reply.set_current_version(updates_->current);
  reply.set_update_staged(staged.has_value());
  reply.set_staged_version(staged.value_or(""));
  co_return reply;
}

Unary<pb::RestartEngineReply> KubernetesServer::restart_engine(Request<pb::RestartEngineRequest>) {
  std::string staged = updates_->staged_version().value_or("");
  // The executor goes into a local first: GCC 12 mishandles temporaries beside a co_await.
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, restart_after_delay(std::move(staged), uid_, reexec_token_),
                 panic::PanicBarrier{});
  pb::RestartEngineReply reply;
  reply.set_accepted(true);
  reply.set_staged_version(updates_->staged_version().value_or(""));
  co_return reply;
}

}  // namespace tolvane::handlers
