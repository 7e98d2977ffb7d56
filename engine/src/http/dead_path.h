// Finding a dead network path with TCP alone: a kept connection whose path died without a
// word (a network change, a dropped NAT entry, a sleep) gets no close and no reset, and would
// wait out every read limit. The kernel finds it: keep-alive probes while the connection is
// idle, and a limit on sent data left unacknowledged while a request is out.
#pragma once

#include <chrono>

namespace tolvane::http::detail {

// Sets the probes and the limit on the socket, so that a dead path fails the connection within
// about `limit` (ETIMEDOUT). A live peer's kernel answers the probes and acknowledges what is
// sent however slowly its application answers, so nothing cuts a slow answer. Zero: nothing.
void watch_path(int fd, std::chrono::milliseconds limit);

// Sets only the limit on unacknowledged data (zero: none). Linux also counts a peer's closed
// receive window against it, so a live server that leaves an upload unread would be cut: a
// request body goes without it until the server's window has taken all of it.
void limit_unacknowledged(int fd, std::chrono::milliseconds limit);

// Whether bytes written to the socket still wait in its send queue to be sent at all (held
// back by the peer's window), as opposed to sent and awaiting their acknowledgement. False
// where the system cannot tell.
bool unsent_bytes_wait(int fd);

}  // namespace tolvane::http::detail
