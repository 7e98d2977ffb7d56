/*
 * Writes whole buffers to a descriptor and raises the process's soft limit on open descriptors.
 * For the latter, raise_descriptor_limit reads the current limits, lets descriptor_soft_limit pick
 * a target from them and the platform's maximum, and sets it with the hard limit unchanged.
 */
#include "util/fd.h"

#include <unistd.h>

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#endif

#include <cerrno>
#include <cstddef>
#include <fstream>

namespace tolvane::util {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<rlim_t> descriptor_soft_limit(rlim_t soft, rlim_t hard, std::optional<rlim_t> platform_max) {
  rlim_t wanted = hard;
  // Soft 256, hard unlimited and maximum 10240 give 10240; soft 1024, hard 4096 and maximum
  // 1048576 give 4096.
  if (platform_max && (hard == RLIM_INFINITY || *platform_max < hard)) wanted = *platform_max;
  if (soft != RLIM_INFINITY && soft < wanted) return wanted;
  return std::nullopt;
}

std::optional<rlim_t> platform_descriptor_max() {
#ifdef __APPLE__
  int most = 0;
  std::size_t size = sizeof(most);
  if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) == 0 && most > 0)
    return static_cast<rlim_t>(most);
  return static_cast<rlim_t>(OPEN_MAX);
#else
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long most = 0;
  if (in >> most && most > 0) return static_cast<rlim_t>(most);
  return std::nullopt;
#endif
}

DescriptorRaise raise_descriptor_limit() {
  DescriptorRaise raise;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    raise.error = errno;
    return raise;
  }
  raise.wanted = descriptor_soft_limit(limit.rlim_cur, limit.rlim_max, platform_descriptor_max());
  // No wanted value with error 0 means the soft limit was already high enough, so setrlimit is not
  // called.
  if (!raise.wanted) return raise;
  limit.rlim_cur = *raise.wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) raise.error = errno;
  return raise;
}

}  // namespace tolvane::util
