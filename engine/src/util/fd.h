// Small helpers over raw file descriptors.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string_view>

namespace tolvane::util {

// Writes every byte of `data` to `fd`, retrying after EINTR and short writes.
// Returns 0, or the errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view data);

// The soft descriptor limit to ask for, from the current soft and hard limits and the most
// descriptors the platform lets one process have (`platform_max`, nothing when unknown): the
// hard limit, but no more than the platform's maximum, which is what counts where the hard
// limit is unlimited (the soft limit may not be RLIM_INFINITY for descriptors there). Nothing
// when the soft limit is there already.
std::optional<rlim_t> descriptor_soft_limit(rlim_t soft, rlim_t hard, std::optional<rlim_t> platform_max);

// The most descriptors the platform lets one process have; nothing when it cannot be read.
std::optional<rlim_t> platform_descriptor_max();

// What became of raising the soft descriptor limit: `error` is 0 or the errno of the
// getrlimit or setrlimit that failed; `wanted` the soft limit asked for, if any.
struct DescriptorRaise {
  int error = 0;
  std::optional<rlim_t> wanted;
};

// Raises the soft descriptor limit as far as descriptor_soft_limit says.
DescriptorRaise raise_descriptor_limit();

}  // namespace tolvane::util
