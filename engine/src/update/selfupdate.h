// The engine's own version, what has been staged over it while it runs, how two
// version texts compare, and how the engine updates and re-executes itself: the
// release manifest, the install of a new executable, the boot check, the background
// staging task and the hand-off of the account across a restart.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "util/asio.h"
#include "util/result.h"

namespace tolvane::selfupdate {

// The version this engine is; reported by the version line, CreateSession and
// the update checks.
inline constexpr std::string_view kEngineVersion = "0.0.4";

// Shared by the staging task and the service; lives until the process ends.
class UpdateState {
 public:
  // Running "0.0.4", nothing staged.
  static std::shared_ptr<UpdateState> create();

  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const std::string current;

  // Replaces any earlier staged version; nothing ever clears it.
  void set_staged(std::string version);
  std::optional<std::string> staged_version() const;

 private:
  UpdateState() : current(kEngineVersion) {}

  mutable std::mutex mu_;
  std::optional<std::string> staged_;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "major.minor[.patch]" with anything from the first "-" or "+" dropped and
// pieces after the third ignored; each piece used is plain ASCII digits that
// fit 64 bits. No trimming.
std::optional<Version> parse_version(std::string_view text);

// The form a release names its version in: ASCII digits and letters, ".", "+" and "-".
bool is_release_version(std::string_view text);

// True only when both parse and the candidate is strictly greater.
bool is_newer(std::string_view candidate, std::string_view current);

// ---- Release manifest and install ------------------------------------------------------

// The build this engine installs.
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";

inline constexpr std::chrono::milliseconds kUpdateTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kProbeLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kStagingPeriod = std::chrono::seconds(1800);

struct Artifact {
  std::string platform;
  std::string arch;
  std::string url;
  std::string checksum;
};

struct Manifest {
  std::string version;
  std::vector<Artifact> artifacts;
};

// The release host's base URL: the built-in one. Test builds (TOLVANE_TEST_HOOKS) let
// TOLVANE_TEST_RELEASE_BASE replace it so tests can reach a local double.
std::string release_base();

// Connections within 5 seconds, each request with its whole body within `total_timeout`,
// TLS with the system's trusted roots.
Result<http::Client> http_client(std::chrono::milliseconds total_timeout);

// The manifest of the product's latest release; nullopt when the host shows a web page
// instead (no release yet).
Task<Result<std::optional<Manifest>>> fetch_manifest(const http::Client& client, std::string_view name);
Task<Result<std::optional<Manifest>>> fetch_manifest(const http::Client& client, std::string_view base_url,
                                                     std::string_view name);

// Reads a manifest body; the error is the reader's message without any prefix.
Result<Manifest> parse_manifest(std::string_view text);

// Downloads this machine's build of the manifest's version, checks its digest, writes it
// beside the running executable, asks it for its version and renames it over the
// executable. The running process keeps its old image. The staged file is recorded in the
// engine's state while the install runs, so that a later install can remove it should this
// one be killed; files beside the executable that no record names are never touched.
Task<Outcome> install_artifact(const http::Client& client, const Manifest& manifest);
// The same over the executable at `exe`, giving the probe `probe_limit` to answer.
Task<Outcome> install_artifact(const http::Client& client, const Manifest& manifest, const std::string& exe,
                               std::chrono::milliseconds probe_limit = kProbeLimit);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

// ---- Boot check and background staging --------------------------------------------------

// Where updates come from and what they replace. The engine uses the defaults; tests point
// them at a local release host and a stand-in executable.
struct UpdateSite {
  std::string base_url = release_base();
  std::string exe;  // empty: the running executable
  std::chrono::milliseconds probe_limit = kProbeLimit;
};

// TOLVANE_UPDATE_GEN as a count of update re-executions in a row: plain decimal digits
// (one leading "+" allowed) that fit 32 bits; anything else, or no variable, is 0.
std::uint32_t update_attempts();

// Before serving: installs a newer release over the executable and re-executes it with
// the same arguments (program path first) and, when given, the one-time key handed over as
// reexec does. Returns when the engine should serve the version it runs; prints its own
// status lines.
Task<void> boot_update_check(std::string name, std::vector<std::string> args,
                             std::optional<std::string> key = std::nullopt, UpdateSite site = {});

// While serving: every `period` (the first time too), installs a newer release and
// records it in `state`; once one is staged, only sleeps. Never ends by itself.
Task<void> staging_loop(std::string name, std::shared_ptr<UpdateState> state,
                        std::chrono::milliseconds period = kStagingPeriod, UpdateSite site = {});

// ---- Re-exec and restart hand-off -------------------------------------------------------

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The path of the running executable, without the " (deleted)" mark that the system adds
// once the file has been replaced. The first answer is kept for the life of the process.
Result<std::string> engine_exe_path();

// Drops a trailing " (deleted)" from a valid UTF-8 path.
std::string without_deleted_mark(std::string path);

// Replaces the process image with the engine's executable, given the arguments after the
// first element of `args` and the current environment with `env` set. Returns only on
// failure. No descriptor of this process reaches the new image but 0, 1 and 2.
Error reexec_command(const std::vector<std::string>& args, const EnvPairs& env);
// The same with `exe` in place of the engine's executable.
Error exec_image(const std::string& exe, const std::vector<std::string>& args, const EnvPairs& env);

// Account, token and key travel to a new image in hand-off files: each a new 0600 file
// "reexec-<pid>-XXXXXX" (random) in the engine's private runtime directory, named by a
// variable. Nobody else can create or read a name there first, and the process id tells a
// later start whether the file's writer still runs.

// Writes `content` to a new hand-off file; gives its path.
Result<std::string> write_handoff(std::string_view content);

// Removes the hand-off files whose writer no longer runs (it died before its new image took
// them). Whatever this process was handed is its own to take.
void remove_stale_handoffs();

// reexec_command with TOLVANE_UPDATE_GEN set to `count` and, with a key, the key in a
// hand-off file named by TOLVANE_REEXEC_KEY_FILE: it never goes on the command line, where
// other users could read it. Returns only on failure (the hand-off file is removed then).
Error reexec(const std::vector<std::string>& args, std::uint32_t count,
             const std::optional<std::string>& key = std::nullopt);
// The same with `exe` in place of the engine's executable.
Error reexec_update(const std::string& exe, const std::vector<std::string>& args, std::uint32_t count,
                    const std::optional<std::string>& key = std::nullopt);

// Re-executes as "serve" with the account handed over: the user id in TOLVANE_REEXEC_UID,
// the token in a hand-off file named by TOLVANE_REEXEC_TOKEN_FILE, TOLVANE_UPDATE_GEN 0.
// Returns only on failure; the token file is removed again then.
Error reexec_for_restart(const std::string& uid, const std::optional<std::string>& token);
// The same with `exe` in place of the engine's executable.
Error reexec_for_restart(const std::string& exe, const std::string& uid,
                         const std::optional<std::string>& token);

// In a process started by reexec with a key: the key. Reads and removes the file and clears
// the variable; nullopt when none was handed over.
std::optional<std::string> take_carried_key();

struct CarriedAccount {
  std::string uid;
  std::optional<std::string> token;
};

// In a process started by reexec_for_restart: the account it carries. Reads and removes
// the token file and clears both variables; with no user id it changes nothing.
std::optional<CarriedAccount> take_reexec_auth();

}  // namespace tolvane::selfupdate
