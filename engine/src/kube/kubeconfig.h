// The kubeconfig model: clusters, users and contexts as the user's kubeconfig files state
// them, read from YAML and merged by the usual first-wins rules.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tolvane::kube {

namespace json = boost::json;

// One "env" entry of an exec credential plugin.
struct ExecEnvVar {
  std::string name;
  std::string value;
};

// users[].user.exec: a command that prints an ExecCredential.
struct ExecConfig {
  std::string api_version;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always"; may be empty
  std::string install_hint;
};

// users[].user.auth-provider: kept only to name it in the error that refuses it.
struct AuthProvider {
  std::string name;
  json::value config;  // the "config" map as JSON; null when absent
};

struct AuthInfo {
  std::optional<std::string> client_certificate;       // a file
  std::optional<std::string> client_certificate_data;  // base64 of PEM
  std::optional<std::string> client_key;
  std::optional<std::string> client_key_data;
  std::optional<std::string> token;
  std::optional<std::string> token_file;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<ExecConfig> exec;
  std::optional<AuthProvider> auth_provider;
};

struct Cluster {
  std::optional<std::string> server;
  std::optional<std::string> certificate_authority;       // a file
  std::optional<std::string> certificate_authority_data;  // base64 of PEM
  std::optional<std::string> tls_server_name;
  std::optional<std::string> proxy_url;
  bool insecure_skip_tls_verify = false;
  bool disable_compression = false;
  json::value extensions;  // the "extensions" list as JSON; null when absent
};

struct Context {
  std::string cluster;
  std::string user;
  std::optional<std::string> ns;  // "namespace"; an empty one stays empty
  json::value extensions;
};

// A named entry whose body may be missing ("- name: x" alone).
struct NamedCluster {
  std::string name;
  std::optional<Cluster> cluster;
};
struct NamedAuthInfo {
  std::string name;
  std::optional<AuthInfo> user;
};
struct NamedContext {
  std::string name;
  std::optional<Context> context;
};

struct Kubeconfig {
  std::optional<std::string> kind;
  std::optional<std::string> api_version;
  json::value preferences;  // null when absent
  std::vector<NamedCluster> clusters;
  std::vector<NamedAuthInfo> users;
  std::vector<NamedContext> contexts;
  std::optional<std::string> current_context;
  json::value extensions;  // null when absent

  // The first entry of that exact name, or null.
  const NamedCluster* find_cluster(std::string_view name) const;
  const NamedAuthInfo* find_user(std::string_view name) const;
  const NamedContext* find_context(std::string_view name) const;
};

// Parses kubeconfig YAML. Several documents in one text are merged in order (first wins).
// Relative file paths stay as written. An empty text (or only comments) is an empty
// kubeconfig. Fails with the YAML parser's message, or with a text naming the member
// whose type is wrong.
Result<Kubeconfig> parse_kubeconfig(std::string_view yaml);

// Reads and parses one file, then makes every relative file path in it (certificate,
// key, CA, token file, and an exec command containing a "/") absolute against the
// file's own directory.
Result<Kubeconfig> read_kubeconfig_file(const std::filesystem::path& file);

// The user's default kubeconfig: each file named by KUBECONFIG (split at ":", empty
// entries and missing files skipped, the rest merged in order), else ~/.kube/config.
// Fails when no file can be read or one of them does not parse.
Result<Kubeconfig> read_default_kubeconfig();

// Merges `b` into `a`: fails when both state a kind (or both an apiVersion) and they
// differ; otherwise `a` keeps its kind, apiVersion, preferences, current-context and
// extensions and takes b's where it has none, and b's clusters, users and contexts are
// appended, leaving out every name `a` already has.
Result<Kubeconfig> merge_kubeconfigs(Kubeconfig a, const Kubeconfig& b);

}  // namespace tolvane::kube
