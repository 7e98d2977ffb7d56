// The Kubernetes API client against the API double (tests/doubles/kube_api/server.mjs):
// authentication of every kind, exec credential plugins, requests, paging, apply, errors,
// discovery, streamed logs, proxies and TLS options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <functional>
#include <thread>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kube_double.h"
#include "support.h"
#include "util/rfc3339.h"

namespace tolvane::kube {
namespace {

using test::NodeProcess;
using test::read_file;
using test::run;
using test::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string plugin_path() { return std::string(TOLVANE_TESTS_DIR) + "/fixtures/kube/exec-plugin.sh"; }

// The tests share one double, so its accepted tokens, objects, fault rules and request log carry
// over from one test to the next. That is why tests accept tokens of their own, name their objects
// apart, and count requests from a sequence number taken just before the call instead of from
// zero.
class KubeClient : public ::testing::Test {
 protected:
  // The user and password given here must match the basic credentials that Authentication and
  // RequestHeaders set. The password holds a space, so it also checks that the client passes it on
  // unchanged: "wonderland" without the space is refused.
  static void SetUpTestSuite() { api_ = new test::KubeDouble({"--basic", "alice:wonder land"}); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // A configuration for the double: its CA, and no credentials.
  static Config base_config() {
    Config c;
    c.server = api_->process().text("server");
    c.default_namespace = "default";
    // The double's certificate is checked against this CA. With the field cleared the client falls
    // back to the system roots and the connection fails, as TlsOptions shows.
    c.transport.tls.ca_pem = read_file(api_->process().text("ca"));
    c.transport.read_timeout = 295s;
    return c;
  }
  static Config cert_config() {
    Config c = base_config();
    // The double maps this certificate to the user "kubernetes-admin". No token or password is
    // set, so a request made with this configuration carries no authorization header.
    c.transport.tls.client_cert_pem = read_file(api_->process().text("clientCert"));
    c.transport.tls.client_key_pem = read_file(api_->process().text("clientKey"));
    return c;
  }
  static Config token_config(std::string token) {
    Config c = base_config();
    c.credentials.token = std::move(token);
    return c;
  }
  static Client client_for(Config config) {
    auto client = Client::create(std::move(config));
    // A throw, because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a Client. The exception ends the calling test as a failure, with the
    // client's own message.
    if (!client) throw std::runtime_error(client.error().message);
    return *client;
  }
  static Client admin() { return client_for(cert_config()); }

  // A call to the double's control API, which needs no credentials.
  static json::value control(const std::string& method, const std::string& what,
                             const json::value& body = nullptr) {
    return api_->control(method, what, body);
  }
  // Adds the token to those the double accepts, or takes it away again with `remove`, after which
  // a request that carries it gets a 401. The double knows nothing of expiry times or token files,
  // so a test that rotates a credential has to change both sides: what the client can obtain and
  // what the double accepts.
  static void accept_token(const std::string& token, bool remove = false) {
    json::object body{{"token", token}};
    if (remove) body["remove"] = true;
    control("POST", "tokens", body);
  }
  // The requests the double saw after sequence number `since`.
  static json::array requests_since(std::int64_t since) {
    // Calls to the control API do not show up in this log: ListPagesAndSelectors deletes its fault
    // rules between last_seq() and this call and still counts just the two list requests. Tests
    // can therefore compare the size of the result with the exact number of API requests they
    // expect.
    return control("GET", "requests?since=" + std::to_string(since)).at("items").as_array();
  }
  // Take this right before the call under test. It relies on the log being in order of sequence
  // number, and gives 0 for an empty log, so that requests_since() then returns everything.
  static std::int64_t last_seq() {
    auto all = control("GET", "requests").at("items").as_array();
    return all.empty() ? 0 : all.back().at("seq").as_int64();
  }

  // Keeps the order of the list, so comparing two results also compares the order of the items.
  // `at` throws when an item has no name, which fails the test.
  static std::vector<std::string> names(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.at("items").as_array()) {
      out.emplace_back(item.at("metadata").at("name").as_string());
    }
    return out;
  }

  // Owned by the suite: set before the first test and deleted after the last. The helpers above
  // dereference it without a check, so they can be called from test bodies but not from static
  // initialisers or from a plain TEST such as KubeErrors.
  static test::KubeDouble* api_;
};

test::KubeDouble* KubeClient::api_ = nullptr;

// ---- authentication ----

TEST_F(KubeClient, Authentication) {
  struct Case {
    const char* name;
    Config config;
    unsigned code;  // 0: the request works
    std::string user;
  };
  Config basic = base_config();
  basic.credentials.username = "alice";
  basic.credentials.password = "wonder land";
  Config wrong_basic = basic;
  wrong_basic.credentials.password = "wonderland";
  // The table is built inside the test because its configurations read the token and the
  // certificate files of the running double.
  const std::vector<Case> cases = {
      {"client certificate", cert_config(), 0, "kubernetes-admin"},
      {"bearer token", token_config(api_->process().text("token")), 0, "token-user"},
      {"basic", basic, 0, "alice"},
      {"wrong token", token_config("not-the-token"), 401, ""},
      {"wrong password", wrong_basic, 401, ""},
      {"none", base_config(), 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto since = last_seq();
    auto result = run(client_for(c.config).get("/api/v1/namespaces/demo"));
    auto seen = requests_since(since);
    // One request in the refused cases too: a fixed token, a password or no credentials at all
    // leave nothing to fetch again, so the client does not retry after the 401. Token files and
    // exec plugins behave differently, as the tests further down show.
    ASSERT_EQ(seen.size(), 1u);
    if (c.code == 0) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->at("metadata").at("name"), "demo");
      EXPECT_EQ(seen[0].at("user"), json::value(c.user));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, "Unauthorized");
      EXPECT_EQ(result.error().reason, "Unauthorized");
    }
  }
}

TEST_F(KubeClient, RequestHeaders) {
  struct Case {
    const char* name;
    Config config;
    std::string authorization;  // empty: none sent
  };
  Config basic = base_config();
  basic.credentials.username = "alice";
  basic.credentials.password = "wonder land";
  const std::vector<Case> cases = {
      {"bearer", token_config(api_->process().text("token")), "Bearer " + api_->process().text("token")},
      {"basic", basic, "Basic YWxpY2U6d29uZGVyIGxhbmQ="},
      {"certificate", cert_config(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto since = last_seq();
    ASSERT_TRUE(run(client_for(c.config).version()).ok());
    auto seen = requests_since(since);
    ASSERT_EQ(seen.size(), 1u);
    const auto& headers = seen[0].at("headers").as_object();
    EXPECT_EQ(headers.at("accept"), "application/json");
    // The version is spelled out here, so this line has to change together with the user agent the
    // client sends.
    EXPECT_EQ(headers.at("user-agent"), "tolvane-kubernetes/0.0.4");
    // Without this header the server is not invited to compress its answers, so the client can
    // read bodies as they come.
    EXPECT_FALSE(headers.contains("accept-encoding"));
    if (c.authorization.empty()) {
      EXPECT_FALSE(headers.contains("authorization"));
    } else {
      EXPECT_EQ(headers.at("authorization"), json::value(c.authorization));
    }
  }
}

TEST_F(KubeClient, AuthorizeAndTransportForOwnRequests) {
  Client client = client_for(token_config(api_->process().text("token")));
  // The request is given with a path alone. authorize() puts the server's address in front, keeps
  // the query as it is, and adds the credentials, so the result can be sent by a transport that
  // knows nothing of the cluster's login.
  auto request = run(client.authorize(http::Request("GET", "/api/v1/namespaces/demo/pods?limit=1")));
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(request->url, api_->process().text("server") + "/api/v1/namespaces/demo/pods?limit=1");
  auto transport = run(client.transport());
  ASSERT_TRUE(transport.ok());
  // The client and the request are parameters and not captures: a coroutine copies its parameters
  // into its own frame, while captures stay in the lambda object, which may be gone by the time
  // the coroutine resumes. A failed send becomes status 0, which the check for 200 then rejects.
  auto status = run([](http::Client t, http::Request r) -> Task<unsigned> {
    auto response = co_await t.send(std::move(r));
    co_return response ? response->status() : 0;
  }(*transport, *request));
  EXPECT_EQ(status, 200u);
}

TEST_F(KubeClient, TokenFileIsReadAgainAfter401) {
  test::TempDir dir;
  const std::string file = (dir.path / "token").string();
  // The trailing newline is part of the test. It must not reach the header, which is compared
  // below with the bare token.
  write_file(file, "file-token-one\n");
  accept_token("file-token-one");
  Config config = base_config();
  config.credentials.token_file = file;
  Client client = client_for(config);
  ASSERT_TRUE(run(client.get("/api/v1/namespaces/demo")).ok());

  // The token is rotated: the old one is refused, the file holds the new one.
  write_file(file, "file-token-two\n");
  accept_token("file-token-two");
  // The client still holds the first token and has no way to know that it is no longer valid. Only
  // the 401 to its next request tells it so.
  accept_token("file-token-one", true);
  const auto since = last_seq();
  auto result = run(client.get("/api/v1/namespaces/demo"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto seen = requests_since(since);
  // The first request goes out with the remembered token and is refused, then the client reads the
  // file again and repeats the request once. A single request here would mean that the file had
  // been read before sending, and a third that the retry does not stop.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("status"), 401);
  EXPECT_EQ(seen[1].at("status"), 200);
  EXPECT_EQ(seen[1].at("headers").at("authorization"), "Bearer file-token-two");

  // A token file that then goes away keeps its last token; a refused token stays refused.
  std::filesystem::remove(file);
  // The double now refuses the token the client remembers, and there is no file left to read a
  // newer one from. The caller should see the server's 401 and not an error about the missing
  // file.
  accept_token("file-token-two", true);
  result = run(client.get("/api/v1/namespaces/demo"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 401u);
}

// ---- exec credential plugins ----

// A plugin run by the test script: where it records its calls and what it prints.
struct Plugin {
  // Must stay the first member: members are initialised in the order they are declared, and both
  // paths below are built from this directory.
  test::TempDir dir{"tolvane-kube-plugin"};
  std::string calls = (dir.path / "calls").string();
  std::string answer = (dir.path / "answer").string();

  ExecConfig exec(const std::string& api_version = "client.authentication.k8s.io/v1") const {
    ExecConfig e;
    e.api_version = api_version;
    e.command = plugin_path();
    e.args = {"--region", "eu"};
    // The first two variables tell the script where to record its calls and which file to print.
    // GREETING is there to be compared with a variable of the same name in the inherited
    // environment.
    e.env = {{"PLUGIN_CALLS", calls}, {"PLUGIN_ANSWER", answer}, {"GREETING", "hello"}};
    return e;
  }
  // Replaces what the next run of the plugin prints. A client that already holds a credential does
  // not notice until it runs the plugin again, which is how the tests tell a kept credential from
  // a fresh one. With an empty `expiry` the timestamp is left out entirely.
  void answer_token(const std::string& token,
                    const std::string& api_version = "client.authentication.k8s.io/v1",
                    const std::string& expiry = "") const {
    json::object status{{"token", token}};
    if (!expiry.empty()) status["expirationTimestamp"] = expiry;
    write_file(answer, json::serialize(json::object{
                           {"apiVersion", api_version}, {"kind", "ExecCredential"}, {"status", status}}));
  }
  // The script writes one JSON object per line for each run, so the size of the result is the
  // number of times the plugin was started, and its last element is the latest run.
  std::vector<json::value> recorded() const {
    std::vector<json::value> out;
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
};

// A null `cluster` means that the plugin is told nothing about the cluster: the information it
// receives then has no "cluster" entry at all.
Config with_exec(Config config, ExecConfig exec, json::value cluster = nullptr) {
  config.credentials.exec = std::move(exec);
  config.credentials.exec_cluster = std::move(cluster);
  return config;
}

TEST_F(KubeClient, ExecPluginVersionsEnvironmentAndClusterInfo) {
  test::Env env;
  // Set in the test's own process, to see what the plugin inherits. INHERITED must come through as
  // it is, while GREETING must lose to the "hello" in the plugin's own list.
  env.set("INHERITED", "from-the-engine");
  env.set("GREETING", "overridden by the plugin's env list");
  struct Case {
    std::string api_version;
    json::value cluster;
  };
  const std::vector<Case> cases = {
      {"client.authentication.k8s.io/v1", nullptr},
      {"client.authentication.k8s.io/v1beta1", nullptr},
      {"client.authentication.k8s.io/v1",
       json::parse(R"({"server": "https://127.0.0.1:1", "config": {"audience": "prod"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_version + " " + json::serialize(c.cluster));
    Plugin plugin;
    // The distance from the start of the table is the index of the case, giving "exec-0-token",
    // "exec-1-token" and so on. A token of its own makes sure that a case cannot pass on one that
    // the double accepted for an earlier case.
    const std::string token = "exec-" + std::to_string(&c - cases.data()) + "-token";
    plugin.answer_token(token, c.api_version);
    accept_token(token);
    Client client = client_for(with_exec(base_config(), plugin.exec(c.api_version), c.cluster));
    auto result = run(client.get("/api/v1/namespaces/demo"));
    ASSERT_TRUE(result.ok()) << result.error().message;
    auto calls = plugin.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at("args"), "--region eu");
    EXPECT_EQ(calls[0].at("greeting"), "hello");
    EXPECT_EQ(calls[0].at("inherited"), "from-the-engine");
    EXPECT_EQ(calls[0].at("stdin"), "none");
    // The whole object is compared below, so an unexpected extra field fails the test as well. For
    // the third case the spec is {"interactive": false, "cluster": {...}}; for the first two a
    // "cluster" that is present but null would be an error.
    json::object spec{{"interactive", false}};
    if (!c.cluster.is_null()) spec["cluster"] = c.cluster;
    EXPECT_EQ(calls[0].at("info"),
              (json::object{{"apiVersion", c.api_version}, {"kind", "ExecCredential"}, {"spec", spec}}));
  }
}

TEST_F(KubeClient, ExecCredentialIsKeptUntilItExpires) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string expiry;
    std::size_t runs;  // plugin runs for three requests
  };
  const std::vector<Case> cases = {
      {"no expiry", "", 1},
      {"expires in an hour", util::format_rfc3339(now + 1h), 1},
      {"already expired", util::format_rfc3339(now - 1s), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin;
    const std::string token = std::string("expiry-token-") + std::to_string(&c - cases.data());
    plugin.answer_token(token, "client.authentication.k8s.io/v1", c.expiry);
    accept_token(token);
    Client client = client_for(with_exec(base_config(), plugin.exec()));
    // One client for all three requests, since the credential is kept in the client. A new client
    // for each would run the plugin three times in every case.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client.version()).ok());
    EXPECT_EQ(plugin.recorded().size(), c.runs);
  }

  // A credential good for two seconds is used until then, and fetched again after.
  Plugin plugin;
  // Measured on the wall clock, because the expiry is sent as a date and time. The next two
  // requests have to finish within these two seconds to share one run.
  const auto until = std::chrono::system_clock::now() + 2s;
  plugin.answer_token("short-lived", "client.authentication.k8s.io/v1", util::format_rfc3339(until));
  accept_token("short-lived");
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  ASSERT_TRUE(run(client.version()).ok());
  ASSERT_TRUE(run(client.version()).ok());
  EXPECT_EQ(plugin.recorded().size(), 1u);
  // Sleeps until a fixed moment and not for a fixed time, so the time the two requests took does
  // not matter: if they took half a second, this waits about 1.6 seconds. The extra 100 ms put the
  // third request clearly past the expiry.
  std::this_thread::sleep_until(until + 100ms);
  ASSERT_TRUE(run(client.version()).ok());
  EXPECT_EQ(plugin.recorded().size(), 2u);
}

TEST_F(KubeClient, ExecCredentialIsFetchedAgainAfter401) {
  Plugin plugin;
  plugin.answer_token("rotating-one");
  accept_token("rotating-one");
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  ASSERT_TRUE(run(client.get("/api/v1/namespaces/demo")).ok());

  plugin.answer_token("rotating-two");
  accept_token("rotating-two");
  // The credential carries no expiry, so the client goes on using it until the server refuses it.
  // Taking the token away after the new answer is in place makes the 401 the one sign that a new
  // run is needed.
  accept_token("rotating-one", true);
  const auto since = last_seq();
  auto result = run(client.get("/api/v1/namespaces/demo"));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(plugin.recorded().size(), 2u);
  auto seen = requests_since(since);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("status"), 401);
  EXPECT_EQ(seen[1].at("headers").at("authorization"), "Bearer rotating-two");

  // The plugin's fresh credential is refused too: the 401 is the answer, after one more run.
  plugin.answer_token("never-accepted");
  accept_token("rotating-two", true);
  result = run(client.get("/api/v1/namespaces/demo"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 401u);
  EXPECT_EQ(plugin.recorded().size(), 3u);
}

// Five version() requests at once on `client`; how many of their results pass `counts`.
int count_concurrent_versions(Client client, std::function<bool(const ApiResult<json::value>&)> counts) {
  return run([](Client c, std::function<bool(const ApiResult<json::value>&)> counts) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    int finished = 0, counted = 0;
    for (int i = 0; i < 5; ++i) {
      // The counters are passed by reference and live in the frame of the outer coroutine. That is
      // sound because the outer coroutine does not return before all five tasks have raised
      // `finished`. Each task raises it last, so `counted` is complete once `finished` reaches 5.
      auto task = [](Client c, const std::function<bool(const ApiResult<json::value>&)>& counts, int& finished,
                     int& counted) -> Task<void> {
        auto r = co_await c.version();
        counted += counts(r) ? 1 : 0;
        ++finished;
      }(c, counts, finished, counted);
      // Spawned without waiting, so that all five requests are under way together. Awaiting each
      // one here would run them one after another, and the second would merely find the credential
      // the first had obtained.
      asio::co_spawn(ex, std::move(task), asio::detached);
    }
    asio::steady_timer timer(ex);
    // Looks again every 10 ms. Awaiting the timer hands control back to the executor, which lets
    // the spawned tasks go on; a blocking sleep would hold up the thread they may need.
    while (finished < 5) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return counted;
  }(std::move(client), std::move(counts)));
}

TEST_F(KubeClient, ConcurrentRequestsShareOnePluginRun) {
  test::Env env;
  // Keeps the plugin busy for 0.3 seconds, long enough for all five requests to ask for a
  // credential while the first run is still going.
  env.set("PLUGIN_SLEEP", "0.3");
  Plugin plugin;
  plugin.answer_token("shared-token");
  accept_token("shared-token");
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  const int ok = count_concurrent_versions(client, [](const ApiResult<json::value>& r) { return r.ok(); });
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(plugin.recorded().size(), 1u);
}

// Requests that waited for a run that failed share its failure: behind a plugin that hangs,
// each would otherwise wait its own full time limit.
TEST_F(KubeClient, ConcurrentRequestsShareOneFailedPluginRun) {
  test::Env env;
  env.set("PLUGIN_SLEEP", "0.3");
  env.set("PLUGIN_EXIT", "3");
  env.set("PLUGIN_STDERR", "error: not signed in");
  Plugin plugin;
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  const int failed = count_concurrent_versions(client, [](const ApiResult<json::value>& r) {
    // The end of the message is compared, so each of the five requests must carry the exit status
    // and the plugin's error output, and not a vaguer text for those that merely waited.
    return !r.ok() && r.error().message.ends_with("failed (exit status: 3): error: not signed in");
  });
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(plugin.recorded().size(), 1u);
  // A later request runs the plugin again.
  EXPECT_FALSE(run(client.version()).ok());
  EXPECT_EQ(plugin.recorded().size(), 2u);
}

// A request given up while its plugin runs leaves no plugin behind.
TEST_F(KubeClient, CancelledRequestEndsItsPlugin) {
  test::Env env;
  env.set("PLUGIN_SLEEP", "5");
  Plugin plugin;
  plugin.answer_token("slow-token");
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  const auto started = std::chrono::steady_clock::now();
  bool timed_out = run([](Client c) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The timer is far shorter than the plugin's five seconds, so it wins the race. The `||`
    // operator then cancels the request, which is still waiting for the plugin, and the index of
    // the result tells which side finished: 0 for the request, 1 for the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto request = c.version();
    auto wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(request) || std::move(wait);
    auto first = co_await std::move(race);
    co_return first.index() == 1;
  }(client));
  EXPECT_TRUE(timed_out);
  // `||` completes only after the cancelled side has finished too. Staying below three seconds
  // therefore shows that the cancelled request did not wait for the plugin's five seconds to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  auto calls = plugin.recorded();
  // One recorded call proves that the plugin had really started before the request was given up.
  // Without it the check on the process below would have nothing to look at.
  ASSERT_EQ(calls.size(), 1u);
  const std::string stat = read_file("/proc/" + std::to_string(calls[0].at("pid").as_int64()) + "/stat");
  // Gone, or a zombie whose reaping waits for a runtime that has stopped: not running.
  if (!stat.empty()) {
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, and that name
    // may itself hold spaces or parentheses. Searching for the last ')' and skipping two
    // characters finds it: "123 (exec-plugin.sh) Z 1" gives "Z".
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z");
  }
}

TEST_F(KubeClient, ExecPluginClientCertificate) {
  Plugin plugin;
  // Written by hand, because answer_token() can only produce a status with a token.
  write_file(
      plugin.answer,
      json::serialize(json::object{
          {"apiVersion", "client.authentication.k8s.io/v1"},
          {"kind", "ExecCredential"},
          {"status", json::object{{"clientCertificateData", read_file(api_->process().text("clientCert"))},
                                  {"clientKeyData", read_file(api_->process().text("clientKey"))}}}}));
  Client client = client_for(with_exec(base_config(), plugin.exec()));
  const auto since = last_seq();
  ASSERT_TRUE(run(client.get("/api/v1/namespaces/demo")).ok());
  auto seen = requests_since(since);
  ASSERT_EQ(seen.size(), 1u);
  // The base configuration has no certificate, so this user name can only come from the one the
  // plugin printed. The client has to build its TLS connection with it, and sends no authorization
  // header besides.
  EXPECT_EQ(seen[0].at("user"), "kubernetes-admin");
  EXPECT_FALSE(seen[0].at("headers").as_object().contains("authorization"));

  // Requests made by hand go through the transport that presents that certificate.
  auto request = run(client.authorize(http::Request("GET", "/version")));
  auto transport = run(client.transport());
  ASSERT_TRUE(request.ok() && transport.ok());
  auto status = run([](http::Client t, http::Request r) -> Task<unsigned> {
    auto response = co_await t.send(std::move(r));
    co_return response ? response->status() : 0;
  }(*transport, *request));
  EXPECT_EQ(status, 200u);
}

TEST_F(KubeClient, ExecPluginFailures) {
  const std::string v1 = "client.authentication.k8s.io/v1";
  // Wraps a status into the text of an otherwise valid ExecCredential, so each case that uses it
  // is wrong in one respect only. Cases about the outer object write their JSON out in full.
  auto credential = [&](json::object status, std::string api_version = "client.authentication.k8s.io/v1") {
    return json::serialize(
        json::object{{"apiVersion", api_version}, {"kind", "ExecCredential"}, {"status", std::move(status)}});
  };
  struct Case {
    const char* name;
    std::string answer;
    // Adjusts the plugin's configuration or its environment before the client is made. It is null
    // for the cases where the printed answer alone causes the failure.
    std::function<void(ExecConfig&, test::Env&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "Please sign in at https://login.example", nullptr, "printed no ExecCredential"},
      {"another kind", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"Token"})", nullptr,
       "printed kind \"Token\", not ExecCredential"},
      {"another apiVersion", credential({{"token", "x"}}, "client.authentication.k8s.io/v1beta1"), nullptr,
       "answered with apiVersion \"client.authentication.k8s.io/v1beta1\" where "
       "\"client.authentication.k8s.io/v1\" was asked for"},
      {"no status", R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})", nullptr,
       "printed an ExecCredential without status"},
      {"nothing in the status", credential({}), nullptr, "printed neither a token nor a client certificate"},
      {"a certificate without key", credential({{"clientCertificateData", "pem"}}), nullptr,
       "a client certificate without its key"},
      {"a token that is a number", credential({{"token", 5}}), nullptr, "whose token is not a string"},
      {"bad expiry", credential({{"token", "x"}, {"expirationTimestamp", "tomorrow"}}), nullptr,
       "invalid expirationTimestamp \"tomorrow\""},
      {"a certificate that does not load",
       credential({{"clientCertificateData", "not a pem"}, {"clientKeyData", "not a key"}}), nullptr,
       "TLS: invalid client certificate"},
      {"non-zero exit", "",
       [](ExecConfig&, test::Env& env) {
         env.set("PLUGIN_EXIT", "3");
         env.set("PLUGIN_STDERR", "error: the refresh token has expired; run login");
       },
       "failed (exit status: 3): error: the refresh token has expired; run login"},
      {"output without end", "", [](ExecConfig&, test::Env& env) { env.set("PLUGIN_FLOOD", "garbage"); },
       "printed more than 1048576 bytes on its standard output"},
      {"a flood of error output, then a failure", "",
       [](ExecConfig&, test::Env& env) {
         // Error output is long here, and its end is what matters: the expected text is the last
         // of the noise followed by the final line. The client must keep reading the stream, or
         // the plugin could block on a full pipe, and must keep the tail and not the beginning.
         env.set("PLUGIN_NOISE", "300000");
         env.set("PLUGIN_EXIT", "3");
         env.set("PLUGIN_STDERR", "error: the refresh token has expired; run login");
       },
       "noise\nnoise\nerror: the refresh token has expired; run login"},
      {"missing command", "",
       [](ExecConfig& e, test::Env&) {
         e.command = "tolvane-test-no-such-plugin";
         // The spaces in front and the newline at the end are deliberate: the message is expected
         // to show the hint trimmed, on a line of its own.
         e.install_hint = "  Install it with: brew install no-such-plugin\n";
       },
       "exec plugin \"tolvane-test-no-such-plugin\": command not found\nInstall it with: brew install "
       "no-such-plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Env env;
    Plugin plugin;
    write_file(plugin.answer, c.answer);
    ExecConfig exec = plugin.exec();
    if (c.change) c.change(exec, env);
    Client client = client_for(with_exec(base_config(), exec));
    auto result = run(client.version());
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message, HasSubstr(c.error));
    // Code 0 means that no HTTP answer is behind the error. The plugin failed before a request
    // could be sent, so callers can tell this from a refusal by the server.
    EXPECT_EQ(result.error().code, 0u);
  }
}

// ---- requests ----

TEST_F(KubeClient, ListPagesAndSelectors) {
  Client client = admin();
  const std::string pods = resource_path("v1", "pods", "demo");
  auto whole = run(client.list(pods));
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  const auto all = names(*whole);
  // With at least five pods, pages of two need three requests or more, so the loop below really
  // has to follow continue tokens. The exact number is left open because other tests create and
  // remove pods in the same namespace.
  ASSERT_GE(all.size(), 5u);

  // Page by page with limit and continue.
  std::vector<std::string> paged;
  ListParams params;
  params.limit = 2;
  for (int pages = 0;; ++pages) {
    // Stops the test if the continue tokens never run out, for instance when the client fails to
    // send them and gets the first page again and again.
    ASSERT_LT(pages, 20);
    auto page = run(client.list(pods, params));
    ASSERT_TRUE(page.ok()) << page.error().message;
    auto got = names(*page);
    EXPECT_LE(got.size(), 2u);
    paged.insert(paged.end(), got.begin(), got.end());
    const auto* token = page->at("metadata").as_object().if_contains("continue");
    // The last page may leave the token out or send it empty; both end the loop.
    if (token == nullptr || token->as_string().empty()) break;
    params.continue_token = std::string(token->as_string());
  }
  EXPECT_EQ(paged, all);

  // Every page at once: one list object, no continue left, one request per page.
  auto since = last_seq();
  auto every = run(client.list_all(pods, {}, 2));
  ASSERT_TRUE(every.ok()) << every.error().message;
  EXPECT_EQ(names(*every), all);
  EXPECT_EQ(every->at("kind"), "PodList");
  EXPECT_FALSE(every->at("metadata").as_object().contains("continue"));
  // One request per page, rounded up: five pods give (5 + 1) / 2 = 3 requests, and six give 7 / 2
  // = 3 as well.
  EXPECT_EQ(requests_since(since).size(), (all.size() + 1) / 2);
  // A server that hands the same token out again would page round for ever: the list fails.
  control("POST", "faults", json::object{{"path", pods}, {"repeatContinue", true}, {"times", 1}});
  since = last_seq();
  auto looping = run(client.list_all(pods, {}, 2));
  // Removed before the assertions, since a failed ASSERT leaves the test at once and the rule
  // would then stay behind in the shared double.
  control("DELETE", "faults");
  ASSERT_FALSE(looping.ok());
  EXPECT_THAT(looping.error().message, HasSubstr("repeated its continue token"));
  // The first answer supplies the token and the second repeats it. The client has to notice there
  // and not send a third request.
  EXPECT_EQ(requests_since(since).size(), 2u);
  since = last_seq();
  auto single = run(client.list_all(pods));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(names(*single), all);
  auto seen = requests_since(since);
  ASSERT_EQ(seen.size(), 1u);
  // Without a page size no limit is sent, so the server returns the whole list in a single answer.
  EXPECT_EQ(seen[0].at("query"), "");

  // Selectors reach the server as written, whatever characters they hold.
  ListParams selectors;
  selectors.label_selector = "app in (web, api),tier!=db";
  // The characters &, =, +, # and % all mean something in a URL, and would split or cut the query
  // if they were sent as they are. The comparison is with the parameters as the double decoded
  // them, so it holds only if each was escaped correctly.
  selectors.field_selector = "metadata.name!=a&b=c+d#e%f,status.phase=Running";
  since = last_seq();
  auto selected = run(client.list(pods, selectors));
  ASSERT_TRUE(selected.ok()) << selected.error().message;
  seen = requests_since(since);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("params").at("labelSelector"), json::array{selectors.label_selector});
  EXPECT_EQ(seen[0].at("params").at("fieldSelector"), json::array{selectors.field_selector});
  ListParams by_label;
  by_label.label_selector = "app in (web, api)";
  by_label.field_selector = "metadata.name!=web-7d9f8c6b5d-4xk2p";
  auto narrowed = run(client.list(pods, by_label));
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().message;
  // The label selector keeps the web and api pods, and the field selector then takes one web pod
  // away. The pods that PostAndEviction creates have no labels, so they could not turn up here
  // even if they were left over.
  EXPECT_EQ(names(*narrowed), (std::vector<std::string>{"api-5f6d7c8b9-x2x4z", "web-7d9f8c6b5d-9mq7r",
                                                        "web-7d9f8c6b5d-tz5wn"}));

  // An old resourceVersion on a path that already has a query.
  ListParams rv;
  rv.resource_version = "0";
  since = last_seq();
  ASSERT_TRUE(run(client.list(pods + "?timeoutSeconds=10", rv)).ok());
  // The path brings its own "?", so the client has to continue the query with "&" and keep what
  // was there in front.
  EXPECT_EQ(requests_since(since).at(0).at("query"), "timeoutSeconds=10&resourceVersion=0");
}

TEST_F(KubeClient, ListEachHandsOutTheItemsOfListOneByOne) {
  Client client = admin();
  const std::string pods = resource_path("v1", "pods", "demo");
  auto whole = run(client.list(pods));
  ASSERT_TRUE(whole.ok()) << whole.error().message;

  json::array items;
  Outcome listed = run(client.list_each(pods, [&items](json::value item) { items.push_back(std::move(item)); }));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // Same items, same content and same order as in the whole list, so callers can switch from
  // `list` to `list_each` without seeing a difference.
  EXPECT_EQ(items, whole->at("items").as_array());

  // A refused list fails with the text `list` gives it, and hands out nothing.
  control("POST", "faults", json::object{{"path", pods}, {"status", 503}, {"times", 2}});
  auto refused = run(client.list(pods));
  ASSERT_FALSE(refused.ok());
  // Still holds the items of the successful pass, which would hide whether the refused one handed
  // anything out.
  items.clear();
  Outcome failed = run(client.list_each(pods, [&items](json::value item) { items.push_back(std::move(item)); }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, refused.error().message);
  EXPECT_TRUE(items.empty());
}

TEST_F(KubeClient, ApplyCreatesThenChanges) {
  Client client = admin();
  const std::string path = resource_path("v1", "configmaps", "demo", "h2-applied");
  const std::string first =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: h2-applied\n  namespace: demo\n"
      "data:\n  color: blue\n";
  const auto since = last_seq();
  auto created = run(client.apply(path, first));
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->at("data").at("color"), "blue");
  auto seen = requests_since(since);
  // A single PATCH creates the object: the client does not first ask whether it exists. With
  // server-side apply the server decides between creating and changing, so there is no gap between
  // a check and a write.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("method"), "PATCH");
  // Server-side apply records which manager owns each field. The fixed name lets later applies
  // count as the same owner, and `force` takes over fields that another manager holds instead of
  // failing with a conflict.
  EXPECT_EQ(seen[0].at("query"), "fieldManager=tolvane&force=true");
  EXPECT_EQ(seen[0].at("headers").at("content-type"), "application/apply-patch+yaml");

  // This time the manifest is JSON. It goes through the same call, because JSON is also valid
  // YAML.
  auto changed = run(client.apply(path, R"({"apiVersion":"v1","kind":"ConfigMap",)"
                                        R"("metadata":{"name":"h2-applied","namespace":"demo"},)"
                                        R"("data":{"color":"green"}})"));
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed->at("data").at("color"), "green");
  auto read = run(client.get(path));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->at("data").at("color"), "green");

  // Merge patch, then delete with options, then it is gone.
  auto patched = run(client.patch(path, "application/merge-patch+json", R"({"data":{"size":"xl"}})"));
  ASSERT_TRUE(patched.ok()) << patched.error().message;
  EXPECT_EQ(patched->at("data").at("size"), "xl");
  auto removed = run(client.remove(path, json::object{{"propagationPolicy", "Foreground"}}));
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(removed->at("kind"), "Status");
  auto gone = run(client.get(path));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, 404u);
  EXPECT_EQ(gone.error().reason, "NotFound");
  EXPECT_EQ(gone.error().message, "configmaps \"h2-applied\" not found");
}

TEST_F(KubeClient, PostAndEviction) {
  Client client = admin();
  const std::string pods = resource_path("v1", "pods", "demo");
  for (const char* name : {"h2-evict-me", "h2-evict-later"}) {
    json::value pod = json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":""},
        "spec":{"containers":[{"name":"c","image":"busybox"}]}})");
    pod.at("metadata").as_object()["name"] = name;
    auto created = run(client.post(pods, pod));
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(created->at("metadata").at("name"), name);
  }
  // The rule matches on both the method and the full eviction path, so creating the pod above and
  // reading it afterwards are not affected.
  control("POST", "faults",
          json::object{{"method", "POST"},
                       {"path", resource_path("v1", "pods", "demo", "h2-evict-later", "eviction")},
                       {"status", 429},
                       {"times", 1}});
  struct Case {
    const char* pod;
    unsigned code;  // 201: evicted
    std::string message;
  };
  // The order of the cases matters. The second uses up the fault, which lets the third evict the
  // same pod; the fourth is refused by the double itself, on account of a disruption budget, and
  // needs no rule.
  const std::vector<Case> cases = {
      {"h2-evict-me", 201, ""},
      {"h2-evict-later", 429, "Too many requests, please try again later."},
      {"h2-evict-later", 201, ""},  // the fault answered once only
      {"web-7d9f8c6b5d-4xk2p", 429, "Cannot evict pod as it would violate the pod's disruption budget."},
      {"no-such-pod", 404, "pods \"no-such-pod\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pod) + " " + std::to_string(c.code));
    json::object eviction{{"apiVersion", "policy/v1"},
                          {"kind", "Eviction"},
                          {"metadata", json::object{{"name", c.pod}, {"namespace", "demo"}}}};
    auto result = run(client.post(resource_path("v1", "pods", "demo", c.pod, "eviction"), eviction));
    // The result does not carry the status code of a success, so 201 merely marks the cases that
    // should work. They are checked by the Status in the answer and by the pod being gone
    // afterwards.
    if (c.code == 201) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->at("status"), "Success");
      EXPECT_EQ(run(client.get(resource_path("v1", "pods", "demo", c.pod))).error().code, 404u);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST_F(KubeClient, Discovery) {
  Client client = admin();
  auto version = run(client.version());
  ASSERT_TRUE(version.ok()) << version.error().message;
  EXPECT_EQ(version->at("gitVersion"), "v1.32.4");
  auto core = run(client.core_versions());
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core->at("kind"), "APIVersions");
  EXPECT_EQ(core->at("versions"), json::array{"v1"});
  auto groups = run(client.api_groups());
  ASSERT_TRUE(groups.ok());
  std::vector<std::string> group_names;
  for (const auto& g : groups->at("groups").as_array()) group_names.emplace_back(g.at("name").as_string());
  // A superset, so the double may offer further API groups without breaking this test.
  EXPECT_THAT(group_names, ::testing::IsSupersetOf({"apps", "batch", "policy"}));
  struct Case {
    std::string group_version, resource;
  };
  // Kubernetes serves the core version "v1" under /api and named groups such as "apps/v1" under
  // /apis. The cases cover both forms of `group_version`.
  for (const auto& c :
       std::vector<Case>{{"v1", "pods"}, {"apps/v1", "deployments"}, {"policy/v1", "poddisruptionbudgets"}}) {
    auto list = run(client.api_resources(c.group_version));
    ASSERT_TRUE(list.ok()) << list.error().message;
    EXPECT_EQ(list->at("groupVersion"), json::value(c.group_version));
    std::vector<std::string> resources;
    for (const auto& r : list->at("resources").as_array()) resources.emplace_back(r.at("name").as_string());
    EXPECT_THAT(resources, ::testing::Contains(c.resource));
  }
  auto missing = run(client.api_resources("nothing.example/v1"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 404u);
}

TEST_F(KubeClient, FollowedLog) {
  Client client = admin();
  const std::string pod = "web-7d9f8c6b5d-tz5wn";
  auto marks = run([](Client c, std::string pod) -> Task<std::vector<std::string>> {
    // This has to return once the answer has begun and not when it is complete: the log ends only
    // after the loop below has seen both lines and asked for the end.
    auto response = co_await c.open_stream(resource_path("v1", "pods", "demo", pod, "log") + "?follow=true");
    // A throw, since ASSERT macros contain a plain `return`, which a coroutine does not allow.
    if (!response) throw std::runtime_error(response.error().message);
    // Lines that arrive while the log is followed, then the container's end.
    control("POST", "logs",
            json::object{
                {"namespace", "demo"}, {"pod", pod}, {"lines", json::array{"h2 mark one", "h2 mark two"}}});
    std::vector<std::string> seen;
    for (;;) {
      auto line = co_await response->read_line();
      if (!line) throw std::runtime_error(line.error().message);
      // There are three outcomes: an error, a line, or an empty optional once the log has ended.
      // An empty line of the log is still a line and does not end the loop.
      if (!*line) break;
      // Skips lines the container had logged before, which come first when a log is followed.
      if (line->value().starts_with("h2 mark")) seen.push_back(**line);
      if (seen.size() == 2)
        control("POST", "logs", json::object{{"namespace", "demo"}, {"pod", pod}, {"end", true}});
    }
    co_return seen;
  }(client, pod));
  EXPECT_EQ(marks, (std::vector<std::string>{"h2 mark one", "h2 mark two"}));

  auto missing = run(client.open_stream(resource_path("v1", "pods", "demo", "no-such-pod", "log")));
  // A refusal is reported when the stream is opened, with the message from the server's Status, so
  // callers need not read the body to find out that there is no log.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 404u);
  EXPECT_EQ(missing.error().message, "pods \"no-such-pod\" not found");
}

TEST_F(KubeClient, ErrorsWithoutStatusAndTransportFailures) {
  Client client = admin();
  // The control API answers in JSON but not with a Status object. The message is then put together
  // from the status line and the body, and the reason stays empty.
  auto plain = run(client.get("/__double/no-such-endpoint"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().code, 404u);
  EXPECT_EQ(
      plain.error().message,
      "the server answered HTTP 404 Not Found: {\"error\":\"no control endpoint GET no-such-endpoint\"}");
  EXPECT_EQ(plain.error().reason, "");

  // A fault rule answers with a Status of its own.
  control("POST", "faults",
          json::object{{"path", "/api/v1/namespaces/kube-public"}, {"status", 503}, {"times", 1}});
  auto unavailable = run(client.get("/api/v1/namespaces/kube-public"));
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().code, 503u);
  EXPECT_EQ(unavailable.error().reason, "ServiceUnavailable");
  EXPECT_EQ(unavailable.error().message, "the server is currently unable to handle the request");

  // Nothing listens on that port: the transport's own message, no status code.
  Config closed = cert_config();
  closed.server = "https://127.0.0.1:1";
  auto refused = run(client_for(closed).version());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 0u);
  EXPECT_THAT(refused.error().message, HasSubstr("127.0.0.1:1"));
}

TEST(KubeErrors, ErrorFromBody) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message, reason;
  };
  // Longer than the 300 characters of a body that a message may quote. The expected text is cut
  // there and ends in "...".
  const std::string long_line(400, 'x');
  // A Status gives its own message, else its reason, else just "HTTP 500". Any other body becomes
  // the status line and the first line of the text, trimmed. An empty body, or one that is not
  // valid UTF-8, adds nothing, and 555 has no standard phrase, so the number stands alone.
  const std::vector<Case> cases = {
      {409,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Operation cannot be fulfilled",)"
       R"("reason":"Conflict","code":409})",
       "Operation cannot be fulfilled", "Conflict"},
      {410, R"({"kind":"Status","status":"Failure","reason":"Expired","code":410})", "Expired", "Expired"},
      {500, R"({"kind":"Status","status":"Failure"})", "HTTP 500", ""},
      {404, "404 page not found\nsecond line", "the server answered HTTP 404 Not Found: 404 page not found",
       ""},
      {502, "", "the server answered HTTP 502 Bad Gateway", ""},
      {403, R"({"kind":"Pod"})", "the server answered HTTP 403 Forbidden: {\"kind\":\"Pod\"}", ""},
      {555, "  \tbroken\r\n", "the server answered HTTP 555: broken", ""},
      {500, long_line, "the server answered HTTP 500 Internal Server Error: " + std::string(300, 'x') + "...",
       ""},
      {500, "bad \xff byte", "the server answered HTTP 500 Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ApiError e = Client::error_from(c.status, c.body);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.code, c.status);
  }
}

// ---- TLS and proxies ----

TEST_F(KubeClient, TlsOptions) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool works;
  };
  // The port changes from run to run, so the case that replaces the server's address has to take
  // it from the running double.
  const std::string port = std::to_string(api_->process().port());
  const std::vector<Case> cases = {
      {"a name in the certificate", [](Config& c) { c.transport.tls.server_name = "kubernetes.default"; },
       true},
      {"a name not in the certificate", [](Config& c) { c.transport.tls.server_name = "wrong.example"; },
       false},
      {"a host name the certificate does not hold, with a server name that it does",
       [&](Config& c) {
         c.server = "https://localhost:" + port;
         // The name to verify is separate from the host to connect to. The connection goes to
         // localhost, while the certificate is checked for "kubernetes", which it does hold.
         c.transport.tls.server_name = "kubernetes";
       },
       true},
      {"system roots only", [](Config& c) { c.transport.tls.ca_pem.clear(); }, false},
      {"system roots, verification skipped",
       [](Config& c) {
         c.transport.tls.ca_pem.clear();
         // The same empty CA as in the case before, which fails. Only the skipped verification
         // makes the difference here.
         c.transport.tls.insecure_skip_verify = true;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = cert_config();
    c.change(config);
    auto result = run(client_for(config).version());
    EXPECT_EQ(result.ok(), c.works) << (result.ok() ? "" : result.error().message);
    if (!c.works && !result.ok()) {
      // The failure must come from the TLS layer. Without this check a case would also pass when
      // the double could not be reached at all.
      EXPECT_THAT(result.error().message, HasSubstr("TLS"));
    }
  }
}

TEST_F(KubeClient, ProxyUrl) {
  test::Env env;
  // Proxy settings of the machine that runs the tests would otherwise decide the outcome. Both
  // spellings are removed, since both are in common use.
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.unset(name);
  }
  NodeProcess proxy("doubles/connect_proxy.mjs", {});
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string authority = api_->process().text("server").substr(std::string("https://").size());
  // Reading the log also empties it, so each call returns the connections made since the one
  // before. That is why the counts below are 1 and then 0 and do not add up.
  auto proxy_log = [&] {
    auto client = http::Client::create();
    http::Request request("GET", proxy_url + "/_log");
    return json::parse(run([](http::Client c, http::Request r) -> Task<std::string> {
      auto response = co_await c.send(std::move(r));
      auto body = co_await response->read_all(1 << 20);
      co_return *body;
    }(*client, std::move(request))));
  };

  // From the cluster's proxy-url, and from the environment.
  Config config = cert_config();
  config.transport.proxy_url = proxy_url;
  ASSERT_TRUE(run(client_for(config).version()).ok());
  EXPECT_EQ(proxy_log(),
            json::parse(R"([{"method":"CONNECT","target":")" + authority + R"(","authorized":true}])"));

  env.set("HTTPS_PROXY", proxy_url);
  // This client has no proxy of its own in the configuration, so the one connection in the log
  // must come from the environment variable.
  ASSERT_TRUE(run(admin().version()).ok());
  EXPECT_EQ(proxy_log().as_array().size(), 1u);
  // HTTPS_PROXY is still set, so the empty log shows that NO_PROXY takes precedence for this host
  // and the request went out directly.
  env.set("NO_PROXY", "127.0.0.1");
  ASSERT_TRUE(run(admin().version()).ok());
  EXPECT_EQ(proxy_log().as_array().size(), 0u);
}

// ---- the double's own kubeconfig, read as a user's kubeconfig is ----

TEST_F(KubeClient, ContextsOfAKubeconfigFile) {
  auto kubeconfig = read_kubeconfig_file(api_->process().text("kubeconfig"));
  ASSERT_TRUE(kubeconfig.ok()) << kubeconfig.error().message;
  struct Case {
    std::string context, ns;
  };
  for (const auto& c :
       std::vector<Case>{{"double", "default"}, {"double-token", "demo"}, {"double-basic", "default"}}) {
    SCOPED_TRACE(c.context);
    auto config = config_for_context(*kubeconfig, c.context);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->default_namespace, c.ns);
    Client client = client_for(*config);
    EXPECT_EQ(client.server(), api_->process().text("server"));
    EXPECT_EQ(client.default_namespace(), c.ns);
    // Building the client does not contact the server. This request is what proves that the
    // credentials read from the context are accepted.
    auto list = run(client.list(resource_path("v1", "pods", client.default_namespace())));
    ASSERT_TRUE(list.ok()) << list.error().message;
  }
}

}  // namespace
}  // namespace tolvane::kube
