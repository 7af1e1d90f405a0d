// PointFieldType: the five kinds of a point's field values, as an exported string enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/string_enum.h"

namespace morvex::point {

enum class PointFieldType : uint8_t { Float = 0, Integer = 1, UInteger = 2, String = 3, Boolean = 4 };

inline constexpr binding::StringEnum<PointFieldType, 5> kPointFieldType{
    "PointFieldType",
    {{{"Float", "float", PointFieldType::Float},
      {"Integer", "integer", PointFieldType::Integer},
      {"UInteger", "uinteger", PointFieldType::UInteger},
      {"String", "string", PointFieldType::String},
      {"Boolean", "boolean", PointFieldType::Boolean}}}};

inline binding::Result<PointFieldType> point_field_type_from_js(napi_env env, napi_value value) {
  return kPointFieldType.from_js(env, value);
}

// The member's name as messages write it: "Float", "Integer", "UInteger", "String", "Boolean".
inline std::string_view point_field_type_name(PointFieldType type) {
  return kPointFieldType.members[static_cast<size_t>(type)].name;
}

// The member's JavaScript string, or null for an absent type.
binding::Result<napi_value> point_field_type_to_js(napi_env env, std::optional<PointFieldType> type);

}  // namespace morvex::point
