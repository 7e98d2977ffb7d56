// Header lists as the HTTP layer, the front and the dispatch pass them along.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvane::grpc {

// Header names and values in arrival order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace tolvane::grpc
