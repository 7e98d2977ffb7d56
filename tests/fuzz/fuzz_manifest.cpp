// The release host's manifest of the latest release.
#include "fuzz_support.h"
#include "update/selfupdate.h"

// Only an accepted manifest gets its version parsed, and that result is dropped, so a version that
// does not parse is no failure here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = tolvane::selfupdate::parse_manifest(fuzz::text_of(data, size));
  if (!manifest) {
    fuzz::expect(!manifest.error().message.empty(), "a refusal without a message");
    return 0;
  }
  (void)tolvane::selfupdate::parse_version(manifest->version);
  return 0;
}
