/*
 * Stores, reads and removes the tags and fields of a PointData record, and wraps these operations
 * as JavaScript members shared by Point and PointValues. A member call unwraps the record of
 * `this`, converts its arguments, runs the operation and turns the outcome into a JavaScript value
 * or an error. Conversion comes before storing, so a refused argument leaves the record as it was.
 * Field values travel as FieldValueUnion and rest in the map as PointFieldValue; the two number
 * their alternatives differently, so they are translated case by case. The `cls` argument tells
 * which of the two classes a call belongs to.
 */
#include "point/point_values.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "point/line_protocol.h"

namespace morvex::point {

using binding::BindingError;
using binding::BindingStatus;
using binding::Result;

// ---------------------------------------------------------------------------------------------
// FieldValueUnion

Result<FieldValueUnion> field_value_union_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(napi_valuetype type, binding::type_of(env, value));
  switch (type) {
    case napi_boolean: {
      MORVEX_TRY(bool b, binding::bool_from_js(env, value));
      return FieldValueUnion(std::in_place_index<kBooleanMember>, b);
    }
    case napi_number: {
      // A JavaScript number becomes the float member even when it is integral, so 3 arrives as
      // 3.0. The integer members are not produced here; a number becomes an Integer or UInteger
      // field only when stored_value is given that type.
      MORVEX_TRY(double d, binding::double_from_js(env, value));
      return FieldValueUnion(std::in_place_index<kFloatMember>, d);
    }
    case napi_string: {
      MORVEX_TRY(std::string text, binding::text_from_js(env, value));
      return FieldValueUnion(std::in_place_index<kTextMember>, std::move(text));
    }
    // Undefined, null, objects and BigInts end up here, since typeof gives none of the three types
    // above for them.
    default:
      return binding::invalid_arg("Failed to convert JavaScript value `" + binding::describe_js_value(env, value) +
                                  "` into any of: boolean, 64-bit float, unsigned 32-bit integer, "
                                  "signed 64-bit integer, text");
  }
}

Result<napi_value> field_value_union_to_js(napi_env env, const std::optional<FieldValueUnion>& value) {
  if (!value) return binding::null_js(env);
  switch (value->index()) {
    case kBooleanMember:
      return binding::bool_to_js(env, std::get<kBooleanMember>(*value));
    case kFloatMember:
      return binding::double_to_js(env, std::get<kFloatMember>(*value));
    case kUIntegerMember:
      return binding::uint32_to_js(env, std::get<kUIntegerMember>(*value));
    case kIntegerMember:
      return binding::int64_to_js(env, std::get<kIntegerMember>(*value));
    // Only the text member is left for this branch; a member added to FieldValueUnion would need a
    // case of its own, or std::get would throw.
    default:
      return binding::text_to_js(env, std::get<kTextMember>(*value));
  }
}

// ---------------------------------------------------------------------------------------------
// Record operations

namespace {

// The pointer leads into the map's own storage, because `it->second` is a reference held by the
// iterator's temporary. It holds until the field map next changes: an insertion or removal can
// shift the flat array or move its entries into the tree.
const PointFieldValue* find_field(const PointData& point, std::string_view name) {
  auto it = point.fields.find(name);
  return it == point.fields.end() ? nullptr : &it->second;
}

// A typed read: absent, the value when the field has kind `Index`, else `message`.
template <size_t Index, class T = std::variant_alternative_t<Index, PointFieldValue>>
Result<std::optional<T>> typed_field(const PointData& point, std::string_view name, const char* message) {
  const PointFieldValue* value = find_field(point, name);
  if (value == nullptr) return std::optional<T>();
  // The kinds are compared strictly and nothing is converted: an Integer 3 read as a float fails
  // instead of giving 3.0.
  if (value->index() != Index) return binding::generic_failure(message);
  return std::optional<T>(std::get<Index>(*value));
}

// What the message of a type mismatch calls each member of FieldValueUnion.
constexpr const char* kMismatch[] = {
    "Type mismatch: provided boolean value but expected type ",
    "Type mismatch: provided float value but expected type ",
    "Type mismatch: provided unsigned integer value but expected type ",
    "Type mismatch: provided integer value but expected type ",
    "Type mismatch: provided string value but expected type ",
};

// Chooses the kind in which a value is stored. Without a type the member decides; with one, the
// member must match it, except that a float may become an Integer or UInteger if it holds one
// exactly. With type Integer, 3.0 is stored as int64 3 and 3.5 fails; with UInteger, -1.0 fails.
Result<PointFieldValue> stored_value(FieldValueUnion value, std::optional<PointFieldType> type) {
  using T = PointFieldType;
  // False only when a type was given and differs. The reads of `*type` further down rely on this:
  // they are reached only after `allows` has returned false, so the optional is set.
  auto allows = [&type](T kind) { return !type || *type == kind; };
  switch (value.index()) {
    case kBooleanMember:
      if (allows(T::Boolean))
        return PointFieldValue(std::in_place_index<kBooleanField>, std::get<kBooleanMember>(value));
      break;
    case kFloatMember: {
      const double d = std::get<kFloatMember>(value);
      if (allows(T::Float)) return PointFieldValue(std::in_place_index<kFloatField>, d);
      // A requested String or Boolean matches neither branch and falls through to the mismatch; a
      // number is not turned into text or a truth value.
      if (*type == T::Integer) {
        if (auto i = exact_int64(d)) return PointFieldValue(std::in_place_index<kIntegerField>, *i);
      } else if (*type == T::UInteger) {
        if (auto u = exact_uint32(d)) return PointFieldValue(std::in_place_index<kUIntegerField>, *u);
      }
      break;
    }
    case kUIntegerMember:
      if (allows(T::UInteger))
        return PointFieldValue(std::in_place_index<kUIntegerField>, std::get<kUIntegerMember>(value));
      break;
    case kIntegerMember:
      if (allows(T::Integer))
        return PointFieldValue(std::in_place_index<kIntegerField>, std::get<kIntegerMember>(value));
      break;
    case kTextMember:
      if (allows(T::String))
        return PointFieldValue(std::in_place_index<kStringField>, std::get<kTextMember>(std::move(value)));
      break;
  }
  // `value` is still intact here, because the only move out of it sits in a branch that returns.
  // Its index picks the text, so the order of kMismatch has to follow the member numbers of
  // FieldValueUnion, not those of PointFieldValue.
  return binding::generic_failure(std::string(kMismatch[value.index()]) + std::string(point_field_type_name(*type)));
}

}  // namespace

Result<std::optional<double>> get_float_field(const PointData& point, std::string_view name) {
  return typed_field<kFloatField>(point, name, "Field exists but is not a float");
}
Result<std::optional<int64_t>> get_int_field(const PointData& point, std::string_view name) {
  return typed_field<kIntegerField>(point, name, "Field exists but is not an integer");
}
Result<std::optional<uint32_t>> get_uinteger_field(const PointData& point, std::string_view name) {
  return typed_field<kUIntegerField>(point, name, "Field exists but is not an unsigned integer");
}
// The result is a view of the stored string, not a copy, so it must be used before the point's
// fields change.
Result<std::optional<std::string_view>> get_string_field(const PointData& point, std::string_view name) {
  return typed_field<kStringField, std::string_view>(point, name, "Field exists but is not a string");
}
Result<std::optional<bool>> get_boolean_field(const PointData& point, std::string_view name) {
  return typed_field<kBooleanField>(point, name, "Field exists but is not a boolean");
}

std::optional<PointFieldType> get_field_type(const PointData& point, std::string_view name) {
  const PointFieldValue* value = find_field(point, name);
  if (value == nullptr) return std::nullopt;
  // The cast holds only while the alternatives of PointFieldValue keep the numbering of
  // PointFieldType; reordering either one would silently report wrong kinds.
  return static_cast<PointFieldType>(value->index());
}

// Gives the value in the kind it was stored with, so unlike the typed getters it has no mismatch
// to report; an absent field is nullopt.
std::optional<FieldValueUnion> get_field(const PointData& point, std::string_view name,
                                         std::optional<PointFieldType> /*type*/) {
  const PointFieldValue* value = find_field(point, name);
  if (value == nullptr) return std::nullopt;
  switch (value->index()) {
    case kFloatField:
      return FieldValueUnion(std::in_place_index<kFloatMember>, std::get<kFloatField>(*value));
    case kIntegerField:
      return FieldValueUnion(std::in_place_index<kIntegerMember>, std::get<kIntegerField>(*value));
    case kUIntegerField:
      return FieldValueUnion(std::in_place_index<kUIntegerMember>, std::get<kUIntegerField>(*value));
    case kStringField:
      return FieldValueUnion(std::in_place_index<kTextMember>, std::get<kStringField>(*value));
    default:
      return FieldValueUnion(std::in_place_index<kBooleanMember>, std::get<kBooleanField>(*value));
  }
}

// Converts first and stores second, so a mismatch leaves an existing field untouched. On success
// the old value is replaced whatever its kind was, since stored_value does not look at it.
Result<void> set_field(PointData& point, std::string name, FieldValueUnion value, std::optional<PointFieldType> type) {
  MORVEX_TRY(PointFieldValue stored, stored_value(std::move(value), type));
  point.fields.insert_or_assign(std::move(name), std::move(stored));
  return {};
}

// Without a type each member is accepted as the kind it carries, so no entry can mismatch and
// leave the rest unstored. Numbers taken from JavaScript therefore become Float fields. If a name
// occurs twice, the later value wins.
Result<void> set_fields(PointData& point, FieldValues values) {
  for (auto& [name, value] : values) {
    MORVEX_RETURN_IF_ERROR(set_field(point, std::move(name), std::move(value), std::nullopt));
  }
  return {};
}

// Removing an absent field is an error, whereas remove_tag ignores an absent tag.
Result<void> remove_field(PointData& point, std::string_view name) {
  auto it = point.fields.find(name);
  if (it == point.fields.end()) return binding::generic_failure("Field '" + std::string(name) + "' not found");
  point.fields.erase(it);
  return {};
}

// The view points into the stored tag value and ends with the next change to the point's tags.
std::optional<std::string_view> get_tag(const PointData& point, std::string_view name) {
  auto it = point.tags.find(name);
  if (it == point.tags.end()) return std::nullopt;
  return std::string_view(it->second);
}

void set_tag(PointData& point, std::string name, std::string value) {
  point.tags.insert_or_assign(std::move(name), std::move(value));
}

void remove_tag(PointData& point, std::string_view name) {
  auto it = point.tags.find(name);
  // The check against end() is needed: SortedMap::erase expects an iterator to an existing entry,
  // and find returns end() for an absent name.
  if (it != point.tags.end()) point.tags.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Conversions of the arguments

namespace {

constexpr std::string_view kLineBreak = " contains a line feed or carriage return, which line protocol cannot carry";

// Puts the subject in front of the shared ending, so that the conversions below refuse a line
// break in the same words.
BindingError line_break_error(std::string subject) { return binding::invalid_arg(std::move(subject) += kLineBreak); }

// Builds the subject of a message: the prefix "Value of tag" and the name "host" give "Value of
// tag `host`". The name passes through name_for_message, so a line break inside it cannot split
// the message.
std::string quoted(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += " `";
  out += name_for_message(name);
  out += '`';
  return out;
}

// The shortest text that reads back as `value`, in JavaScript's spelling of the non-finite ones.
std::string number_for_message(double value) {
  // The non-finite values are handled first because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 suffice. std::to_chars writes no terminating zero; the end pointer it returns sets the
  // length.
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// The JavaScript number of `value`; a value of another type fails as `typed` fails for it, so
// that the message names the integer kind expected.
template <class T>
Result<double> number_from_js(napi_env env, napi_value value, Result<T> (*typed)(napi_env, napi_value)) {
  // The number is read as a double, whatever integer kind is wanted, so that exact_int64 and
  // exact_uint32 can see a fraction, a sign or an excess such as 1.5, -1 or 4294967296 and refuse
  // it.
  double d = 0;
  if (napi_get_value_double(env, value, &d) == napi_ok) return d;
  // The typed reader runs only for its error. Should it succeed after all, the general error below
  // is returned, so no number is passed on that was not read as a double.
  Result<T> failed = typed(env, value);
  if (!failed) return std::move(failed).error();
  return BindingError(BindingStatus::NumberExpected, "Failed to read a JavaScript number");
}

// For a timestamp of 1.5 the text is "Timestamp is out of range: expected an integral number from
// 0 to 4294967295, got 1.5".
BindingError out_of_range(std::string subject, std::string_view range, double value) {
  return binding::invalid_arg(std::move(subject) + ": expected an integral number from " + std::string(range) +
                              ", got " + number_for_message(value));
}

}  // namespace

// An empty text passes this check. The constructor and the factory store it, while the measurement
// setter of Point ignores it.
Result<std::string> measurement_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(std::string text, binding::text_from_js(env, value));
  if (has_line_break(text)) return line_break_error("Measurement");
  return text;
}

Result<std::string> tag_name_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(std::string name, binding::text_from_js(env, value));
  if (has_line_break(name)) return line_break_error(quoted("Tag name", name));
  return name;
}

// `tag_name` serves only the message, which names the tag and leaves out the offending value.
Result<std::string> tag_value_from_js(napi_env env, napi_value value, std::string_view tag_name) {
  MORVEX_TRY(std::string text, binding::text_from_js(env, value));
  if (has_line_break(text)) return line_break_error(quoted("Value of tag", tag_name));
  return text;
}

// Used where a field is stored. Members that look up or remove a field take the name as plain
// text, since a name with a line break is simply not found.
Result<std::string> field_name_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(std::string name, binding::text_from_js(env, value));
  if (has_line_break(name)) return line_break_error(quoted("Field name", name));
  return name;
}

// Accepts integral numbers from 0 to 4294967295 without converting units. NaN, 1.5, -1 and
// 4294967296 are refused rather than rounded or wrapped.
Result<uint32_t> timestamp_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(double d, number_from_js(env, value, binding::uint32_from_js));
  if (auto timestamp = exact_uint32(d)) return *timestamp;
  return out_of_range("Timestamp is out of range", "0 to 4294967295", d);
}

// Both classes keep a PointData, so the C++ type cannot tell their records apart; `cls.record`
// carries the class to unwrap for.
Result<PointData*> unwrap_point(napi_env env, napi_value self, const PointClass& cls) {
  return binding::unwrap_record<PointData>(env, self, cls.record);
}

// ---------------------------------------------------------------------------------------------
// Members of both classes

namespace members {

namespace {

// Unwraps `this` of a call with N arguments: the first step of every member but the constructors.
template <size_t N>
struct PointCall {
  binding::CallInfo<N> call;
  // Borrowed from the object in `call.self`, which was given the record together with a finalizer.
  // Do not delete it or keep it beyond the call.
  PointData* point;
};

// Members call this before converting arguments, so an unsuitable `this` is reported ahead of a
// bad argument.
template <size_t N>
Result<PointCall<N>> begin(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<N>(env, info));
  MORVEX_TRY(PointData* const point, unwrap_point(env, call.self, cls));
  return PointCall<N>{call, point};
}

// Absence reaches JavaScript as null; `to_js` runs only when there is a value.
template <class T, class ToJs>
Result<napi_value> optional_to_js(napi_env env, const std::optional<T>& value, ToJs to_js) {
  if (!value) return binding::null_js(env);
  return to_js(env, *value);
}

// A JavaScript array of the keys of `map`, in the map's order. The strings are made first: setting
// elements can run JavaScript (a setter on Array.prototype), which must not find the map half-walked.
template <class Map>
Result<napi_value> names_to_js(napi_env env, const Map& map) {
  // The handles stay valid in a heap vector because the handle scope of the running native
  // callback keeps them alive until it returns.
  std::vector<napi_value> names;
  names.reserve(map.size());
  // The order is that of the keys' bytes, not of insertion: "B" comes before "a", and "a10" before
  // "a2". An empty map gives an empty array.
  for (const auto& entry : map) {
    MORVEX_TRY(napi_value name, binding::text_to_js(env, entry.first));
    names.push_back(name);
  }
  napi_value array;
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, names.size(), &array), "Failed to create JavaScript array");
  for (size_t i = 0; i < names.size(); ++i) {
    MORVEX_NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(i), names[i]),
                    "Failed to set JavaScript array element");
  }
  return array;
}

// The typed getters: the field named by the argument, read by `get`, null when absent.
template <class T, class ToJs>
Result<napi_value> read_field(napi_env env, napi_callback_info info, const PointClass& cls,
                              Result<std::optional<T>> (*get)(const PointData&, std::string_view), ToJs to_js) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, c.call.args[0]));
  // For strings T is std::string_view and the value points into the record, so the name is
  // converted beforehand and the result is handed to JavaScript right away, with no change to the
  // point in between.
  MORVEX_TRY(std::optional<T> value, get(*c.point, name));
  return optional_to_js(env, value, to_js);
}

// The shared path of the typed setters; `convert` supplies the kind. It receives the name for its
// messages, so the name is moved into the map only after the conversion. An existing field is
// replaced even if it had another kind.
Result<napi_value> store_field(napi_env env, napi_callback_info info, const PointClass& cls,
                               Result<PointFieldValue> (*convert)(napi_env, napi_value, std::string_view)) {
  MORVEX_TRY(auto c, begin<2>(env, info, cls));
  MORVEX_TRY(std::string name, field_name_from_js(env, c.call.args[0]));
  MORVEX_TRY(PointFieldValue value, convert(env, c.call.args[1], name));
  c.point->fields.insert_or_assign(std::move(name), std::move(value));
  return kUndefined;
}

}  // namespace

// Has two ways in. Called from from_measurement, it returns before touching the arguments, because
// the factory passes none and attaches its own record. Otherwise it converts the measurement,
// builds the record and gives it to the new object.
Result<napi_value> construct(napi_env env, napi_callback_info info, const PointClass& cls) {
  // Inside fromMeasurement: the factory attaches the record itself.
  if (binding::factory_flag()) return nullptr;
  MORVEX_RETURN_IF_ERROR(binding::require_construct_call(env, info, cls.record.name));
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(std::string measurement, measurement_from_js(env, call.args[0]));
  auto record = std::make_unique<PointData>();
  record->measurement = std::move(measurement);
  // Ownership passes to the binding here, along with the class's finalizer; `record` must not be
  // used afterwards.
  MORVEX_RETURN_IF_ERROR(
      binding::attach_record(env, call.self, std::move(record), cls.finalize, cls.record, "constructor"));
  return call.self;
}

Result<napi_value> from_measurement(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  // Converted before the instance is made, so a refused measurement creates no object and runs no
  // subclass constructor.
  MORVEX_TRY(std::string measurement, measurement_from_js(env, call.args[0]));
  auto record = std::make_unique<PointData>();
  record->measurement = std::move(measurement);

  // `this` is the class through which the factory was called, a JavaScript subclass included.
  napi_value object = nullptr;
  napi_status status;
  {
    // The scope is what `construct` sees through factory_flag(). The block closes it as soon as
    // the instance exists, so that later constructor calls take the ordinary path.
    binding::FactoryScope factory;
    status = napi_new_instance(env, call.self, 0, nullptr, &object);
  }
  // A subclass constructor may have thrown. That exception is already pending and is the one the
  // caller should get, so the error carries no text of its own; only a failure without an
  // exception is described by its status.
  if (status != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) return BindingError(BindingStatus::PendingException, "");
    return binding::napi_failure(status, "Failed to create instance of class `fromMeasurement`");
  }
  MORVEX_RETURN_IF_ERROR(
      binding::attach_record(env, object, std::move(record), cls.finalize, cls.record, "fromMeasurement"));
  return object;
}

Result<napi_value> get_measurement(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<0>(env, info, cls));
  return optional_to_js(env, c.point->measurement, binding::text_to_js);
}

Result<napi_value> get_timestamp(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<0>(env, info, cls));
  return optional_to_js(env, c.point->timestamp, binding::uint32_to_js);
}

// Serves as the setter of Point's `timestamp` accessor and as the `setTimestamp` method of
// PointValues; in both the new value is the first argument. Null is refused like other
// non-numbers, so a timestamp once set can be replaced but not cleared here.
Result<napi_value> set_timestamp(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(uint32_t timestamp, timestamp_from_js(env, c.call.args[0]));
  c.point->timestamp = timestamp;
  return kUndefined;
}

Result<napi_value> get_tag(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, c.call.args[0]));
  // The `point::` prefix names the record operation rather than the member of the same name in
  // this namespace.
  return optional_to_js(env, point::get_tag(*c.point, name), binding::text_to_js);
}

Result<napi_value> set_tag(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<2>(env, info, cls));
  MORVEX_TRY(std::string name, tag_name_from_js(env, c.call.args[0]));
  // The name has to be converted first, because the message about a bad value quotes it; it is
  // moved only in the call below.
  MORVEX_TRY(std::string value, tag_value_from_js(env, c.call.args[1], name));
  point::set_tag(*c.point, std::move(name), std::move(value));
  return kUndefined;
}

Result<napi_value> remove_tag(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, c.call.args[0]));
  point::remove_tag(*c.point, name);
  return kUndefined;
}

Result<napi_value> tag_names(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<0>(env, info, cls));
  return names_to_js(env, c.point->tags);
}

// The template argument T of read_field is deduced from the operation passed in: double here,
// std::string_view for strings. A field of another kind gives that operation's error, not null.
Result<napi_value> get_float_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return read_field(env, info, cls, point::get_float_field, binding::double_to_js);
}

Result<napi_value> get_int_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return read_field(env, info, cls, point::get_int_field, binding::int64_to_js);
}

Result<napi_value> get_uinteger_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return read_field(env, info, cls, point::get_uinteger_field, binding::uint32_to_js);
}

Result<napi_value> get_string_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return read_field(env, info, cls, point::get_string_field, binding::text_to_js);
}

Result<napi_value> get_boolean_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return read_field(env, info, cls, point::get_boolean_field, binding::bool_to_js);
}

Result<napi_value> set_float_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  // `convert` is a plain function pointer, so these lambdas cannot capture anything; that is why
  // the field name comes as a parameter.
  return store_field(env, info, cls, [](napi_env e, napi_value v, std::string_view) -> Result<PointFieldValue> {
    MORVEX_TRY(double d, binding::double_from_js(e, v));
    return PointFieldValue(std::in_place_index<kFloatField>, d);
  });
}

Result<napi_value> set_int_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return store_field(env, info, cls, [](napi_env e, napi_value v, std::string_view name) -> Result<PointFieldValue> {
    MORVEX_TRY(double d, number_from_js(e, v, binding::int64_from_js));
    // The limit is checked on the double. 9223372036854775807 written as a JavaScript number is
    // already 2^63 and is refused; the largest value accepted is 9223372036854774784, that is 2^63
    // - 1024.
    auto i = exact_int64(d);
    if (!i) {
      return out_of_range(quoted("Value of field", name) + " is no Integer",
                          "-9223372036854775808 to 9223372036854775807", d);
    }
    return PointFieldValue(std::in_place_index<kIntegerField>, *i);
  });
}

Result<napi_value> set_uinteger_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return store_field(env, info, cls, [](napi_env e, napi_value v, std::string_view name) -> Result<PointFieldValue> {
    MORVEX_TRY(double d, number_from_js(e, v, binding::uint32_from_js));
    auto u = exact_uint32(d);
    // Storing -1 in field `n` fails with "Value of field `n` is no UInteger: expected an integral
    // number from 0 to 4294967295, got -1".
    if (!u) return out_of_range(quoted("Value of field", name) + " is no UInteger", "0 to 4294967295", d);
    return PointFieldValue(std::in_place_index<kUIntegerField>, *u);
  });
}

Result<napi_value> set_string_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return store_field(env, info, cls, [](napi_env e, napi_value v, std::string_view) -> Result<PointFieldValue> {
    // A line break is let through, unlike in names and tag values: a string field is written
    // between double quotes, where line protocol allows one.
    MORVEX_TRY(std::string text, binding::text_from_js(e, v));
    return PointFieldValue(std::in_place_index<kStringField>, std::move(text));
  });
}

Result<napi_value> set_boolean_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  return store_field(env, info, cls, [](napi_env e, napi_value v, std::string_view) -> Result<PointFieldValue> {
    MORVEX_TRY(bool b, binding::bool_from_js(e, v));
    return PointFieldValue(std::in_place_index<kBooleanField>, b);
  });
}

Result<napi_value> get_field_type(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, c.call.args[0]));
  return point_field_type_to_js(env, point::get_field_type(*c.point, name));
}

Result<napi_value> set_fields(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  // Every value is converted before any is stored; reading a property may run a getter.
  FieldValues values;
  // A getter run by this loop may call members of the same point. The loop keeps no iterator or
  // reference into the record, only the separate list, so such a change does no harm to it.
  MORVEX_RETURN_IF_ERROR(
      binding::for_each_property(env, c.call.args[0], [&](std::string name, napi_value property) -> Result<void> {
        // The value is converted before the name is checked, so a property with both faults is
        // reported for its value. Either error ends the call with none of the properties stored.
        MORVEX_TRY(FieldValueUnion value, field_value_union_from_js(env, property));
        if (has_line_break(name)) return line_break_error(quoted("Field name", name));
        values.emplace_back(std::move(name), std::move(value));
        return {};
      }));
  MORVEX_RETURN_IF_ERROR(point::set_fields(*c.point, std::move(values)));
  return kUndefined;
}

// An absent field makes the call fail, as remove_field reports it; the member for tags returns
// undefined in that case.
Result<napi_value> remove_field(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<1>(env, info, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, c.call.args[0]));
  MORVEX_RETURN_IF_ERROR(point::remove_field(*c.point, name));
  return kUndefined;
}

Result<napi_value> get_field_names(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<0>(env, info, cls));
  return names_to_js(env, c.point->fields);
}

Result<napi_value> has_fields(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto c, begin<0>(env, info, cls));
  return binding::bool_to_js(env, !c.point->fields.empty());
}

}  // namespace members

// ---------------------------------------------------------------------------------------------
// PointValues: read-only measurement and timestamp, setTimestamp, and the generic getField and
// setField.

namespace {

// Handed to attach_record as `cls.finalize`. The template argument must stay the type that
// `construct` and `from_measurement` allocate, PointData.
void finalize_point_values(napi_env env, void* data, void* hint) {
  binding::finalize_record<PointData>(env, data, hint);
}

Result<napi_value> get_field_member(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(PointData* const point, unwrap_point(env, call.self, cls));
  MORVEX_TRY(std::string name, binding::text_from_js(env, call.args[0]));
  MORVEX_TRY(std::optional<PointFieldType> type,
             binding::optional_argument(env, call.args[1], point_field_type_from_js));
  // The stored kind decides the JavaScript type of the result: text comes back as a string, a
  // boolean as a boolean, an absent field as null.
  return field_value_union_to_js(env, point::get_field(*point, name, type));
}

// The optional third argument is how a number becomes something other than Float: 3 alone is
// stored as 3.0, 3 with type Integer as int64 3, and 3.5 with type Integer fails. All three
// arguments are converted before the record changes.
Result<napi_value> set_field_member(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<3>(env, info));
  MORVEX_TRY(PointData* const point, unwrap_point(env, call.self, cls));
  MORVEX_TRY(std::string name, field_name_from_js(env, call.args[0]));
  MORVEX_TRY(FieldValueUnion value, field_value_union_from_js(env, call.args[1]));
  MORVEX_TRY(std::optional<PointFieldType> type,
             binding::optional_argument(env, call.args[2], point_field_type_from_js));
  MORVEX_RETURN_IF_ERROR(point::set_field(*point, std::move(name), std::move(value), type));
  return kUndefined;
}

void register_point_values_class() {
  const PointClass& c = kPointValuesClass;
  // The shared members come first and the class adds its own. Each point_member must name
  // kPointValuesClass, since that is the `cls` its function receives and unwraps with.
  std::vector<binding::ClassMember> list = shared_point_members<kPointValuesClass>();
  list.push_back(binding::method("getField", point_member<&get_field_member, kPointValuesClass>));
  // Given without a setter, as is `timestamp` below, which makes both read-only; a timestamp is
  // changed through `setTimestamp` instead.
  list.push_back(binding::accessor("measurement", point_member<&members::get_measurement, kPointValuesClass>));
  list.push_back(binding::method("setField", point_member<&set_field_member, kPointValuesClass>));
  list.push_back(binding::method("setTimestamp", point_member<&members::set_timestamp, kPointValuesClass>));
  list.push_back(binding::accessor("timestamp", point_member<&members::get_timestamp, kPointValuesClass>));
  binding::register_class(binding::export_rank::kPointValues, c.record.name, "PointValues",
                          point_member<&members::construct, kPointValuesClass>, std::move(list));
}

// Nothing else here calls register_point_values_class; this object passes it on during static
// initialisation.
const binding::LoadTimeEntry kPointValuesEntry(&register_point_values_class);

}  // namespace

// The record name written here is also the one given to register_class and to the constructor's
// check of its call.
const PointClass kPointValuesClass{{"PointValues"}, &finalize_point_values};

}  // namespace morvex::point
