// Arrow arrays and record batches built by hand for the serializer tests: each builder takes the
// cells as optionals (nullopt for a null slot) and lays them out as the Arrow format does.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/record_batch.h"
#include "arrow/type.h"
#include "serializer/value.h"

namespace morvex::fixtures {

using arrow::ArrayPtr;
using arrow::Buffer;
using arrow::DataType;
using arrow::TypeId;

// Only the id is set; the other members keep their defaults, which suits types without parameters.
inline DataType type_of(TypeId id) { return DataType{.id = id}; }
inline DataType time_type(TypeId id, arrow::TimeUnit unit, std::string timezone = {}) {
  return DataType{.id = id, .unit = unit, .timezone = std::move(timezone)};
}

// Callers pass pointers into local vectors and strings that die when the builder returns, so the
// buffer needs its own copy of the bytes.
inline Buffer bytes_of(const void* data, size_t size) { return Buffer::copy_of(data, size); }

// The validity bitmap of `valid`, or an absent buffer when every slot is valid.
inline Buffer validity_of(const std::vector<bool>& valid, int64_t& null_count) {
  null_count = 0;
  // Rounded up to whole bytes: 8 slots take 1 byte and 9 slots take 2.
  std::vector<uint8_t> bits((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) {
      // Arrow numbers bits from the lowest one, so slot 10 is bit 2 of byte 1. A set bit means a
      // valid slot.
      bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    } else {
      ++null_count;
    }
  }
  // The null count is still written through the reference, so the caller gets 0 together with the
  // absent buffer.
  if (null_count == 0) return Buffer();
  return bytes_of(bits.data(), bits.size());
}

// Keeps only whether each cell has a value; together with make_array this turns optionals into a
// bitmap and a null count.
template <class T>
std::vector<bool> valid_of(const std::vector<std::optional<T>>& cells) {
  std::vector<bool> valid;
  for (const auto& c : cells) valid.push_back(c.has_value());
  return valid;
}

// Shared end of most builders. Buffer 0 is always the validity bitmap, and `rest` follows in the
// order the type's layout asks for (offsets before data, for example). The length is taken as
// given and is not compared with the buffers or the children.
inline ArrayPtr make_array(DataType type, int64_t length, const std::vector<bool>& valid, std::vector<Buffer> rest,
                           std::vector<ArrayPtr> children = {}) {
  auto array = std::make_shared<arrow::ArrayData>();
  array->type = std::make_shared<const DataType>(std::move(type));
  array->length = length;
  // validity_of also fills null_count here, so the bitmap and the count cannot disagree.
  array->buffers.push_back(validity_of(valid, array->null_count));
  for (Buffer& b : rest) array->buffers.push_back(std::move(b));
  array->children = std::move(children);
  return array;
}

// Fixed-width values: integers, floats (uint16_t bits for Float16), dates, times, timestamps, durations.
template <class T>
ArrayPtr primitive(DataType type, const std::vector<std::optional<T>>& cells) {
  std::vector<T> values;
  // A null slot still takes up sizeof(T) bytes, filled with a zero value; without it the later
  // cells would move to the wrong index.
  for (const auto& c : cells) values.push_back(c.value_or(T{}));
  return make_array(std::move(type), static_cast<int64_t>(cells.size()), valid_of(cells),
                    {bytes_of(values.data(), values.size() * sizeof(T))});
}

inline ArrayPtr booleans(const std::vector<std::optional<bool>>& cells) {
  // Values are bit-packed like the validity bitmap. The extra byte keeps the data buffer non-empty
  // even for a column without cells.
  std::vector<uint8_t> bits((cells.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].value_or(false)) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return make_array(type_of(TypeId::Boolean), static_cast<int64_t>(cells.size()), valid_of(cells),
                    {bytes_of(bits.data(), bits.size())});
}

// Utf8 and Binary (int32 offsets), LargeUtf8 and LargeBinary (int64 offsets).
template <class Offset = int32_t>
ArrayPtr strings(DataType type, const std::vector<std::optional<std::string>>& cells) {
  // There is one offset more than there are cells, and cell i covers offsets i to i + 1. The cells
  // "ab", null, "c" give the offsets 0, 2, 2, 3 over the data "abc".
  std::vector<Offset> offsets{0};
  std::string data;
  for (const auto& c : cells) {
    if (c) data += *c;
    // Pushed for null cells too, which repeats the previous offset and so gives them an empty
    // range.
    offsets.push_back(static_cast<Offset>(data.size()));
  }
  return make_array(std::move(type), static_cast<int64_t>(cells.size()), valid_of(cells),
                    {bytes_of(offsets.data(), offsets.size() * sizeof(Offset)), bytes_of(data.data(), data.size())});
}

inline ArrayPtr utf8(const std::vector<std::optional<std::string>>& cells) {
  return strings<int32_t>(type_of(TypeId::Utf8), cells);
}

// Utf8View and BinaryView: texts of up to 12 bytes inlined, longer ones in one data buffer.
inline ArrayPtr string_views(DataType type, const std::vector<std::optional<std::string>>& cells) {
  std::vector<arrow::BinaryViewSlot> views(cells.size());
  std::string data;
  for (size_t i = 0; i < cells.size(); ++i) {
    arrow::BinaryViewSlot& v = views[i];
    // Clears the whole slot first, because a short text fills only part of the 12 inline bytes and
    // the format wants the rest to be zero.
    std::memset(&v, 0, sizeof v);
    // A null slot becomes a view of size 0; only the validity bitmap tells it from an empty text.
    const std::string text = cells[i].value_or("");
    v.size = static_cast<int32_t>(text.size());
    if (text.size() <= 12) {
      std::memcpy(v.inlined, text.data(), text.size());
    } else {
      std::memcpy(v.ref.prefix, text.data(), 4);
      v.ref.buffer_index = 0;
      // Must be read before the text is appended, as it is the start of this text: two texts of 20
      // bytes get the offsets 0 and 20. The slot also repeats the first 4 bytes as a prefix.
      v.ref.offset = static_cast<int32_t>(data.size());
      data += text;
    }
  }
  return make_array(
      std::move(type), static_cast<int64_t>(cells.size()), valid_of(cells),
      {bytes_of(views.data(), views.size() * sizeof(arrow::BinaryViewSlot)), bytes_of(data.data(), data.size())});
}

// Does not go through make_array, because that would build a bitmap. A Null array counts all its
// slots as null and has an absent validity buffer.
inline ArrayPtr nulls(int64_t length) {
  auto array = std::make_shared<arrow::ArrayData>();
  array->type = std::make_shared<const DataType>(type_of(TypeId::Null));
  array->length = length;
  array->null_count = length;
  array->buffers.emplace_back();
  return array;
}

inline arrow::Field field(std::string name, DataType type) { return arrow::Field{std::move(name), std::move(type)}; }

// List, LargeList (Offset = int64_t) and Map: slot sizes (nullopt for a null slot) over `child`.
template <class Offset = int32_t>
ArrayPtr list_of(TypeId id, ArrayPtr child, const std::vector<std::optional<int64_t>>& sizes,
                 std::string child_name = "item") {
  std::vector<Offset> offsets{0};
  // Sizes become running offsets: 2, null, 1 gives 0, 2, 2, 3. The child must hold at least as
  // many elements as the last offset, here 3; this is not checked.
  for (const auto& s : sizes) offsets.push_back(static_cast<Offset>(offsets.back() + s.value_or(0)));
  DataType type{.id = id};
  // Copies the child's type into the list type, and has to run before `child` is moved away below.
  type.children.push_back(field(std::move(child_name), *child->type));
  return make_array(std::move(type), static_cast<int64_t>(sizes.size()), valid_of(sizes),
                    {bytes_of(offsets.data(), offsets.size() * sizeof(Offset))}, {std::move(child)});
}

// There are no offsets: slot i starts at element i * size of the child. Null slots take up their
// elements too, so the child needs valid.size() * size of them.
inline ArrayPtr fixed_size_list(ArrayPtr child, int32_t size, const std::vector<bool>& valid) {
  DataType type{.id = TypeId::FixedSizeList, .list_size = size};
  type.children.push_back(field("item", *child->type));
  return make_array(std::move(type), static_cast<int64_t>(valid.size()), valid, {}, {std::move(child)});
}

// `valid` gives both the length and the nulls of the struct itself, apart from the nulls inside
// its members. Each member should have valid.size() slots, because slot i of the struct reads slot
// i of each one.
inline ArrayPtr struct_of(std::vector<std::pair<std::string, ArrayPtr>> members, const std::vector<bool>& valid) {
  DataType type{.id = TypeId::Struct};
  std::vector<ArrayPtr> children;
  for (auto& [name, array] : members) {
    type.children.push_back(field(name, *array->type));
    children.push_back(array);
  }
  return make_array(std::move(type), static_cast<int64_t>(valid.size()), valid, {}, std::move(children));
}

inline ArrayPtr map_of(ArrayPtr keys, ArrayPtr values, const std::vector<std::optional<int64_t>>& sizes) {
  // Takes the length from `keys` before it is moved into the entries struct. The entries have no
  // nulls of their own; null maps come from `sizes`.
  std::vector<bool> all(static_cast<size_t>(keys->length), true);
  ArrayPtr entries = struct_of({{"key", std::move(keys)}, {"value", std::move(values)}}, all);
  // A map is laid out as a list of key and value structs, so only the type id and the child name
  // differ from a list.
  return list_of<int32_t>(TypeId::Map, std::move(entries), sizes, "entries");
}

// A dictionary column: int32 indices (nullopt for a null slot) into `dictionary`.
template <class Index = int32_t>
ArrayPtr dictionary_of(TypeId index_type, ArrayPtr dictionary, const std::vector<std::optional<Index>>& indices) {
  DataType type{.id = TypeId::Dictionary, .index_type = index_type};
  // The value type is kept as the only child of the dictionary type, while index_type tells how
  // the indices are stored.
  type.children.push_back(field("", *dictionary->type));
  ArrayPtr indices_array = primitive<Index>(type_of(index_type), indices);
  // Copies the finished index array and then replaces its type, so the length, validity and index
  // buffer stay those of the indices. The indices are not checked against the dictionary's length.
  auto array = std::make_shared<arrow::ArrayData>(*indices_array);
  array->type = std::make_shared<const DataType>(std::move(type));
  array->dictionary = std::move(dictionary);
  return array;
}

// Cells are unscaled integers: 12345 with scale 2 stands for 123.45.
inline ArrayPtr decimal128(int32_t scale, const std::vector<std::optional<__int128>>& cells) {
  DataType type{.id = TypeId::Decimal128, .precision = 38, .scale = scale};
  return primitive<__int128>(std::move(type), cells);
}

inline arrow::RecordBatch batch_of(std::vector<std::pair<std::string, ArrayPtr>> columns, int64_t rows = -1) {
  auto schema = std::make_shared<arrow::Schema>();
  arrow::RecordBatch batch;
  for (auto& [name, array] : columns) {
    schema->fields.push_back(field(name, *array->type));
    // A negative `rows` means "take it from the first column"; after that it is no longer
    // negative, so later columns do not change it. Passing `rows` allows a batch that has rows but
    // no columns.
    if (rows < 0) rows = array->length;
    batch.columns.push_back(array);
  }
  batch.num_rows = rows < 0 ? 0 : rows;
  batch.schema = std::move(schema);
  return batch;
}

// Declared early because describe and describe_items call each other for nested lists.
inline std::string describe(const serializer::Value& v);

inline std::string describe_items(const std::vector<serializer::Value>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + describe(items[i]);
  return out + "]";
}

// "Kind(payload)": enough to tell every kind and payload apart in a table.
inline std::string describe(const serializer::Value& v) {
  char number[64];
  switch (v.kind()) {
    case serializer::Value::Kind::Int32WithUnit:
      return "Int32WithUnit(" + serializer::unit_value_text(v.as_int(), v.unit()) + ")";
    case serializer::Value::Kind::Int64WithUnit:
      return "Int64WithUnit(" + serializer::unit_value_text(v.as_int(), v.unit()) + ")";
    case serializer::Value::Kind::Int8:
      return "Int8(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::Int16:
      return "Int16(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::Int32:
      return "Int32(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::Int64:
      return "Int64(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::UInt8:
      return "UInt8(" + std::to_string(v.as_uint()) + ")";
    case serializer::Value::Kind::UInt16:
      return "UInt16(" + std::to_string(v.as_uint()) + ")";
    case serializer::Value::Kind::UInt32:
      return "UInt32(" + std::to_string(v.as_uint()) + ")";
    case serializer::Value::Kind::UInt64:
      return "UInt64(" + std::to_string(v.as_uint()) + ")";
    case serializer::Value::Kind::UInt128:
      return "UInt128";
    case serializer::Value::Kind::Float16:
      // 17 significant digits tell two different doubles apart. A float is widened first, so 0.1f
      // shows as 0.10000000149011612. The golden test formats its expected floats the same way.
      std::snprintf(number, sizeof number, "Float16(%.17g)", static_cast<double>(v.as_float()));
      return number;
    case serializer::Value::Kind::Float32:
      std::snprintf(number, sizeof number, "Float32(%.17g)", static_cast<double>(v.as_float()));
      return number;
    case serializer::Value::Kind::Float64:
      std::snprintf(number, sizeof number, "Float64(%.17g)", v.as_double());
      return number;
    case serializer::Value::Kind::Utf8View:
      return "Utf8View(" + v.text() + ")";
    case serializer::Value::Kind::Utf8:
      return "Utf8(" + v.text() + ")";
    case serializer::Value::Kind::Boolean:
      return v.as_bool() ? "Boolean(true)" : "Boolean(false)";
    case serializer::Value::Kind::Date32:
      return "Date32(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::Date64:
      return "Date64(" + std::to_string(v.as_int()) + ")";
    case serializer::Value::Kind::FixedSizeList:
      return "FixedSizeList" + describe_items(v.items());
    case serializer::Value::Kind::List:
      return "List" + describe_items(v.items());
    case serializer::Value::Kind::Null:
      return "Null";
    case serializer::Value::Kind::Unsupported:
      return "Unsupported";
  }
  // Reached only when the kind matches none of the cases above.
  return "?";
}

}  // namespace morvex::fixtures
