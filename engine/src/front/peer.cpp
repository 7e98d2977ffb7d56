#include "front/peer.h"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane::front::peer {
namespace {

// ---- /proc/net/tcp ----

using Address16 = std::array<unsigned char, 16>;

Address16 as_v6_bytes(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct SocketAddress {
  Address16 address;
  std::uint16_t port;
};

// "0100007F:1F90" or 32 hex digits and a port: the kernel prints each 32-bit word of the
// address as the number its bytes make in this machine's byte order.
std::optional<SocketAddress> parse_socket_address(std::string_view field) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::optional<std::uint16_t> port = parse_number<std::uint16_t>(field.substr(colon + 1), 16);
  if (!port || field.size() - colon - 1 != 4) return std::nullopt;
  unsigned char raw[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::optional<std::uint32_t> value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(raw + word * 4, &*value, 4);
  }
  SocketAddress out{};
  out.port = *port;
  if (hex.size() == 8) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), raw, 4);
    out.address = as_v6_bytes(asio::ip::address_v4(v4));
  } else {
    std::memcpy(out.address.data(), raw, 16);
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// ---- Socket diagnostics ----

#ifdef __linux__

// A descriptor closed with this object.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_v4(const asio::ip::address& address) {
  return address.is_v4() || address.to_v6().is_v4_mapped();
}

// Writes `address` into a diagnostics address field: an IPv4 address (or the IPv4 address
// inside a mapped one) in its first word for an AF_INET query, else all sixteen bytes.
void put_address(__be32 (&field)[4], const asio::ip::address& address, bool v4) {
  if (v4) {
    const auto bytes = address.is_v4() ? address.to_v4().to_bytes()
                                       : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(field, bytes.data(), bytes.size());
  }
}

// The address of a diagnostics answer, as sixteen bytes (IPv4 mapped).
Address16 answer_address(const __be32 (&field)[4], std::uint8_t family) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), field, v4.size());
    return as_v6_bytes(asio::ip::address_v4(v4));
  }
  Address16 out;
  std::memcpy(out.data(), field, out.size());
  return out;
}

// What one exact query gives; `answered` is true when the kernel gave an answer about a socket
// at all (its TCP diagnostics are there), whichever socket it was.
struct Asked {
  DiagAnswer answer;
  bool answered = false;
};

// One exact query for the socket with these endpoints. The kernel serves a netlink request
// inside the send, so the answer is there when the send returns; the receive never waits.
Asked ask_kernel(const Endpoint& local, const Endpoint& remote) {
  using Found = DiagAnswer::Found;
  const bool v4 = is_v4(local.address()) && is_v4(remote.address());
  if (!v4 && (is_v4(local.address()) || is_v4(remote.address()))) return {{Found::no_socket}, false};

  const Descriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return {};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // not a dump: the one socket of the four-tuple
  request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  put_address(request.body.id.idiag_src, local.address(), v4);
  put_address(request.body.id.idiag_dst, remote.address(), v4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return {};
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = ::recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
  if (received <= 0) return {};

  auto left = static_cast<unsigned>(received);
  for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
       message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // "No such socket", and also what a kernel without TCP diagnostics says.
      if (error->error == -ENOENT) return {{Found::no_socket}, false};
      return {};
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // Without a socket of that four-tuple the kernel may answer with a listener on the port.
    const bool same = answer_address(socket->id.idiag_src, socket->idiag_family) == as_v6_bytes(local.address()) &&
                      answer_address(socket->id.idiag_dst, socket->idiag_family) == as_v6_bytes(remote.address()) &&
                      ntohs(socket->id.idiag_sport) == local.port() && ntohs(socket->id.idiag_dport) == remote.port();
    if (!same) return {{Found::no_socket}, true};
    return {{Found::owner, socket->idiag_uid}, true};
  }
  return {};
}

#else
struct Asked {
  DiagAnswer answer;
  bool answered = false;
};

// Linux's socket diagnostics only.
Asked ask_kernel(const Endpoint&, const Endpoint&) { return {}; }
#endif

// The thread the checks of who is at the other end run on, away from the I/O threads. One is
// enough: each connection asks once, and an answer from the kernel takes microseconds. It is
// never destroyed, so a check under way at exit is not waited for.
asio::thread_pool& check_thread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace

// ---- Owner of a socket ----

std::optional<unsigned> socket_owner_in(std::string_view proc_net_text, const Endpoint& local,
                                        const Endpoint& remote) {
  const Address16 local_address = as_v6_bytes(local.address());
  const Address16 remote_address = as_v6_bytes(remote.address());
  std::optional<unsigned> owner;
  while (!proc_net_text.empty()) {
    std::size_t eol = proc_net_text.find('\n');
    std::string_view line = proc_net_text.substr(0, eol);
    proc_net_text.remove_prefix(eol == std::string_view::npos ? proc_net_text.size() : eol + 1);

    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 8) continue;
    std::optional<SocketAddress> row_local = parse_socket_address(fields[1]);
    std::optional<SocketAddress> row_remote = parse_socket_address(fields[2]);
    std::optional<unsigned> uid = parse_number<unsigned>(fields[7], 10);
    if (!row_local || !row_remote || !uid) continue;
    if (row_local->address != local_address || row_local->port != local.port() ||
        row_remote->address != remote_address || row_remote->port != remote.port()) {
      continue;
    }
    if (owner && *owner != *uid) return std::nullopt;
    owner = uid;
  }
  return owner;
}

std::optional<unsigned> socket_owner_in_tables(const Endpoint& local, const Endpoint& remote) {
  std::optional<unsigned> owner;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<std::string> text = read_whole(path);
    if (!text) continue;
    std::optional<unsigned> found = socket_owner_in(*text, local, remote);
    if (!found) continue;
    if (owner && *owner != *found) return std::nullopt;
    owner = found;
  }
  return owner;
}

DiagAnswer socket_owner_by_diag(const Endpoint& local, const Endpoint& remote) {
  // Set once the kernel has answered about any socket: its TCP diagnostics are there, and "no
  // such socket" then means just that.
  static std::atomic<bool> diagnostics_there{false};
  Asked asked = ask_kernel(local, remote);
  if (asked.answered) diagnostics_there.store(true, std::memory_order_relaxed);
  if (asked.answer.found != DiagAnswer::Found::no_socket || asked.answered ||
      diagnostics_there.load(std::memory_order_relaxed)) {
    return asked.answer;
  }
  // The other end of the same connection tells the two meanings apart: while the connection is
  // open, that socket is there.
  if (ask_kernel(remote, local).answered) {
    diagnostics_there.store(true, std::memory_order_relaxed);
    return asked.answer;
  }
  return {};
}

std::optional<unsigned> socket_owner(const Endpoint& local, const Endpoint& remote) {
  const DiagAnswer answer = socket_owner_by_diag(local, remote);
  switch (answer.found) {
    case DiagAnswer::Found::owner:
      return answer.uid;
    case DiagAnswer::Found::no_socket:
      return std::nullopt;
    case DiagAnswer::Found::unavailable:
      break;
  }
  return socket_owner_in_tables(local, remote);
}

bool is_own_user(const Endpoint& peer, const Endpoint& local) {
  const asio::ip::address& address = peer.address();
  bool loopback = address.is_loopback() ||
                  (address.is_v6() && address.to_v6().is_v4_mapped() &&
                   asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
  if (!loopback) return false;
  // The peer's own socket: its local address is our peer, its remote address is us.
  std::optional<unsigned> owner = socket_owner(peer, local);
  return owner && *owner == static_cast<unsigned>(::geteuid());
}


// ---- Verdict ----

Task<bool> Verdict::get(std::shared_ptr<const Check> check, Endpoint peer, Endpoint local) {
  const std::shared_ptr<State> state = state_;
  if (const int known = state->verdict.load(std::memory_order_acquire); known >= 0) co_return known == 1;
  util::AsyncMutex::Guard guard = co_await state->lock.lock();
  if (const int known = state->verdict.load(std::memory_order_acquire); known >= 0) co_return known == 1;
  // The first asker: the check takes the lock along and gives it back once the verdict is set,
  // so every asker, this one too, waits for the lock and then finds the verdict.
  asio::post(check_thread(), [state, guard = std::move(guard), check = std::move(check), peer, local]() mutable {
    bool yes = false;
    try {
      yes = (*check)(peer, local);
    } catch (const std::exception&) {
      // counts as a no
    }
    state->verdict.store(yes ? 1 : 0, std::memory_order_release);
    guard.unlock();
  });
  guard = co_await state->lock.lock();
  co_return state->verdict.load(std::memory_order_acquire) == 1;
}

}  // namespace tolvane::front::peer
