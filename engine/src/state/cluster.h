// The clusters the engine can reach: the contexts of the user's kubeconfig merged with every
// imported kubeconfig, the connector clusters (remote connector services), the current
// context, a read-only flag per connector cluster and the Kubernetes API clients built so far.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "util/asio.h"
#include "util/result.h"

namespace tolvane::cluster {

// The context-name prefix of connector clusters.
inline constexpr std::string_view kConnectorPrefix = "connector:";

// One connector cluster, as its record file holds it.
struct PersistedConnector {
  std::string name;      // display name, as stored
  std::string base_url;  // without trailing "/"
  std::string api_key;
  std::string auth_token;
  std::string write_key;
  bool read_only = false;
};

// One row of ClusterRegistry::list.
struct ClusterEntry {
  std::string context;
  std::string cluster;
  std::string server;
  std::string ns;
  std::string user;
  bool connected = false;
  bool current = false;
  bool is_connector = false;
  bool read_only = false;
};

// Where a kubeconfig context is defined.
struct KubeconfigOrigin {
  // The imported kubeconfig file that defines it; nothing when the user's own kubeconfig
  // (KUBECONFIG or ~/.kube/config) does.
  std::optional<std::filesystem::path> imported_file;
};

// Every character that is not an ASCII letter, digit or "_" becomes one "-" (a non-ASCII
// character, one "-" per character).
std::string sanitize_name(std::string_view name);

// The file-name stem of a record or an imported kubeconfig: the name when it is not blank,
// else the fallback, else "imported"; sanitised; "imported" when that leaves nothing.
std::string connector_slug(std::string_view name, std::optional<std::string_view> fallback = std::nullopt);

// Shared by every request; all operations take one lock for short sections and may be
// called from any thread.
class ClusterRegistry {
 public:
  // From the user's default kubeconfig, the imported kubeconfigs and the connector records
  // under the engine home. Never fails: whatever cannot be read is skipped.
  static std::shared_ptr<ClusterRegistry> load();

  // A registry over a given kubeconfig with no connectors (tests, and load itself).
  explicit ClusterRegistry(kube::Kubeconfig kubeconfig = {});

  std::vector<ClusterEntry> list() const;
  std::optional<std::string> current_context() const;
  // The requested context when non-empty (unchanged), else the current one, else
  // "no current context set".
  Result<std::string> resolve_context(std::string_view requested) const;
  std::optional<PersistedConnector> connector_for(std::string_view context) const;
  bool read_only_for(std::string_view context) const;
  // Where a kubeconfig context comes from; nothing when no kubeconfig context has that name.
  std::optional<KubeconfigOrigin> kubeconfig_origin(std::string_view context) const;

  Outcome set_current_context(std::string_view context);
  void set_connector_read_only(std::string_view context, bool read_only);

  // Writes the record file, then registers the connector; returns its context name. A name
  // whose record file would be another connector's (same slug, different name) is refused.
  Result<std::string> add_connector(std::string_view name, std::string_view url, std::string_view api_key,
                                    std::string_view auth_token, std::string_view write_key, bool read_only);
  // Unregisters the connector and deletes its record file, unless another registered
  // connector's record maps to that same file.
  Outcome remove_connector(std::string_view context);
  // Stores the YAML as an imported kubeconfig and merges it; returns its context names.
  Result<std::vector<std::string>> add_kubeconfig(std::string_view yaml, std::string_view name);

  // The cached Kubernetes API client of a kubeconfig context (empty: the current one),
  // built on first use. Makes no request.
  Task<Result<kube::Client>> client_for(std::string context);

 private:
  // Held across the record-file work of add_connector and remove_connector (never by readers),
  // so that checking which records map to a file and writing or deleting it is one step.
  std::mutex files_mutex_;
  mutable std::mutex mutex_;
  kube::Kubeconfig kubeconfig_;
  std::optional<std::string> current_;
  std::map<std::string, kube::Client, std::less<>> clients_;
  std::map<std::string, PersistedConnector, std::less<>> connectors_;
  // Context name -> the imported kubeconfig file whose definition of it won the merge.
  std::map<std::string, std::filesystem::path, std::less<>> imported_files_;
};

}  // namespace tolvane::cluster
