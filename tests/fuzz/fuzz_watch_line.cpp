// Lines of a Kubernetes watch stream. An event carries an object; a failure says why.
#include "fuzz_support.h"
#include "kube/readers.h"

using tolvane::kube::WatchEvent;
using tolvane::kube::WatchLine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const WatchLine line = tolvane::kube::read_watch_line(fuzz::text_of(data, size));
  switch (line.kind) {
    case WatchLine::Kind::event:
      fuzz::expect(line.event.object.is_object(), "an event without its object");
      fuzz::expect(line.event.type == WatchEvent::Type::apply || line.event.type == WatchEvent::Type::remove,
                   "an event of a list's type");
      break;
    case WatchLine::Kind::failure:
      fuzz::expect(!line.message.empty(), "a failure without a message");
      break;
    default:
      break;
  }
  return 0;
}
