#pragma once

// Read-only views over the members of Boost.JSON objects read from outside documents (API
// objects, connector answers). Each accepts a null holder and answers "nothing" for an absent
// member or one of another type, so a reader never throws on a surprising document and chains
// of look-ups need no checks in between: `string_at(object_at(object_at(doc, "a"), "b"), "c")`.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::util {

// The object member `key` of `obj`; nullptr when `obj` is null, the member absent or no object.
inline const boost::json::object* object_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  return member != nullptr ? member->if_object() : nullptr;
}

// As above, for a value that should be an object.
inline const boost::json::object* object_at(const boost::json::value* v, std::string_view key) {
  return object_at(v != nullptr ? v->if_object() : nullptr, key);
}

// The array member `key` of `obj`; nullptr when absent or no array.
inline const boost::json::array* array_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  return member != nullptr ? member->if_array() : nullptr;
}

// The string member `key` of `obj`, viewing into the document; nothing when absent or no string.
inline std::optional<std::string_view> string_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

// The string member `key` as an owned text; empty when absent or no string.
inline std::string text_at(const boost::json::object* obj, std::string_view key) {
  return std::string(string_at(obj, key).value_or(""));
}

// The integer member `key`; an unsigned value beyond the signed range saturates. Nothing when
// absent or not an integer (a JSON number with a fraction is no integer).
inline std::optional<std::int64_t> integer_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  if (member == nullptr) return std::nullopt;
  if (const std::int64_t* i = member->if_int64()) return *i;
  if (const std::uint64_t* u = member->if_uint64()) {
    return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// A non-negative integer member as its low 32 bits (the wire's counters); 0 for anything else.
inline std::uint32_t count_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  if (member == nullptr) return 0;
  if (const std::uint64_t* u = member->if_uint64()) return static_cast<std::uint32_t>(*u);
  if (const std::int64_t* i = member->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint32_t>(*i);
  return 0;
}

// True only for the boolean member `key` being true.
inline bool true_at(const boost::json::object* obj, std::string_view key) {
  const boost::json::value* member = obj != nullptr ? obj->if_contains(key) : nullptr;
  return member != nullptr && member->is_bool() && member->get_bool();
}

}  // namespace tolvane::util
