// JSON values of the unsafe serializer's rows: null, boolean, a number that keeps its kind (a
// non-negative integer up to 2^64 - 1, a negative integer down to -2^63, or a 64-bit float),
// text, array and object.
//
// An object is a shared, immutable list of its keys (already in ascending byte order, each once)
// and one value per key. The objects of one shape (the rows of a batch, the cells of a struct
// column) share one key list, so their keys are made once on the JavaScript side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "serializer/property_names.h"

namespace morvex::serializer {

class JsonValue;

struct JsonObject {
  PropertyNamesPtr keys;
  std::vector<JsonValue> values;  // values[i] belongs to keys->names[i]
  // False when `keys` belong to this object alone (a map cell), so that caching them is no use.
  bool shared_keys = true;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Boolean, UInt, NegInt, Float, Text, Array, Object };

  JsonValue() = default;
  static JsonValue boolean(bool v) { return JsonValue(Storage(std::in_place_index<1>, v)); }
  // Integers: a non-negative one keeps the unsigned kind, a negative one the signed kind.
  static JsonValue integer(int64_t v) {
    return v >= 0 ? unsigned_integer(static_cast<uint64_t>(v)) : JsonValue(Storage(std::in_place_index<3>, v));
  }
  static JsonValue unsigned_integer(uint64_t v) { return JsonValue(Storage(std::in_place_index<2>, v)); }
  static JsonValue floating(double v) { return JsonValue(Storage(std::in_place_index<4>, v)); }
  static JsonValue text(std::string v) { return JsonValue(Storage(std::in_place_index<5>, std::move(v))); }
  static JsonValue array(JsonArray v) { return JsonValue(Storage(std::in_place_index<6>, std::move(v))); }
  static JsonValue object(JsonObject v) {
    return JsonValue(Storage(std::in_place_index<7>, std::make_unique<JsonObject>(std::move(v))));
  }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(storage_); }
  uint64_t as_uint() const { return std::get<2>(storage_); }
  int64_t as_negative() const { return std::get<3>(storage_); }
  double as_double() const { return std::get<4>(storage_); }
  const std::string& as_text() const { return std::get<5>(storage_); }
  const JsonArray& as_array() const { return std::get<6>(storage_); }
  const JsonObject& as_object() const { return *std::get<7>(storage_); }

  // The value of `key` in an object, or null when there is none (tests and diagnostics).
  const JsonValue* find(std::string_view key) const;

 private:
  // 40 bytes; objects are boxed, being rare inside rows and large.
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray,
                               std::unique_ptr<JsonObject>>;
  explicit JsonValue(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
};

// Compact JSON text of a value, keys in their stored order (tests and diagnostics); floats are
// written with the shortest text that reads back to the same double.
std::string to_json_text(const JsonValue& value);

}  // namespace morvex::serializer
