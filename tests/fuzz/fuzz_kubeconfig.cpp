// Kubeconfig files: the YAML loader, the merge of two files, and the configuration of every
// context (credentials resolved, files left unread where they do not exist).
#include "fuzz_support.h"
#include "kube/client.h"
#include "kube/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto kubeconfig = tolvane::kube::parse_kubeconfig(fuzz::text_of(data, size));
  if (!kubeconfig) {
    fuzz::expect(!kubeconfig.error().message.empty(), "a refusal without a message");
    return 0;
  }
  auto merged = tolvane::kube::merge_kubeconfigs(*kubeconfig, *kubeconfig);
  if (merged) {
    fuzz::expect(merged->contexts.size() == kubeconfig->contexts.size(), "a merge with itself changed the contexts");
  }
  for (const auto& context : kubeconfig->contexts) {
    (void)tolvane::kube::config_for_context(*kubeconfig, context.name);
  }
  return 0;
}
