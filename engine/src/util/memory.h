// Returning freed memory to the system. glibc keeps what a thread frees in that thread's arena
// (one per worker thread, up to eight per core) and gives pages back only from an arena's top,
// so after a burst of calls on many workers the process stays at its peak while holding
// nothing. Once allocation has gone quiet the free pages are handed back.
#pragma once

#include <chrono>
#include <cstddef>

#include "util/asio.h"

namespace tolvane::util {

// Caps the allocator's arenas at `arenas` (call before the worker threads start): fewer arenas
// hold less free memory between bursts, at the price of threads sharing one.
void limit_arenas(int arenas);

// Decides, one look at a time, when to trim: after a look that finds the bytes in use unchanged
// since the previous one (nothing allocated or freed in between, as far as the count shows),
// with more than `slack` bytes held free, and not already trimmed since the last change.
class FreedMemory {
 public:
  explicit FreedMemory(std::size_t slack) : slack_(slack) {}

  // One look at the allocator's counts; trims when it is time. True when it trimmed.
  bool look();
  // The decision alone, for given counts.
  bool should_trim(std::size_t in_use, std::size_t held_free);

 private:
  std::size_t slack_;
  std::size_t last_in_use_ = 0;
  bool trimmed_ = false;  // trimmed since the count last changed
};

// Looks every `tick` for ever (until cancelled, or its executor goes).
Task<void> return_freed_memory(std::chrono::milliseconds tick, std::size_t slack);

}  // namespace tolvane::util
