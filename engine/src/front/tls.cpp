/*
 * Builds the TLS server context from PEM text, and makes a local authority and leaf when no
 * provided pair is on disk. server_config chooses the pair of files, has generate_local create the
 * local set if it is incomplete, then reads both files back and passes their text to
 * config_from_pem, so a fresh pair and an old one take the same path. Files are written through
 * write_temp_file and a rename, and their order in generate_local matters because presence is the
 * test for a complete set. Failures come back as Result or Outcome values, with OpenSSL's reason
 * taken from its per-thread error queue. check_served_leaf stands apart: it judges a chain for a
 * host and a time and changes nothing.
 */
#include "front/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "state/paths.h"
#include "util/fd.h"

namespace tolvane::front::tls {
namespace fs = std::filesystem;
namespace {

// ---- OpenSSL ownership and errors ----

struct Free {
  // One overload per OpenSSL type lets a single deleter serve them all; a new type used with Owned
  // needs its own overload here. X509 and EVP_PKEY are reference counted, so freeing one here only
  // drops this holder's reference, and a context that took its own keeps the object alive.
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The most recent reason in OpenSSL's error queue, which is then emptied.
std::string openssl_reason() {
  // A code of 0 means the queue is empty, and a code without a known text gives a null reason;
  // both end in the fallback message.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr) text = reason;
  // The queue belongs to the thread, and SSL_get_error consults it, so an entry left behind could
  // make a later, unrelated TLS call on this thread look failed.
  ERR_clear_error();
  return text.empty() ? "unknown TLS library error" : text;
}

// A failure of the TLS library or of the certificate generator.
Error to_io_error(std::string_view what) { return error(std::string(what) + ": " + openssl_reason()); }

// Takes the error number as a parameter because cleanup calls such as close or unlink may
// overwrite errno before the message is built.
Error os_error(std::string_view what, const fs::path& path, int err) {
  return error(std::string(what) + " " + path.string() + ": " + std::generic_category().message(err));
}

// Follows symbolic links, so a dangling link counts as absent, as does any other stat failure. A
// true result does not promise that the file can be read.
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---- files ----

std::string random_hex(std::size_t bytes) {
  // Each byte gives two characters, so 8 bytes normally give 16. The fallback replaces the raw
  // bytes with decimal text, which is then hex-encoded too, so its length depends on the process
  // id and the time.
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    ERR_clear_error();
    // Uniqueness, not secrecy, is what matters here; O_EXCL catches any clash.
    raw = std::to_string(::getpid()) + std::to_string(std::time(nullptr));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15: 0xAF gives 10 and 15, hence "af". A
  // signed char could turn negative and index before the table.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Reads until read returns 0, retrying calls interrupted by a signal. An empty file is a success
// with an empty string; the PEM readers then report the missing certificate or key.
Result<std::string> read_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("read", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return os_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces `path` as a whole through a temporary file and a rename.
Outcome replace_file(const fs::path& path, std::string_view data, std::optional<mode_t> exact_mode) {
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // swaps the name atomically: a reader opens either the old content or the new. Making the rename
  // itself durable is left to the caller, which syncs the directory.
  auto temp = write_temp_file(path, data, exact_mode);
  if (!temp) return std::move(temp).error();
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return os_error("write", path, err);
  }
  return {};
}

// ---- PEM ----

struct PemBlock {
  // The label between the BEGIN dashes, such as "CERTIFICATE"; the readers select blocks by it.
  std::string name;
  // The decoded binary content, held in a string as raw bytes that may include zeros.
  std::string der;
};

// Every PEM block of the text in order; text around the blocks is ignored.
Result<std::vector<PemBlock>> pem_blocks(std::string_view text, std::string_view file_kind) {
  std::vector<PemBlock> blocks;
  // An empty view may have a null data pointer, which BIO_new_mem_buf refuses. Returning no blocks
  // lets the caller give its own "no certificate" or "no private key" error.
  if (text.empty()) return blocks;
  // The memory BIO takes its length as an int, so a larger size would be cut by the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return error("TLS " + std::string(file_kind) + " file too large");
  // The BIO reads the caller's bytes in place without copying them, so the text must outlive this
  // loop.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return to_io_error("read PEM");
  // The loop tells the end of the text from a bad block by the last queued error, so old entries
  // must go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      // "No start line" is how PEM_read_bio reports that no further block follows, so it ends the
      // loop normally, even when no block was found. Any other reason means a block began but
      // could not be decoded, and the whole text is refused.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return error("malformed PEM block in TLS " + std::string(file_kind) + " file: " + openssl_reason());
    }
    // Copies name and content before OpenSSL's three buffers are freed. The header is not kept.
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// Keeps the file's order, which callers rely on: the first certificate is taken as the leaf and
// the rest as its chain. A successful result is never empty, so front() is valid on it.
Result<std::vector<Owned<X509>>> read_chain(std::string_view pem) {
  auto blocks = pem_blocks(pem, "chain");
  if (!blocks) return std::move(blocks).error();
  std::vector<Owned<X509>> chain;
  for (const auto& block : *blocks) {
    if (block.name != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, hence a separate variable rather than the block's
    // own data pointer.
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return to_io_error("invalid certificate in TLS chain file");
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return error("no certificate in TLS chain file");
  return chain;
}

// The first block with a known key label decides: if it does not parse, the call fails without
// trying later blocks. Other labels are passed over, so an "EC PARAMETERS" block ahead of an "EC
// PRIVATE KEY" does no harm, while a file holding just an "ENCRYPTED PRIVATE KEY" ends in "no
// private key".
Result<Owned<EVP_PKEY>> read_key(std::string_view pem) {
  auto blocks = pem_blocks(pem, "key");
  if (!blocks) return std::move(blocks).error();
  for (const auto& block : *blocks) {
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    const long len = static_cast<long>(block.der.size());
    Owned<EVP_PKEY> key;
    if (block.name == "PRIVATE KEY") {
      // PKCS #8 names its own algorithm, so no key type is passed here, unlike the two older forms
      // below.
      Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) key.reset(EVP_PKCS82PKEY(info.get()));
    } else if (block.name == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    } else if (block.name == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    } else {
      continue;
    }
    if (!key) return to_io_error("invalid private key in TLS key file");
    return key;
  }
  return error("no private key in TLS key file");
}

// Server preference: "h2" whenever the client offers it, else "http/1.1"; no ALPN answer
// when the client offers neither.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // ALPN wire form: a length byte before each name, so 2 and "h2", then 8 and "http/1.1", 12 bytes
  // in all; sizeof less 1 drops the terminating zero. The array is static because the chosen
  // pointer may point into it and is used after this function returns.
  static constexpr unsigned char kOurs[] = "\x02h2\x08http/1.1";
  if (inlen == 0) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  // Without a match the function still sets `chosen` to a fallback protocol, so the outputs are
  // filled in only after a negotiated result.
  if (SSL_select_next_proto(&chosen, &chosen_len, kOurs, sizeof kOurs - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

// ---- the local authority and leaf ----

constexpr long kValidDays = 3650;

// What differs between the two certificates: `ca` selects the constraints and key usages, and an
// empty `alt_names` leaves that extension out.
struct CertSpec {
  std::string common_name;
  bool ca = false;
  std::vector<std::string> alt_names;
};

// `value` is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so the local extension is freed on return either way; -1
// appends it at the end.
Outcome add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return to_io_error("generate certificate");
  return {};
}

// IP-address entries for texts that parse as an address, DNS names otherwise; in order.
Outcome add_alt_names(X509* cert, const std::vector<std::string>& names) {
  Owned<GENERAL_NAMES> gens(sk_GENERAL_NAME_new_null());
  if (!gens) return to_io_error("generate certificate");
  for (const auto& name : names) {
    unsigned char addr[16];
    int addr_len = 0;
    if (::inet_pton(AF_INET, name.c_str(), addr) == 1) {
      addr_len = 4;
    } else if (::inet_pton(AF_INET6, name.c_str(), addr) == 1) {
      addr_len = 16;
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) return to_io_error("generate certificate");
    ASN1_STRING* value = ASN1_STRING_type_new(addr_len != 0 ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
    const bool set = value != nullptr &&
                     (addr_len != 0 ? ASN1_STRING_set(value, addr, addr_len)
                                    : ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())));
    // `value` does not belong to `gen` yet, so both need freeing here.
    if (!set) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gen);
      return to_io_error("generate certificate");
    }
    // From here `gen` owns `value`, and after a successful push the list owns `gen`; that is why
    // the failure path below frees `gen` alone.
    GENERAL_NAME_set0_value(gen, addr_len != 0 ? GEN_IPADD : GEN_DNS, value);
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return to_io_error("generate certificate");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return to_io_error("generate certificate");
  }
  return {};
}

// A version-3 certificate for `key`, signed by `issuer` with `issuer_key` (itself when null).
Result<Owned<X509>> make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                              std::time_t now) {
  // The serial is random, exactly 127 bits long because its top bit is forced to 1, so it is
  // positive and fills 16 bytes. Validity starts a day before `now`, which tolerates a client
  // whose clock runs somewhat behind, and ends kValidDays after it.
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now) == nullptr) {
    return to_io_error("generate certificate");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The subject must be filled in before the issuer name is set, since a self-signed certificate
  // copies its own subject there.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return to_io_error("generate certificate");
  }

  // The extension builder reads both certificates through this context: the subject's public key
  // for "hash" and the issuer's key identifier for "keyid". So the public key must already be set,
  // and the context must be filled before the first add_ext.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  Outcome added = spec.ca ? add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE")
                          : add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  if (added) {
    // Each step runs only if the earlier ones succeeded, so `added` keeps the first error for the
    // check at the end.
    added = spec.ca
                ? add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature")
                : add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  if (added && !spec.ca) added = add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  if (added && !spec.alt_names.empty()) added = add_alt_names(cert.get(), spec.alt_names);
  if (added) added = add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier. The authority has one because it went through the
  // line above when it was made; a self-signed certificate skips this step.
  if (added && issuer != nullptr) added = add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  if (!added) return std::move(added).error();

  // Signing comes last because the signature covers all the fields and extensions above; a later
  // change would invalidate it. X509_sign returns the signature's length, so 0 or less is failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return to_io_error("sign certificate");
  }
  return cert;
}

Result<Owned<EVP_PKEY>> new_p256_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return to_io_error("generate key");
  return key;
}

Result<std::string> to_pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return to_io_error("encode certificate");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
  // freed on return.
  return std::string(data, static_cast<std::size_t>(len));
}

// The null cipher and password write the key unencrypted, under the "PRIVATE KEY" label that
// read_key accepts.
Result<std::string> to_pkcs8_pem(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return to_io_error("encode key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A new authority and a leaf signed by it, written as the three local files. The old key
// goes first and the new one is renamed in last, so until the set is complete one file is
// missing and the next start generates again instead of pairing a leaf with a stale key.
// The authority's key never leaves memory.
Outcome generate_local(const fs::path& dir) {
  // One time serves both certificates, so leaf and authority share the same start and end and the
  // leaf does not outlast its issuer.
  const std::time_t now = std::time(nullptr);
  auto ca_key = new_p256_key();
  if (!ca_key) return std::move(ca_key).error();
  auto ca = make_cert({"Tolvane Kubernetes Local CA", true, {}}, ca_key->get(), nullptr, nullptr, now);
  if (!ca) return std::move(ca).error();
  auto leaf_key = new_p256_key();
  if (!leaf_key) return std::move(leaf_key).error();
  auto leaf = make_cert({"tolvane-kubernetes (127.0.0.1)",
                         false,
                         {"localhost", "127.0.0.1", "::1", TOLVANE_PUBLIC_ENGINE_HOST}},
                        leaf_key->get(), ca->get(), ca_key->get(), now);
  if (!leaf) return std::move(leaf).error();

  // All the text is encoded before the first file is touched, so a failure up to here leaves the
  // existing files as they were.
  auto ca_pem = to_pem(ca->get());
  if (!ca_pem) return std::move(ca_pem).error();
  auto leaf_pem = to_pem(leaf->get());
  if (!leaf_pem) return std::move(leaf_pem).error();
  auto key_pem = to_pkcs8_pem(leaf_key->get());
  if (!key_pem) return std::move(key_pem).error();

  const fs::path key_path = dir / "leaf-key.pem";
  // A missing key is normal on the first run, so ENOENT is not an error. Any other failure stops
  // here, before the certificates are replaced beside a key that is still in place.
  if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) return os_error("remove", key_path, errno);
  if (auto w = replace_file(dir / "ca-cert.pem", *ca_pem, mode_t{0644}); !w) return w;
  // The leaf comes first, as read_chain's callers expect, followed by the authority. No exact mode
  // is given, so the umask decides who may read this public file.
  if (auto w = replace_file(dir / "leaf-fullchain.pem", *leaf_pem + *ca_pem, std::nullopt); !w) return w;
  if (auto w = replace_file(key_path, *key_pem, mode_t{0600}); !w) return w;
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);  // best effort: makes the renames durable
    ::close(dfd);
  }
  return {};
}

}  // namespace

fs::path leaf_chain_path() { return paths::runtime_dir() / "leaf-fullchain.pem"; }
fs::path leaf_key_path() { return paths::runtime_dir() / "leaf-key.pem"; }

// One file without the other counts as absent, and server_config then uses the local pair.
bool real_cert_present() { return present(paths::real_chain_path()) && present(paths::real_key_path()); }

// Each pass tries a new random name. A name clash is retried while `attempt` is below 8, so the
// ninth clash in a row is returned as an error; an interrupted open is retried without that limit.
// On failure after creation the temporary file is removed, and errors name the final path, not the
// temporary one.
Result<fs::path> write_temp_file(const fs::path& final_path, std::string_view data,
                                 std::optional<mode_t> exact_mode) {
  const fs::path dir = final_path.parent_path();
  const std::string base = "." + final_path.filename().string() + ".tmp-";
  for (int attempt = 0;; ++attempt) {
    fs::path temp = dir / (base + random_hex(8));
    int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact_mode.value_or(0666));
    if (fd < 0 && (errno == EINTR || (errno == EEXIST && attempt < 8))) continue;
    if (fd < 0) return os_error("write", final_path, errno);
    int err = 0;
    // The umask may have removed bits from the mode passed to open: with umask 077, a requested
    // 0644 is created as 0600, and this restores 0644.
    if (exact_mode && ::fchmod(fd, *exact_mode) != 0) err = errno;
    if (err == 0) err = util::write_all(fd, data);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closing can report a delayed write error, so it counts as a failure unless an earlier error
    // is already held. EINTR is ignored because the data has already been synced by then.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return os_error("write", final_path, err);
    }
    return temp;
  }
}

Result<std::shared_ptr<asio::ssl::context>> config_from_pem(std::string_view chain_pem,
                                                            std::string_view key_pem) {
  auto chain = read_chain(chain_pem);
  if (!chain) return std::move(chain).error();
  auto key = read_key(key_pem);
  if (!key) return std::move(key).error();
  X509* leaf = chain->front().get();
  // Checked before the context is built, so that a mismatched pair gets this plain message instead
  // of a library reason.
  if (X509_check_private_key(leaf, key->get()) != 1) {
    ERR_clear_error();
    return error("the private key does not match the certificate");
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return to_io_error("TLS configuration");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // As a server, this means that no certificate is requested from the client.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // The leaf must be installed first: chain certificates attach to the context's current
  // certificate, and the private key is checked against it. The context takes its own references,
  // so `chain` and `key` may be freed on return.
  if (SSL_CTX_use_certificate(native, leaf) != 1) return to_io_error("TLS certificate");
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, (*chain)[i].get()) != 1) return to_io_error("TLS certificate chain");
  }
  if (SSL_CTX_use_PrivateKey(native, key->get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return to_io_error("TLS private key");
  }
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

// Tests run in the order name, start, end, purpose, and the first to fail gives the message. Only
// the first certificate is examined; its signature and the rest of the chain are not verified.
Outcome check_served_leaf(std::string_view chain_pem, std::string_view host, std::time_t now) {
  auto chain = read_chain(chain_pem);
  if (!chain) return std::move(chain).error();
  X509* leaf = chain->front().get();
  // As browsers read it: DNS subject alternative names only, never the subject's common name.
  constexpr unsigned kAsBrowsers = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  // A wildcard must fill its whole label: "*.example.com" can match, "www*.example.com" cannot. A
  // result other than 1, including an internal error, counts as no match.
  if (X509_check_host(leaf, host.data(), host.size(), kAsBrowsers, nullptr) != 1) {
    ERR_clear_error();
    return error("the certificate does not name " + std::string(host));
  }
  // X509_cmp_time gives -1 when the certificate's time is at or before `now`, 1 when it is later
  // and 0 when it cannot be read. With a start of 1000, a `now` of 1000 is accepted and 999
  // refused; an unreadable time is refused as well.
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) >= 0) {
    ERR_clear_error();
    return error("the certificate is not valid yet");
  }
  // The end is exclusive: with an end of 1000, a `now` of 999 passes and 1000 counts as expired,
  // as does an unreadable time.
  if (X509_cmp_time(X509_get0_notAfter(leaf), &now) <= 0) {
    ERR_clear_error();
    return error("the certificate has expired");
  }
  // The extended and plain key usages, when the certificate states them.
  if (X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0) != 1) {
    ERR_clear_error();
    return error("the certificate does not allow server authentication");
  }
  return {};
}

// A provided pair that is present but unreadable or invalid is an error; there is no fallback to
// the local pair, which is considered only when a provided file is absent.
Result<std::shared_ptr<asio::ssl::context>> server_config() {
  fs::path chain_path = paths::real_chain_path();
  fs::path key_path = paths::real_key_path();
  if (!real_cert_present()) {
    auto dir = paths::ensure_private_dir(paths::runtime_dir());
    if (!dir) return wrap("create runtime dir", dir.error());
    chain_path = leaf_chain_path();
    key_path = leaf_key_path();
    // Tests presence alone, which works because generate_local removes the key first and restores
    // it last: an interrupted run leaves the key missing, so the whole set is made again. A new
    // authority then replaces the old one and has to be trusted anew.
    if (!(present(paths::cert_path()) && present(chain_path) && present(key_path))) {
      if (auto made = generate_local(*dir); !made) return std::move(made).error();
    }
  }
  auto chain = read_file(chain_path);
  if (!chain) return std::move(chain).error();
  auto key = read_file(key_path);
  if (!key) return std::move(key).error();
  return config_from_pem(*chain, *key);
}

// Looks at the disk again rather than at the context in use, so the advice reflects which files
// exist when it is called.
std::vector<std::string> trust_help_lines(const fs::path& ca_cert, std::uint16_t port) {
  const std::string host = TOLVANE_PUBLIC_ENGINE_HOST;
  if (real_cert_present()) {
    return {"tolvane-kubernetes: serving a publicly-trusted certificate for https://" + host + ":" +
            std::to_string(port) + " — connects in every browser (Chrome + Safari) with NO trust step."};
  }
  const std::string path = ca_cert.string();
  std::vector<std::string> lines{
      "tolvane-kubernetes: no " + host +
          " cert found — serving a SELF-SIGNED cert on loopback (local CA + serverAuth leaf). "
          "Provision the real cert to skip this trust step.",
      "tolvane-kubernetes: TRUST THE CA ONCE so every browser (Safari + Chrome) connects:",
  };
#if defined(__APPLE__)
  // The path is put in double quotes so that the command still works when pasted if the path
  // contains spaces.
  lines.push_back(
      "    sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain \"" + path +
      "\"");
#else
  // The system store, then the NSS store that Chrome and Firefox read on Linux.
  lines.push_back(
      "    sudo cp \"" + path +
      "\" /usr/local/share/ca-certificates/tolvane-kubernetes-ca.crt && sudo update-ca-certificates");
  // The "C,," flags trust the authority for TLS servers only; the empty fields grant nothing for
  // mail or code signing.
  lines.push_back("    certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n tolvane-kubernetes-ca -i \"" + path +
                  "\"");
#endif
  lines.push_back("tolvane-kubernetes: CA cert → " + path);
  lines.push_back(
      "tolvane-kubernetes: (if you trusted an EARLIER tolvane cert, delete it from Keychain Access first.)");
  return lines;
}

// Joins the lines and writes them in one call, so other threads using the same stream cannot print
// between them.
void print_trust_help(const fs::path& ca_cert, std::uint16_t port) {
  std::string out;
  for (const auto& line : trust_help_lines(ca_cert, port)) out.append(line).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tolvane::front::tls
