// Quantities, RFC 3339 times, since values and timestamped log lines. A time that reads must
// read back from its own text as the same instant.
#include <chrono>

#include "fuzz_support.h"
#include "kube_ops/pods.h"
#include "kube_ops/quantity.h"
#include "util/rfc3339.h"

namespace ops = tolvane::kube_ops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  (void)ops::parse_cpu_cores(input);
  (void)ops::parse_memory_bytes(input);
  (void)ops::pods::parse_since_seconds(input);
  (void)ops::pods::split_log_timestamp(input);
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  (void)ops::age_since(input, now);
  if (auto time = tolvane::util::parse_rfc3339(input)) {
    (void)ops::humanize_age(*time, now);
    const auto again = tolvane::util::parse_rfc3339(tolvane::util::format_rfc3339(*time));
    fuzz::expect(again.has_value(), "a time's own text does not read");
    fuzz::expect(*again == *time, "a time moved through its own text");
  }
  return 0;
}
