/*
 * Encrypts a message for the holder of an X25519 key pair and opens it again. Sealing agrees a
 * shared secret between a one-time key and the recipient's public key, stretches it with HKDF and
 * encrypts with ChaCha20-Poly1305. Opening repeats the agreement from the other side, so both
 * directions must feed derive_key the same values in the same order. The envelope carries the
 * one-time public key, nonce and ciphertext as base64 and travels as JSON, which a streaming
 * handler reads as an object or a five-element array. Bad keys and envelopes come back as a
 * SealError; a failing random source or key operation throws.
 */
#include "wire/seal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

#include "util/base64.h"

namespace tolvane::seal {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// RFC 8439: at most 2^38 - 64 bytes of plaintext per key and nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;
// Goes into each derived key. Changing one byte of it yields different keys, so envelopes sealed
// before the change no longer open.
constexpr std::string_view kHkdfInfo = "tolvane-seal-v1";

using Bytes32 = std::array<unsigned char, kKeySize>;

// Fixed-size secret material, overwritten with zeros however the scope is left.
struct SecretBytes {
  Bytes32 b{};
  SecretBytes() = default;
  // Not copyable, so no second copy of the secret can be left behind unwiped.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // A plain memset on an object about to die may be optimized away; OPENSSL_cleanse is not.
  ~SecretBytes() { OPENSSL_cleanse(b.data(), b.size()); }
  unsigned char* data() { return b.data(); }
  const unsigned char* data() const { return b.data(); }
};

// Overwrites a string's bytes when the scope is left (a decoded secret key).
class StringWiper {
 public:
  // Keeps only the pointer, so the string must outlive the wiper. Declare the wiper after the
  // string: destruction runs in reverse order, and the bytes are wiped before the string releases
  // them.
  explicit StringWiper(std::string* s) : s_(s) {}
  StringWiper(const StringWiper&) = delete;
  StringWiper& operator=(const StringWiper&) = delete;
  ~StringWiper() {
    if (s_ != nullptr && !s_->empty()) OPENSSL_cleanse(s_->data(), s_->size());
  }

 private:
  std::string* s_;
};

// These deleters let unique_ptr own the OpenSSL handles, so the early returns and throws below
// release them without cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Throws with the oldest queued OpenSSL error appended, if there is one. For faults of the library
// or the system, not for bad input, which is reported by return value.
[[noreturn]] void internal_failure(std::string_view what) {
  std::string message(what);
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message.append(": ").append(buf);
  }
  // The error queue belongs to the thread and outlives this call. Entries left in it would show up
  // in the message of a later, unrelated failure.
  ERR_clear_error();
  throw std::runtime_error(message);
}

// A failing random source is an internal failure: never seal with weak randomness.
void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) internal_failure("random source");
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads exactly 32 bytes from `secret`; the callers check the length beforehand.
Pkey private_key(const unsigned char* secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, kKeySize));
  if (!key) internal_failure("x25519 private key");
  return key;
}

void public_of(const unsigned char* secret, unsigned char* out) {
  Pkey key = private_key(secret);
  // In and out: the room in `out` going in, the bytes written coming back.
  std::size_t len = kKeySize;
  if (EVP_PKEY_get_raw_public_key(key.get(), out, &len) != 1 || len != kKeySize) {
    internal_failure("x25519 public key");
  }
}

// X25519(secret, peer). False when the peer is a low-order point, whose shared
// secret is all zeros and would let anyone predict the derived key.
bool agree(const unsigned char* secret, const unsigned char* peer_public, SecretBytes& shared) {
  Pkey own = private_key(secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, kKeySize));
  if (!peer) internal_failure("x25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    internal_failure("x25519 agreement");
  }
  std::size_t len = kKeySize;
  // The provider refuses an all-zero result; short of running out of memory, that is its only refusal.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    ERR_clear_error();
    return false;
  }
  static constexpr Bytes32 kZero{};
  // Second guard against the all-zero secret, in case the derivation reports success with one. The
  // comparison takes the same time wherever the bytes differ.
  return len == kKeySize && CRYPTO_memcmp(shared.data(), kZero.data(), kKeySize) != 0;
}

// HKDF-SHA256 over the shared secret, salted with both public keys (ephemeral first).
void derive_key(const SecretBytes& shared, const unsigned char* first_pub, const unsigned char* second_pub,
                SecretBytes& key) {
  // 64 bytes: the ephemeral key at 0..31, the recipient's at 32..63. Swapping them on one side
  // only would give the two sides different keys.
  std::array<unsigned char, 2 * kKeySize> salt;
  std::copy_n(first_pub, kKeySize, salt.begin());
  std::copy_n(second_pub, kKeySize, salt.begin() + kKeySize);

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) internal_failure("hkdf 32-byte expand");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) internal_failure("hkdf 32-byte expand");
  // A mutable array because the parameter constructor takes a non-const char*. The size 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The parameters only point at salt, digest and the shared secret, so these must stay alive
  // until EVP_KDF_derive returns. With no mode given, HKDF runs both extract and expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(shared.data()),
                                        kKeySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()),
                                        kHkdfInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), key.data(), kKeySize, params) != 1) internal_failure("hkdf 32-byte expand");
}

// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Returns the ciphertext followed by the 16-byte tag, or nothing when the input is too long or
// OpenSSL fails. `nonce` must hold 12 bytes, since only its pointer is handed on; seal_with checks
// that.
std::optional<std::string> encrypt(const SecretBytes& key, std::string_view nonce,
                                   std::string_view plaintext) {
  if (plaintext.size() > kMaxPlaintext) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes(nonce)) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The cipher adds no padding, so the ciphertext is as long as the plaintext. 100 bytes give 116,
  // and an empty plaintext gives the tag alone.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  // 2.5 GiB, for example, goes through as pieces of 1, 1 and 0.5 GiB. An empty plaintext skips the
  // loop and is still authenticated by the final call.
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    int in_len = static_cast<int>(std::min(kChunk, plaintext.size() - off));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, bytes(plaintext) + off, in_len) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    written += static_cast<std::size_t>(len);
  }
  int len = 0;
  // The tag exists only once the final call has run, so the order of these two conditions matters.
  // It goes directly behind the ciphertext, where decrypt looks for it.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Nothing when the tag does not verify (a ct shorter than the tag included).
std::optional<std::string> decrypt(const SecretBytes& key, std::string_view nonce, std::string_view sealed) {
  // Keeps the subtraction on the next line from wrapping around.
  if (sealed.size() < kTagSize) return std::nullopt;
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string_view tag = sealed.substr(body.size());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes(nonce)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<char*>(tag.data())) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Holds unverified plaintext until the final call below succeeds, so it must not leave this
  // function earlier.
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t off = 0; off < body.size(); off += kChunk) {
    int in_len = static_cast<int>(std::min(kChunk, body.size() - off));
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + off, &len, bytes(body) + off, in_len) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
  }
  int len = 0;
  // The tag is checked here, after the whole body has been fed in. A changed body, tag, nonce or
  // key ends in this branch.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + body.size(), &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Decodes a base64 text that must hold exactly `size` bytes.
std::optional<std::string> decode_exact(std::string_view text, std::size_t size) {
  auto decoded = util::base64_decode(text);
  if (!decoded || decoded->size() != size) {
    // The text may have been a secret key of the wrong length, so its decoded bytes are wiped
    // before they are dropped.
    if (decoded && !decoded->empty()) OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::nullopt;
  }
  return decoded;
}

// JSON string with the escapes JSON requires; everything else is copied as is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    // char may be signed. Without the cast, bytes from 0x80 up would be negative, count as below
    // 0x20 and be escaped.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

namespace json = boost::json;

// Event handler that reads the envelope straight from the token stream, so that a
// repeated member can be refused (a document tree would keep only one of them).
class EnvelopeReader {
 public:
  // Limits that Boost.JSON's basic_parser expects from its handler. The largest size_t means that
  // no length is refused here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // True only after the top-level container has closed with all five fields read. Check it before
  // take(), which moves the envelope out.
  bool complete() const { return complete_; }
  Envelope take() { return std::move(env_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open_container(Form::object, ec); }
  bool on_array_begin(json::error_code& ec) { return open_container(Form::array, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close_container(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close_container(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Past the longest wanted name a key can only be an unknown one; keep no more of it.
    if (depth_ == 1 && key_.size() <= kLongestName) {
      // Keeps at most four characters, one more than the longest name, so that a longer key can't
      // pass for a known one: "algorithm" is stored as "algo" and matches nothing.
      key_.append(s.data(), std::min(s.size(), kLongestName + 1 - key_.size()));
    }
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
    // Keys inside a skipped member are ignored, so {"x":{"v":7}} neither sets nor repeats "v".
    if (depth_ != 1) return true;
    // The parser delivers the last piece of a key here and not through on_key_part, so it has to
    // be added before the lookup.
    on_key_part(s, n, ec);
    current_ = field_named(key_);
    key_.clear();
    if (current_ != kUnknown) {
      // Refused at the second key, before its value is read. Unknown names may repeat, since they
      // are not tracked.
      if (seen_[current_]) return fail(ec);  // each member exactly once
      seen_[current_] = true;
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    // A string may arrive in several pieces, but it is one value. Calling begin_value for each
    // piece would advance index_ too often in the array form.
    if (!in_string_) {
      if (!begin_value(Kind::string, ec)) return false;
      in_string_ = true;
    }
    // Null inside a skipped member, whose text is dropped.
    if (target_ != nullptr) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    in_string_ = false;
    target_ = nullptr;
    return true;
  }

  // The digits can be ignored because the finished number follows through on_int64, on_uint64 or
  // on_double.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    // A negative number is passed on as no value: it is refused as the version but allowed in a
    // skipped member.
    return on_integer(i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt,
                      ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return on_integer(u, ec); }
  // A version written as 1.0 or 1e0 arrives here and is refused, since only an integer will do.
  bool on_double(double, json::string_view, json::error_code& ec) { return begin_value(Kind::other, ec); }
  bool on_bool(bool, json::error_code& ec) { return begin_value(Kind::other, ec); }
  bool on_null(json::error_code& ec) { return begin_value(Kind::other, ec); }
  bool on_comment_part(json::string_view, json::error_code& ec) { return fail(ec); }
  bool on_comment(json::string_view, json::error_code& ec) { return fail(ec); }

 private:
  enum class Form { none, object, array };
  enum class Kind { integer, string, container, other };
  static constexpr int kUnknown = -1;
  static constexpr int kFieldCount = 5;
  static constexpr std::size_t kLongestName = 3;  // "alg", "epk"

  // The index returned is also the element's position in the array form, the index into seen_ and
  // the case in string_field. The order of the names must match all three.
  static int field_named(std::string_view key) {
    static constexpr std::string_view kNames[kFieldCount] = {"v", "alg", "epk", "n", "ct"};
    for (int i = 0; i < kFieldCount; ++i) {
      if (key == kNames[i]) return i;
    }
    return kUnknown;
  }

  // The parser expects an error code to be set whenever a handler returns false. Which one doesn't
  // matter here, as envelope_from_bytes turns them all into BadEnvelope.
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  std::string* string_field(int field) {
    switch (field) {
      case 1:
        return &env_.alg;
      case 2:
        return &env_.epk;
      case 3:
        return &env_.n;
      case 4:
        return &env_.ct;
      default:
        return nullptr;
    }
  }

  // Called at the start of every value. Only values directly inside the top-level
  // container matter; deeper ones belong to skipped members.
  bool begin_value(Kind kind, json::error_code& ec) {
    // The document itself must be an object or an array; a bare string, number or null is refused.
    if (depth_ == 0) return kind == Kind::container || fail(ec);
    if (depth_ > 1) return true;
    int field = current_;
    if (form_ == Form::array) {
      // A sixth array element is an error, whereas an unknown object member is skipped.
      if (index_ >= kFieldCount) return fail(ec);
      field = index_++;
    }
    // Uses up the pending name. Together with index_++ above, this means a caller that needs to
    // know the field must look before calling, as on_integer does.
    current_ = kUnknown;
    if (field == kUnknown) return true;
    // Field 0 is "v", the only integer; the other four are strings. A container, bool or null in
    // any of the five is refused.
    Kind wanted = field == 0 ? Kind::integer : Kind::string;
    if (kind != wanted) return fail(ec);
    target_ = string_field(field);
    return true;
  }

  bool on_integer(std::optional<std::uint64_t> value, json::error_code& ec) {
    // Must be worked out before begin_value, which clears current_ and advances index_.
    bool is_version = depth_ == 1 && (form_ == Form::array ? index_ == 0 : current_ == 0);
    if (!begin_value(Kind::integer, ec)) return false;
    if (!is_version) return true;
    // Checked before the narrowing cast, which would turn 257 into 1 and let it pass as another
    // version.
    if (!value || *value > 255) return fail(ec);
    env_.v = static_cast<std::uint8_t>(*value);
    return true;
  }

  bool open_container(Form form, json::error_code& ec) {
    if (!begin_value(Kind::container, ec)) return false;
    // Set for the outermost container only, after begin_value has accepted it; nested ones must
    // not change how the top level is read.
    if (depth_ == 0) form_ = form;
    ++depth_;
    return true;
  }

  bool close_container(json::error_code& ec) {
    // Only the end of the outermost container decides whether the envelope is complete.
    if (--depth_ != 0) return true;
    // The array form counts positions, the object form needs each name seen. [1,"a"] stops at
    // index 2 and fails, just as an object without "ct" does.
    bool all = form_ == Form::array
                   ? index_ == kFieldCount
                   : std::all_of(std::begin(seen_), std::end(seen_), [](bool b) { return b; });
    if (!all) return fail(ec);
    complete_ = true;
    return true;
  }

  Envelope env_{.v = 0, .alg = {}, .epk = {}, .n = {}, .ct = {}};
  Form form_ = Form::none;
  std::size_t depth_ = 0;
  int current_ = kUnknown;  // object form: the field whose value comes next
  int index_ = 0;           // array form: position of the next element
  bool seen_[kFieldCount] = {};
  std::string key_;
  bool in_string_ = false;
  // Points into env_ while a wanted string is being read and is null otherwise, so text that
  // belongs to no field has nowhere to go.
  std::string* target_ = nullptr;
  bool complete_ = false;
};

}  // namespace

// Both halves are returned as base64. The raw secret is wiped on return, but the encoded one in
// the KeyPair is the caller's to protect.
KeyPair generate_keypair() {
  SecretBytes secret;
  random_bytes(secret.data(), kKeySize);
  Bytes32 pub;
  public_of(secret.data(), pub.data());
  return KeyPair{util::base64_encode(secret.data(), kKeySize), util::base64_encode(pub.data(), kKeySize)};
}

// Draws a fresh one-time secret and nonce for each call, so sealing the same text twice gives
// different envelopes. Throws if the random source fails.
SealResult<Envelope> seal(std::string_view recipient_pub, std::string_view plaintext) {
  SecretBytes ephemeral;
  random_bytes(ephemeral.data(), kKeySize);
  std::array<unsigned char, kNonceSize> nonce;
  random_bytes(nonce.data(), nonce.size());
  // The views point into the two local buffers, which live until seal_with has returned; the
  // secret is wiped after that.
  return seal_with(std::string_view(reinterpret_cast<const char*>(ephemeral.data()), kKeySize),
                   std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()), recipient_pub,
                   plaintext);
}

// The same arguments give the same envelope. Reusing a secret and nonce for one recipient repeats
// the cipher's key stream, so outside of fixed-input use each call needs fresh values.
SealResult<Envelope> seal_with(std::string_view ephemeral_secret, std::string_view nonce,
                               std::string_view recipient_pub, std::string_view plaintext) {
  // Wrong sizes here are a caller's mistake and throw, while a bad recipient key is input and
  // returns BadKey.
  if (ephemeral_secret.size() != kKeySize) {
    throw std::invalid_argument("seal_with: ephemeral secret must be 32 bytes");
  }
  if (nonce.size() != kNonceSize) throw std::invalid_argument("seal_with: nonce must be 12 bytes");

  auto recipient = decode_exact(recipient_pub, kKeySize);
  if (!recipient) return SealError::BadKey;

  SecretBytes shared;
  SecretBytes key;
  // Here the peer is the recipient's key, so a low-order point counts as a bad key; in open it
  // comes from the envelope and counts as a bad envelope.
  if (!agree(bytes(ephemeral_secret), bytes(*recipient), shared)) return SealError::BadKey;
  Bytes32 ephemeral_pub;
  public_of(bytes(ephemeral_secret), ephemeral_pub.data());
  derive_key(shared, ephemeral_pub.data(), bytes(*recipient), key);

  auto sealed = encrypt(key, nonce, plaintext);
  // Reached when the plaintext is above the cipher's limit or OpenSSL fails.
  if (!sealed) return SealError::BadEnvelope;
  return Envelope{
      .v = kVersion,
      .alg = std::string(kAlgorithm),
      .epk = util::base64_encode(ephemeral_pub.data(), kKeySize),
      .n = util::base64_encode(nonce),
      .ct = util::base64_encode(*sealed),
  };
}

SealResult<std::string> open(std::string_view secret, const Envelope& envelope) {
  // Version and algorithm come first, so an envelope of another kind is refused before any key is
  // decoded. Neither enters the key or the tag; this comparison alone checks them.
  if (envelope.v != kVersion || envelope.alg != kAlgorithm) return SealError::BadEnvelope;

  auto own_secret = decode_exact(secret, kKeySize);
  // BadKey is kept for the caller's own secret. Every fault in the envelope, a tag that doesn't
  // verify included, gives BadEnvelope.
  if (!own_secret) return SealError::BadKey;
  StringWiper wipe_secret(&*own_secret);

  auto epk = decode_exact(envelope.epk, kKeySize);
  auto nonce = decode_exact(envelope.n, kNonceSize);
  auto sealed = util::base64_decode(envelope.ct);
  if (!epk || !nonce || !sealed) return SealError::BadEnvelope;

  SecretBytes shared;
  SecretBytes key;
  if (!agree(bytes(*own_secret), bytes(*epk), shared)) return SealError::BadEnvelope;
  Bytes32 own_pub;
  public_of(bytes(*own_secret), own_pub.data());
  // The sender's one-time key goes first and the own public key second, matching seal_with. The
  // own public key is recomputed from the secret, so callers need not supply it.
  derive_key(shared, bytes(*epk), own_pub.data(), key);

  auto plaintext = decrypt(key, *nonce, *sealed);
  if (!plaintext) return SealError::BadEnvelope;
  return std::move(*plaintext);
}

// Writes the object form with fixed member order and no white space, so equal envelopes give equal
// bytes.
std::string envelope_to_bytes(const Envelope& envelope) {
  std::string out;
  // The fixed text takes at most 42 bytes with a three-digit version, so 64 covers it. Only
  // escapes in a field could make the string grow further.
  out.reserve(64 + envelope.alg.size() + envelope.epk.size() + envelope.n.size() + envelope.ct.size());
  out.append("{\"v\":").append(std::to_string(envelope.v));
  out.append(",\"alg\":");
  append_json_string(out, envelope.alg);
  out.append(",\"epk\":");
  append_json_string(out, envelope.epk);
  out.append(",\"n\":");
  append_json_string(out, envelope.n);
  out.append(",\"ct\":");
  append_json_string(out, envelope.ct);
  out.push_back('}');
  return out;
}

SealResult<Envelope> envelope_from_bytes(std::string_view bytes) {
  json::parse_options options;
  // Members that are skipped may nest; the parser keeps its own stack, so this costs no recursion.
  options.max_depth = 128;
  json::basic_parser<EnvelopeReader> parser(options);
  json::error_code ec;
  // `false` says that no more input follows, so a truncated document is an error instead of a wait
  // for the rest.
  std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  // The parser stops after the value and the white space behind it; anything left is refused.
  if (ec || !parser.done() || used != bytes.size() || !parser.handler().complete()) {
    return SealError::BadEnvelope;
  }
  return parser.handler().take();
}

}  // namespace tolvane::seal
