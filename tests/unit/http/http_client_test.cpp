// The outgoing HTTP client against Node doubles: an HTTPS/HTTP service with a test CA made
// here with the openssl command, and a CONNECT proxy that logs what it forwards.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "http/client.h"
#include "node_process.h"
#include "support.h"

// Options are written with designated initialisers that name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tolvane::http {
namespace {

using test::NodeProcess;
using test::read_file;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- running tasks ----

template <class T>
T run(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// ---- certificates and proxy variables ----

// Test CA, a second unrelated CA, a server leaf for "server.test" and 127.0.0.1, and a client leaf.
struct Certs {
  fs::path dir;
  std::string ca, other_ca, other_ca_key, client_cert, client_key, client_key_encrypted, rsa_key;

  Certs() {
    char tmpl[] = "/tmp/tolvane-http-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string script = "set -e\ncd " + dir.string() + R"(
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
  -days 2 -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
  printf '%s\n' "$3" basicConstraints=CA:FALSE > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days 2 -extfile "$1.ext" -out "$1.pem"; }
ca ca "Test CA"
ca other "Other CA"
leaf leaf server.test "subjectAltName=DNS:server.test,IP:127.0.0.1" 2
leaf client test-client "extendedKeyUsage=clientAuth" 3
openssl pkey -in client.key -aes256 -passout pass:secret -out client-enc.key
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
)";
    std::ofstream(dir / "make.sh") << script;
    const std::string command = "bash " + (dir / "make.sh").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    ca = read_file(dir / "ca.pem");
    other_ca = read_file(dir / "other.pem");
    other_ca_key = read_file(dir / "other.key");
    client_cert = read_file(dir / "client.pem");
    client_key = read_file(dir / "client.key");
    client_key_encrypted = read_file(dir / "client-enc.key");
    rsa_key = read_file(dir / "rsa.key");
  }
  ~Certs() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Sets the proxy variables for one scope (all others cleared) and puts the old ones back.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::map<std::string, std::string> vars) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};
  std::map<std::string, std::string> saved_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    server_ = new NodeProcess("doubles/https_server.mjs", {"--cert", (certs_->dir / "leaf.pem").string(),
                                                           "--key", (certs_->dir / "leaf.key").string(),
                                                           "--ca", (certs_->dir / "ca.pem").string()});
    proxy_ = new NodeProcess("doubles/connect_proxy.mjs", {});
    auth_proxy_ = new NodeProcess("doubles/connect_proxy.mjs", {"--auth", "user:p@ss word"});
  }
  static void TearDownTestSuite() {
    delete auth_proxy_;
    delete proxy_;
    delete server_;
    delete certs_;
  }

  static std::string https_url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(server_->port("https")) + path;
  }
  static std::string http_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port("http")) + path;
  }
  static Request get(std::string url, std::optional<Duration> total = {}, std::optional<Duration> read = {}) {
    Request r("GET", std::move(url));
    r.total_timeout = total;
    r.read_timeout = read;
    return r;
  }
  static std::string proxy_url() { return "http://127.0.0.1:" + std::to_string(proxy_->port("port")); }

  Client client(ClientOptions options = {}) {
    if (options.tls.ca_pem.empty() && !options.tls.insecure_skip_verify) options.tls.ca_pem = certs_->ca;
    auto c = Client::create(std::move(options));
    if (!c) throw std::runtime_error(c.error().message);
    return *c;
  }

  Result<Response> send(const Client& c, Request request) { return run(io_, c.send(std::move(request))); }

  // Status and whole body, or the error text.
  Result<std::pair<unsigned, std::string>> fetch(const Client& c, Request request) {
    auto r = send(c, std::move(request));
    if (!r) return r.error();
    auto body = run(io_, r->read_all(1 << 20));
    if (!body) return body.error();
    return std::pair{r->status(), *body};
  }

  std::string body_of(const std::string& url) {
    auto r = fetch(client(), get(url));
    if (!r) return "error: " + r.error().message;
    return r->second;
  }

  // What the plain proxy forwarded since the last look, as "METHOD target" texts.
  std::vector<std::string> proxy_log(NodeProcess* proxy = proxy_) {
    ProxyEnv direct({});
    auto text = body_of("http://127.0.0.1:" + std::to_string(proxy->port("port")) + "/_log");
    std::vector<std::string> out;
    const json::value log = json::parse(text);
    for (const auto& e : log.as_array()) {
      out.push_back(std::string(e.at("method").as_string()) + " " + std::string(e.at("target").as_string()));
    }
    return out;
  }

  static json::object echo_json(const std::string& body) { return json::parse(body).as_object(); }

  static std::optional<std::string> echoed_header(const json::object& echo, std::string_view name) {
    const auto& raw = echo.at("rawHeaders").as_array();
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
      std::string n(raw[i].as_string());
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), n.size()) == 0) {
        return std::string(raw[i + 1].as_string());
      }
    }
    return std::nullopt;
  }

  asio::io_context io_;
  ProxyEnv clean_env_{{}};  // a proxy in the developer's environment must not bend these tests

  static inline Certs* certs_ = nullptr;
  static inline NodeProcess* server_ = nullptr;
  static inline NodeProcess* proxy_ = nullptr;
  static inline NodeProcess* auth_proxy_ = nullptr;
};

// ---- URLs and NO_PROXY ----

TEST(HttpUrl, TakesUrlsApart) {
  struct Case {
    std::string text;
    bool https;
    std::string host;
    std::uint16_t port;
    std::string target, authority, host_header;
  };
  const Case cases[] = {
      {"https://Example.COM/a/b?c=1#frag", true, "example.com", 443, "/a/b?c=1", "example.com:443",
       "example.com"},
      {"http://h:8080", false, "h", 8080, "/", "h:8080", "h:8080"},
      {"HTTP://h:80/", false, "h", 80, "/", "h:80", "h"},
      {"https://h?watch=1", true, "h", 443, "/?watch=1", "h:443", "h"},
      {"https://[::1]:6443/api", true, "::1", 6443, "/api", "[::1]:6443", "[::1]:6443"},
      {"https://[2001:db8::1]/", true, "2001:db8::1", 443, "/", "[2001:db8::1]:443", "[2001:db8::1]"},
      {"https://10.0.0.1:/x", true, "10.0.0.1", 443, "/x", "10.0.0.1:443", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message;
    EXPECT_EQ(url->https, c.https) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->authority(), c.authority) << c.text;
    EXPECT_EQ(url->host_header(), c.host_header) << c.text;
  }
  auto with_user = parse_url("http://us%65r:p%40ss%3Aword@proxy:3128");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->username, "user");
  EXPECT_EQ(with_user->password, "p@ss:word");
  EXPECT_EQ(with_user->authority(), "proxy:3128");
}

TEST(HttpUrl, RefusesBadUrlsWithoutRepeatingSecrets) {
  const char* bad[] = {
      "ftp://h/",         "socks5://h:1080",  "h/path",          "https://",           "https:///path",
      "https://h:0/",     "https://h:65536/", "https://h:8x/",   "https://[::1/",      "https://[zz::q]:1/",
      "https://h:80:90/", "https://h /",      "https://h/a b",   "https://h/\r\nX: y", "https://h/\xc3\xa9",
      "https://h\x01/",   "https://a%2fb/",   "https://[::1]x/", "http://u:%zz@h/",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_url(text)) << text;
  auto r = parse_url("http://user:hunter2@h:bad/");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, Not(HasSubstr("hunter2")));
}

TEST(HttpNoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool match;
  };
  const Case cases[] = {
      {"", "example.com", 443, false},
      {"*", "anything.test", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"other.com, example.com ,x", "example.com", 443, true},
      {" , ,", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.0.0.1", "10.0.0.1", 6443, true},
      {"10.0.0.1", "10.0.0.10", 6443, false},
      {"10.0.0.1:6443", "10.0.0.1", 6443, true},
      {"10.0.0.1:6443", "10.0.0.1", 443, false},
      {"::1", "::1", 443, true},
      {"[::1]", "::1", 443, true},
      {"[::1]:6443", "::1", 6443, true},
      {"[::1]:6443", "::1", 443, false},
      {"0:0:0:0:0:0:0:1", "::1", 443, true},
      {"127.0.0.1", "localhost", 443, false},
      {"example.com:notaport", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.match)
        << '"' << c.list << "\" vs " << c.host << ":" << c.port;
  }
}

// ---- requests and responses ----

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheReplyHead) {
  auto r = send(client(), Request("POST", https_url("/echo?x=1"),
                                  {{"x-api-key", "k\tey"}, {"Authorization", "Bearer t"}}, "{\"a\":1}"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 200u);
  EXPECT_EQ(r->reason(), "OK");
  EXPECT_EQ(r->header("X-DOUBLE"), "echo");
  EXPECT_EQ(r->header("x-missing"), std::nullopt);
  auto body = run(io_, r->read_all(1 << 20));
  ASSERT_TRUE(body) << body.error().message;
  auto echo = echo_json(*body);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("target"), "/echo?x=1");
  EXPECT_EQ(echo.at("body"), "{\"a\":1}");
  EXPECT_EQ(echo.at("alpn"), "http/1.1");
  EXPECT_TRUE(echo.at("servername").is_null());  // never an address as SNI
  EXPECT_EQ(echoed_header(echo, "host"), "127.0.0.1:" + std::to_string(server_->port("https")));
  EXPECT_EQ(echoed_header(echo, "content-length"), "7");
  EXPECT_EQ(echoed_header(echo, "x-api-key"), "k\tey");
  EXPECT_EQ(echoed_header(echo, "authorization"), "Bearer t");
  EXPECT_EQ(echoed_header(echo, "user-agent"), std::nullopt);
}

TEST_F(HttpClientTest, ARequestOutlivesItsClient) {
  Task<Result<Response>> task = [&] {
    const Client gone = client();
    return gone.send(get(https_url("/echo")));
  }();
  auto r = run(io_, std::move(task));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 200u);
}

TEST_F(HttpClientTest, ReportsStatusesAndHandlesBodylessReplies) {
  auto missing = fetch(client(), get(http_url("/status?code=404")));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->first, 404u);
  EXPECT_EQ(missing->second, "status 404");

  auto interim = fetch(client(), get(https_url("/interim")));
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->first, 200u);
  EXPECT_EQ(interim->second, "final");

  // HEAD announces a length but sends no body: reading must not wait for one.
  auto head = send(client(), Request("HEAD", https_url("/big?bytes=100")));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->header("content-length"), "100");
  auto body = run(io_, head->read_all(10));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "");
}

TEST_F(HttpClientTest, ReadsWholeBodiesUpToTheCap) {
  struct Case {
    std::string route;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {"/big?bytes=100000", 100000, true},
      {"/big?bytes=100000", 99999, false},
      {"/big?bytes=100000&chunked=1", 100000, true},
      {"/big?bytes=100000&chunked=1", 99999, false},
      {"/big?bytes=0", 0, true},
  };
  for (const auto& c : cases) {
    auto r = send(client(), get(https_url(c.route)));
    ASSERT_TRUE(r) << r.error().message;
    auto body = run(io_, r->read_all(c.cap));
    if (c.ok) {
      ASSERT_TRUE(body) << c.route << ": " << body.error().message;
      EXPECT_EQ(body->size(), c.cap) << c.route;
      EXPECT_EQ(body->find_first_not_of('x'), std::string::npos);
    } else {
      ASSERT_FALSE(body) << c.route << " cap " << c.cap;
      EXPECT_THAT(body.error().message, HasSubstr("exceeds 99999 bytes"));
    }
  }
}

TEST_F(HttpClientTest, StreamsLinesAsTheyArrive) {
  for (const auto& url : {https_url("/lines?delay=20"), http_url("/lines?delay=0")}) {
    auto r = send(client(), get(url));
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> lines;
    for (;;) {
      auto line = run(io_, r->read_line());
      ASSERT_TRUE(line) << line.error().message;
      if (!*line) break;
      lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta\r", "", "gamma", "last"})) << url;
    auto after = run(io_, r->read_line());  // the end stays the end
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::nullopt);
  }
}

TEST_F(HttpClientTest, ReadSomeHandsOutTheBodyPieceByPiece) {
  auto r = send(client(), get(https_url("/hold?id=pieces")));
  ASSERT_TRUE(r) << r.error().message;
  // The server keeps the body open: the first piece must come without waiting for its end.
  auto piece = run(io_, r->read_some());
  ASSERT_TRUE(piece) << piece.error().message;
  EXPECT_EQ(*piece, "first\n");
}

TEST_F(HttpClientTest, RefusesLinesOverTheLimit) {
  auto r = send(client(), get(https_url("/big?bytes=5000")));
  ASSERT_TRUE(r) << r.error().message;
  auto line = run(io_, r->read_line(4096));
  ASSERT_FALSE(line);
  EXPECT_THAT(line.error().message, HasSubstr("line exceeds 4096 bytes"));
}

TEST_F(HttpClientTest, RefusesBadMethodsAndHeadersBeforeConnecting) {
  struct Case {
    std::string method;
    Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {"GET", {{"x-api-key", "s3cret\r\nX-Injected: 1"}}, "invalid value for header \"x-api-key\""},
      {"GET", {{"x-api-key", "s3cret\nmore"}}, "invalid value for header"},
      {"GET", {{"x-api-key", "s3cret\rmore"}}, "invalid value for header"},
      {"GET", {{"x-api-key", std::string("s3cret\0", 7)}}, "invalid value for header"},
      {"GET", {{"x-api-key", "s3cret\x7f"}}, "invalid value for header"},
      {"GET", {{"x-api-key", "s3cret\x1b[0m"}}, "invalid value for header"},
      {"GET", {{"bad name", "v"}}, "invalid header name"},
      {"GET", {{"x-key:", "v"}}, "invalid header name"},
      {"GET", {{"", "v"}}, "invalid header name"},
      {"GET", {{"x-\xc3\xa9", "v"}}, "invalid header name"},
      {"GET", {{"Content-Length", "5"}}, "set by the client"},
      {"GET", {{"transfer-encoding", "chunked"}}, "set by the client"},
      {"GE T", {}, "invalid HTTP method"},
      {"", {}, "invalid HTTP method"},
  };
  // Nothing listens on port 1: reaching the network would fail with another text.
  for (const auto& c : cases) {
    auto r = send(client(), Request(c.method, "https://127.0.0.1:1/", c.headers));
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
    EXPECT_THAT(r.error().message, Not(HasSubstr("s3cret"))) << "the refused value must not be echoed";
  }
}

// ---- TLS ----

TEST_F(HttpClientTest, VerifiesTheServerAgainstTheGivenRoots) {
  const auto port = std::to_string(server_->port("https"));
  struct Case {
    std::string name;
    std::string url;
    TlsOptions tls;
    std::string error;  // empty: must succeed
    std::string servername = "";
  };
  const Case cases[] = {
      {"test CA, address in the certificate", https_url("/echo"), {.ca_pem = certs_->ca}, ""},
      {"name not in the certificate",
       "https://localhost:" + port + "/echo",
       {.ca_pem = certs_->ca},
       "hostname mismatch"},
      {"server-name override",
       "https://localhost:" + port + "/echo",
       {.ca_pem = certs_->ca, .server_name = "server.test"},
       "",
       "server.test"},
      {"override with a name the certificate lacks",
       https_url("/echo"),
       {.ca_pem = certs_->ca, .server_name = "other.test"},
       "hostname mismatch"},
      {"other CA", https_url("/echo"), {.ca_pem = certs_->other_ca}, "certificate verify failed"},
      {"system roots", https_url("/echo"), {}, "certificate verify failed"},
      {"skip verify",
       "https://localhost:" + port + "/echo",
       {.ca_pem = certs_->other_ca, .insecure_skip_verify = true},
       ""},
  };
  for (const auto& c : cases) {
    auto made = Client::create({.tls = c.tls});
    ASSERT_TRUE(made) << c.name << ": " << made.error().message;
    auto r = fetch(*made, get(c.url));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      auto echo = echo_json(r->second);
      if (!c.servername.empty()) {
        EXPECT_EQ(echo.at("servername"), json::value(c.servername)) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message, HasSubstr("TLS handshake with ")) << c.name;
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.name;
    }
  }
}

TEST_F(HttpClientTest, PresentsAClientCertificate) {
  auto with =
      fetch(client({.tls = {.client_cert_pem = certs_->client_cert, .client_key_pem = certs_->client_key}}),
            get(https_url("/client-cert")));
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ(with->first, 200u);
  EXPECT_EQ(with->second, "test-client");

  auto without = fetch(client(), get(https_url("/client-cert")));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(without->first, 403u);
}

TEST_F(HttpClientTest, RefusesUnusableTlsMaterial) {
  struct Case {
    std::string name;
    TlsOptions tls;
    std::string error;
  };
  const Case cases[] = {
      {"garbage CA", {.ca_pem = "not a certificate"}, "invalid CA certificate"},
      {"certificate without key", {.client_cert_pem = certs_->client_cert}, "needs its key"},
      {"key without certificate", {.client_key_pem = certs_->client_key}, "needs its key"},
      {"garbage certificate",
       {.client_cert_pem = "x", .client_key_pem = certs_->client_key},
       "invalid client certificate"},
      {"key of another certificate",
       {.client_cert_pem = certs_->client_cert, .client_key_pem = certs_->other_ca_key},
       "invalid client key"},
      {"key of another type",
       {.client_cert_pem = certs_->client_cert, .client_key_pem = certs_->rsa_key},
       "does not match"},
      // An encrypted key must fail at once, never ask for a passphrase on the terminal.
      {"encrypted key",
       {.client_cert_pem = certs_->client_cert, .client_key_pem = certs_->client_key_encrypted},
       "invalid client key"},
      {"bad server name", {.server_name = "bad name"}, "invalid server name"},
  };
  for (const auto& c : cases) {
    auto made = Client::create({.tls = c.tls});
    ASSERT_FALSE(made) << c.name;
    EXPECT_THAT(made.error().message, HasSubstr(c.error)) << c.name;
  }
  auto bad_proxy = Client::create({.proxy_url = "socks5://user:hunter2@h:1080"});
  ASSERT_FALSE(bad_proxy);
  EXPECT_THAT(bad_proxy.error().message, HasSubstr("invalid proxy URL"));
  EXPECT_THAT(bad_proxy.error().message, Not(HasSubstr("hunter2")));
}

// ---- time-outs ----

// A loopback listener whose accept queue is full: new connections get no answer to their SYN.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("blackhole listener");
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 16; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
      pollfd p{s, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 1) {
        fillers_.push_back(s);
        continue;
      }
      ::close(s);  // this one got no answer: the queue is full
      return;
    }
    throw std::runtime_error("the accept queue never filled");
  }
  ~Blackhole() {
    for (int s : fillers_) ::close(s);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, ConnectTimeOutCoversTcpAndTheTlsHandshake) {
  Blackhole hole;
  auto tcp =
      send(client({.connect_timeout = 300ms}), get("http://127.0.0.1:" + std::to_string(hole.port()) + "/"));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message,
            "connect to 127.0.0.1:" + std::to_string(hole.port()) + " timed out after 300ms");

  const auto silent = std::to_string(server_->port("silent"));
  auto tls = send(client({.connect_timeout = 300ms}), get("https://127.0.0.1:" + silent + "/"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message, "connect to 127.0.0.1:" + silent + " timed out after 300ms");
}

TEST_F(HttpClientTest, TotalTimeOutBoundsTheWholeRequest) {
  auto before_head = send(client(), get(https_url("/slow-head?ms=10000"), 300ms));
  ASSERT_FALSE(before_head);
  EXPECT_EQ(before_head.error().message, "request timed out after 300ms");

  // The head arrives at once, the body trickles for 1.2 s: only the total limit is hit.
  auto r = send(client({.total_timeout = 600ms}), get(https_url("/trickle?interval=100&count=12")));
  ASSERT_TRUE(r) << r.error().message;
  auto body = run(io_, r->read_all(1000));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "request timed out after 600ms");
}

TEST_F(HttpClientTest, ReadTimeOutRestartsWithEveryRead) {
  auto trickle = fetch(client({.read_timeout = 600ms}), get(https_url("/trickle?interval=100&count=12")));
  ASSERT_TRUE(trickle) << trickle.error().message;
  EXPECT_EQ(trickle->second, std::string(12, 'x'));

  auto stalled = send(client({.read_timeout = 300ms}), get(https_url("/stall")));
  ASSERT_TRUE(stalled) << stalled.error().message;
  auto line = run(io_, stalled->read_line());
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "start");
  auto next = run(io_, stalled->read_line());
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "read timed out after 300ms");
  auto again = run(io_, stalled->read_some());  // a failed body stays failed
  ASSERT_FALSE(again);

  const auto silent = std::to_string(server_->port("silent"));
  auto no_head = send(client(), get("http://127.0.0.1:" + silent + "/", {}, 300ms));
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().message, "read timed out after 300ms");
}

// ---- proxies ----

TEST_F(HttpClientTest, TakesTheProxyFromTheEnvironmentOfEachRequest) {
  const std::string proxy = proxy_url();
  const std::string https_target = "127.0.0.1:" + std::to_string(server_->port("https"));
  const std::string http_target = "http://127.0.0.1:" + std::to_string(server_->port("http")) + "/echo";
  struct Case {
    std::map<std::string, std::string> env;
    bool https;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{}, true, {}},
      {{{"HTTPS_PROXY", proxy}}, true, {"CONNECT " + https_target}},
      {{{"https_proxy", proxy}}, true, {"CONNECT " + https_target}},
      {{{"https_proxy", "127.0.0.1:" + std::to_string(proxy_->port("port"))}},
       true,
       {"CONNECT " + https_target}},
      {{{"HTTP_PROXY", proxy}}, true, {}},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, true, {}},
      {{{"HTTPS_PROXY", proxy}, {"no_proxy", "*"}}, true, {}},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1:1"}}, true, {"CONNECT " + https_target}},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.com"}}, true, {"CONNECT " + https_target}},
      {{{"HTTP_PROXY", proxy}}, false, {"GET " + http_target}},
      {{{"http_proxy", proxy}}, false, {"GET " + http_target}},
      {{{"HTTPS_PROXY", proxy}}, false, {}},
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", ".0.0.1,127.0.0.1"}}, false, {}},
  };
  // Made before any variable is set: the environment is read per request. One client per
  // case, as a kept tunnel would not show in the proxy's log again.
  std::vector<Client> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) clients.push_back(client());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    {
      ProxyEnv env(k.env);
      auto r = fetch(clients[i], get(k.https ? https_url("/echo") : http_url("/echo")));
      ASSERT_TRUE(r) << "case " << i << ": " << r.error().message;
      auto echo = echo_json(r->second);
      EXPECT_EQ(echo.at("target"), "/echo") << "case " << i;
      EXPECT_EQ(echoed_header(echo, "proxy-authorization"), std::nullopt) << "case " << i;
    }
    EXPECT_EQ(proxy_log(), k.log) << "case " << i;
  }
}

TEST_F(HttpClientTest, SendsProxyCredentialsAndKeepsThemOutOfErrors) {
  const std::string port = std::to_string(auth_proxy_->port("port"));
  const Client good = client({.proxy_url = "http://user:p%40ss%20word@127.0.0.1:" + port});
  auto tunnelled = fetch(good, get(https_url("/echo")));
  ASSERT_TRUE(tunnelled) << tunnelled.error().message;
  auto forwarded = fetch(good, get(http_url("/echo")));
  ASSERT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_EQ(forwarded->first, 200u);

  const Client bad = client({.proxy_url = "http://user:hunter2@127.0.0.1:" + port});
  auto refused = send(bad, get(https_url("/echo")));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("proxy CONNECT to 127.0.0.1:"));
  EXPECT_THAT(refused.error().message, HasSubstr("HTTP 407"));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("hunter2")));
  auto plain = send(bad, get(http_url("/echo")));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status(), 407u);

  EXPECT_EQ(proxy_log(auth_proxy_).size(), 4u);
}

TEST_F(HttpClientTest, AnExplicitProxyOverridesTheEnvironment) {
  ProxyEnv env({{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", "*"}});
  auto r = fetch(client({.proxy_url = proxy_url()}), get(https_url("/echo")));
  ASSERT_TRUE(r) << r.error().message;
  auto log = [&] {
    ProxyEnv none({});
    return proxy_log();
  }();
  EXPECT_EQ(log, std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server_->port("https"))});
}

TEST_F(HttpClientTest, TunnelsToIpv6LiteralsWithBrackets) {
  auto r = send(client({.proxy_url = proxy_url()}), get("https://[::1]:9/"));
  ASSERT_FALSE(r);  // nothing listens there; the proxy says so
  EXPECT_THAT(r.error().message, HasSubstr("proxy CONNECT to [::1]:9: proxy answered HTTP 502"));
  EXPECT_EQ(proxy_log(), std::vector<std::string>{"CONNECT [::1]:9"});
}

// ---- cancellation and connection lifetime ----

TEST_F(HttpClientTest, CancellingAStreamingReadClosesTheConnection) {
  asio::cancellation_signal cancel;
  std::optional<std::string> first;
  std::optional<Result<std::optional<std::string>>> after_cancel;
  bool finished = false;
  const Client c = client();
  asio::co_spawn(
      io_,
      [&]() -> Task<void> {
        auto r = co_await c.send(get(https_url("/hold?id=cancel-signal")));
        if (!r) co_return;
        auto line = co_await r->read_line();
        if (line && *line) first = **line;
        asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
        after_cancel.emplace(co_await r->read_line());  // the server sends nothing more
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { finished = true; }));
  io_.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(first, "first");
  if (after_cancel) {
    EXPECT_FALSE(*after_cancel);  // unless the cancelled coroutine ended by an exception
  }
  EXPECT_EQ(body_of(https_url("/closed?id=cancel-signal")), "closed");
}

TEST_F(HttpClientTest, LosingARaceToATimerCancelsTheRead) {
  using namespace asio::experimental::awaitable_operators;
  auto r = send(client(), get(https_url("/hold?id=race")));
  ASSERT_TRUE(r) << r.error().message;
  auto first = run(io_, r->read_line());
  ASSERT_TRUE(first && *first);
  auto race = [&]() -> Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (r->read_line() || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(io_, race()), 1u);
  // The cancelled read left the stream unusable, so the connection is already closed.
  EXPECT_EQ(body_of(https_url("/closed?id=race")), "closed");
  EXPECT_FALSE(run(io_, r->read_line()));
}

TEST_F(HttpClientTest, CancellingTheConnectEndsTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  const std::string silent = std::to_string(server_->port("silent"));
  // No time-outs: only the cancellation can end these waits.
  const Client c = client({.connect_timeout = 0ms});
  for (const auto& url : {"https://127.0.0.1:" + silent + "/", "http://127.0.0.1:" + silent + "/"}) {
    auto race = [&]() -> Task<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      auto winner = co_await (c.send(get(url)) || timer.async_wait(asio::use_awaitable));
      co_return winner.index();
    };
    EXPECT_EQ(run(io_, race()), 1u) << url;
  }
}

TEST_F(HttpClientTest, DroppingAResponseClosesItsConnection) {
  {
    auto r = send(client(), get(http_url("/hold?id=dropped")));
    ASSERT_TRUE(r) << r.error().message;
    auto first = run(io_, r->read_line());
    ASSERT_TRUE(first && *first);
  }
  EXPECT_EQ(body_of(https_url("/closed?id=dropped")), "closed");

  auto r = send(client(), get(https_url("/hold?id=closed-early")));
  ASSERT_TRUE(r) << r.error().message;
  r->close();
  EXPECT_EQ(body_of(https_url("/closed?id=closed-early")), "closed");
  EXPECT_FALSE(run(io_, r->read_some()));
}

TEST_F(HttpClientTest, SocketsAreCloseOnExec) {
  auto tls = send(client(), get(https_url("/hold?id=cloexec-1")));
  auto plain = send(client({.proxy_url = proxy_url()}), get(https_url("/hold?id=cloexec-2")));
  ASSERT_TRUE(tls && plain);
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket fd " << fd;
  }
  EXPECT_GE(sockets, 2);
}

}  // namespace
}  // namespace tolvane::http
