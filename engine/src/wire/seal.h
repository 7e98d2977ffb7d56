// End-to-end sealing of single messages for a browser session: X25519 key
// agreement with a fresh ephemeral key per message, HKDF-SHA256 and
// ChaCha20-Poly1305. Keys cross this interface as standard base64 texts of 32 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::seal {

inline constexpr std::string_view kAlgorithm = "x25519+hkdf-sha256+chacha20poly1305";
inline constexpr std::uint8_t kVersion = 1;

// Carries no text on purpose: callers decide what a failure means.
enum class SealError {
  BadKey,       // a key the caller supplied is not standard base64 of 32 bytes (or is unusable)
  BadEnvelope,  // anything else: unreadable envelope, wrong version/algorithm, bad field, failed
                // authentication
};

template <class T>
using SealResult = Result<T, SealError>;

// One sealed message.
struct Envelope {
  std::uint8_t v = kVersion;
  std::string alg;
  std::string epk;  // base64 of the sender's ephemeral X25519 public key
  std::string n;    // base64 of the 12-byte nonce
  std::string ct;   // base64 of the ciphertext followed by the 16-byte tag

  bool operator==(const Envelope&) const = default;
};

struct KeyPair {
  std::string secret;      // base64 of the 32-byte X25519 scalar
  std::string public_key;  // base64 of its public key
};

// A fresh key pair from the OS random source. Throws std::runtime_error only
// when the random source fails (an internal failure; never a weak key).
KeyPair generate_keypair();

// Seals `plaintext` for `recipient_pub` with a fresh ephemeral key and nonce.
// Throws std::runtime_error only when the random source fails.
SealResult<Envelope> seal(std::string_view recipient_pub, std::string_view plaintext);

// The deterministic core of seal(): `ephemeral_secret` is 32 raw bytes and
// `nonce` 12 raw bytes; other lengths are a programming error (std::invalid_argument).
SealResult<Envelope> seal_with(std::string_view ephemeral_secret, std::string_view nonce,
                               std::string_view recipient_pub, std::string_view plaintext);

// Opens an envelope with the recipient's secret key text.
SealResult<std::string> open(std::string_view secret, const Envelope& envelope);

// Compact JSON: {"v":1,"alg":"...","epk":"...","n":"...","ct":"..."}.
std::string envelope_to_bytes(const Envelope& envelope);

// Reads an envelope from JSON: an object with the five members once each in any
// order (other members skipped), or an array of the five values in order.
SealResult<Envelope> envelope_from_bytes(std::string_view bytes);

}  // namespace tolvane::seal
