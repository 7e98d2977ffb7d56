// The clusters the engine can reach. So far the registry only knows the current context,
// fixed when it is built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::cluster {

class ClusterRegistry {
 public:
  // A registry without a current context.
  static std::shared_ptr<ClusterRegistry> load();

  explicit ClusterRegistry(std::optional<std::string> current = std::nullopt)
      : current_(std::move(current)) {}

  // A copy of the current context's name, when there is one.
  std::optional<std::string> current_context() const { return current_; }

 private:
  // Never changes after construction, so reads need no lock.
  const std::optional<std::string> current_;
};

}  // namespace tolvane::cluster
