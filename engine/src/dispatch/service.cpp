/*
 * Maps request paths to methods and back through one table built from the method list, and builds
 * the reply for a path that is not in it.
 */
#include "dispatch/service.h"

#include <array>

namespace tolvane::dispatch {
namespace {

#define TOLVANE_METHOD_PATH(Rpc, snake, Req, Rep, Kind) \
  std::string_view("/tolvane.kubernetes.v1.Kubernetes/" #Rpc),
// The rows come from the same macro list as enum Method, in the same order, so an index here is
// also the enumerator's value; method_path and find_method cast between the two on that basis.
constexpr std::array METHOD_PATHS = {TOLVANE_KUBERNETES_METHODS(TOLVANE_METHOD_PATH)};
#undef TOLVANE_METHOD_PATH

}  // namespace

std::string_view method_path(Method method) { return METHOD_PATHS[static_cast<std::size_t>(method)]; }

std::optional<Method> find_method(std::string_view path) {
  // Lengths first: a byte comparison only for a path of the same length.
  for (std::size_t i = 0; i < METHOD_PATHS.size(); ++i) {
    if (METHOD_PATHS[i].size() == path.size() && METHOD_PATHS[i] == path) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::string_view request_path(std::string_view uri) {
  if (uri.empty()) return {};
  std::string_view path = uri.substr(0, uri.find('?'));
  if (path.empty()) return "/";
  return path;
}

HttpResponse unimplemented_response() {
  HttpResponse response;
  response.headers.reserve(2);
  response.headers.emplace_back("grpc-status", "12");
  response.headers.emplace_back("content-type", "application/grpc");
  return response;
}

}  // namespace tolvane::dispatch
