// Where the engine keeps its files, and the port it listens on. Nothing is
// cached: every call reads the environment afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::paths {

inline constexpr std::uint16_t kDefaultPort = 50054;

// "TOLVANE_HOME" as given (even empty); else ".tolvane" in the user's home
// directory (HOME, then the account database); else "./.tolvane".
std::filesystem::path tolvane_home();

// home/kubernetes/{runtime,connectors,kubeconfigs,state}. Compute only.
std::filesystem::path runtime_dir();
std::filesystem::path connectors_dir();
std::filesystem::path kubeconfigs_dir();
std::filesystem::path state_dir();

// Fixed files in the runtime directory. Compute only.
std::filesystem::path real_key_path();         // engine-key.pem
std::filesystem::path real_chain_path();       // engine-fullchain.pem
std::filesystem::path cert_path();             // ca-cert.pem
std::filesystem::path appserver_lock_path();   // appserver.lock
std::filesystem::path handshake_token_path();  // handshake.token

// Creates the directory and its missing parents (default permissions), then
// sets the directory itself, not its parents, to 0700; a failure of that last
// step is ignored. The error is the operating system's text for the creation.
Result<std::filesystem::path> ensure_private_dir(std::filesystem::path dir);
Result<std::filesystem::path> ensure_runtime_dir();

// Ensures the runtime directory, then makes `endpoint` the whole content of
// "appserver.endpoint" there (nothing appended).
Outcome write_appserver_endpoint(std::string_view endpoint);

// "TOLVANE_KUBERNETES_PORT", trimmed, as "+"? digits up to 65535; 50054 otherwise.
std::uint16_t port();

// "127.0.0.1:<port>".
std::string bind_addr();

// "https://<public engine host>:<port>".
std::string endpoint();

}  // namespace tolvane::paths
