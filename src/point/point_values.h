// What Point and PointValues share: FieldValueUnion, the record operations on PointData, and the
// members that both classes define alike, written once for the record type of either class.
#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/js.h"
#include "binding/registry.h"
#include "binding/wrap.h"
#include "point/field_type.h"
#include "point/point_data.h"

namespace morvex::point {

// The value of the generic field methods: boolean, 64-bit float, unsigned 32-bit, signed 64-bit,
// text. From JavaScript a boolean, a number (always the 64-bit float) or a string.
using FieldValueUnion = std::variant<bool, double, uint32_t, int64_t, std::string>;
inline constexpr size_t kBooleanMember = 0;
inline constexpr size_t kFloatMember = 1;
inline constexpr size_t kUIntegerMember = 2;
inline constexpr size_t kIntegerMember = 3;
inline constexpr size_t kTextMember = 4;

binding::Result<FieldValueUnion> field_value_union_from_js(napi_env env, napi_value value);
// JavaScript null for an absent value.
binding::Result<napi_value> field_value_union_to_js(napi_env env, const std::optional<FieldValueUnion>& value);

// Record operations. A failing one leaves the record unchanged.
binding::Result<std::optional<double>> get_float_field(const PointData& point, std::string_view name);
binding::Result<std::optional<int64_t>> get_int_field(const PointData& point, std::string_view name);
binding::Result<std::optional<uint32_t>> get_uinteger_field(const PointData& point, std::string_view name);
binding::Result<std::optional<std::string_view>> get_string_field(const PointData& point, std::string_view name);
binding::Result<std::optional<bool>> get_boolean_field(const PointData& point, std::string_view name);
std::optional<PointFieldType> get_field_type(const PointData& point, std::string_view name);
// `type` has no effect on the result.
std::optional<FieldValueUnion> get_field(const PointData& point, std::string_view name,
                                         std::optional<PointFieldType> type);
// Without a type the member decides the kind. With one, the member must correspond to it; a 64-bit
// float is also taken as Integer or UInteger when that kind holds it exactly.
binding::Result<void> set_field(PointData& point, std::string name, FieldValueUnion value,
                                std::optional<PointFieldType> type);
using FieldValues = std::vector<std::pair<std::string, FieldValueUnion>>;
binding::Result<void> set_fields(PointData& point, FieldValues values);
binding::Result<void> remove_field(PointData& point, std::string_view name);
std::optional<std::string_view> get_tag(const PointData& point, std::string_view name);
void set_tag(PointData& point, std::string name, std::string value);
void remove_tag(PointData& point, std::string_view name);

// Texts that enter a record, refused when they hold a line feed or carriage return (InvalidArg).
binding::Result<std::string> measurement_from_js(napi_env env, napi_value value);
binding::Result<std::string> tag_name_from_js(napi_env env, napi_value value);
binding::Result<std::string> tag_value_from_js(napi_env env, napi_value value, std::string_view tag_name);
binding::Result<std::string> field_name_from_js(napi_env env, napi_value value);

// A timestamp: an integral number from 0 to 4294967295.
binding::Result<uint32_t> timestamp_from_js(napi_env env, napi_value value);

// A class over PointData: the record type that its objects carry and its finalizer.
struct PointClass {
  binding::RecordType record;
  napi_finalize finalize;
};

extern const PointClass kPointClass;        // point.cpp
extern const PointClass kPointValuesClass;  // point_values.cpp

binding::Result<PointData*> unwrap_point(napi_env env, napi_value self, const PointClass& cls);

// The result of members that return nothing: a callback that returns NULL gives undefined,
// without a call to napi_get_undefined.
inline constexpr napi_value kUndefined = nullptr;

// A member written once for both classes, and its Node-API callback for one class.
using PointMember = binding::Result<napi_value> (*)(napi_env env, napi_callback_info info, const PointClass& cls);

template <PointMember Fn, const PointClass& Class>
napi_value point_member(napi_env env, napi_callback_info info) {
  binding::Result<napi_value> result = Fn(env, info, Class);
  if (!result) {
    binding::throw_error(env, result.error());
    return nullptr;
  }
  return *result;
}

namespace members {
binding::Result<napi_value> construct(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> from_measurement(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_measurement(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_timestamp(napi_env env, napi_callback_info info, const PointClass& cls);
// The setter of Point's `timestamp` and PointValues' setTimestamp.
binding::Result<napi_value> set_timestamp(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_tag(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_tag(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> remove_tag(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> tag_names(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_float_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_int_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_uinteger_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_string_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_boolean_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_float_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_int_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_uinteger_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_string_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_boolean_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_field_type(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> set_fields(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> remove_field(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> get_field_names(napi_env env, napi_callback_info info, const PointClass& cls);
binding::Result<napi_value> has_fields(napi_env env, napi_callback_info info, const PointClass& cls);
}  // namespace members

// The members that both classes define alike: all but the accessors `measurement` and
// `timestamp` (Point can write them, PointValues cannot) and each class's own methods.
template <const PointClass& Class>
std::vector<binding::ClassMember> shared_point_members() {
  using binding::method;
  return {
      binding::static_method("fromMeasurement", point_member<&members::from_measurement, Class>),
      method("getBooleanField", point_member<&members::get_boolean_field, Class>),
      method("getFieldNames", point_member<&members::get_field_names, Class>),
      method("getFieldType", point_member<&members::get_field_type, Class>),
      method("getFloatField", point_member<&members::get_float_field, Class>),
      method("getIntField", point_member<&members::get_int_field, Class>),
      method("getStringField", point_member<&members::get_string_field, Class>),
      method("getTag", point_member<&members::get_tag, Class>),
      method("getUintegerField", point_member<&members::get_uinteger_field, Class>),
      method("hasFields", point_member<&members::has_fields, Class>),
      method("removeField", point_member<&members::remove_field, Class>),
      method("removeTag", point_member<&members::remove_tag, Class>),
      method("setBooleanField", point_member<&members::set_boolean_field, Class>),
      method("setFields", point_member<&members::set_fields, Class>),
      method("setFloatField", point_member<&members::set_float_field, Class>),
      method("setIntField", point_member<&members::set_int_field, Class>),
      method("setStringField", point_member<&members::set_string_field, Class>),
      method("setTag", point_member<&members::set_tag, Class>),
      method("setUintegerField", point_member<&members::set_uinteger_field, Class>),
      binding::accessor("tagNames", point_member<&members::tag_names, Class>),
  };
}

}  // namespace morvex::point
