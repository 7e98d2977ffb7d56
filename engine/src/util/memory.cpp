/*
 * Trims glibc's heap once the bytes in use are equal at two looks in a row, with a coroutine
 * giving one look per timer tick.
 */
#include "util/memory.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace tolvane::util {

void limit_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

// Counts of 100, 100, 100 with enough held free give false, true, false.
bool FreedMemory::should_trim(std::size_t in_use, std::size_t held_free) {
  const bool quiet = in_use == last_in_use_;
  last_in_use_ = in_use;
  if (!quiet) {
    trimmed_ = false;
    return false;
  }
  if (trimmed_ || held_free <= slack_) return false;
  trimmed_ = true;
  return true;
}

bool FreedMemory::look() {
  // Blocks mapped on their own count in hblkhd, not in uordblks.
  const struct mallinfo2 info = mallinfo2();
  if (!should_trim(info.uordblks + info.hblkhd, info.fordblks)) return false;
  malloc_trim(0);
  return true;
}

Task<void> return_freed_memory(std::chrono::milliseconds tick, std::size_t slack) {
  FreedMemory memory(slack);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    memory.look();
  }
}

}  // namespace tolvane::util
