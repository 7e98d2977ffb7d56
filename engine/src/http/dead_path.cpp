// Apart from the rest of http/: the kernel's tcp_info, which tells what was acknowledged, cannot
// share a translation unit with the C library's narrower one that Asio brings in.
#include "http/dead_path.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include <algorithm>

#ifdef __linux__
#include <linux/tcp.h>
#endif

namespace tolvane::http::detail {

void watch_path(int fd, std::chrono::milliseconds limit) {
#ifdef __linux__
  if (limit.count() <= 0) return;
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };
  // The first probe after half the limit of silence, then one every sixth: with the
  // unacknowledged-data limit the kernel gives up once the whole limit passed unanswered.
  const int on = 1, idle = seconds(limit / 2), interval = seconds(limit / 6), count = 3;
  const unsigned user_timeout = static_cast<unsigned>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
#else
  (void)fd;
  (void)limit;
#endif
}

std::optional<std::uint64_t> acked_bytes(int fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
#else
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace tolvane::http::detail
