// The socket options of a kept connection, where the system has them.
#include "http/dead_path.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cstdint>

namespace tolvane::http::detail {

void watch_path(int fd, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  // The first probe after half the limit of silence, then one every sixth: with the
  // unacknowledged-data limit the kernel gives up once the whole limit passed unanswered.
  [[maybe_unused]] const int on = 1, idle = seconds(limit / 2), interval = seconds(limit / 6), count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#ifdef TCP_KEEPCNT
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
  limit_unacknowledged(fd, limit);
}

void limit_unacknowledged(int fd, std::chrono::milliseconds limit) {
#ifdef TCP_USER_TIMEOUT
  const unsigned value = static_cast<unsigned>(std::max<std::int64_t>(0, limit.count()));
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
#else
  (void)fd;
  (void)limit;
#endif
}

bool unsent_bytes_wait(int fd) {
#ifdef SIOCOUTQNSD
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace tolvane::http::detail
