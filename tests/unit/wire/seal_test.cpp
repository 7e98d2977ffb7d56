/*
 * Exercises sealing a plaintext to a recipient's public key, opening it again, and the table that
 * keeps session keys by id. Seal tests pass data through seal or seal_with, often through the byte
 * form as well, then through open, and compare the plaintext or the SealError with what is
 * expected. A fault in a recipient key or secret should give BadKey, while a fault in the envelope
 * should give BadEnvelope. The SealPeer tests run the same exchange against a Node script, so both
 * sides must agree on the format. Registry tests check exact lookup, replacement, sharing between
 * copies and use from several threads.
 */
#include "wire/seal.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "wire/seal_registry.h"

namespace tolvane::seal {
namespace {

using util::base64_decode;
using util::base64_encode;

// Takes two digits at a time, so "7707" gives the bytes 0x77 and 0x07. An odd last digit is
// dropped without an error, and std::stoi throws when a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 7748 section 6.1.
const std::string kAliceSecret = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
// Held as base64 because open takes its secret in that form. kAliceSecret stays as 32 raw bytes
// because seal_with takes the ephemeral secret undecoded.
const std::string kBobSecret = "XanQvhFEewf10D+Xi3PN1x66wEpzTHg4YJ+WM/+K4Au=";
const std::string kBobPublic =
    base64_encode(from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

// Points of small order: X25519 with any scalar gives an all-zero shared secret.
const std::string kZeroPoint = base64_encode(std::string(32, '\0'));
const std::string kOrder8Point =
    base64_encode(from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));

// Gives the twelve bytes 0 to 11, which is the nonce length seal_with accepts. In base64 they read
// AAECAwQFBgcICQoL, the n of the known answer below.
std::string nonce_00_to_0b() {
  std::string n;
  for (char c = 0; c < 12; ++c) n.push_back(c);
  return n;
}

// Fixing both the ephemeral secret and the nonce makes the output repeatable, so the whole
// envelope can be compared as text, including member order. The ct has 28 base64 characters, or 21
// bytes: 5 for "hello" and 16 for the tag. A change to the key derivation, the cipher or the byte
// form shows up here even when seal and open still agree with each other.
TEST(Seal, KnownAnswerVector) {
  auto env = seal_with(kAliceSecret, nonce_00_to_0b(), kBobPublic, "hello");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(
      envelope_to_bytes(*env),
      R"({"v":1,"alg":"x25519+hkdf-sha256+chacha20poly1305","epk":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",)"
      R"("n":"AAECAwQFBgcICQoL","ct":"iOFEyhawJVINjJuD6v3F25A9s5tg"})");
  auto opened = open(kBobSecret, *env);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "hello");
}

TEST(Seal, RoundTripKeepsEveryByte) {
  auto keys = generate_keypair();
  std::string binary;
  // Since 7 and 256 share no factor, the first 256 steps already produce each byte value once,
  // zero bytes and quotes included.
  for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 7));
  for (const std::string& plaintext : {std::string(), std::string("hello"), binary}) {
    auto env = seal(keys.public_key, plaintext);
    ASSERT_TRUE(env.ok());
    // Going through the byte form makes this a test of the writer and reader too, and the
    // comparison below finds a changed field before open is tried.
    auto back = envelope_from_bytes(envelope_to_bytes(*env));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *env);
    auto opened = open(keys.secret, *back);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext);
  }
  auto empty = seal(keys.public_key, "");
  ASSERT_TRUE(empty.ok());
  // 16 bytes fill six base64 groups of four characters, which gives 24.
  EXPECT_EQ(empty->ct.size(), 24u);  // the tag alone
}

TEST(Seal, KeyPairsAndSealsAreFresh) {
  auto a = generate_keypair();
  auto b = generate_keypair();
  EXPECT_NE(a.secret, b.secret);
  // 32 bytes encode to 44 characters, the last one being padding. The length and the decoded size
  // are both checked, so an unpadded key would fail here.
  for (const auto* k : {&a.secret, &a.public_key}) {
    EXPECT_EQ(k->size(), 44u);
    ASSERT_TRUE(base64_decode(*k).has_value());
    EXPECT_EQ(base64_decode(*k)->size(), 32u);
  }
  auto first = seal(a.public_key, "same");
  auto second = seal(a.public_key, "same");
  ASSERT_TRUE(first.ok() && second.ok());
  // A fresh ephemeral key and a fresh nonce for each call are what keep two seals of the same text
  // from looking alike. Reusing a nonce under one key would break ChaCha20-Poly1305.
  EXPECT_NE(first->epk, second->epk);
  EXPECT_NE(first->n, second->n);
  EXPECT_NE(first->ct, second->ct);
  // Opening needs the matching secret.
  auto wrong = open(b.secret, *first);
  // The other secret is itself well formed, so the failure is reported against the envelope and
  // not as BadKey.
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), SealError::BadEnvelope);
}

TEST(Seal, CompactByteForm) {
  auto env = seal(generate_keypair().public_key, "x");
  ASSERT_TRUE(env.ok());
  std::string bytes = envelope_to_bytes(*env);
  EXPECT_EQ(bytes.substr(0, 6), R"({"v":1)");
  // No field of a sealed envelope contains white space, so any found here would have been added by
  // the writer.
  EXPECT_EQ(bytes.find_first_of(" \t\r\n"), std::string::npos);

  // Strings that need escaping survive the trip (such envelopes can come from envelope_from_bytes).
  Envelope odd{.v = 0, .alg = "a\"b\\c\n\x01 é", .epk = "", .n = "/", .ct = "\x1f"};
  // Reading accepts v 0 and an unknown alg, because it looks at the shape of the envelope and not
  // at whether it can be opened. Those values are refused later, by open.
  auto back = envelope_from_bytes(envelope_to_bytes(odd));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, odd);
}

// The nonce and ephemeral secret are raw bytes supplied by the calling code, so a wrong length
// throws instead of coming back as a SealError. The inputs are a nonce of 16 bytes instead of 12,
// and a secret cut to 31.
TEST(Seal, WrongNonceOrEphemeralLengthIsAProgrammingError) {
  EXPECT_THROW((void)seal_with(kAliceSecret, std::string(16, '\0'), kBobPublic, "x"), std::invalid_argument);
  EXPECT_THROW((void)seal_with(kAliceSecret.substr(1), nonce_00_to_0b(), kBobPublic, "x"),
               std::invalid_argument);
}

TEST(Seal, RecipientKeyChecks) {
  struct Case {
    const char* name;
    std::string recipient;
  };
  const std::string good = generate_keypair().public_key;
  // Each entry should break one rule. In the url-safe case, 32 bytes of 0xfb encode to text
  // starting with "+/", and "-_" stands for the same bits in the other alphabet, so only the
  // choice of letters is wrong. The two low-order points are correct base64 of 32 bytes, so checks
  // on form and length cannot catch them.
  const Case cases[] = {
      {"no padding (43 chars)", good.substr(0, 43)},
      {"31 bytes", base64_encode(std::string(31, 'k'))},
      {"33 bytes", base64_encode(std::string(33, 'k'))},
      {"url-safe alphabet", base64_encode(std::string(32, '\xfb')).replace(0, 2, "-_")},
      {"trailing new line", good + "\n"},
      {"empty", ""},
      {"low-order point zero", kZeroPoint},
      {"low-order point of order 8", kOrder8Point},
  };
  for (const auto& c : cases) {
    auto env = seal(c.recipient, "hello");
    ASSERT_FALSE(env.ok()) << c.name;
    EXPECT_EQ(env.error(), SealError::BadKey) << c.name;
  }
}

// Each case is envelope bytes plus the secret to open them with; every stage
// (reading, then opening) runs, and the first failure is the outcome.
TEST(Seal, BadEnvelopesAndKeys) {
  const auto keys = generate_keypair();
  auto sealed = seal(keys.public_key, "hello");
  ASSERT_TRUE(sealed.ok());
  const Envelope good = *sealed;
  const std::string alg = std::string(kAlgorithm);
  // Each change is made on a copy of the good envelope, so cases do not affect one another.
  auto with = [&](const std::function<void(Envelope&)>& change) {
    Envelope e = good;
    change(e);
    return envelope_to_bytes(e);
  };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  // The v member is left out so that a case can put its own version, a duplicate or an extra
  // member around the rest.
  const std::string members = "\"alg\":" + quoted(alg) + ",\"epk\":" + quoted(good.epk) +
                              ",\"n\":" + quoted(good.n) + ",\"ct\":" + quoted(good.ct);
  // The array form has no names, so position decides the meaning: v comes first, then alg, epk, n
  // and ct.
  const std::string array_body =
      quoted(alg) + "," + quoted(good.epk) + "," + quoted(good.n) + "," + quoted(good.ct);
  const std::string bad_secret = "not a key";
  // One byte short of a tag. 15 bytes encode to 20 characters with no padding, so the text is
  // valid base64 and only its length is wrong.
  const std::string bytes_15 = base64_encode(std::string(15, 'c'));

  struct Case {
    const char* name;
    std::string bytes;
    std::string secret;
    std::optional<SealError> want;  // nothing: opens to "hello"
  };
  const auto E = SealError::BadEnvelope;
  const auto K = SealError::BadKey;
  // Cases with two faults pin the order of checks in open. A wrong v or alg wins over a bad secret
  // and gives BadEnvelope, while a bad secret wins over a bad epk and gives BadKey. The duplicate
  // members repeat the same value, so the repetition itself must be refused, not just a conflict.
  // Unknown members are allowed in the object form, but the array form must have exactly five
  // items.
  const std::vector<Case> cases = {
      {"valid", envelope_to_bytes(good), keys.secret, std::nullopt},
      {"members reordered",
       "{\"ct\":" + quoted(good.ct) + ",\"n\":" + quoted(good.n) + ",\"epk\":" + quoted(good.epk) +
           ",\"alg\":" + quoted(alg) + ",\"v\":1}",
       keys.secret, std::nullopt},
      {"extra member", "{\"v\":1,\"x\":{\"v\":2,\"n\":[1,{}]}," + members + ",\"x\":null}", keys.secret,
       std::nullopt},
      {"escaped member name", "{\"\\u0076\":1," + members + "}", keys.secret, std::nullopt},
      {"white space around", " \t\r\n{ \"v\" : 1 , " + members + " }\n\t ", keys.secret, std::nullopt},
      {"array form", "[1," + array_body + "]", keys.secret, std::nullopt},

      {"v 2", with([](Envelope& e) { e.v = 2; }), keys.secret, E},
      {"v 2 with a bad secret", with([](Envelope& e) { e.v = 2; }), bad_secret, E},
      {"v 0", with([](Envelope& e) { e.v = 0; }), keys.secret, E},
      {"alg upper case", with([](Envelope& e) { e.alg = "X25519+HKDF-SHA256+CHACHA20POLY1305"; }),
       keys.secret, E},
      {"alg upper case with a bad secret",
       with([](Envelope& e) { e.alg = "X25519+HKDF-SHA256+CHACHA20POLY1305"; }), bad_secret, E},
      {"secret without padding", envelope_to_bytes(good), keys.secret.substr(0, 43), K},
      {"secret of 31 bytes", envelope_to_bytes(good), base64_encode(std::string(31, 's')), K},
      {"secret of 33 bytes", envelope_to_bytes(good), base64_encode(std::string(33, 's')), K},
      {"secret with white space", envelope_to_bytes(good), " " + keys.secret, K},
      {"bad secret and bad epk", with([](Envelope& e) { e.epk = "?"; }), bad_secret, K},
      {"n of 16 bytes", with([](Envelope& e) { e.n = base64_encode(std::string(16, 'n')); }), keys.secret, E},
      {"n of 11 bytes", with([](Envelope& e) { e.n = base64_encode(std::string(11, 'n')); }), keys.secret, E},
      {"epk of 31 bytes", with([](Envelope& e) { e.epk = base64_encode(std::string(31, 'e')); }), keys.secret,
       E},
      {"epk without padding", with([](Envelope& e) { e.epk.pop_back(); }), keys.secret, E},
      {"ct not base64", with([](Envelope& e) { e.ct[0] = '-'; }), keys.secret, E},
      {"ct of 15 bytes", with([&](Envelope& e) { e.ct = bytes_15; }), keys.secret, E},
      {"ct empty", with([](Envelope& e) { e.ct.clear(); }), keys.secret, E},
      {"low-order epk zero", with([](Envelope& e) { e.epk = kZeroPoint; }), keys.secret, E},
      {"low-order epk of order 8", with([](Envelope& e) { e.epk = kOrder8Point; }), keys.secret, E},

      {"v 256", "{\"v\":256," + members + "}", keys.secret, E},
      {"v -1", "{\"v\":-1," + members + "}", keys.secret, E},
      {"v 1.0", "{\"v\":1.0," + members + "}", keys.secret, E},
      {"v as text", "{\"v\":\"1\"," + members + "}", keys.secret, E},
      {"alg not a string",
       "{\"v\":1,\"alg\":null,\"epk\":" + quoted(good.epk) + ",\"n\":" + quoted(good.n) +
           ",\"ct\":" + quoted(good.ct) + "}",
       keys.secret, E},
      {"n given twice", "{\"v\":1," + members + ",\"n\":" + quoted(good.n) + "}", keys.secret, E},
      {"v given twice", "{\"v\":1,\"v\":1," + members + "}", keys.secret, E},
      {"member missing",
       "{\"v\":1,\"alg\":" + quoted(alg) + ",\"epk\":" + quoted(good.epk) + ",\"n\":" + quoted(good.n) + "}",
       keys.secret, E},
      {"array of four", "[1," + quoted(alg) + "," + quoted(good.epk) + "," + quoted(good.n) + "]",
       keys.secret, E},
      {"array of six", "[1," + array_body + ",0]", keys.secret, E},
      {"array out of order", "[" + array_body + ",1]", keys.secret, E},
      {"array with v 256", "[256," + array_body + "]", keys.secret, E},
      {"trailing garbage", envelope_to_bytes(good) + " x", keys.secret, E},
      {"second value", envelope_to_bytes(good) + "{}", keys.secret, E},
      {"top-level string", quoted(envelope_to_bytes(good)), keys.secret, E},
      {"truncated", envelope_to_bytes(good).substr(0, 20), keys.secret, E},
      {"empty", "", keys.secret, E},
      {"comment", "/**/" + envelope_to_bytes(good), keys.secret, E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = envelope_from_bytes(c.bytes);
    // When reading fails its error becomes the outcome and the secret is never looked at, so a
    // case cannot tell which stage refused it.
    SealResult<std::string> outcome = env.ok() ? open(c.secret, *env) : SealResult<std::string>(env.error());
    if (!c.want) {
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(*outcome, "hello");
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), *c.want);
    }
  }
}

// Flipping any bit pattern of any byte of the decoded epk, n or ct breaks authentication.
TEST(Seal, EveryTamperedByteIsRefused) {
  const auto keys = generate_keypair();
  auto sealed = seal(keys.public_key, "hello");
  ASSERT_TRUE(sealed.ok());
  // The fields hold 32, 12 and 21 bytes once decoded, so with two flips for each byte this makes
  // 130 attempts to open.
  for (std::string Envelope::*field : {&Envelope::epk, &Envelope::n, &Envelope::ct}) {
    std::string raw = *base64_decode((*sealed).*field);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The top bit matters most for the last byte of epk. X25519 ignores that bit, so the shared
      // secret stays the same, and the refusal depends on the epk bytes also going into the key
      // derivation.
      for (unsigned char flip : {0x01, 0x80}) {
        Envelope e = *sealed;
        std::string changed = raw;
        changed[i] = static_cast<char>(changed[i] ^ flip);
        // Flipping the decoded bytes and encoding them again keeps the base64 valid, so the case
        // reaches the cryptography instead of stopping at decoding.
        e.*field = base64_encode(changed);
        auto opened = open(keys.secret, e);
        ASSERT_FALSE(opened.ok()) << "byte " << i << " of " << (*sealed).*field;
        EXPECT_EQ(opened.error(), SealError::BadEnvelope);
      }
    }
  }
}

// What an attacker can build without any secret: an envelope whose epk is a
// low-order point, so the shared secret is all zeros and the key is public.
Envelope forge_with_low_order_epk(const std::string& epk_b64, const std::string& recipient_pub_b64,
                                  const std::string& plaintext) {
  // The salt is the raw ephemeral key followed by the raw recipient key, 64 bytes in all. The
  // order and the info string must match what open uses, or the forged tag would be wrong for an
  // unrelated reason.
  std::string salt = *base64_decode(epk_b64) + *base64_decode(recipient_pub_b64);
  std::string zeros(32, '\0');
  std::string info = "tolvane-seal-v1";
  unsigned char key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // These entries hold pointers to the local buffers, not copies, so digest, zeros, salt and info
  // must live until the derive call returns. A length of 0 for the digest makes OpenSSL measure
  // the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, zeros.data(), zeros.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // EXPECT is used throughout this helper because the ASSERT macros return without a value and so
  // cannot be used in a function that returns an Envelope.
  EXPECT_EQ(EVP_KDF_derive(kctx, key, sizeof key, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);

  std::string nonce = nonce_00_to_0b();
  // The ciphertext is as long as the plaintext and the tag follows it, so "forged" needs 6 + 16 =
  // 22 bytes.
  std::string out(plaintext.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 12-byte nonce is this cipher's default length, so no separate call to set it is needed.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  // Final adds no bytes for this cipher, but it completes the tag, so it must run before the tag
  // is fetched.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, dst + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, dst + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return Envelope{.v = 1,
                  .alg = std::string(kAlgorithm),
                  .epk = epk_b64,
                  .n = base64_encode(nonce),
                  .ct = base64_encode(out)};
}

// The low-order cases further up keep a ct made under another key, so a tag mismatch alone would
// refuse them. Here the tag is right for an all-zero shared secret, which means open has to reject
// the point or the zero secret itself.
TEST(Seal, ForgedLowOrderEnvelopeIsRefused) {
  const auto keys = generate_keypair();
  for (const auto& point : {kZeroPoint, kOrder8Point}) {
    auto opened = open(keys.secret, forge_with_low_order_epk(point, keys.public_key, "forged"));
    ASSERT_FALSE(opened.ok()) << point;
    EXPECT_EQ(opened.error(), SealError::BadEnvelope);
  }
}

// The second implementation lives in a Node script that uses only Node's crypto module.
class SealPeer : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so machines without Node report these
  // tests as skipped and not failed.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  }

  // Runs the script with two arguments; nothing when it fails.
  static std::optional<std::string> run(const std::string& command, const std::string& a,
                                        const std::string& b) {
    // Both arguments are placed between single quotes in a shell command, and a quote inside one
    // would end it early. Base64 text and the JSON envelopes passed here contain none.
    for (const auto* arg : {&a, &b}) {
      if (arg->find('\'') != std::string::npos) throw std::invalid_argument("argument holds a quote");
    }
    // TOLVANE_TESTS_DIR has to be a string literal, since it is joined to its neighbours at
    // compile time. The script's error output is dropped, leaving the exit status as the only sign
    // of failure.
    std::string line = "/usr/bin/node '" TOLVANE_TESTS_DIR "/tools/seal_peer.mjs' " + command + " '" + a +
                       "' '" + b + "' 2>/dev/null";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    // Any status other than zero discards the output, which is how a refusal by the script reaches
    // the tests.
    if (pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Success with no output returns an empty string, not nothing. The empty plaintext relies on
    // this, because its base64 form is empty too.
    return out;
  }

  static std::vector<std::string> plaintexts() {
    std::string binary;
    // Mixing in i >> 3 keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
    // index 256 gives 0x20. A block that is lost or swapped would therefore show.
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
    return {"", "hello", binary};
  }
};

TEST_F(SealPeer, EngineSealsPeerOpens) {
  auto keys = generate_keypair();
  for (const auto& plaintext : plaintexts()) {
    auto env = seal(keys.public_key, plaintext);
    ASSERT_TRUE(env.ok());
    auto opened = run("open", keys.secret, envelope_to_bytes(*env));
    ASSERT_TRUE(opened.has_value()) << "peer could not open " << envelope_to_bytes(*env);
    // The script prints the plaintext as base64, so binary data passes through the pipe unchanged
    // and removing trailing new lines cannot cut it short.
    EXPECT_EQ(base64_decode(*opened), plaintext);
  }
}

TEST_F(SealPeer, PeerSealsEngineOpens) {
  auto keys = generate_keypair();
  for (const auto& plaintext : plaintexts()) {
    // The plaintext is sent as base64 because a command-line argument cannot carry zero bytes.
    auto json = run("seal", keys.public_key, base64_encode(plaintext));
    ASSERT_TRUE(json.has_value());
    auto env = envelope_from_bytes(*json);
    ASSERT_TRUE(env.ok()) << *json;
    EXPECT_EQ(envelope_to_bytes(*env), *json);  // both write the same compact form
    auto opened = open(keys.secret, *env);
    ASSERT_TRUE(opened.ok()) << *json;
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(SealPeer, PeerRefusesATamperedEnvelope) {
  // Guards the cross-checks above against a peer that accepts anything.
  auto keys = generate_keypair();
  auto env = seal(keys.public_key, "hello");
  ASSERT_TRUE(env.ok());
  std::string raw = *base64_decode(env->ct);
  // One flipped bit in the first ciphertext byte leaves the envelope well formed, so only the tag
  // check can refuse it.
  raw[0] = static_cast<char>(raw[0] ^ 1);
  env->ct = base64_encode(raw);
  EXPECT_FALSE(run("open", keys.secret, envelope_to_bytes(*env)).has_value());
}

}  // namespace
}  // namespace tolvane::seal

namespace tolvane::wire {
namespace {

// An id must match byte for byte. Lookup does not fold case, trim spaces or accept a prefix, and
// an unknown or empty id gives nothing instead of throwing.
TEST(SealRegistry, LookupsAreExact) {
  SealRegistry registry;
  EXPECT_FALSE(registry.get("ses_a").has_value());
  EXPECT_FALSE(registry.get("").has_value());

  registry.insert("ses_abc", {"secret-1", "pub-1"});
  EXPECT_EQ(registry.get("ses_abc"), (SessionKeys{"secret-1", "pub-1"}));
  EXPECT_FALSE(registry.get("ses_other").has_value());
  EXPECT_FALSE(registry.get("SES_ABC").has_value());
  EXPECT_FALSE(registry.get("ses_abc ").has_value());
  EXPECT_FALSE(registry.get(" ses_abc").has_value());
  EXPECT_FALSE(registry.get("ses_ab").has_value());
}

TEST(SealRegistry, SecondInsertReplacesTheFirst) {
  SealRegistry registry;
  registry.insert("ses_1", {"secret-1", "pub-1"});
  registry.insert("ses_1", {"secret-2", "pub-2"});
  EXPECT_EQ(registry.get("ses_1"), (SessionKeys{"secret-2", "pub-2"}));
}

TEST(SealRegistry, CopiesShareOneTable) {
  SealRegistry registry;
  // Copying before anything is inserted shows that the handles share the table itself; a copy of
  // its contents would stay empty. The inserts then go both ways.
  SealRegistry copy = registry;  // copied before the insert
  registry.insert("ses_1", {"s", "p"});
  EXPECT_EQ(copy.get("ses_1"), (SessionKeys{"s", "p"}));
  copy.insert("ses_2", {"s2", "p2"});
  EXPECT_EQ(registry.get("ses_2"), (SessionKeys{"s2", "p2"}));
  // Separately made registries do not share.
  EXPECT_FALSE(SealRegistry().get("ses_1").has_value());
}

TEST(SealRegistry, TableOutlivesTheFirstHandle) {
  std::optional<SealRegistry> first(std::in_place);
  SealRegistry second = *first;
  first->insert("ses_1", {"s", "p"});
  // Destroys the first handle while the second is still in use, so the table must belong to all
  // its handles together and not to the one that created it.
  first.reset();
  EXPECT_EQ(second.get("ses_1"), (SessionKeys{"s", "p"}));
}

TEST(SealRegistry, ConcurrentInsertsAndLookupsLoseNothing) {
  SealRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the handle, so all eight work on one table. The lambda
    // is not mutable, which makes that copy const, so insert has to be callable on a const
    // registry.
    threads.emplace_back([registry, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "ses_" + std::to_string(t) + "_" + std::to_string(i);
        registry.insert(id, {"s" + id, "p" + id});
        (void)registry.get("ses_0_0");
      }
    });
  }
  // All threads must finish before the check, and destroying a std::thread that was not joined
  // would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string id = "ses_" + std::to_string(t) + "_" + std::to_string(i);
      // Keys are built from the id, so an entry that was lost or stored under another id is
      // noticed among the 8 × 200 = 1600.
      ASSERT_EQ(registry.get(id), (SessionKeys{"s" + id, "p" + id}));
    }
  }
}

}  // namespace
}  // namespace tolvane::wire
