// The serve sequence: the handshake token, the spawn lock, the shared objects and the
// service stack, the loopback listener and the accept loop that runs until Ctrl-C. Also the
// record of unexpected internal failures ("engine.log"), which every detached task reports to.
#pragma once

#include <boost/assert/source_location.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/panic.h"
#include "util/asio.h"
#include "util/result.h"

namespace tolvane::front::serve {

// ---- Handshake token ----------------------------------------------------------------------

inline constexpr std::size_t kTokenBytes = 24;

// 24 bytes of /dev/urandom as 48 lower-case hexadecimal characters.
Result<std::string> mint_token();

// Makes the token the whole content of "handshake.token", mode 0600. The file is written
// under a temporary name created 0600 and renamed into place, so it is never readable by
// others, not even for a moment, and never half-written.
Outcome write_token_0600(std::string_view token);

// ---- Spawn lock ---------------------------------------------------------------------------

// The process id named by the lock file's text: white space around it dropped, then an
// optional sign and decimal digits that fit 32 bits; nothing otherwise.
std::optional<std::int32_t> parse_lock_holder(std::string_view text);

// True when a process with this id exists (signal 0 succeeds or is refused with EPERM).
bool pid_alive(std::int32_t pid);

// True when `exe_path` (the target of /proc/PID/exe) names the engine: its last component,
// without a " (deleted)" mark, is exactly "tolvane-kubernetes".
bool is_engine_exe(std::string_view exe_path);

// True when the process runs an executable named "tolvane-kubernetes" and belongs to the
// user this process runs as.
bool process_is_kubernetes_engine(std::int32_t pid);

// Writes the own process id, in decimal, as the whole content of "appserver.lock".
Outcome write_lock_pid();

// Replaces an older engine named in "appserver.lock" (SIGTERM, then SIGKILL after 3 seconds),
// removes a stale lock, leaves any other process alone, then writes the own process id.
Task<Outcome> take_spawn_lock();

// ---- Serving ------------------------------------------------------------------------------

// Prepares everything and serves until SIGINT; the error is the text the entry prints after
// "serve failed: ". Accepted connections go to `workers` in turn, each served wholly on the one
// it went to (none given: the calling executor).
Task<Outcome> serve(std::string uid, std::optional<std::string> auth_token,
                    std::vector<asio::any_io_executor> workers = {});

}  // namespace tolvane::front::serve
