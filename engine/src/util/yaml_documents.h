// Every document of a YAML text, read by yaml-cpp, and how its plain scalars read.
#pragma once

#include <yaml-cpp/node/node.h>

#include <string_view>
#include <vector>

namespace tolvane::util {

// YAML::LoadAll, minus its endless loop: on some malformed texts yaml-cpp 0.7 starts the same
// document at the same place over and over, building documents until memory runs out. Such a
// text is refused with a YAML::ParserException at that place; otherwise this is LoadAll, and
// throws what it throws.
std::vector<YAML::Node> load_yaml_documents(std::string_view text);

// Whether a plain scalar reads as a float under YAML's core schema, leaving out .inf and .nan:
// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s);

}  // namespace tolvane::util
