// The configuration of a kubeconfig context: server, TLS material, proxy, credentials and the
// errors of entries that cannot work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "kube/client.h"
#include "support.h"
#include "util/base64.h"

namespace tolvane::kube {
namespace {

using ::testing::HasSubstr;

constexpr char kCaPem[] = "-----BEGIN CERTIFICATE-----\nca\n-----END CERTIFICATE-----\n";
constexpr char kCertPem[] = "-----BEGIN CERTIFICATE-----\nclient\n-----END CERTIFICATE-----\n";
constexpr char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n";

// Files the cases point at: a CA, a client certificate and key, and a token file.
struct Files {
  test::TempDir dir{"tolvane-kube-config"};
  std::string ca = (dir.path / "ca.pem").string();
  std::string cert = (dir.path / "client.pem").string();
  std::string key = (dir.path / "client.key").string();
  std::string token = (dir.path / "token").string();
  std::string missing = (dir.path / "missing.pem").string();
  Files() {
    test::write_file(ca, kCaPem);
    test::write_file(cert, kCertPem);
    test::write_file(key, kKeyPem);
    test::write_file(token, "file-token\n");
  }
};

// One context "x" on cluster "c" with user "u"; each case changes what it needs.
Kubeconfig base() {
  Kubeconfig k;
  Cluster c;
  c.server = "https://10.0.0.1:6443/";
  k.clusters.push_back({"c", c});
  k.users.push_back({"u", AuthInfo{}});
  Context ctx;
  ctx.cluster = "c";
  ctx.user = "u";
  ctx.ns = "apps";
  k.contexts.push_back({"x", ctx});
  return k;
}

Cluster& cluster(Kubeconfig& k) { return *k.clusters[0].cluster; }
AuthInfo& user(Kubeconfig& k) { return *k.users[0].user; }
Context& context(Kubeconfig& k) { return *k.contexts[0].context; }

struct Case {
  const char* name;
  std::function<void(Kubeconfig&, const Files&)> change;
  std::string error;  // non-empty: the config fails with a message holding this
  std::function<void(const Config&, const Files&)> check = nullptr;
};

TEST(KubeConfig, ContextsToConfigs) {
  const Files files;
  const std::vector<Case> cases = {
      {"data, trailing slash, namespace, time-outs",
       [](Kubeconfig& k, const Files&) {
         cluster(k).certificate_authority_data = util::base64_encode(kCaPem);
         user(k).client_certificate_data = util::base64_encode(kCertPem);
         user(k).client_key_data = util::base64_encode(kKeyPem);
       },
       "",
       [](const Config& c, const Files&) {
         EXPECT_EQ(c.server, "https://10.0.0.1:6443");
         EXPECT_EQ(c.default_namespace, "apps");
         EXPECT_EQ(c.transport.tls.ca_pem, kCaPem);
         EXPECT_EQ(c.transport.tls.client_cert_pem, kCertPem);
         EXPECT_EQ(c.transport.tls.client_key_pem, kKeyPem);
         EXPECT_FALSE(c.transport.tls.insecure_skip_verify);
         EXPECT_EQ(c.transport.connect_timeout, std::chrono::seconds(30));
         EXPECT_EQ(c.transport.read_timeout, std::chrono::seconds(295));
         EXPECT_EQ(c.transport.total_timeout, http::Duration(0));
         EXPECT_TRUE(c.transport.proxy_url.empty());
         EXPECT_TRUE(c.credentials.token.empty());
         EXPECT_FALSE(c.credentials.exec);
       }},
      {"files",
       [](Kubeconfig& k, const Files& f) {
         cluster(k).certificate_authority = f.ca;
         user(k).client_certificate = f.cert;
         user(k).client_key = f.key;
       },
       "",
       [](const Config& c, const Files&) {
         EXPECT_EQ(c.transport.tls.ca_pem, kCaPem);
         EXPECT_EQ(c.transport.tls.client_cert_pem, kCertPem);
         EXPECT_EQ(c.transport.tls.client_key_pem, kKeyPem);
       }},
      {"embedded data wins over a file, which is then not read",
       [](Kubeconfig& k, const Files& f) {
         cluster(k).certificate_authority_data = util::base64_encode(kCaPem);
         cluster(k).certificate_authority = f.missing;
       },
       "", [](const Config& c, const Files&) { EXPECT_EQ(c.transport.tls.ca_pem, kCaPem); }},
      {"base64 broken over lines",
       [](Kubeconfig& k, const Files&) {
         std::string b64 = util::base64_encode(kCaPem);
         cluster(k).certificate_authority_data = b64.substr(0, 16) + "\r\n" + b64.substr(16) + "\n";
       },
       "", [](const Config& c, const Files&) { EXPECT_EQ(c.transport.tls.ca_pem, kCaPem); }},
      {"no CA: system roots", [](Kubeconfig&, const Files&) {}, "",
       [](const Config& c, const Files&) {
         EXPECT_TRUE(c.transport.tls.ca_pem.empty());
         EXPECT_TRUE(c.transport.tls.client_cert_pem.empty());
       }},
      {"no namespace: default", [](Kubeconfig& k, const Files&) { context(k).ns.reset(); }, "",
       [](const Config& c, const Files&) { EXPECT_EQ(c.default_namespace, "default"); }},
      {"an empty namespace: default", [](Kubeconfig& k, const Files&) { context(k).ns = ""; }, "",
       [](const Config& c, const Files&) { EXPECT_EQ(c.default_namespace, "default"); }},
      {"insecure and server name",
       [](Kubeconfig& k, const Files&) {
         cluster(k).insecure_skip_tls_verify = true;
         cluster(k).tls_server_name = "kubernetes.default";
       },
       "",
       [](const Config& c, const Files&) {
         EXPECT_TRUE(c.transport.tls.insecure_skip_verify);
         EXPECT_EQ(c.transport.tls.server_name, "kubernetes.default");
       }},
      {"proxy-url",
       [](Kubeconfig& k, const Files&) { cluster(k).proxy_url = "http://user:pw@proxy.local:3128"; }, "",
       [](const Config& c, const Files&) {
         EXPECT_EQ(c.transport.proxy_url, "http://user:pw@proxy.local:3128");
       }},
      {"token", [](Kubeconfig& k, const Files&) { user(k).token = "abc"; }, "",
       [](const Config& c, const Files&) { EXPECT_EQ(c.credentials.token, "abc"); }},
      {"token file, kept by path to be read again",
       [](Kubeconfig& k, const Files& f) { user(k).token_file = f.token; }, "",
       [](const Config& c, const Files& f) {
         EXPECT_EQ(c.credentials.token_file, f.token);
         EXPECT_TRUE(c.credentials.token.empty());
       }},
      {"a token wins over a token file, which is then not read",
       [](Kubeconfig& k, const Files& f) {
         user(k).token = "abc";
         user(k).token_file = f.missing;
       },
       "",
       [](const Config& c, const Files&) {
         EXPECT_EQ(c.credentials.token, "abc");
         EXPECT_TRUE(c.credentials.token_file.empty());
       }},
      {"basic",
       [](Kubeconfig& k, const Files&) {
         user(k).username = "alice";
         user(k).password = "s3cret";
       },
       "",
       [](const Config& c, const Files&) {
         EXPECT_EQ(c.credentials.username, "alice");
         EXPECT_EQ(c.credentials.password, "s3cret");
       }},
      {"a user that is not there: anonymous", [](Kubeconfig& k, const Files&) { context(k).user = "ghost"; },
       "",
       [](const Config& c, const Files&) {
         EXPECT_TRUE(c.credentials.token.empty());
         EXPECT_TRUE(c.credentials.username.empty());
       }},

      {"missing context", [](Kubeconfig& k, const Files&) { k.contexts[0].name = "other"; },
       "context \"x\" not found"},
      {"context without body", [](Kubeconfig& k, const Files&) { k.contexts[0].context.reset(); },
       "context \"x\" names no cluster"},
      {"missing cluster", [](Kubeconfig& k, const Files&) { k.clusters[0].name = "d"; },
       "cluster \"c\" of context \"x\" not found"},
      {"cluster without server", [](Kubeconfig& k, const Files&) { cluster(k).server.reset(); },
       "cluster \"c\" has no server"},
      {"cluster without body", [](Kubeconfig& k, const Files&) { k.clusters[0].cluster.reset(); },
       "cluster \"c\" has no server"},
      {"server without scheme", [](Kubeconfig& k, const Files&) { cluster(k).server = "10.0.0.1:6443"; },
       "server of cluster \"c\": invalid URL"},
      {"bad base64 CA",
       [](Kubeconfig& k, const Files&) { cluster(k).certificate_authority_data = "not base64!"; },
       "certificate-authority-data of cluster \"c\": invalid base64"},
      {"bad base64 key", [](Kubeconfig& k, const Files&) { user(k).client_key_data = "@@@@"; },
       "client-key-data of user \"u\": invalid base64"},
      {"unreadable CA file",
       [](Kubeconfig& k, const Files& f) { cluster(k).certificate_authority = f.missing; },
       "missing.pem): No such file or directory"},
      {"unreadable certificate file",
       [](Kubeconfig& k, const Files& f) { user(k).client_certificate = f.missing; },
       "read client-certificate of user \"u\""},
      {"unreadable token file", [](Kubeconfig& k, const Files& f) { user(k).token_file = f.missing; },
       "read tokenFile of user \"u\""},
      {"socks proxy", [](Kubeconfig& k, const Files&) { cluster(k).proxy_url = "socks5://proxy.local:1080"; },
       "proxy-url of cluster \"c\": only http:// proxies are supported"},
      {"https proxy", [](Kubeconfig& k, const Files&) { cluster(k).proxy_url = "https://proxy.local"; },
       "only http:// proxies are supported"},
      {"proxy-url that does not parse",
       [](Kubeconfig& k, const Files&) { cluster(k).proxy_url = "http://:80"; },
       "proxy-url of cluster \"c\": invalid URL"},
      {"auth provider",
       [](Kubeconfig& k, const Files&) {
         user(k).auth_provider = AuthProvider{"gcp", nullptr};
       },
       "auth provider \"gcp\" is not supported; use an exec credential plugin"},
      {"token and basic together",
       [](Kubeconfig& k, const Files&) {
         user(k).token = "abc";
         user(k).username = "alice";
       },
       "user \"u\" has more than one authentication method (token and basic authentication)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kubeconfig k = base();
    c.change(k, files);
    auto config = config_for_context(k, "x");
    if (!c.error.empty()) {
      ASSERT_FALSE(config.ok());
      EXPECT_THAT(config.error().message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().message;
    c.check(*config, files);
  }
}

ExecConfig exec_config() {
  ExecConfig e;
  e.api_version = "client.authentication.k8s.io/v1";
  e.command = "get-token";
  e.args = {"--cluster", "prod"};
  e.env = {{"GREETING", "hello"}};
  return e;
}

TEST(KubeConfig, ExecPlugins) {
  struct ExecCase {
    const char* name;
    std::function<void(Kubeconfig&)> change;
    std::string error;
  };
  const std::vector<ExecCase> cases = {
      {"v1", [](Kubeconfig&) {}, ""},
      {"v1beta1", [](Kubeconfig& k) { user(k).exec->api_version = "client.authentication.k8s.io/v1beta1"; },
       ""},
      {"never interactive", [](Kubeconfig& k) { user(k).exec->interactive_mode = "Never"; }, ""},
      {"interactive if available", [](Kubeconfig& k) { user(k).exec->interactive_mode = "IfAvailable"; }, ""},
      {"always interactive", [](Kubeconfig& k) { user(k).exec->interactive_mode = "Always"; },
       "needs a terminal (interactiveMode \"Always\")"},
      {"unknown interactive mode", [](Kubeconfig& k) { user(k).exec->interactive_mode = "Sometimes"; },
       "unknown interactiveMode \"Sometimes\""},
      {"retired apiVersion",
       [](Kubeconfig& k) { user(k).exec->api_version = "client.authentication.k8s.io/v1alpha1"; },
       "unsupported apiVersion \"client.authentication.k8s.io/v1alpha1\""},
      {"no command", [](Kubeconfig& k) { user(k).exec->command.clear(); },
       "exec plugin of user \"u\": no command"},
      {"with a token too", [](Kubeconfig& k) { user(k).token = "abc"; },
       "more than one authentication method (token and exec plugin)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kubeconfig k = base();
    user(k).exec = exec_config();
    c.change(k);
    auto config = config_for_context(k, "x");
    if (!c.error.empty()) {
      ASSERT_FALSE(config.ok());
      EXPECT_THAT(config.error().message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.error().message;
    ASSERT_TRUE(config->credentials.exec);
    EXPECT_EQ(config->credentials.exec->command, "get-token");
    EXPECT_EQ(config->credentials.exec->args, (std::vector<std::string>{"--cluster", "prod"}));
    EXPECT_TRUE(config->credentials.exec_cluster.is_null())
        << "cluster info only when the plugin asks for it";
  }
}

TEST(KubeConfig, ExecClusterInfo) {
  Kubeconfig k = base();
  cluster(k).certificate_authority_data = util::base64_encode(kCaPem);
  cluster(k).insecure_skip_tls_verify = true;
  cluster(k).tls_server_name = "api.internal";
  cluster(k).proxy_url = "http://proxy.local:3128";
  cluster(k).extensions = json::parse(R"([
    {"name": "other", "extension": {"x": 1}},
    {"name": "client.authentication.k8s.io/exec", "extension": {"audience": "prod", "region": "eu"}}
  ])");
  user(k).exec = exec_config();
  user(k).exec->provide_cluster_info = true;
  auto config = config_for_context(k, "x");
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->credentials.exec_cluster, json::parse(R"({
    "server": "https://10.0.0.1:6443",
    "tls-server-name": "api.internal",
    "insecure-skip-tls-verify": true,
    "certificate-authority-data": ")" + util::base64_encode(kCaPem) +
                                                          R"(",
    "proxy-url": "http://proxy.local:3128",
    "config": {"audience": "prod", "region": "eu"}
  })"));

  // Only the server when the cluster says nothing more; the CA from a file is sent as data.
  Files files;
  Kubeconfig plain = base();
  cluster(plain).certificate_authority = files.ca;
  user(plain).exec = exec_config();
  user(plain).exec->provide_cluster_info = true;
  config = config_for_context(plain, "x");
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->credentials.exec_cluster,
            json::parse(R"({"server": "https://10.0.0.1:6443", "certificate-authority-data": ")" +
                        util::base64_encode(kCaPem) + "\"}"));
}

TEST(KubeConfig, Paths) {
  EXPECT_EQ(escape("a-Z_0.9~"), "a-Z_0.9~");
  EXPECT_EQ(escape("app in (a, b),tier!=db&x=1/é"),
            "app%20in%20%28a%2C%20b%29%2Ctier%21%3Ddb%26x%3D1%2F%C3%A9");
  EXPECT_EQ(escape(""), "");
  struct PathCase {
    std::string api_version, plural, ns, name, sub, want;
  };
  const std::vector<PathCase> cases = {
      {"v1", "pods", "", "", "", "/api/v1/pods"},
      {"v1", "pods", "demo", "web-1", "log", "/api/v1/namespaces/demo/pods/web-1/log"},
      {"v1", "namespaces", "", "demo", "", "/api/v1/namespaces/demo"},
      {"apps/v1", "deployments", "demo", "", "", "/apis/apps/v1/namespaces/demo/deployments"},
      {"policy/v1", "poddisruptionbudgets", "", "", "", "/apis/policy/v1/poddisruptionbudgets"},
      {"example.com/v1alpha1", "widgets", "a b", "x/y", "status",
       "/apis/example.com/v1alpha1/namespaces/a%20b/widgets/x%2Fy/status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_path(c.api_version, c.plural, c.ns, c.name, c.sub), c.want);
  }
}

}  // namespace
}  // namespace tolvane::kube
