// What an exec credential plugin prints. A credential that reads has a token or a client
// certificate with its key.
#include "fuzz_support.h"
#include "kube/client_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::kube::ExecConfig exec;
  exec.command = "plugin";
  exec.api_version = "client.authentication.k8s.io/v1";
  auto credential = tolvane::kube::parse_credential(exec, fuzz::text_of(data, size));
  if (!credential) {
    fuzz::expect(credential.error().message.starts_with("exec plugin \"plugin\""), "an error that does not name the plugin");
    return 0;
  }
  fuzz::expect(!credential->token.empty() || !credential->client_cert.empty(), "a credential without a secret");
  fuzz::expect(credential->client_cert.empty() == credential->client_key.empty(), "a certificate without its key");
  return 0;
}
