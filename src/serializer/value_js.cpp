/*
 * Converts one tagged `Value` to a N-API value by a single switch on its kind, with helpers for
 * lists and for numbers that carry a unit. Lists recurse: `value_to_js` passes the elements to
 * `list_to_js`, which calls `value_to_js` on each, so nested lists deepen the native stack. A
 * failed step ends the conversion with an error instead of a partial array.
 */
#include <algorithm>
#include <charconv>

#include "binding/js.h"
#include "serializer/value.h"

namespace morvex::serializer {

namespace {

binding::Result<napi_value> list_to_js(napi_env env, std::vector<Value>&& items) {
  napi_value array;
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, items.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < items.size(); ++i) {
    MORVEX_TRY(napi_value element, value_to_js(env, std::move(items[i])));
    MORVEX_NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(i), element),
                    "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

// "<number>_<unit>", made on the stack as Latin-1 (MICRO SIGN is the byte B5 there), which V8
// copies without decoding: the time column of most rows has this form.
binding::Result<napi_value> unit_value_to_js(napi_env env, int64_t value, TimeUnitText unit) {
  // The longest int64, "-9223372036854775808", takes exactly the 20 characters allowed below, so
  // `to_chars` cannot run out of room; "_" and a two-byte unit bring the maximum to 23.
  char text[32];
  char* end = std::to_chars(text, text + 20, value).ptr;
  *end++ = '_';
  // UTF-8 spells MICRO SIGN as two bytes, C2 B5, which Latin-1 would read as two characters, so
  // this unit bypasses `unit_text`.
  if (unit == TimeUnitText::Microsecond) {
    *end++ = '\xB5';
    *end++ = 's';
  } else {
    const std::string_view name = unit_text(unit);
    end = std::copy(name.begin(), name.end(), end);
  }
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_string_latin1(env, text, static_cast<size_t>(end - text), &out),
                  "Failed to create JavaScript string");
  return out;
}

}  // namespace

binding::Result<napi_value> value_to_js(napi_env env, Value&& value) {
  // The local owns the payload, so text or list storage is freed on every return path, errors
  // included.
  Value v = std::move(value);
  napi_value out;
  switch (v.kind()) {
    case Value::Kind::Int32WithUnit:
    case Value::Kind::Int64WithUnit:
      return unit_value_to_js(env, v.as_int(), v.unit());
    case Value::Kind::Int8:
    case Value::Kind::Int16:
    case Value::Kind::Int32:
    case Value::Kind::Date32:
      return binding::int32_to_js(env, static_cast<int32_t>(v.as_int()));
    case Value::Kind::UInt8:
    case Value::Kind::UInt16:
    case Value::Kind::UInt32:
      return binding::uint32_to_js(env, static_cast<uint32_t>(v.as_uint()));
    case Value::Kind::Int64:
    case Value::Kind::Date64:
      return binding::int64_to_js(env, v.as_int());
    case Value::Kind::UInt64:
      MORVEX_NAPI_TRY(napi_create_bigint_uint64(env, v.as_uint(), &out),
                      "Failed to create JavaScript BigInt from uint64");
      return out;
    case Value::Kind::UInt128: {
      // N-API expects the least significant word first: 2^64 is {0, 1}. The sign argument 0 means
      // non-negative.
      const uint64_t words[2] = {v.as_uint(), v.high_word()};
      MORVEX_NAPI_TRY(napi_create_bigint_words(env, 0, 2, words, &out),
                      "Failed to create JavaScript BigInt from uint128");
      return out;
    }
    case Value::Kind::Float16:
    case Value::Kind::Float32:
      // These kinds fill only the union's float member, so `as_double` would misread them;
      // widening to double is exact.
      return binding::double_to_js(env, static_cast<double>(v.as_float()));
    case Value::Kind::Float64:
      return binding::double_to_js(env, v.as_double());
    case Value::Kind::Utf8View:
    case Value::Kind::Utf8:
      return binding::text_to_js(env, v.text());
    case Value::Kind::Boolean:
      return binding::bool_to_js(env, v.as_bool());
    case Value::Kind::FixedSizeList:
    case Value::Kind::List:
      return list_to_js(env, v.take_items());
    case Value::Kind::Null:
      return binding::null_js(env);
    case Value::Kind::Unsupported:
      return binding::text_to_js(env, "<unsupported type>");
  }
  return binding::null_js(env);
}

}  // namespace morvex::serializer
