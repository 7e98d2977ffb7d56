// Inside the Kubernetes API client: the shared state behind every copy of a Client, and the
// credential cache that authorize() and transport() read. For the client's own files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/client.h"
#include "kube/client.h"
#include "util/async_mutex.h"

namespace tolvane::kube {

// What a request is sent with: the Authorization value (empty: none) and the transport that
// presents the right client certificate. `generation` names the credential, so that after a
// 401 only a credential that is still current gets fetched again.
struct Authorization {
  std::string header;
  http::Client transport;
  std::uint64_t generation = 0;
};

struct Client::State {
  Config config;
  http::Client transport;  // the configuration's own TLS material

  std::mutex mu;  // guards what follows; never held across a wait
  std::uint64_t generation = 1;
  // The token file's content and when it was read.
  std::string file_token;
  std::optional<std::chrono::steady_clock::time_point> file_read_at;
  // The exec plugin's last credential.
  struct ExecCredential {
    std::string token;
    std::optional<http::Client> transport;  // set when the plugin handed out a client certificate
    std::optional<std::chrono::system_clock::time_point> expiry;
  };
  std::optional<ExecCredential> exec_credential;
  // Plugin runs that have ended, and the failure of the last one when it failed: requests that
  // waited through a failed run take its failure rather than each running the plugin again
  // (behind a plugin that hangs, every waiter would otherwise wait its own full time limit).
  std::uint64_t exec_runs = 0;
  std::optional<std::string> exec_failure;

  // One plugin run at a time: requests that find the credential stale wait for that run.
  util::AsyncMutex exec_mu;

  State(Config c, http::Client t) : config(std::move(c)), transport(std::move(t)) {}
};

// What an exec credential plugin handed out.
struct PluginCredential {
  std::string token;
  std::string client_cert;  // PEM; set together with client_key
  std::string client_key;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Reads what the plugin of `exec` printed: an ExecCredential of the apiVersion `exec` asks
// for, holding a token or a client certificate with its key, and a valid expiry if any.
// Errors name the plugin and what is wrong.
Result<PluginCredential> parse_credential(const ExecConfig& exec, std::string_view output);

// The credential for a request. `refresh`: the credential of `failed_generation` was refused;
// fetch a new one unless another request already did.
Task<ApiResult<Authorization>> current_authorization(std::shared_ptr<Client::State> state, bool refresh,
                                                     std::uint64_t failed_generation);

}  // namespace tolvane::kube
