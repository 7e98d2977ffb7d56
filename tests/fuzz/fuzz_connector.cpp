// What a connector service answers: streamed replies line by line through the event fold,
// plain call replies, and its manifest. The first byte picks which; for a plain reply it is
// also the HTTP status.
#include "fuzz_support.h"
#include "state/connector.h"

namespace connector = tolvane::connector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      connector::StreamAccumulator acc;
      for (std::string_view line : fuzz::split(input, '\n')) {
        auto event = connector::parse_event_line(line);
        if (!event) continue;
        if (auto answer = connector::fold_event(acc, *event)) return 0;
      }
      (void)connector::reduce_end(std::move(acc), nullptr);
      return 0;
    }
    case 1: {
      const unsigned status = 100 + data[0] * 2;
      auto reply = connector::read_call_reply("op", status, input);
      if (reply) fuzz::expect(status >= 200 && status <= 299, "a failed status gave a result");
      return 0;
    }
    default:
      (void)connector::read_manifest(input);
      return 0;
  }
}
