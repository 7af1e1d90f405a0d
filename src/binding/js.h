// Conversions between JavaScript values and native values, and the one way a BindingError
// reaches JavaScript. Every function here runs on the JavaScript thread of `env`.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "binding/error.h"

namespace morvex::binding {

// An object of texts: enumerable string-keyed properties to string values. Unordered.
using TextMap = std::unordered_map<std::string, std::string>;

// A failed Node-API call as a BindingError: the call's status and `reason`.
inline BindingError napi_failure(napi_status status, std::string reason) {
  return BindingError(status_from_code(status), std::move(reason));
}

// Evaluates a Node-API call; on failure returns a BindingError with its status and `reason`.
#define MORVEX_NAPI_TRY(call, reason)                                               \
  do {                                                                              \
    napi_status morvex_napi_status_ = (call);                                       \
    if (morvex_napi_status_ != napi_ok)                                             \
      return ::morvex::binding::napi_failure(morvex_napi_status_, (reason));        \
  } while (0)

// "Undefined", "Null", "Boolean", "Number", "String", "Symbol", "Object", "Function",
// "External", "BigInt".
std::string_view js_type_name(napi_valuetype type);

// A short description of a value for messages, never running JavaScript:
// "Number 2", "Boolean true", "BigInt 5", "String \"abc\"", "Null", "Object", ...
std::string describe_js_value(napi_env env, napi_value value);

Result<napi_valuetype> type_of(napi_env env, napi_value value);

// True for undefined and null: an optional argument that is absent.
bool is_nullish(napi_env env, napi_value value);
bool is_undefined(napi_env env, napi_value value);

// JavaScript to native. None of them coerces: a value of another JavaScript type fails.
Result<std::string> text_from_js(napi_env env, napi_value value);
Result<bool> bool_from_js(napi_env env, napi_value value);
Result<double> double_from_js(napi_env env, napi_value value);
Result<int64_t> int64_from_js(napi_env env, napi_value value);
Result<uint32_t> uint32_from_js(napi_env env, napi_value value);
Result<TextMap> text_map_from_js(napi_env env, napi_value value);

// Calls `visit(name, value) -> Result<void>` for every enumerable string-keyed property that
// napi_get_property_names lists (inherited ones included) whose value is not undefined; the
// first error ends it. A value whose names cannot be listed fails with "Failed to get property
// names of given object".
template <class Visit>
Result<void> for_each_property(napi_env env, napi_value object, Visit&& visit);

// An optional argument: absent when undefined or null, else converted by `convert(env, value)`.
template <class Convert>
auto optional_argument(napi_env env, napi_value value, Convert&& convert)
    -> Result<std::optional<typename decltype(convert(env, value))::value_type>> {
  using T = typename decltype(convert(env, value))::value_type;
  if (is_nullish(env, value)) return std::optional<T>();
  MORVEX_TRY(T converted, convert(env, value));
  return std::optional<T>(std::move(converted));
}

// Native to JavaScript.
Result<napi_value> text_to_js(napi_env env, std::string_view text);
Result<napi_value> null_js(napi_env env);
Result<napi_value> undefined_js(napi_env env);
Result<napi_value> bool_to_js(napi_env env, bool value);
Result<napi_value> double_to_js(napi_env env, double value);
Result<napi_value> int64_to_js(napi_env env, int64_t value);
Result<napi_value> uint32_to_js(napi_env env, uint32_t value);
Result<napi_value> int32_to_js(napi_env env, int32_t value);

// The JavaScript Error for `error`: message = reason, `code` = status name, `cause` when present.
napi_value error_to_js(napi_env env, const BindingError& error);

// Throws `error`, unless a JavaScript exception is already pending or the status is
// PendingException: then the pending exception reaches the caller unchanged.
void throw_error(napi_env env, const BindingError& error);

// Reads the members of an option object by name, adding " on <Record>.<member>" to errors.
// The value is not checked to be an object: a number, string or boolean reads as an object
// without members (Node-API reads its properties through the wrapper object).
class OptionReader {
 public:
  OptionReader(napi_env env, napi_value object, std::string_view record)
      : env_(env), object_(object), record_(record) {}

  // The member's value, or nullopt when it is undefined.
  Result<std::optional<napi_value>> read(std::string_view member) const;

  // An optional member converted by `convert(env, value) -> Result<T>`; absent when undefined.
  template <class Convert>
  auto optional(std::string_view member, Convert&& convert) const
      -> Result<std::optional<typename decltype(convert(napi_env{}, napi_value{}))::value_type>> {
    using T = typename decltype(convert(napi_env{}, napi_value{}))::value_type;
    MORVEX_TRY(auto value, read(member));
    if (!value) return std::optional<T>();
    auto converted = convert(env_, *value);
    if (!converted) return std::move(converted).error().with_suffix(suffix(member));
    return std::optional<T>(std::move(converted).value());
  }

  // A required member: undefined fails with InvalidArg "Missing field `<member>`" (no suffix).
  template <class Convert>
  auto required(std::string_view member, Convert&& convert) const
      -> Result<typename decltype(convert(napi_env{}, napi_value{}))::value_type> {
    MORVEX_TRY(auto value, optional(member, std::forward<Convert>(convert)));
    if (!value) return invalid_arg("Missing field `" + std::string(member) + "`");
    return std::move(*value);
  }

  std::string suffix(std::string_view member) const;

 private:
  napi_env env_;
  napi_value object_;
  std::string_view record_;
};

// `this`, a fixed number of arguments (missing ones read as undefined) and the callback's data.
template <size_t N>
struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, N> args{};
  void* data = nullptr;
};

template <size_t N>
Result<CallInfo<N>> read_call_info(napi_env env, napi_callback_info info) {
  CallInfo<N> call;
  size_t argc = N;
  napi_status status = napi_get_cb_info(env, info, &argc, N ? call.args.data() : nullptr, &call.self, &call.data);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return call;
}

// Fails unless the callback runs for `new`: called as a plain function, a constructor's `this`
// would be the global object, which must never carry a record.
Result<void> require_construct_call(napi_env env, napi_callback_info info, std::string_view class_name);

// Adapts `Result<napi_value> Fn(napi_env, napi_callback_info)` to a Node-API callback that
// throws the error, if any, by throw_error's rule.
template <Result<napi_value> (*Fn)(napi_env, napi_callback_info)>
napi_value js_function(napi_env env, napi_callback_info info) {
  Result<napi_value> result = Fn(env, info);
  if (!result) {
    throw_error(env, result.error());
    return nullptr;
  }
  return *result;
}

template <class Visit>
Result<void> for_each_property(napi_env env, napi_value object, Visit&& visit) {
  napi_value names;
  MORVEX_NAPI_TRY(napi_get_property_names(env, object, &names), "Failed to get property names of given object");
  uint32_t count = 0;
  MORVEX_NAPI_TRY(napi_get_array_length(env, names, &count), "Failed to get property names of given object");
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key;
    MORVEX_NAPI_TRY(napi_get_element(env, names, i, &key), "Failed to get property names of given object");
    MORVEX_TRY(std::string name, text_from_js(env, key));
    napi_value property;
    MORVEX_NAPI_TRY(napi_get_property(env, object, key, &property), "Failed to get property with field `" + name + "`");
    if (is_undefined(env, property)) continue;
    MORVEX_RETURN_IF_ERROR(visit(std::move(name), property));
  }
  return {};
}

}  // namespace morvex::binding
