// The account exchange and the served-certificate fetch, against a Node double of the
// maker's API that logs every request it receives.
#include "front/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "front/tls.h"
#include "node_process.h"
#include "state/paths.h"
#include "support.h"
#include "util/base64.h"

namespace tolvane::front::account {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- helpers ----

using test::Env;
using test::read_file;
using test::run;
using test::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

fs::path make_temp_dir() {
  char tmpl[] = "/tmp/tolvane-auth-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

// The maker's API double. Every request it receives is appended to its log.
class MakerApi {
 public:
  explicit MakerApi(std::vector<std::string> args)
      : dir_("tolvane-auth-test"), log_(dir_.path / "requests.log"), process_("doubles/maker_api.mjs", [&] {
          args.insert(args.begin(), {"--until-stdin-closes", "--log", log_.string()});
          return std::move(args);
        }()) {}

  std::string origin(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(process_.port());
  }

  // The requests logged since the last call.
  std::vector<json::object> new_requests() {
    std::vector<json::object> out;
    std::istringstream lines(read_file(log_));
    std::string line;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
      if (n >= seen_) out.push_back(json::parse(line).as_object());
    }
    seen_ += out.size();
    return out;
  }

 private:
  test::TempDir dir_;
  fs::path log_;
  test::NodeProcess process_;
  std::size_t seen_ = 0;
};

// A certificate pair made by the local-certificate code in a home of its own: the leaf is
// valid for 127.0.0.1, so it serves as the double's HTTPS certificate too.
struct Pair {
  fs::path home;
  std::string ca, chain, key;
  fs::path ca_path, chain_path, key_path;

  Pair() : home(make_temp_dir()) {
    Env env;
    env.set("TOLVANE_HOME", home.string());
    if (!tls::server_config().ok()) throw std::runtime_error("local certificates");
    ca_path = paths::cert_path();
    chain_path = tls::leaf_chain_path();
    key_path = tls::leaf_key_path();
    ca = read_file(ca_path);
    chain = read_file(chain_path);
    key = read_file(key_path);
  }
  ~Pair() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
};

// ---- pure functions ----

TEST(AuthOrigin, FollowsTheUrlStandardAndFallsBackToText) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/authorize", "http://127.0.0.1:8080"},
      {"https://localhost:443/authorize", "https://localhost"},
      {"https://api.example.com/authorize?next=1#top", "https://api.example.com"},
      {"HTTPS://API.Example.COM/Authorize", "https://api.example.com"},
      {"https://user:secret@api.example.com:8443/authorize", "https://api.example.com:8443"},
      {"https://api.example.com:0443/", "https://api.example.com"},
      {"http://api.example.com:80", "http://api.example.com"},
      {"http://api.example.com:/authorize", "http://api.example.com"},
      {"ws://h:80/x", "ws://h"},
      {"wss://h:443/x", "wss://h"},
      {"wss://h:80/x", "wss://h:80"},
      {"ftp://h:21/x", "ftp://h"},
      {"http://[::1]:80/authorize", "http://[::1]"},
      {"https://[2001:DB8:0:0:0:0:0:1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://[::ffff:7f00:1]/", "https://[::ffff:7f00:1]"},
      {"http://0x7f.1:8080/authorize", "http://127.0.0.1:8080"},
      {"http://2130706433/", "http://127.0.0.1"},
      {"https://%61pi.example.com/", "https://api.example.com"},
      {"  https://api.example.com/authorize\n", "https://api.example.com"},
      {"https://api.exa\tmple.com/", "https://api.example.com"},
      {"https:\\\\api.example.com\\authorize", "https://api.example.com"},
      {"https:api.example.com/authorize", "https://api.example.com"},
      {"custom://Host.Name:99/authorize", "custom://Host.Name:99"},
      {"file://server/share", "file://server"},
      // No parse, or no host: the text without trailing "/" and "/authorize".
      {"localhost/authorize/", "localhost"},
      {"localhost/authorize/authorize", "localhost"},
      {"localhost:8080/authorize", "localhost:8080"},
      {"", ""},
      {"https://", "https:"},
      {"https://api.example.com:99999/authorize", "https://api.example.com:99999"},
      {"http://256.1.1.1/authorize", "http://256.1.1.1"},
      {"http://user@/authorize", "http://user@"},
      {"https://exa mple.com/authorize", "https://exa mple.com"},
      {"mailto:someone@example.com/authorize", "mailto:someone@example.com"},
      {"file:///authorize", "file://"},
      {"https://bücher.example/authorize", "https://bücher.example"},
  };
  for (const auto& [base, origin] : cases) EXPECT_EQ(auth_origin(base), origin) << base;
}

TEST(AuthOrigin, EndpointsFollowTheOrigin) {
  EXPECT_EQ(exchange_endpoint("http://127.0.0.1:8080/authorize"),
            "http://127.0.0.1:8080/v1/oauth-key/exchange");
  EXPECT_EQ(exchange_endpoint("https://localhost:443/authorize"), "https://localhost/v1/oauth-key/exchange");
  EXPECT_EQ(exchange_endpoint("localhost/authorize/"), "localhost/v1/oauth-key/exchange");
  EXPECT_EQ(exchange_endpoint(""), "/v1/oauth-key/exchange");
}

TEST(AuthEnvironment, VariablesAreReadAtEachCall) {
  Env env;
  env.unset("TOLVANE_OAUTH_URL");
  env.unset("TOLVANE_CERT_URL");
  const std::string fallback = TOLVANE_DEFAULT_OAUTH_URL;
  EXPECT_EQ(oauth_base(), fallback);
  EXPECT_THAT(fallback, StartsWith("https://"));
  EXPECT_EQ(fallback.substr(fallback.size() - 10), "/authorize");
  EXPECT_EQ(cert_url(), auth_origin(fallback) + "/v1/engine/cert");
  EXPECT_THAT(cert_url(), Not(HasSubstr("authorize")));

  env.set("TOLVANE_OAUTH_URL", "http://127.0.0.1:8080/authorize");
  EXPECT_EQ(oauth_base(), "http://127.0.0.1:8080/authorize");
  EXPECT_EQ(cert_url(), "http://127.0.0.1:8080/v1/engine/cert");
  env.set("TOLVANE_OAUTH_URL", "");
  EXPECT_EQ(oauth_base(), "");
  env.set("TOLVANE_OAUTH_URL", "https://api.example.com/\xff");
  EXPECT_EQ(oauth_base(), fallback) << "a value that is not UTF-8 counts as unset";

  env.set("TOLVANE_CERT_URL", "https://certs.example.com/engine");
  EXPECT_EQ(cert_url(), "https://certs.example.com/engine");
  env.set("TOLVANE_CERT_URL", "");
  EXPECT_EQ(cert_url(), "");
  env.set("TOLVANE_CERT_URL", "\xc3\x28");
  EXPECT_EQ(cert_url(), auth_origin(fallback) + "/v1/engine/cert");
}

std::string token_with_payload(const std::string& payload) {
  return "eyJhbGciOiJub25lIn0." + util::base64url_encode(payload) + ".sig";
}

TEST(JwtSubject, ReadsTheSubClaimStrictly) {
  // {"sub":"ab"} is 12 bytes: no padding. {"sub":"a"} is 11: its last symbol has unused bits.
  const std::string eleven = util::base64url_encode(R"({"sub":"a"})");
  std::string bent = eleven;
  bent.back() = bent.back() == 'z' ? '0' : static_cast<char>(bent.back() + 1);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {token_with_payload(R"({"sub":"user-1","exp":1})"), "user-1"},
      {"h." + util::base64url_encode(R"({"sub":"no-third-part"})"), "no-third-part"},
      {"h." + eleven + ".s", "a"},
      {"h." + eleven + "=.s", std::nullopt},
      {"h." + bent + ".s", std::nullopt},
      {"h." + util::base64_encode(R"({"sub":"u?>"})") + ".s", std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"h..s", std::nullopt},
      {token_with_payload(R"({"sub":""})"), std::nullopt},
      {token_with_payload(R"({"sub":42})"), std::nullopt},
      {token_with_payload(R"({"user":"x"})"), std::nullopt},
      {token_with_payload(R"(["sub"])"), std::nullopt},
      {token_with_payload("not json"), std::nullopt},
  };
  for (const auto& [token, sub] : cases) EXPECT_EQ(jwt_subject(token), sub) << token;
}

TEST(ParseExchange, TakesTheFirstUsableTokenAndPrincipal) {
  const std::string with_sub = token_with_payload(R"({"sub":"from-sub"})");
  const std::string padded = "h." + util::base64url_encode(R"({"sub":"a"})") + "=.s";
  struct Case {
    std::string body;
    std::string token, uid, error;
  };
  const Case cases[] = {
      {R"({"authToken":"","token":"T","uid":"u"})", "T", "u", ""},
      {R"({"authToken":5,"auth_token":"A","uid":"u"})", "A", "u", ""},
      {R"({"authToken":" spaced ","uid":"u"})", " spaced ", "u", ""},
      {R"({"authToken":")" + with_sub + R"(","uid":"u"})", with_sub, "from-sub", ""},
      {R"({"token":"plain","uid":"","userId":"U2","user_id":"U3"})", "plain", "U2", ""},
      {R"({"token":")" + padded + R"(","user_id":"U3"})", padded, "U3", ""},
      {R"({"token":"a.!!!.c","userId":"U2"})", "a.!!!.c", "U2", ""},
      {R"({"token":"plain","uid":7})", "", "", "exchange returned no principal"},
      {R"({"uid":"u"})", "", "", "exchange returned no auth token"},
      {"", "", "", "exchange returned no auth token"},
      {"<html>nope</html>", "", "", "exchange returned no auth token"},
      {R"(["authToken"])", "", "", "exchange returned no auth token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = parse_exchange(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->auth_token, c.token);
      EXPECT_EQ(got->uid, c.uid);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, AuthError::Rejected);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(BackendError, JoinsMessageAndCode) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":{"message":"key expired","code":"expired_key"}})", "key expired (expired_key)"},
      {R"({"error":{"code":"consumed"}})", "consumed"},
      {R"({"error":{"message":"gone","code":""}})", "gone"},
      {R"({"error":{"message":3,"code":"c"}})", "c"},
      {R"({"error":{"message":"","code":""}})", std::nullopt},
      {R"({"error":"nope"})", std::nullopt},
      {R"({"message":"top level"})", std::nullopt},
      {"<html></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(backend_error(body), text) << body;
}

TEST(AuthErrorDisplay, NetworkErrorsCarryAPrefix) {
  EXPECT_EQ(AuthError::rejected("OAuth key rejected").display(), "OAuth key rejected");
  EXPECT_EQ(AuthError::network("oauth exchange failed (HTTP 404)").display(),
            "network error: oauth exchange failed (HTTP 404)");
}

TEST(Field, PicksTheFirstNonEmptyString) {
  json::value v = json::parse(R"({"fullchain":"","cert":"C","key":7,"privkey":"P"})");
  EXPECT_EQ(field(v, {"fullchain", "cert"}), "C");
  EXPECT_EQ(field(v, {"key", "privkey", "privateKey"}), "P");
  EXPECT_EQ(field(v, {"missing"}), std::nullopt);
  EXPECT_EQ(field(json::parse(R"(["cert"])"), {"cert"}), std::nullopt);
}

// ---- against the double ----

class AuthApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new Pair();
    api_ = new MakerApi({"--pair-chain", pair_->chain_path.string(), "--pair-key", pair_->key_path.string()});
  }
  static void TearDownTestSuite() {
    delete api_;
    delete pair_;
  }

  void SetUp() override {
    home_ = make_temp_dir();
    env_.set("TOLVANE_HOME", home_.string());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                             "TOLVANE_CERT_URL"}) {
      env_.unset(name);
    }
    env_.set("TOLVANE_OAUTH_URL", api_->origin() + "/authorize");
    api_->new_requests();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  Result<Exchange, AuthError> exchange(const std::string& key,
                                       std::chrono::milliseconds timeout = kRequestTimeout) {
    return run(exchange_oauth_key(oauth_base(), key, timeout));
  }

  Result<void, AuthError> fetch(const std::string& token,
                                std::chrono::milliseconds timeout = kRequestTimeout) {
    return run(fetch_served_cert(token, timeout));
  }

  // An earlier pair in the runtime directory, which failed fetches must leave alone.
  void store_earlier_pair() {
    ASSERT_TRUE(paths::ensure_runtime_dir().ok());
    write_file(paths::real_chain_path(), "earlier chain\n");
    write_file(paths::real_key_path(), "earlier key\n");
  }

  static Pair* pair_;
  static MakerApi* api_;
  Env env_;
  fs::path home_;
};
Pair* AuthApiTest::pair_ = nullptr;
MakerApi* AuthApiTest::api_ = nullptr;

TEST_F(AuthApiTest, ExchangeOutcomeFollowsTheStatus) {
  struct Case {
    const char* key;
    AuthError::Kind kind;
    std::string message;  // empty: success
  };
  const std::string refused = "oauth exchange refused: ";
  const std::string default_refusal =
      refused + "the one-time key was rejected (unknown, consumed, or expired)";
  const Case cases[] = {
      {"good", AuthError::Rejected, ""},
      {"uid-only", AuthError::Rejected, ""},
      {"no-token", AuthError::Rejected, "exchange returned no auth token"},
      {"no-principal", AuthError::Rejected, "exchange returned no principal"},
      {"html", AuthError::Rejected, "exchange returned no auth token"},
      {"status-204", AuthError::Rejected, "exchange returned no auth token"},
      {"refused-full", AuthError::Rejected, refused + "key expired (expired_key)"},
      {"refused-code", AuthError::Rejected, refused + "consumed"},
      {"refused-string", AuthError::Rejected, default_refusal},
      {"refused-html", AuthError::Rejected, default_refusal},
      {"status-400", AuthError::Rejected, default_refusal},
      {"status-409", AuthError::Rejected, default_refusal},
      {"unknown-key", AuthError::Rejected, refused + "unknown one-time key (invalid_key)"},
      {"status-401", AuthError::Rejected, "OAuth key rejected"},
      {"status-403", AuthError::Rejected, "OAuth key rejected"},
      {"status-302", AuthError::Network, "oauth exchange failed (HTTP 302)"},
      {"status-402", AuthError::Network, "oauth exchange failed (HTTP 402)"},
      {"status-404", AuthError::Network, "oauth exchange failed (HTTP 404)"},
      {"status-405", AuthError::Network, "oauth exchange failed (HTTP 405)"},
      {"status-408", AuthError::Network, "oauth exchange failed (HTTP 408)"},
      {"status-500", AuthError::Network, "oauth exchange failed (HTTP 500)"},
      {"status-503", AuthError::Network, "oauth exchange failed (HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = exchange(c.key);
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_FALSE(got->uid.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.message);
    }
    EXPECT_EQ(api_->new_requests().size(), 1u) << "exactly one request, no retry";
  }
  auto good = exchange("good");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->uid, "user-good") << "the token's subject wins over \"uid\"";
  EXPECT_EQ(jwt_subject(good->auth_token), "user-good");
  EXPECT_EQ(exchange("uid-only")->uid, "uid-7");
}

TEST_F(AuthApiTest, TheKeyIsSentTrimmedOnceWithoutABody) {
  for (const std::string key : {"  good\t\n", "\u3000good\u00a0"}) {
    ASSERT_TRUE(exchange(key).ok());
    auto requests = api_->new_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("method"), "POST");
    EXPECT_EQ(requests[0].at("path"), "/v1/oauth-key/exchange");
    EXPECT_EQ(requests[0].at("authorization"), "Bearer good");
    EXPECT_EQ(requests[0].at("bodyLength"), 0);
  }
}

TEST_F(AuthApiTest, ABlankKeyMakesNoRequest) {
  for (const char* key : {"", "   ", "\t\u2003\n"}) {
    auto got = exchange(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, AuthError::Rejected);
    EXPECT_EQ(got.error().message, "no OAuth key provided");
  }
  EXPECT_TRUE(api_->new_requests().empty());
}

TEST_F(AuthApiTest, UnreachableOrUnusableApiIsANetworkError) {
  env_.set("TOLVANE_OAUTH_URL", "");
  auto empty = exchange("good");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, AuthError::Network);
  EXPECT_FALSE(empty.error().message.empty());

  // A port where nobody listens.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  env_.set("TOLVANE_OAUTH_URL", "http://127.0.0.1:" + std::to_string(closed_port) + "/authorize");
  auto refused = exchange("good");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AuthError::Network);

  // A key with a control character cannot be put in a header.
  env_.set("TOLVANE_OAUTH_URL", api_->origin() + "/authorize");
  auto bad_header = exchange("go\x01od");
  ASSERT_FALSE(bad_header.ok());
  EXPECT_EQ(bad_header.error().kind, AuthError::Network);
  EXPECT_TRUE(api_->new_requests().empty());
}

TEST_F(AuthApiTest, TheTimeOutCoversTheHeadAndTheBody) {
  auto no_head = exchange("slow-head-5000", 300ms);
  ASSERT_FALSE(no_head.ok());
  EXPECT_EQ(no_head.error().kind, AuthError::Network);
  EXPECT_THAT(no_head.error().message, HasSubstr("timed out"));

  // The status came in time, the body did not: judged by the status with an empty body.
  auto no_body = exchange("slow-body-5000", 300ms);
  ASSERT_FALSE(no_body.ok());
  EXPECT_EQ(no_body.error().kind, AuthError::Rejected);
  EXPECT_EQ(no_body.error().message, "exchange returned no auth token");
}

TEST_F(AuthApiTest, HttpsApiIsTrustedThroughTheSystemRoots) {
  MakerApi secure({"--tls-cert", pair_->chain_path.string(), "--tls-key", pair_->key_path.string()});
  env_.set("TOLVANE_OAUTH_URL", secure.origin("https") + "/authorize");

  // The test authority is not among the system's roots.
  auto untrusted = exchange("good");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, AuthError::Network);

  env_.set("SSL_CERT_FILE", pair_->ca_path.string());
  env_.unset("SSL_CERT_DIR");
  auto trusted = exchange("good");
  ASSERT_TRUE(trusted.ok()) << trusted.error().display();
  EXPECT_EQ(trusted->uid, "user-good");

  ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  auto fetched = fetch(trusted->auth_token);
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  auto requests = secure.new_requests();
  ASSERT_EQ(requests.size(), 2u) << "the untrusted attempt ended in the handshake";
  EXPECT_EQ(requests[1].at("path"), "/v1/engine/cert");
  EXPECT_EQ(requests[1].at("authorization"), json::value("Bearer " + trusted->auth_token));
}

TEST_F(AuthApiTest, AFetchedPairIsStoredAndThenServed) {
  ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  auto got = fetch(" token with  spaces");
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(served_cert_line(got), std::string("tolvane-kubernetes: fetched the ") +
                                       TOLVANE_PUBLIC_ENGINE_HOST + " certificate from the cloud");

  auto requests = api_->new_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/v1/engine/cert");
  EXPECT_EQ(requests[0].at("authorization"), "Bearer  token with  spaces") << "the token goes as it is";

  EXPECT_EQ(read_file(paths::real_chain_path()), pair_->chain);
  EXPECT_EQ(read_file(paths::real_key_path()), pair_->key);
  EXPECT_EQ(mode_of(paths::real_key_path()), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(paths::real_chain_path()), 0666u & ~mask);
  // Only the pair: no temporary file is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(paths::runtime_dir()))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"engine-fullchain.pem", "engine-key.pem"}));

  EXPECT_TRUE(tls::real_cert_present());
  auto config = tls::server_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_FALSE(fs::exists(paths::cert_path())) << "the local certificate is not made";
}

TEST_F(AuthApiTest, AnEarlierKeyIsReplacedByANewFileNotRewritten) {
  store_earlier_pair();
  ::chmod(paths::real_key_path().c_str(), 0644);
  fs::create_hard_link(paths::real_key_path(), home_ / "earlier-key-link");
  ASSERT_TRUE(fetch("token").ok());
  EXPECT_EQ(read_file(paths::real_key_path()), pair_->key);
  EXPECT_EQ(mode_of(paths::real_key_path()), 0600u);
  EXPECT_EQ(read_file(home_ / "earlier-key-link"), "earlier key\n") << "the key never went into the old file";
}

TEST_F(AuthApiTest, AlternativeMembersAreAccepted) {
  ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  for (const char* token : {"fault-cert-privatekey", "fault-empty-fullchain"}) {
    SCOPED_TRACE(token);
    fs::remove(paths::real_chain_path());
    fs::remove(paths::real_key_path());
    auto got = fetch(token);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(read_file(paths::real_chain_path()), pair_->chain);
    EXPECT_EQ(read_file(paths::real_key_path()), pair_->key);
  }
}

TEST_F(AuthApiTest, AFailedFetchWritesNothing) {
  struct Case {
    const char* token;
    AuthError::Kind kind;
    std::string message;  // the whole message, or with a trailing "*" its beginning
  };
  const Case cases[] = {
      {"fault-status-404", AuthError::Network, "cert endpoint HTTP 404"},
      {"fault-status-500", AuthError::Network, "cert endpoint HTTP 500"},
      {"fault-status-302", AuthError::Network, "cert endpoint HTTP 302"},
      {"", AuthError::Network, "cert endpoint HTTP 401"},
      {"fault-array", AuthError::Rejected, "cert response had no fullchain"},
      {"fault-string", AuthError::Rejected, "cert response had no fullchain"},
      {"fault-no-chain", AuthError::Rejected, "cert response had no fullchain"},
      {"fault-empty-key", AuthError::Rejected, "cert response had no key"},
      {"fault-mismatch", AuthError::Rejected, "cert response had an unusable certificate or key: *"},
      {"fault-garbage", AuthError::Rejected, "cert response had an unusable certificate or key: *"},
      {"fault-html", AuthError::Rejected, "*"},
      {"fault-other-host", AuthError::Rejected,
       std::string("cert response refused: the certificate does not name ") + TOLVANE_PUBLIC_ENGINE_HOST},
      // Browsers read only DNS subject alternative names, never the common name.
      {"fault-cn-only", AuthError::Rejected,
       std::string("cert response refused: the certificate does not name ") + TOLVANE_PUBLIC_ENGINE_HOST},
      {"fault-ip-only", AuthError::Rejected,
       std::string("cert response refused: the certificate does not name ") + TOLVANE_PUBLIC_ENGINE_HOST},
      {"fault-expired", AuthError::Rejected, "cert response refused: the certificate has expired"},
      {"fault-not-yet-valid", AuthError::Rejected, "cert response refused: the certificate is not valid yet"},
      {"fault-client-only", AuthError::Rejected,
       "cert response refused: the certificate does not allow server authentication"},
  };
  store_earlier_pair();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = fetch(c.token);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, c.kind);
    if (c.message.back() == '*') {
      EXPECT_THAT(got.error().message, StartsWith(c.message.substr(0, c.message.size() - 1)));
      EXPECT_GT(got.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(got.error().message, c.message);
    }
    EXPECT_EQ(read_file(paths::real_chain_path()), "earlier chain\n");
    EXPECT_EQ(read_file(paths::real_key_path()), "earlier key\n");
  }
  EXPECT_EQ(served_cert_line(AuthError::network("cert endpoint HTTP 404")),
            "tolvane-kubernetes: cloud cert fetch failed (network error: cert endpoint HTTP 404) — using "
            "local/self-signed cert");
  EXPECT_EQ(served_cert_line(AuthError::rejected("cert response had no key")),
            "tolvane-kubernetes: cloud cert fetch failed (cert response had no key) — using "
            "local/self-signed cert");
  // The API's words cannot end the line.
  EXPECT_EQ(served_cert_line(AuthError::network("HTTP 500 x\ntolvane-kubernetes: forged")),
            "tolvane-kubernetes: cloud cert fetch failed (network error: HTTP 500 x\\x0atolvane-kubernetes: forged) "
            "— using local/self-signed cert");
}

TEST_F(AuthApiTest, CertUrlTimeOutAndMissingDirectoryFail) {
  ASSERT_TRUE(paths::ensure_runtime_dir().ok());
  auto slow = fetch("fault-slow-5000", 300ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind, AuthError::Network);
  EXPECT_THAT(slow.error().message, HasSubstr("timed out"));

  env_.set("TOLVANE_CERT_URL", "");
  auto empty = fetch("token");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, AuthError::Network);

  env_.set("TOLVANE_CERT_URL", api_->origin() + "/v1/engine/cert?via=env");
  fs::remove_all(paths::runtime_dir());
  auto no_dir = fetch("token");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind, AuthError::Rejected);
  EXPECT_THAT(no_dir.error().message, HasSubstr("No such file or directory"));
  EXPECT_EQ(api_->new_requests().size(), 2u) << "the slow and the last request reached the double";
}

}  // namespace
}  // namespace tolvane::front::account
