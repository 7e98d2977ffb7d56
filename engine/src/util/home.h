// The user's home directory, as the engine home and the kubeconfig look-up both need it.
#pragma once

#include <filesystem>

namespace tolvane::util {

// HOME when set and not empty, else the account database's home of the real user; empty
// when neither knows one.
std::filesystem::path user_home();

}  // namespace tolvane::util
