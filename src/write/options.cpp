/*
 * Converts JavaScript values into WriteOptions and Precision, stopping at the first failure and
 * returning it. write_options_from_js hands precision_from_js to its reader as the converter for
 * `precision`, so the nested object is read before the remaining options.
 */
#include "write/options.h"

namespace morvex::write {

binding::Result<Precision> precision_from_js(napi_env env, napi_value value) {
  binding::OptionReader reader(env, value, "Precision");
  MORVEX_TRY(std::string type, reader.required("type", binding::text_from_js));
  const bool v2 = type == "V2";
  // Rejecting an unknown type before `field0` is read means this error wins even when `field0` is
  // missing too.
  if (!v2 && type != "V3") return binding::invalid_arg("Unknown variant `" + type + "`");

  // Errors of `field0` pass unchanged: no member suffix at this level.
  napi_value key;
  napi_value field0;
  napi_valuetype kind;
  MORVEX_NAPI_TRY(napi_create_string_utf8(env, "field0", NAPI_AUTO_LENGTH, &key),
                  "Failed to create property key with `field0`");
  MORVEX_NAPI_TRY(napi_get_property(env, value, key, &field0), "Failed to get property with field `field0`");
  MORVEX_NAPI_TRY(napi_typeof(env, field0, &kind), "");
  // A property that doesn't exist reads as undefined, so absent and explicitly undefined give the
  // same error; null goes on to the unit conversion.
  if (kind == napi_undefined) return binding::invalid_arg("Missing field `field0`");
  if (v2) {
    MORVEX_TRY(client::TimeUnitV2 unit, client::time_unit_v2_from_js(env, field0));
    return Precision(unit);
  }
  MORVEX_TRY(client::TimeUnitV3 unit, client::time_unit_v3_from_js(env, field0));
  return Precision(unit);
}

binding::Result<WriteOptions> write_options_from_js(napi_env env, napi_value value) {
  binding::OptionReader reader(env, value, "WriteOptions");
  WriteOptions options;
  MORVEX_TRY(options.precision, reader.optional("precision", precision_from_js));
  MORVEX_TRY(options.headers, reader.optional("headers", binding::text_map_from_js));
  // Read with required(), unlike the other four, so the member's default of true is no fallback
  // here.
  MORVEX_TRY(options.gzip, reader.required("gzip", binding::bool_from_js));
  MORVEX_TRY(options.no_sync, reader.optional("noSync", binding::bool_from_js));
  MORVEX_TRY(options.default_tags, reader.optional("defaultTags", binding::text_map_from_js));
  return options;
}

}  // namespace morvex::write
