// The configuration of one kubeconfig context: server, TLS material, proxy and credentials.
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kube/client.h"
#include "util/base64.h"

namespace tolvane::kube {
namespace {

// Turns one kubeconfig context into a Config that requests can use without looking at the
// kubeconfig again, and builds the escaped URL paths those requests take. The work runs from the
// context to its cluster and then to its user, and the first problem found ends it with an error
// naming the entry at fault. Certificates and keys become PEM text here, whether they were
// embedded or in files, while a token file is only tried and its path kept. The cluster part must
// come before the user part, because an exec plugin may be told the trimmed server and the loaded
// CA. No network request is made and no plugin is run.
constexpr std::string_view kExecV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kExecV1beta1 = "client.authentication.k8s.io/v1beta1";
constexpr std::string_view kExecExtension = "client.authentication.k8s.io/exec";

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// `what` only words the error, as in "read certificate-authority of cluster "a" (path): ...".
Result<std::string> read_whole_file(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error("read " + std::string(what) + " (" + path + "): " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file is not an error: inserting nothing sets the fail bit of `s`, not of `in`, so the
  // result is an empty string. Only a real read failure sets the bad bit of `in`.
  if (in.bad()) return error("read " + std::string(what) + " (" + path + "): read error");
  return s.str();
}

// Kubeconfig data members are base64 as Go decodes it: line breaks inside are ignored.
Result<std::string> decode_data(std::string_view text, std::string_view what) {
  // Only line breaks are dropped. Any other character goes to the decoder, which decides whether
  // the text is valid.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto decoded = util::base64_decode(compact);
  if (!decoded) return error(std::string(what) + ": invalid base64");
  return std::move(*decoded);
}

// Embedded data wins over the file, as in every kubeconfig reader.
Result<std::string> material(const std::optional<std::string>& data, const std::optional<std::string>& file,
                             std::string_view data_what, std::string_view file_what) {
  // An empty member counts as absent, so empty data falls through to the file. With neither
  // present the result is an empty string and not an error; for the CA, `exec_cluster` then leaves
  // the member out.
  if (data && !data->empty()) return decode_data(*data, data_what);
  if (file && !file->empty()) return read_whole_file(*file, file_what);
  return std::string();
}

std::string_view trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char holding a non-ASCII byte can be.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The config of the cluster extension named for exec plugins, or null.
json::value exec_extension(const json::value& extensions) {
  if (!extensions.is_array()) return nullptr;
  for (const auto& e : extensions.get_array()) {
    const auto* entry = e.if_object();
    // Entries of the wrong shape or with another name are skipped, not reported. The first entry
    // with the right name decides, even when it has no "extension" member.
    if (entry == nullptr) continue;
    const auto* name = entry->if_contains("name");
    if (name == nullptr || !name->is_string() || name->get_string() != kExecExtension) continue;
    const auto* ext = entry->if_contains("extension");
    return ext != nullptr ? *ext : json::value(nullptr);
  }
  return nullptr;
}

// ExecCredential spec.cluster: what the plugin needs to reach the cluster itself.
json::value exec_cluster(const Cluster& cluster, const std::string& server, const std::string& ca_pem) {
  json::object c;
  // `ca_pem` is already decoded or read from its file, so it is encoded again here. The plugin
  // thus gets the CA inline even when the kubeconfig only named a file.
  if (!ca_pem.empty()) c["certificate-authority-data"] = util::base64_encode(ca_pem);
  if (json::value config = exec_extension(cluster.extensions); !config.is_null()) c["config"] = config;
  if (cluster.disable_compression) c["disable-compression"] = true;
  if (cluster.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
  if (cluster.proxy_url && !cluster.proxy_url->empty()) c["proxy-url"] = *cluster.proxy_url;
  c["server"] = server;
  if (cluster.tls_server_name && !cluster.tls_server_name->empty())
    c["tls-server-name"] = *cluster.tls_server_name;
  return c;
}

Outcome check_exec(const ExecConfig& exec, std::string_view user) {
  const std::string what = "exec plugin of user " + in_quotes(user);
  if (exec.api_version != kExecV1 && exec.api_version != kExecV1beta1) {
    return error(what + ": unsupported apiVersion " + in_quotes(exec.api_version) + " (use " +
                 std::string(kExecV1) + " or " + std::string(kExecV1beta1) + ")");
  }
  if (exec.command.empty()) return error(what + ": no command");
  const auto& mode = exec.interactive_mode;
  if (mode == "Always") {
    return error(what + " needs a terminal (interactiveMode \"Always\"), and requests here run without one");
  }
  // An empty mode is accepted like "Never" and "IfAvailable". The comparison is case-sensitive, so
  // "never" is refused as unknown.
  if (!mode.empty() && mode != "Never" && mode != "IfAvailable") {
    return error(what + ": unknown interactiveMode " + in_quotes(mode));
  }
  return {};
}

Result<Credentials> credentials_of(const AuthInfo& user, std::string_view name) {
  if (user.auth_provider) {
    return error("auth provider " + in_quotes(user.auth_provider->name) +
                 " is not supported; use an exec credential plugin");
  }
  Credentials c;
  std::vector<std::string> methods;
  // A token hides a token file, which is then not even read. Being one if/else chain, the two
  // count as a single method and never conflict with each other.
  if (user.token && !user.token->empty()) {
    c.token = *user.token;
    methods.emplace_back("token");
  } else if (user.token_file && !user.token_file->empty()) {
    // The content is dropped: this read only makes an unreadable file fail now instead of at the
    // first request. Keeping the path lets a rotated token be picked up later.
    auto content = read_whole_file(*user.token_file, "tokenFile of user " + in_quotes(name));
    if (!content) return content.error();
    c.token_file = *user.token_file;
    methods.emplace_back("token");
  }
  // Either half is enough to select basic authentication; the missing one becomes an empty string.
  if ((user.username && !user.username->empty()) || (user.password && !user.password->empty())) {
    c.username = user.username.value_or("");
    c.password = user.password.value_or("");
    methods.emplace_back("basic authentication");
  }
  if (user.exec) {
    if (auto ok = check_exec(*user.exec, name); !ok) return ok.error();
    c.exec = *user.exec;
    methods.emplace_back("exec plugin");
  }
  // A client certificate is not counted, so it may accompany any one of these methods. With all
  // three, the list reads "token, basic authentication and exec plugin".
  if (methods.size() > 1) {
    std::string list = methods[0];
    for (std::size_t i = 1; i < methods.size(); ++i)
      list += (i + 1 == methods.size() ? " and " : ", ") + methods[i];
    return error("user " + in_quotes(name) + " has more than one authentication method (" + list +
                 "); keep only one");
  }
  return c;
}

}  // namespace

Result<Config> config_for_context(const Kubeconfig& kubeconfig, std::string_view context) {
  const NamedContext* named = kubeconfig.find_context(context);
  if (named == nullptr) return error("context " + in_quotes(context) + " not found in the kubeconfig");
  if (!named->context || named->context->cluster.empty()) {
    return error("context " + in_quotes(context) + " names no cluster");
  }
  const Context& ctx = *named->context;
  const NamedCluster* named_cluster = kubeconfig.find_cluster(ctx.cluster);
  if (named_cluster == nullptr) {
    return error("cluster " + in_quotes(ctx.cluster) + " of context " + in_quotes(context) + " not found");
  }
  static const Cluster kNoCluster;
  // The static empty Cluster gives the reference something that outlives the call when the entry
  // has no body; the check of the server below then reports it.
  const Cluster& cluster = named_cluster->cluster ? *named_cluster->cluster : kNoCluster;
  const std::string cluster_what = "cluster " + in_quotes(ctx.cluster);
  if (!cluster.server || cluster.server->empty()) return error(cluster_what + " has no server");

  Config config;
  config.server = std::string(trim_slashes(*cluster.server));
  // Parsing is only a check; the text itself is what the Config keeps.
  if (auto url = http::parse_url(config.server); !url) return wrap("server of " + cluster_what, url.error());
  config.default_namespace = ctx.ns && !ctx.ns->empty() ? *ctx.ns : "default";

  auto& tls = config.transport.tls;
  auto ca =
      material(cluster.certificate_authority_data, cluster.certificate_authority,
               "certificate-authority-data of " + cluster_what, "certificate-authority of " + cluster_what);
  if (!ca) return ca.error();
  tls.ca_pem = std::move(*ca);
  tls.insecure_skip_verify = cluster.insecure_skip_tls_verify;
  if (cluster.tls_server_name) tls.server_name = *cluster.tls_server_name;

  if (cluster.proxy_url && !cluster.proxy_url->empty()) {
    const std::string what = "proxy-url of " + cluster_what;
    // Checked before parsing, so that another scheme gets this message rather than a parse error.
    if (!starts_with_nocase(*cluster.proxy_url, "http://")) {
      return error(what + ": only http:// proxies are supported");
    }
    if (auto url = http::parse_url(*cluster.proxy_url); !url) return wrap(what, url.error());
    config.transport.proxy_url = *cluster.proxy_url;
  }
  config.transport.connect_timeout = std::chrono::seconds(30);
  // Watches ask the server to close them before this time-out, so changing it affects them as well
  // as plain requests.
  config.transport.read_timeout = std::chrono::seconds(295);

  // A context may name no user, or a user that is not there: the requests go out anonymous.
  const NamedAuthInfo* named_user = ctx.user.empty() ? nullptr : kubeconfig.find_user(ctx.user);
  if (named_user != nullptr && named_user->user) {
    const AuthInfo& user = *named_user->user;
    const std::string user_what = "user " + in_quotes(ctx.user);
    auto cert = material(user.client_certificate_data, user.client_certificate,
                         "client-certificate-data of " + user_what, "client-certificate of " + user_what);
    if (!cert) return cert.error();
    auto key = material(user.client_key_data, user.client_key, "client-key-data of " + user_what,
                        "client-key of " + user_what);
    if (!key) return key.error();
    tls.client_cert_pem = std::move(*cert);
    tls.client_key_pem = std::move(*key);
    auto creds = credentials_of(user, ctx.user);
    if (!creds) return creds.error();
    config.credentials = std::move(*creds);
    if (config.credentials.exec && config.credentials.exec->provide_cluster_info) {
      // Needs `tls.ca_pem` and `config.server` in their final form, both set above.
      config.credentials.exec_cluster = exec_cluster(cluster, config.server, tls.ca_pem);
    }
  }
  return config;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes above 127 positive, so `c >> 4` stays within the 16 digits. A
  // "/" (0x2F) becomes "%2F", and a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string resource_path(std::string_view api_version, std::string_view plural, std::string_view ns,
                          std::string_view name, std::string_view subresource) {
  std::string path;
  // Only the first slash separates group from version; a further one would be escaped into the
  // version. "apps/v1", "deployments", "demo", "web", "scale" gives
  // "/apis/apps/v1/namespaces/demo/deployments/web/scale".
  if (auto slash = api_version.find('/'); slash == std::string_view::npos) {
    path = "/api/" + escape(api_version);
  } else {
    path = "/apis/" + escape(api_version.substr(0, slash)) + "/" + escape(api_version.substr(slash + 1));
  }
  auto add = [&](std::string_view segment) {
    if (segment.empty()) return;
    path.push_back('/');
    path += escape(segment);
  };
  // The literal needs its own test, since `add` skips an empty segment and would leave
  // "/namespaces" standing before the plural.
  if (!ns.empty()) {
    path += "/namespaces";
    add(ns);
  }
  add(plural);
  add(name);
  add(subresource);
  return path;
}

}  // namespace tolvane::kube
