// The TLS configuration: the choice between the served and the local certificate, the local
// authority and leaf on disk, and what a real TLS client sees (chain, versions, ALPN).
#include "front/tls.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "state/paths.h"
#include "support.h"

namespace tolvane::front::tls {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

// ---- files and certificates ----

using test::read_file;
using test::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

std::vector<Cert> certs_in(const std::string& pem) {
  std::vector<Cert> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string common_name(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// "DNS:name" and "IP:addr" in certificate order.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      char text[64] = {};
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Whether `ca_pem` alone validates `leaf` as a TLS server certificate.
bool validates(const std::string& ca_pem, X509* leaf) {
  auto cas = certs_in(ca_pem);
  X509_STORE* store = X509_STORE_new();
  for (auto& c : cas) X509_STORE_add_cert(store, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// Seconds since the epoch of an ASN1_TIME.
std::time_t epoch(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

// ---- a real handshake against a configuration ----

struct Handshake {
  bool ok = false;
  std::string alpn;
  std::vector<std::string> peer_chain_cns;
  std::string error;
};

// Connects a TLS client offering `alpn` (wire format; empty: no ALPN) and limited to the
// versions given, and reports what it negotiated.
Handshake handshake(const std::shared_ptr<asio::ssl::context>& server_ctx, const std::string& alpn,
                    int min_version = TLS1_2_VERSION, int max_version = TLS1_3_VERSION) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *server_ctx);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) tls.shutdown(ec);
  });

  Handshake out;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  // The client accepts anything, so a refusal can only come from the server.
  SSL_CTX_set_security_level(client_ctx.native_handle(), 0);
  SSL_CTX_set_min_proto_version(client_ctx.native_handle(), min_version);
  SSL_CTX_set_max_proto_version(client_ctx.native_handle(), max_version);
  client_ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> client(io, client_ctx);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  boost::system::error_code ec;
  client.lowest_layer().connect(acceptor.local_endpoint(), ec);
  if (!ec) client.handshake(asio::ssl::stream_base::client, ec);
  out.ok = !ec;
  out.error = ec.message();
  if (out.ok) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client.native_handle(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.native_handle());
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      out.peer_chain_cns.push_back(common_name(sk_X509_value(chain, i)));
    }
  }
  client.lowest_layer().close(ec);
  server.join();
  return out;
}

// ---- fixture: an engine home of its own ----

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolvane-tls-test-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("TOLVANE_HOME")) saved_home_ = old;
    ::setenv("TOLVANE_HOME", home_.c_str(), 1);
    ::unsetenv("TOLVANE_KUBERNETES_PORT");
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("TOLVANE_HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("TOLVANE_HOME");
    }
    ::unsetenv("TOLVANE_KUBERNETES_PORT");
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path runtime() const { return paths::runtime_dir(); }

  std::set<std::string> runtime_files() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  // Makes the local authority and leaf, then moves them aside as a "served" pair
  // (the leaf's chain and key under the served names).
  void make_served_pair() {
    ASSERT_TRUE(server_config().ok());
    fs::rename(leaf_chain_path(), paths::real_chain_path());
    fs::rename(leaf_key_path(), paths::real_key_path());
    fs::remove(paths::cert_path());
  }

  fs::path home_;
  std::optional<std::string> saved_home_;
};

TEST_F(TlsTest, FirstStartWritesTheLocalAuthorityAndLeaf) {
  ASSERT_FALSE(fs::exists(runtime()));
  const std::time_t before = std::time(nullptr);
  auto config = server_config();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(config.ok()) << config.error().message;

  EXPECT_EQ(mode_of(runtime()), 0700u);
  // The authority's key is never written, and no temporary file is left behind.
  EXPECT_EQ(runtime_files(), (std::set<std::string>{"ca-cert.pem", "leaf-fullchain.pem", "leaf-key.pem"}));
  EXPECT_EQ(mode_of(leaf_key_path()), 0600u);
  EXPECT_EQ(mode_of(paths::cert_path()), 0644u);
  EXPECT_THAT(read_file(leaf_key_path()), HasSubstr("-----BEGIN PRIVATE KEY-----"));

  const std::string ca_pem = read_file(paths::cert_path());
  auto ca = certs_in(ca_pem);
  ASSERT_EQ(ca.size(), 1u);
  auto chain = certs_in(read_file(leaf_chain_path()));
  ASSERT_EQ(chain.size(), 2u);
  X509* leaf = chain[0].get();
  EXPECT_EQ(X509_cmp(chain[1].get(), ca[0].get()), 0) << "the chain ends with the authority";

  EXPECT_EQ(common_name(ca[0].get()), "Tolvane Kubernetes Local CA");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(ca[0].get())), 1);
  EXPECT_EQ(X509_check_ca(ca[0].get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca[0].get()), -1) << "no path-length limit";
  EXPECT_EQ(X509_get_key_usage(ca[0].get()), unsigned{KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE});
  EXPECT_TRUE(alt_names(ca[0].get()).empty());

  EXPECT_EQ(common_name(leaf), "tolvane-kubernetes (127.0.0.1)");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf)), 1);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_key_usage(leaf), unsigned{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(leaf), unsigned{XKU_SSL_SERVER});
  EXPECT_THAT(alt_names(leaf), ElementsAre("DNS:localhost", "IP:127.0.0.1", "IP:::1",
                                           std::string("DNS:") + TOLVANE_PUBLIC_ENGINE_HOST));
  EXPECT_TRUE(validates(ca_pem, leaf));

  for (X509* cert : {ca[0].get(), leaf}) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char curve[32] = {};
    size_t len = 0;
    EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len);
    EXPECT_EQ(std::string(curve), "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    const std::time_t not_before = epoch(X509_get0_notBefore(cert));
    const std::time_t not_after = epoch(X509_get0_notAfter(cert));
    EXPECT_GE(not_before, before - 86400);
    EXPECT_LE(not_before, after - 86400);
    EXPECT_EQ(not_after - not_before, 3651 * 86400);
  }
}

TEST_F(TlsTest, LaterStartsReuseTheLocalFiles) {
  ASSERT_TRUE(server_config().ok());
  const std::string ca = read_file(paths::cert_path());
  const std::string chain = read_file(leaf_chain_path());
  const std::string key = read_file(leaf_key_path());
  ASSERT_TRUE(server_config().ok());
  EXPECT_EQ(read_file(paths::cert_path()), ca);
  EXPECT_EQ(read_file(leaf_chain_path()), chain);
  EXPECT_EQ(read_file(leaf_key_path()), key);
}

TEST_F(TlsTest, DeletingAnyLocalFileRegeneratesAllThreeWithANewAuthority) {
  for (const char* name : {"ca-cert.pem", "leaf-fullchain.pem", "leaf-key.pem"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server_config().ok());
    const std::string old_ca = read_file(paths::cert_path());
    const std::string old_chain = read_file(leaf_chain_path());
    const std::string old_key = read_file(leaf_key_path());
    fs::remove(runtime() / name);

    auto config = server_config();
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_NE(read_file(paths::cert_path()), old_ca);
    EXPECT_NE(read_file(leaf_chain_path()), old_chain);
    EXPECT_NE(read_file(leaf_key_path()), old_key);
    auto chain = certs_in(read_file(leaf_chain_path()));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_FALSE(validates(old_ca, chain[0].get()));
    EXPECT_TRUE(validates(read_file(paths::cert_path()), chain[0].get()));
    EXPECT_EQ(runtime_files().size(), 3u);
  }
}

TEST_F(TlsTest, ARegeneratedKeyFileIsNeverTheOldFileWidened) {
  ASSERT_TRUE(server_config().ok());
  // An old key file that someone made readable by all, and a second name for it: the new
  // key must arrive in a new file (0600 from the start), not be written into the old one.
  ::chmod(leaf_key_path().c_str(), 0644);
  fs::create_hard_link(leaf_key_path(), home_ / "old-key-link");
  const std::string old_key = read_file(leaf_key_path());
  fs::remove(paths::cert_path());

  ASSERT_TRUE(server_config().ok());
  EXPECT_EQ(read_file(home_ / "old-key-link"), old_key);
  EXPECT_EQ(mode_of(leaf_key_path()), 0600u);
  EXPECT_NE(read_file(leaf_key_path()), old_key);
}

TEST_F(TlsTest, AKeyFileOfCertificatesOnlyFailsWithoutRegenerating) {
  ASSERT_TRUE(server_config().ok());
  const std::string chain = read_file(leaf_chain_path());
  write_file(leaf_key_path(), chain);
  const std::string ca = read_file(paths::cert_path());

  auto config = server_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "no private key in TLS key file");
  EXPECT_EQ(read_file(paths::cert_path()), ca);
  EXPECT_EQ(read_file(leaf_key_path()), chain);
}

TEST_F(TlsTest, BadPemAndMismatchedKeysAreRefused) {
  ASSERT_TRUE(server_config().ok());
  const std::string chain = read_file(leaf_chain_path());
  const std::string key = read_file(leaf_key_path());
  const std::string other_key = [&] {
    fs::remove(paths::cert_path());
    EXPECT_TRUE(server_config().ok());
    return read_file(leaf_key_path());
  }();

  struct Case {
    const char* name;
    std::string chain, key, error;
  };
  const Case cases[] = {
      {"unterminated certificate block", "-----BEGIN CERTIFICATE-----\nMIIB\n", key, "malformed PEM block"},
      {"bad base64 in a block", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", key,
       "malformed PEM block"},
      {"no certificate at all", "just text\n", key, "no certificate in TLS chain file"},
      {"certificate block that is not one",
       "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", key, "invalid certificate"},
      {"empty key file", chain, "", "no private key in TLS key file"},
      {"unterminated key block", chain, "-----BEGIN PRIVATE KEY-----\nMIIB\n", "malformed PEM block"},
      {"key of another certificate", chain, other_key, "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_from_pem(c.chain, c.key);
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.error().message, HasSubstr(c.error));
  }
}

TEST_F(TlsTest, OtherBlocksAreSkippedAndTheFirstKeyIsUsed) {
  ASSERT_TRUE(server_config().ok());
  const std::string chain = read_file(leaf_chain_path());
  const std::string key = read_file(leaf_key_path());
  fs::remove(paths::cert_path());
  ASSERT_TRUE(server_config().ok());
  const std::string other_key = read_file(leaf_key_path());

  const std::string noisy_chain = "a comment line\n" + key + chain + "-----BEGIN X509 CRL-----\naGVsbG8=\n" +
                                  "-----END X509 CRL-----\ntrailing words\n";
  auto config = config_from_pem(noisy_chain, "preamble\n" + key + other_key);
  ASSERT_TRUE(config.ok()) << config.error().message;
  Handshake h = handshake(*config, "");
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_THAT(h.peer_chain_cns, ElementsAre("tolvane-kubernetes (127.0.0.1)", "Tolvane Kubernetes Local CA"));

  // The first key decides: the other leaf's key first is a mismatch.
  EXPECT_FALSE(config_from_pem(chain, other_key + key).ok());
}

TEST_F(TlsTest, ServedFilesArePreferredAndTheLocalOnesLeftAlone) {
  make_served_pair();
  const auto before = runtime_files();
  ASSERT_EQ(before, (std::set<std::string>{"engine-fullchain.pem", "engine-key.pem"}));

  auto config = server_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(runtime_files(), before) << "no local file is created";
  Handshake h = handshake(*config, "");
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.peer_chain_cns.front(), "tolvane-kubernetes (127.0.0.1)");

  ::setenv("TOLVANE_KUBERNETES_PORT", "8443", 1);
  EXPECT_THAT(
      trust_help_lines(paths::cert_path(), paths::port()),
      ElementsAre(std::string("tolvane-kubernetes: serving a publicly-trusted certificate for https://") +
                  TOLVANE_PUBLIC_ENGINE_HOST +
                  ":8443 — connects in every browser (Chrome + Safari) with NO trust step."));
}

TEST_F(TlsTest, AnUnusableServedKeyIsReportedNotReplacedByTheLocalPair) {
  make_served_pair();
  // A served key file that holds nothing usable is reported, not replaced by the local pair.
  write_file(paths::real_key_path(), "no key here\n");
  auto config = server_config();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message, "no private key in TLS key file");
  EXPECT_FALSE(fs::exists(leaf_chain_path()));
}

TEST_F(TlsTest, OnlyTheServedChainMeansTheLocalCertificate) {
  fs::create_directories(runtime());
  write_file(paths::real_chain_path(), "whatever\n");
  auto config = server_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_TRUE(fs::exists(leaf_key_path()));

  const std::string path = paths::cert_path().string();
  const std::string host = TOLVANE_PUBLIC_ENGINE_HOST;
  EXPECT_THAT(
      trust_help_lines(paths::cert_path(), paths::port()),
      ElementsAre(
          "tolvane-kubernetes: no " + host +
              " cert found — serving a SELF-SIGNED cert on loopback (local CA + serverAuth leaf). "
              "Provision the real cert to skip this trust step.",
          "tolvane-kubernetes: TRUST THE CA ONCE so every browser (Safari + Chrome) connects:",
          "    sudo cp \"" + path +
              "\" /usr/local/share/ca-certificates/tolvane-kubernetes-ca.crt && sudo update-ca-certificates",
          "    certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n tolvane-kubernetes-ca -i \"" + path + "\"",
          "tolvane-kubernetes: CA cert → " + path,
          "tolvane-kubernetes: (if you trusted an EARLIER tolvane cert, delete it from Keychain Access "
          "first.)"));

  ::testing::internal::CaptureStderr();
  print_trust_help(paths::cert_path(), paths::port());
  std::string expected;
  for (const auto& line : trust_help_lines(paths::cert_path(), paths::port())) expected += line + "\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
}

TEST_F(TlsTest, ADanglingServedLinkCountsAsMissing) {
  make_served_pair();
  fs::remove(paths::real_key_path());
  fs::create_symlink(runtime() / "nowhere.pem", paths::real_key_path());
  EXPECT_FALSE(real_cert_present());
  ASSERT_TRUE(server_config().ok());
  EXPECT_TRUE(fs::exists(leaf_key_path()));
}

TEST_F(TlsTest, ARuntimeDirectoryThatCannotBeMadeIsReported) {
  write_file(home_ / "file", "x");
  ::setenv("TOLVANE_HOME", (home_ / "file").c_str(), 1);
  auto config = server_config();
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().message, HasSubstr("create runtime dir: "));
}

TEST_F(TlsTest, AnExpiredLeafIsStillServed) {
  ASSERT_TRUE(server_config().ok());
  auto chain = certs_in(read_file(leaf_chain_path()));
  const std::string key_pem = read_file(leaf_key_path());
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  X509* leaf = chain[0].get();
  X509_gmtime_adj(X509_getm_notBefore(leaf), -10 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(leaf), -5 * 86400);
  ASSERT_GT(X509_sign(leaf, key, EVP_sha256()), 0);
  EVP_PKEY_free(key);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, leaf);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  write_file(paths::real_chain_path(), std::string(data, static_cast<std::size_t>(len)));
  BIO_free(out);
  fs::copy_file(leaf_key_path(), paths::real_key_path());

  auto config = server_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_TRUE(handshake(*config, "").ok);
}

TEST_F(TlsTest, AlpnPrefersH2AndVersionsAreTls12And13) {
  auto config = server_config();
  ASSERT_TRUE(config.ok()) << config.error().message;
  struct Case {
    const char* name;
    std::string offer;
    std::string chosen;
  };
  const Case cases[] = {
      {"both, h2 first", std::string("\x02h2\x08http/1.1", 12), "h2"},
      {"both, http/1.1 first", std::string("\x08http/1.1\x02h2", 12), "h2"},
      {"only http/1.1", std::string("\x08http/1.1", 9), "http/1.1"},
      {"only h2", std::string("\x02h2", 3), "h2"},
      {"no ALPN", "", ""},
      {"nothing we speak", std::string("\x06spdy/3", 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = handshake(*config, c.offer);
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.alpn, c.chosen);
  }
  EXPECT_TRUE(handshake(*config, "", TLS1_2_VERSION, TLS1_2_VERSION).ok);
  EXPECT_TRUE(handshake(*config, "", TLS1_3_VERSION, TLS1_3_VERSION).ok);
  EXPECT_FALSE(handshake(*config, "", TLS1_VERSION, TLS1_1_VERSION).ok);
}

}  // namespace
}  // namespace tolvane::front::tls
