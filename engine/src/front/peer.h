// Who is at the other end of a loopback connection: the owner of the peer's socket, asked of
// the kernel for that one socket, and the verdict drawn from it, kept once per connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/async_mutex.h"
#include "util/asio.h"

namespace tolvane::front::peer {

using Endpoint = asio::ip::tcp::endpoint;

// The owner (uid) of the TCP socket whose local address is `local` and whose remote address
// is `remote`, read from the text of /proc/net/tcp or /proc/net/tcp6 (addresses as the kernel
// prints them, IPv4 rows also matching an IPv4-mapped IPv6 endpoint and the reverse).
// Nothing when no row matches, or when matching rows disagree.
std::optional<unsigned> socket_owner_in(std::string_view proc_net_text, const Endpoint& local,
                                        const Endpoint& remote);

// socket_owner_in over this machine's /proc/net/tcp and /proc/net/tcp6, read whole: its cost
// grows with every socket on the machine. Nothing where those files cannot be read.
std::optional<unsigned> socket_owner_in_tables(const Endpoint& local, const Endpoint& remote);

// What the kernel's socket diagnostics say of one TCP socket.
struct DiagAnswer {
  enum class Found {
    owner,        // the socket is there; `uid` owns it
    no_socket,    // there is no such socket
    unavailable,  // the kernel could not be asked, or cannot answer for TCP
  };
  Found found = Found::unavailable;
  unsigned uid = 0;

  bool operator==(const DiagAnswer&) const = default;
};

// The owner of the one TCP socket with these endpoints (an IPv4 endpoint and its IPv4-mapped
// IPv6 form count as one), by one exact query over netlink: its cost does not depend on how
// many sockets the machine has. Never waits: the kernel answers such a query as it is sent.
DiagAnswer socket_owner_by_diag(const Endpoint& local, const Endpoint& remote);

// The owner of a socket: from socket_owner_by_diag, or where that is unavailable from the
// tables (socket_owner_in_tables).
std::optional<unsigned> socket_owner(const Endpoint& local, const Endpoint& remote);

// True when the peer of a connection is on the loopback address and its socket belongs to
// the user this process runs as. May read the tables (see socket_owner): not for an I/O thread.
bool is_own_user(const Endpoint& peer, const Endpoint& local);

// Decides whether the peer of a connection may read the handshake token. It may take a while,
// and runs off the I/O threads.
using Check = std::function<bool(const Endpoint& peer, const Endpoint& local)>;

// The verdict of a Check on one connection: the peer's socket does not change while the
// connection lasts, so the check runs at most once, and the connection's requests share its
// result. Safe to use from several threads at once.
class Verdict {
 public:
  Verdict() : state_(std::make_shared<State>()) {}
  Verdict(const Verdict&) = delete;
  Verdict& operator=(const Verdict&) = delete;

  // The verdict. The first call starts `check` on a thread kept for such checks, away from
  // the I/O threads and from the caller's task, so that it runs to its end once whatever
  // becomes of that task; every call, concurrent ones included, waits for that one result. A
  // caller cancelled while it waits stops waiting (operation_aborted is thrown) and the check
  // goes on for the others. A check that throws counts as a no.
  Task<bool> get(std::shared_ptr<const Check> check, Endpoint peer, Endpoint local);

 private:
  struct State {
    util::AsyncMutex lock;  // held by the check while it runs
    std::atomic<int> verdict{-1};  // -1 until decided, then 0 or 1
  };

  std::shared_ptr<State> state_;
};

}  // namespace tolvane::front::peer
