// Messages of the Kubernetes channel protocol as an exec session reads them: each message's
// channel byte, and the status channel's text gathered until it reads as a Status, whose exit
// code is then taken. The input is cut into messages at every 0xFF byte.
#include "fuzz_support.h"
#include "kube/readers.h"
#include "kube_ops/exec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::kube_ops::pods::StatusReader status;
  for (std::string_view message : fuzz::split(fuzz::text_of(data, size), '\xff')) {
    auto decoded = tolvane::kube::decode_channel_message(message);
    fuzz::expect(decoded.has_value() == !message.empty(), "a message lost or made up");
    if (!decoded) continue;
    fuzz::expect(decoded->data.size() + 1 == message.size(), "a payload of the wrong size");
    if (decoded->channel != 3) continue;
    if (auto parsed = status.add(decoded->data)) {
      (void)tolvane::kube_ops::pods::status_exit_code(&*parsed);
      return 0;
    }
  }
  return 0;
}
