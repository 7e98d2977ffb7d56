// Manifests through the YAML bridge: a document that reads must write back to YAML that reads
// as the same value.
#include <boost/json.hpp>
#include <cstdio>

#include "fuzz_support.h"
#include "kube_ops/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tolvane::kube_ops::yaml::parse_document(fuzz::text_of(data, size));
  if (!value) return 0;
  const std::string text = tolvane::kube_ops::yaml::to_yaml(*value);
  auto again = tolvane::kube_ops::yaml::parse_document(text);
  if (!again || *again != *value) {
    std::fprintf(stderr, "value: %s\nyaml:\n%s\nreads back as: %s\n", boost::json::serialize(*value).c_str(),
                 text.c_str(), again ? boost::json::serialize(*again).c_str() : again.error().message.c_str());
  }
  fuzz::expect(again.ok(), "the bridge's own YAML does not read");
  fuzz::expect(*again == *value, "a value changed through its own YAML");
  return 0;
}
