// Kubernetes quantities and ages as the reply rows carry them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::kube_ops {

// How long ago `when` was, as one whole number and one unit: "59s", "1m",
// "23h", "365d". Truncated, never negative (a future time gives "0s").
std::string humanize_age(std::chrono::system_clock::time_point when);
std::string humanize_age(std::chrono::system_clock::time_point when,
                         std::chrono::system_clock::time_point now);

// The age of an RFC 3339 `timestamp` at `now`; empty when there is none or it does not read.
std::string age_since(std::optional<std::string_view> timestamp, std::chrono::system_clock::time_point now);

// CPU: a plain number of cores, or with "m", "u" or "n". 0 when unreadable.
double parse_cpu_cores(std::string_view quantity);

// Memory: a plain number of bytes, or with Ki..Ei or k, M, G, T, P, E.
// 0 when unreadable.
double parse_memory_bytes(std::string_view quantity);

}  // namespace tolvane::kube_ops
