// Test-only addon: reaches the binding layer's conversions and the string enum parsers from
// JavaScript, so that their messages can be checked inside Node.js.
#include <node_api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "binding/js.h"
#include "client/enums.h"
#include "point/field_type.h"

namespace {

using morvex::binding::CallInfo;
using morvex::binding::Result;
using namespace morvex;

// Goes through the enum table in both directions: `from_js` turns the JavaScript value into a
// member, and `text` turns that member back. A value the table refuses leaves at the first step
// with the parser's own error, which is the message a test wants to see.
template <class E, size_t N>
Result<napi_value> parse_with(napi_env env, const binding::StringEnum<E, N>& e, napi_value value) {
  MORVEX_TRY(E member, e.from_js(env, value));
  return binding::text_to_js(env, e.text(member));
}

// parseEnum(name, value) -> the member's text
Result<napi_value> parse_enum(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  // The name is converted before the value is looked at, so an unknown name gives "no such enum"
  // whatever the second argument holds.
  MORVEX_TRY(std::string name, binding::text_from_js(env, call.args[0]));
  if (name == "QueryType") return parse_with(env, client::kQueryType, call.args[1]);
  if (name == "TimeUnitV2") return parse_with(env, client::kTimeUnitV2, call.args[1]);
  if (name == "TimeUnitV3") return parse_with(env, client::kTimeUnitV3, call.args[1]);
  if (name == "Serializer") return parse_with(env, client::kSerializer, call.args[1]);
  if (name == "PointFieldType") return parse_with(env, point::kPointFieldType, call.args[1]);
  return binding::invalid_arg("no such enum");
}

// convert(kind, value) -> the converted value back in JavaScript
Result<napi_value> convert(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(std::string kind, binding::text_from_js(env, call.args[0]));
  // Left unconverted until a kind matches, since each branch applies its own converter. A round
  // trip through one branch thus shows both what the converter accepts and what its counterpart
  // gives back.
  napi_value v = call.args[1];
  if (kind == "text") {
    MORVEX_TRY(std::string t, binding::text_from_js(env, v));
    return binding::text_to_js(env, t);
  }
  if (kind == "bool") {
    MORVEX_TRY(bool b, binding::bool_from_js(env, v));
    return binding::bool_to_js(env, b);
  }
  if (kind == "uint32") {
    MORVEX_TRY(uint32_t n, binding::uint32_from_js(env, v));
    return binding::uint32_to_js(env, n);
  }
  if (kind == "int64") {
    MORVEX_TRY(int64_t n, binding::int64_from_js(env, v));
    return binding::int64_to_js(env, n);
  }
  if (kind == "textMap") {
    MORVEX_TRY(binding::TextMap map, binding::text_map_from_js(env, v));
    // Copied out and sorted so that properties are created in key order, independent of the map's
    // own iteration order: the entries b=2 and a=1 are set as a, then b.
    std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    napi_value out;
    MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
    for (auto& [k, val] : entries) {
      MORVEX_TRY(napi_value js, binding::text_to_js(env, val));
      MORVEX_NAPI_TRY(napi_set_named_property(env, out, k.c_str(), js), "set");
    }
    return out;
  }
  return binding::invalid_arg("no such conversion");
}

// readProbe(object): { flag (optional boolean), name (required text) } of a record "Probe"
Result<napi_value> read_probe(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  binding::OptionReader reader(env, call.args[0], "Probe");
  // Read before `name`, so when both properties are bad the error about `flag` is the one
  // reported.
  MORVEX_TRY(std::optional<bool> flag, reader.optional("flag", binding::bool_from_js));
  MORVEX_TRY(std::string name, reader.required("name", binding::text_from_js));
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
  MORVEX_TRY(napi_value js_name, binding::text_to_js(env, name));
  MORVEX_NAPI_TRY(napi_set_named_property(env, out, "name", js_name), "set");
  // Tests whether the flag was given, not its value: {name: "a", flag: false} comes back with flag
  // false, while {name: "a"} comes back without the property. JavaScript can so tell absent from
  // false.
  if (flag) {
    MORVEX_TRY(napi_value js_flag, binding::bool_to_js(env, *flag));
    MORVEX_NAPI_TRY(napi_set_named_property(env, out, "flag", js_flag), "set");
  }
  return out;
}

// throwError(statusCode, reason, causeReason?)
Result<napi_value> throw_error(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<3>(env, info));
  MORVEX_TRY(uint32_t code, binding::uint32_from_js(env, call.args[0]));
  MORVEX_TRY(std::string reason, binding::text_from_js(env, call.args[1]));
  // The code arrives as an unsigned number and is cast to a signed one, so 4294967295 reaches
  // `status_from_code` as -1. Negative codes can be tested this way.
  binding::BindingError error(binding::status_from_code(static_cast<int32_t>(code)), reason);
  // A null or undefined third argument leaves `error.cause` unset. A given cause gets the status
  // GenericFailure, whatever code the outer error has.
  if (!binding::is_nullish(env, call.args[2])) {
    MORVEX_TRY(std::string cause, binding::text_from_js(env, call.args[2]));
    error.cause = std::make_shared<binding::BindingError>(binding::BindingStatus::GenericFailure, cause);
  }
  // Returning the error makes the Result a failure, the same route by which a failed conversion
  // above leaves this function.
  return error;
}

}  // namespace

// Each entry wraps a function returning a Result in `js_function`, which gives Node-API the plain
// callback it expects. A new probe function needs an entry here to be reachable from JavaScript;
// the count follows from the array's size.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"parseEnum", nullptr, binding::js_function<parse_enum>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"convert", nullptr, binding::js_function<convert>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"readProbe", nullptr, binding::js_function<read_probe>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"throwError", nullptr, binding::js_function<throw_error>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  return exports;
}
