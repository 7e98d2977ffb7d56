#include "cluster.h"

namespace tolvane::cluster {

std::shared_ptr<ClusterRegistry> ClusterRegistry::load() { return std::make_shared<ClusterRegistry>(); }

}  // namespace tolvane::cluster
