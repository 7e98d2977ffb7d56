// Small helpers over raw file descriptors.
#pragma once

#include <string_view>

namespace tolvane::util {

// Writes every byte of `data` to `fd`, retrying after EINTR and short writes.
// Returns 0, or the errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view data);

}  // namespace tolvane::util
