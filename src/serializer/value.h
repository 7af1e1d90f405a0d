// `Value`: the cell value of the library serializer, a tagged value of 23 kinds whose kind
// follows the Arrow type of the cell's column. Cells reach JavaScript as plain values (numbers,
// BigInts, strings, booleans, arrays, null), never as objects of the exported class `Value`.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "binding/error.h"

namespace morvex::serializer {

enum class TimeUnitText : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

// "s", "ms", "µs" (MICRO SIGN U+00B5, then "s"), "ns".
std::string_view unit_text(TimeUnitText unit);

class Value {
 public:
  enum class Kind : uint8_t {
    Int32WithUnit = 0,
    Int64WithUnit = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    UInt8 = 6,
    UInt16 = 7,
    UInt32 = 8,
    UInt64 = 9,
    UInt128 = 10,
    Float16 = 11,
    Float32 = 12,
    Float64 = 13,
    Utf8View = 14,
    Utf8 = 15,
    Boolean = 16,
    Date32 = 17,
    Date64 = 18,
    FixedSizeList = 19,
    List = 20,
    Null = 21,
    Unsupported = 22,
  };

  static Value int32_with_unit(int32_t v, TimeUnitText unit) { return signed_value(Kind::Int32WithUnit, v, unit); }
  static Value int64_with_unit(int64_t v, TimeUnitText unit) { return signed_value(Kind::Int64WithUnit, v, unit); }
  static Value int8(int8_t v) { return signed_value(Kind::Int8, v); }
  static Value int16(int16_t v) { return signed_value(Kind::Int16, v); }
  static Value int32(int32_t v) { return signed_value(Kind::Int32, v); }
  static Value int64(int64_t v) { return signed_value(Kind::Int64, v); }
  static Value uint8(uint8_t v) { return unsigned_value(Kind::UInt8, v); }
  static Value uint16(uint16_t v) { return unsigned_value(Kind::UInt16, v); }
  static Value uint32(uint32_t v) { return unsigned_value(Kind::UInt32, v); }
  static Value uint64(uint64_t v) { return unsigned_value(Kind::UInt64, v); }
  static Value uint128(uint64_t high, uint64_t low) {
    Value out(Kind::UInt128);
    out.words_ = {low, high};
    return out;
  }
  static Value float16(float v) { return float_value(Kind::Float16, v); }
  static Value float32(float v) { return float_value(Kind::Float32, v); }
  static Value float64(double v) {
    Value out(Kind::Float64);
    out.f64_ = v;
    return out;
  }
  static Value utf8_view(std::string text) { return text_value(Kind::Utf8View, std::move(text)); }
  static Value utf8(std::string text) { return text_value(Kind::Utf8, std::move(text)); }
  static Value boolean(bool v) { return signed_value(Kind::Boolean, v ? 1 : 0); }
  static Value date32(int32_t days) { return signed_value(Kind::Date32, days); }
  static Value date64(int64_t millis) { return signed_value(Kind::Date64, millis); }
  static Value fixed_size_list(std::vector<Value> items) { return list_value(Kind::FixedSizeList, std::move(items)); }
  static Value list(std::vector<Value> items) { return list_value(Kind::List, std::move(items)); }
  static Value null() { return Value(Kind::Null); }
  static Value unsupported() { return Value(Kind::Unsupported); }

  Kind kind() const { return kind_; }
  int64_t as_int() const { return i64_; }
  uint64_t as_uint() const { return kind_ == Kind::UInt128 ? words_.low : u64_; }
  uint64_t high_word() const { return kind_ == Kind::UInt128 ? words_.high : 0; }
  double as_double() const { return f64_; }
  float as_float() const { return f32_; }
  bool as_bool() const { return i64_ != 0; }
  TimeUnitText unit() const { return unit_; }
  // The text of the two text kinds (empty for other kinds).
  const std::string& text() const { return is_text() ? text_ : empty_text(); }
  // The elements of the two list kinds (empty for other kinds).
  const std::vector<Value>& items() const { return is_list() ? items_ : empty_items(); }
  std::vector<Value> take_items() { return is_list() ? std::move(items_) : std::vector<Value>(); }

  // `clone_value`: an independent deep copy (texts and list elements copied).
  Value clone() const { return *this; }

  Value(const Value& other) : kind_(other.kind_), unit_(other.unit_) { copy_payload(other); }
  Value(Value&& other) noexcept : kind_(other.kind_), unit_(other.unit_) { move_payload(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy_payload();
      kind_ = other.kind_;
      unit_ = other.unit_;
      move_payload(std::move(other));
    }
    return *this;
  }
  ~Value() { destroy_payload(); }

 private:
  struct Words {
    uint64_t low;
    uint64_t high;
  };

  explicit Value(Kind kind) : kind_(kind) {}
  static Value signed_value(Kind kind, int64_t v, TimeUnitText unit = TimeUnitText::Second) {
    Value out(kind);
    out.unit_ = unit;
    out.i64_ = v;
    return out;
  }
  static Value unsigned_value(Kind kind, uint64_t v) {
    Value out(kind);
    out.u64_ = v;
    return out;
  }
  static Value float_value(Kind kind, float v) {
    Value out(kind);
    out.f32_ = v;
    return out;
  }
  static Value text_value(Kind kind, std::string text) {
    Value out(kind);
    new (&out.text_) std::string(std::move(text));
    return out;
  }
  static Value list_value(Kind kind, std::vector<Value> items) {
    Value out(kind);
    new (&out.items_) std::vector<Value>(std::move(items));
    return out;
  }

  bool is_text() const { return kind_ == Kind::Utf8 || kind_ == Kind::Utf8View; }
  bool is_list() const { return kind_ == Kind::List || kind_ == Kind::FixedSizeList; }
  static const std::string& empty_text();
  static const std::vector<Value>& empty_items();

  void copy_payload(const Value& other) {
    if (other.is_text()) {
      new (&text_) std::string(other.text_);
    } else if (other.is_list()) {
      new (&items_) std::vector<Value>(other.items_);
    } else {
      words_ = other.words_;
    }
  }
  void move_payload(Value&& other) noexcept {
    if (other.is_text()) {
      new (&text_) std::string(std::move(other.text_));
    } else if (other.is_list()) {
      new (&items_) std::vector<Value>(std::move(other.items_));
    } else {
      words_ = other.words_;
    }
  }
  void destroy_payload() noexcept {
    if (is_text()) {
      text_.~basic_string();
    } else if (is_list()) {
      items_.~vector();
    }
  }

  // 40 bytes: the kind, the unit, and one payload that the kind selects.
  Kind kind_;
  TimeUnitText unit_ = TimeUnitText::Second;
  union {
    int64_t i64_;
    uint64_t u64_;
    double f64_;
    float f32_;
    Words words_ = {0, 0};      // UInt128; also how scalar payloads are copied
    std::string text_;          // Utf8, Utf8View
    std::vector<Value> items_;  // List, FixedSizeList
  };
};

inline Value clone_value(const Value& value) { return value.clone(); }

// The text of the two unit kinds: the number in decimal, "_", the unit text ("-5_s", "1_µs").
std::string unit_value_text(int64_t value, TimeUnitText unit);

// Widens IEEE 754 binary16 bits to the binary32 float of the same value (exact for every input).
float widen_float16(uint16_t bits);

// The JavaScript value of a cell. Consumes the value.
binding::Result<napi_value> value_to_js(napi_env env, Value&& value);

}  // namespace morvex::serializer
