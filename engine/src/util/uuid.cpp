/*
 * Builds a version-4 UUID from 16 random bytes: getentropy fills them, with OpenSSL's RAND_bytes
 * as the fallback, then the version and variant bits overwrite six of the random ones before the
 * bytes are printed in hex.
 */
#include "util/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tolvane::util {

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (::getentropy(b.data(), b.size()) != 0) {
    // Saved before RAND_bytes can change errno, so the exception reports why getentropy failed.
    int err = errno;
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
      throw std::system_error(err, std::generic_category(), "random source");
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace tolvane::util
