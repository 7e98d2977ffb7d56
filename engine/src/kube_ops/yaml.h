// The bridge between JSON values and YAML text, used wherever the client sees or sends an
// object as YAML: reading one object or manifest, and writing objects and connector answers.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolvane::kube_ops::yaml {

namespace json = boost::json;

// Reads a text that holds exactly one YAML document into a JSON value. Plain scalars are
// typed as YAML 1.2's core schema types them (3 a number, true a boolean, null or ~ null,
// everything else a string); quoted scalars and those tagged !!str are strings. Mapping keys
// must be scalars and unique. Fails with the place and the cause ("line 3, column 5: ..."),
// also for an empty text or one with more than one document. Values that YAML can say but
// JSON cannot (.inf, .nan) stay strings.
Result<json::value> parse_document(std::string_view text);

// Writes a JSON value as one block-style YAML document that reads back as the same value:
// a string that would read back as another type ("1003", "true", "0042", "1.10", "", "null",
// "yes") is quoted, a string of several lines becomes a literal block when it can, and
// members keep their order. Empty maps and lists are written {} and []. Ends with a line feed.
std::string to_yaml(const json::value& value);

}  // namespace tolvane::kube_ops::yaml
