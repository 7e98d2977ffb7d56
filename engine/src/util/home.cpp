/*
 * Looks up the home directory in the environment and queries the account database only as a
 * fallback.
 */
#include "util/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvane::util {
namespace {

// The home directory of the real user in the account database, or empty.
std::string account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit; the buffer doubles until it holds at least 1 MiB, after
    // which the lookup gives up with an empty result.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buf, so the returned string must copy it before buf is freed.
    return found->pw_dir;
  }
}

}  // namespace

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return account_home();
}

}  // namespace tolvane::util
