/*
 * Moves values between JavaScript and C++ through Node-API and turns failures back into JavaScript
 * exceptions. A failed call in a conversion becomes a BindingError that keeps the call's status,
 * travels up as a Result, and ends in throw_error, which builds the Error object through
 * error_to_js. That status matters to the end: PendingException tells throw_error that JavaScript
 * has already thrown, so nothing may replace that exception. OptionReader follows the same path
 * and adds the record and member to its messages. The file keeps no state between calls.
 */
#include "binding/js.h"

#include <charconv>
#include <cmath>

namespace morvex::binding {

namespace {

// Quoted strings in messages stop here, so one huge argument cannot make a huge message.
constexpr size_t kMaxQuotedText = 64;

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

}  // namespace

std::string_view js_type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// Runs while an error message is being built, so it has no failure of its own to report: if the
// type can't be read the answer is "Unknown", and if the content can't be read the type name
// stands alone.
std::string describe_js_value(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  std::string out(js_type_name(type));
  switch (type) {
    case napi_boolean: {
      bool b = false;
      if (napi_get_value_bool(env, value, &b) == napi_ok) out += b ? " true" : " false";
      break;
    }
    case napi_number: {
      double d = 0;
      if (napi_get_value_double(env, value, &d) == napi_ok) out += " " + shortest_double(d);
      break;
    }
    case napi_bigint: {
      int64_t n = 0;
      bool lossless = false;
      // A BigInt outside the int64 range, such as 2^63, comes back with lossless false; it is then
      // described as plain "BigInt" rather than with a wrapped number.
      if (napi_get_value_bigint_int64(env, value, &n, &lossless) == napi_ok && lossless)
        out += " " + std::to_string(n);
      break;
    }
    case napi_string: {
      // The extra byte holds the NUL that Node-API writes after the text. The limit counts UTF-8
      // bytes, not characters.
      char buffer[kMaxQuotedText + 1];
      size_t length = 0;
      if (napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length) == napi_ok) {
        out += " \"";
        out.append(buffer, length);
        out += length == kMaxQuotedText ? "...\"" : "\"";
      }
      break;
    }
    default:
      break;
  }
  return out;
}

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  MORVEX_NAPI_TRY(napi_typeof(env, value, &type), "");
  return type;
}

// A failed type query counts as not nullish, so optional_argument goes on to the converter, which
// can report an error, instead of treating the argument as absent.
bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && (type == napi_undefined || type == napi_null);
}

bool is_undefined(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_undefined;
}

Result<std::string> text_from_js(napi_env env, napi_value value) {
  // Most texts are short: one call copies them. Node-API writes only whole characters (at most 4
  // bytes each), so a copy that leaves 4 or more bytes of the buffer free is the whole text.
  char small[256];
  size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, small, sizeof small, &length);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to convert JavaScript value `" + describe_js_value(env, value) +
                                    "` into a string");
  }
  // Up to 251 bytes return here. A length of 252 to 255 may be a cut text: with 254 ASCII bytes
  // followed by a 2-byte character, only 254 are copied, and 254 + 4 is not below 256, so the text
  // is read again in full.
  if (length + 4 < sizeof small) return std::string(small, length);
  // A null buffer makes the call report the full length in bytes, without the NUL.
  status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return napi_failure(status, "Failed to read a JavaScript string");
  std::string text(length, '\0');
  // The buffer holds length + 1 bytes: std::string keeps a terminating NUL after its contents.
  status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  if (status != napi_ok) return napi_failure(status, "Failed to read a JavaScript string");
  text.resize(length);
  return text;
}

namespace {

// `read` is the Node-API getter for T and must take a pointer to exactly that type. The error
// carries the getter's status; the later type query only serves the message, and if it fails too,
// the type reads as "Undefined".
template <class T, class Read>
Result<T> read_primitive(napi_env env, napi_value value, Read read, std::string_view target) {
  T out{};
  napi_status status = read(env, value, &out);
  if (status != napi_ok) {
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    return napi_failure(status, "Failed to convert JavaScript value of type `" + std::string(js_type_name(type)) +
                                    "` into " + std::string(target));
  }
  return out;
}

}  // namespace

Result<bool> bool_from_js(napi_env env, napi_value value) {
  return read_primitive<bool>(env, value, napi_get_value_bool, "a boolean");
}

Result<double> double_from_js(napi_env env, napi_value value) {
  return read_primitive<double>(env, value, napi_get_value_double, "a number (64-bit float)");
}

// Being a number is all that is checked: 2.7 becomes 2 and NaN becomes 0 without an error, so a
// caller that needs whole or finite input must test for it.
Result<int64_t> int64_from_js(napi_env env, napi_value value) {
  return read_primitive<int64_t>(env, value, napi_get_value_int64, "a number (signed 64-bit integer)");
}

// Out-of-range numbers wrap modulo 2^32 instead of failing: -1 arrives as 4294967295.
Result<uint32_t> uint32_from_js(napi_env env, napi_value value) {
  return read_primitive<uint32_t>(env, value, napi_get_value_uint32, "a number (unsigned 32-bit integer)");
}

// One property that is not a string, null included, fails the whole conversion and the partly
// filled map is dropped; undefined properties never reach the lambda, as for_each_property skips
// them.
Result<TextMap> text_map_from_js(napi_env env, napi_value value) {
  TextMap map;
  MORVEX_RETURN_IF_ERROR(for_each_property(env, value, [&](std::string name, napi_value property) -> Result<void> {
    MORVEX_TRY(std::string text, text_from_js(env, property));
    map.insert_or_assign(std::move(name), std::move(text));
    return {};
  }));
  return map;
}

// The length is passed explicitly, so `text` needs no terminating NUL and may contain NULs.
Result<napi_value> text_to_js(napi_env env, std::string_view text) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_string_utf8(env, text.data(), text.size(), &out), "Failed to create JavaScript string");
  return out;
}

Result<napi_value> null_js(napi_env env) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_get_null(env, &out), "Failed to create JavaScript null");
  return out;
}

Result<napi_value> undefined_js(napi_env env) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_get_undefined(env, &out), "Failed to create JavaScript undefined");
  return out;
}

Result<napi_value> bool_to_js(napi_env env, bool value) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_get_boolean(env, value, &out), "Failed to create JavaScript boolean from bool");
  return out;
}

Result<napi_value> double_to_js(napi_env env, double value) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_double(env, value, &out), "Failed to create JavaScript number from double");
  return out;
}

// A JavaScript number is a double, so integers beyond 2^53 may be rounded: 9007199254740993
// arrives as 9007199254740992.
Result<napi_value> int64_to_js(napi_env env, int64_t value) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_int64(env, value, &out), "Failed to create JavaScript number from int64");
  return out;
}

Result<napi_value> uint32_to_js(napi_env env, uint32_t value) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_uint32(env, value, &out), "Failed to create JavaScript number from uint32");
  return out;
}

Result<napi_value> int32_to_js(napi_env env, int32_t value) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_int32(env, value, &out), "Failed to create JavaScript number from int32");
  return out;
}

// Recurses along the cause chain, one nested Error for each link. The call statuses are ignored,
// so the result is null when the Error can't be created; the handles start as null to make that
// visible.
napi_value error_to_js(napi_env env, const BindingError& error) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value js_error = nullptr;
  std::string_view name = status_name(error.status);
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
  napi_create_error(env, code, message, &js_error);
  if (js_error != nullptr && error.cause) {
    napi_set_named_property(env, js_error, "cause", error_to_js(env, *error.cause));
  }
  return js_error;
}

void throw_error(napi_env env, const BindingError& error) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // This test comes before the Error is built, since Node-API refuses calls such as setting the
  // cause while an exception is pending. An error with status PendingException throws nothing
  // here, so it relies on its exception still being pending.
  if (pending || error.status == BindingStatus::PendingException) return;
  napi_throw(env, error_to_js(env, error));
}

Result<void> require_construct_call(napi_env env, napi_callback_info info, std::string_view class_name) {
  napi_value new_target = nullptr;
  MORVEX_NAPI_TRY(napi_get_new_target(env, info, &new_target), "Failed to initialize napi function call.");
  // A plain call is not a failed Node-API call: the query succeeds and leaves new_target null, so
  // it needs this test of its own.
  if (new_target == nullptr) {
    return invalid_arg("Class constructor " + std::string(class_name) + " cannot be invoked without 'new'");
  }
  return {};
}

// The lookup can run a getter; if that throws, the error carries the status of the failed call.
// Null counts as present, unlike in optional_argument: for `{ noSync: null }` the converter
// receives the null and decides.
Result<std::optional<napi_value>> OptionReader::read(std::string_view member) const {
  std::string name(member);
  napi_value key;
  napi_status status = napi_create_string_utf8(env_, name.data(), name.size(), &key);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to create property key with `" + name + "`" + suffix(member));
  }
  napi_value value;
  status = napi_get_property(env_, object_, key, &value);
  if (status != napi_ok) {
    return napi_failure(status, "Failed to get property with field `" + name + "`" + suffix(member));
  }
  napi_valuetype type;
  status = napi_typeof(env_, value, &type);
  if (status != napi_ok) return napi_failure(status, suffix(member));
  if (type == napi_undefined) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

// Starts with a space so that it can be appended directly to a reason: record "WriteOptions" and
// member "noSync" give " on WriteOptions.noSync". record_ is a view, so the text passed to the
// constructor must outlive the reader.
std::string OptionReader::suffix(std::string_view member) const {
  std::string out = " on ";
  out.append(record_);
  out.push_back('.');
  out.append(member);
  return out;
}

}  // namespace morvex::binding
