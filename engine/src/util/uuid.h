// Random identifiers.
#pragma once

#include <string>

namespace tolvane::util {

// A random version-4 UUID in its hyphenated lower-case form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), drawn from the OS random source.
// Throws std::system_error if no secure random bytes can be had: a guessable
// id would be worse than none.
std::string uuid_v4();

}  // namespace tolvane::util
