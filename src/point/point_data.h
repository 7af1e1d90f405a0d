// PointData: the record behind Point and PointValues, and PointFieldValue, the value of a field.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace morvex::point {

// A field's value; the alternatives are numbered as the kinds of PointFieldType:
// Float, Integer, UInteger, String, Boolean.
using PointFieldValue = std::variant<double, int64_t, uint32_t, std::string, bool>;
inline constexpr size_t kFloatField = 0;
inline constexpr size_t kIntegerField = 1;
inline constexpr size_t kUIntegerField = 2;
inline constexpr size_t kStringField = 3;
inline constexpr size_t kBooleanField = 4;

// Maps ordered by the keys' UTF-8 bytes, compared as unsigned values (std::char_traits<char>
// compares that way), which is code-point order. Transparent, so lookups take a string_view.
using TagMap = std::map<std::string, std::string, std::less<>>;
using FieldMap = std::map<std::string, PointFieldValue, std::less<>>;

struct PointData {
  std::optional<std::string> measurement;
  std::optional<uint32_t> timestamp;  // as the caller gave it, in the caller's unit
  TagMap tags;
  FieldMap fields;
};

// Numbers that a kind holds exactly; nothing is wrapped or truncated.
inline constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

// The integral doubles from -(2^63) up to 2^63 - 1 (the largest double below 2^63 is 2^63 - 1024).
inline std::optional<int64_t> exact_int64(double value) {
  if (!(value >= -kInt64Bound && value < kInt64Bound) || value != std::trunc(value)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The integral doubles from 0 to 4294967295.
inline std::optional<uint32_t> exact_uint32(double value) {
  if (!(value >= 0 && value <= 4294967295.0) || value != std::trunc(value)) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace morvex::point
