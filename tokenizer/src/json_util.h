// Small checked accessors over nlohmann::json for the tokenizer.json loader.
// None of them throws: a missing or mistyped field becomes an error text that
// names the field.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillbax/result.h"

namespace quillbax::tok::json_util {

using nlohmann::json;

// The member `key` of object `obj`, or nullptr when absent.
inline const json* find(const json& obj, std::string_view key) {
  // A non-object is treated the same as an object that lacks the key.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer points into obj and is only usable while obj stays alive and unchanged.
  return it == obj.end() ? nullptr : &*it;
}

// Example: ("model", "fuse_unk") gives "model.fuse_unk".
inline std::string field_name(std::string_view where, std::string_view key) {
  return std::string(where) + "." + std::string(key);
}

inline Result<bool> get_bool(const json& obj, std::string_view where, std::string_view key,
                             std::optional<bool> fallback = std::nullopt) {
  const json* v = find(obj, key);
  // A null counts as absent only when a fallback is given. Without one, a null reaches the type
  // check and is reported as "is not a boolean".
  if (v == nullptr || (v->is_null() && fallback)) {
    if (fallback) return *fallback;
    return Err("missing field '" + field_name(where, key) + "'");
  }
  if (!v->is_boolean()) return Err("field '" + field_name(where, key) + "' is not a boolean");
  return v->get<bool>();
}

inline Result<std::string> get_string(const json& obj, std::string_view where, std::string_view key,
                                      std::optional<std::string> fallback = std::nullopt) {
  const json* v = find(obj, key);
  // Unlike get_bool, a null here is not treated as absent: it fails the string check even when a
  // fallback is given.
  if (v == nullptr) {
    if (fallback) return *fallback;
    return Err("missing field '" + field_name(where, key) + "'");
  }
  if (!v->is_string()) return Err("field '" + field_name(where, key) + "' is not a string");
  return v->get<std::string>();
}

// An unsigned integer no larger than `max`.
inline Result<uint64_t> as_unsigned(const json& v, const std::string& name,
                                    uint64_t max = std::numeric_limits<uint64_t>::max()) {
  // Accepts unsigned and non-negative signed integers. -1 is refused, and so is a float such as
  // 1.0, which is neither kind of integer.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    return Err("field '" + name + "' is not an unsigned integer");
  const uint64_t x = v.get<uint64_t>();
  // Example: with max = kMaxId, the value 4294967296 fails as too large.
  if (x > max) return Err("field '" + name + "' is too large (" + std::to_string(x) + ")");
  return x;
}

inline Result<uint64_t> get_unsigned(const json& obj, std::string_view where, std::string_view key,
                                     std::optional<uint64_t> fallback = std::nullopt,
                                     uint64_t max = std::numeric_limits<uint64_t>::max()) {
  const json* v = find(obj, key);
  if (v == nullptr) {
    if (fallback) return *fallback;
    return Err("missing field '" + field_name(where, key) + "'");
  }
  // A present null is passed on to as_unsigned, which refuses it as not an unsigned integer.
  return as_unsigned(*v, field_name(where, key), max);
}

// The largest value a uint32_t id can hold, so ids checked against it cast to uint32_t without
// loss.
constexpr uint64_t kMaxId = std::numeric_limits<uint32_t>::max();

}  // namespace quillbax::tok::json_util
