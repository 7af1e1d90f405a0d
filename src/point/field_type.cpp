/*
 * Converts an optional field type to its JavaScript string or null, and registers the
 * PointFieldType enum object as a module export while the library loads.
 */
#include "point/field_type.h"

#include "binding/registry.h"

namespace morvex::point {

binding::Result<napi_value> point_field_type_to_js(napi_env env, std::optional<PointFieldType> type) {
  if (!type) return binding::null_js(env);
  return binding::text_to_js(env, kPointFieldType.text(*type));
}

namespace {

binding::Result<napi_value> create_point_field_type_object(napi_env env) { return kPointFieldType.to_js_object(env); }

void register_point_field_type() {
  binding::register_export(binding::export_rank::kPointFieldType, "PointFieldType", create_point_field_type_object);
}

// Constructing this object hands over the registering function; no other code here calls it.
const binding::LoadTimeEntry kPointFieldTypeEntry(&register_point_field_type);

}  // namespace

}  // namespace morvex::point
