/*
 * Turns the cells of an Arrow record batch into JSON rows, or into one refusal that stands for the
 * whole batch. plan_for first reads each column's type and builds a tree of Plan nodes that
 * mirrors its nesting; BatchConverter then walks that tree and the arrays in step, cell by cell.
 * check_json_rows takes the same plans but visits only the branches that mark_refusals has
 * flagged, so the flags must be set before any check, which plans_for sees to. What check refuses
 * must stay in step with what convert refuses.
 */
#include "serializer/unsafe_serializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "serializer/value.h"

namespace morvex::serializer {

namespace {

using arrow::ArrayData;
using arrow::DataType;
using arrow::TypeId;

// Nesting deeper than this is refused (the decoder's verifier bounds it well below).
constexpr int kMaxDepth = 64;
// Decimal scales outside this range are refused: their texts would be mostly zeros of a length
// the server chooses.
constexpr int32_t kMinDecimalScale = -128;
// Both bounds are themselves allowed. At 127 a one-digit value becomes "0.", 126 zeros and the
// digit; at -128 a nonzero value gets 128 zeros after it.
constexpr int32_t kMaxDecimalScale = 127;

// How one array's cells convert, decided once per batch from its type.
enum class Op : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal128,
  Count32,  // Date32, Time32: the stored int32
  Count64,  // Date64, Time64, Timestamp (no time zone or UTC), Duration: the stored int64
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,          // every binary type: only null cells convert
  DictionaryText,  // integer keys into Utf8 or LargeUtf8 values
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
};

// One node per nested type. It holds no pointer to its array, so a plan must be walked together
// with the array it was built from, child k of the one beside child k of the other.
struct Plan {
  Op op = Op::Null;
  int32_t scale = 0;            // Decimal128
  PropertyNamesPtr keys;        // Struct: the member names, ordered, each once
  std::vector<uint32_t> slots;  // Struct: the place of each member in `keys`
  std::vector<Plan> children;   // lists: the element; Struct: the members; Map: key, value
  bool may_refuse = false;      // a cell may be refused for its value, not its type alone
};

// `why` follows the type's name after a space, so it is worded as a predicate, such as "has a null
// map key".
Refusal refused(const DataType& type, std::string_view why) {
  return Refusal{"type " + arrow::to_string(type) + " " + std::string(why)};
}

// Setting bit 0x20 folds an ASCII capital to its small letter ('U' 0x55 becomes 'u' 0x75), so
// "UTC" and "utc" both match. The length is tested first, which keeps the three indexes in bounds.
// Other spellings, such as "Etc/UTC", give false.
bool is_utc(std::string_view zone) {
  return zone.size() == 3 && (zone[0] | 0x20) == 'u' && (zone[1] | 0x20) == 't' && (zone[2] | 0x20) == 'c';
}

// Names in ascending byte order, each once, and the place of each input name among them.
struct KeyOrder {
  PropertyNamesPtr keys;
  std::vector<uint32_t> slots;
};

// For the names b, a, b the keys are a, b and the slots 1, 0, 1: both columns named b share one
// place, and whichever is written last keeps it.
template <class Names>
KeyOrder order_keys(const Names& names) {
  // These views borrow the caller's strings, which must live until the function returns.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());  // string_view compares bytes as unsigned, like memcmp
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto keys = std::make_shared<PropertyNames>();
  // Copies the bytes, so that the keys can outlive the batch whose names they were.
  keys->names.assign(sorted.begin(), sorted.end());
  KeyOrder out;
  out.slots.reserve(names.size());
  for (std::string_view name : names) {
    // Every input name is among the sorted ones, so lower_bound lands on the name itself and not
    // merely on a neighbour.
    out.slots.push_back(static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), name) - sorted.begin()));
  }
  out.keys = std::move(keys);
  return out;
}

// Testing the pointers as well as the count lets later code dereference these children without a
// test of its own. A count of 0 with no children passes, as for a struct without members.
bool has_children(const ArrayData& array, size_t count) {
  if (array.children.size() != count) return false;
  return std::all_of(array.children.begin(), array.children.end(), [](const auto& c) { return c != nullptr; });
}

// Keep this in step with the cases of key_text: an op listed here without a case there would pass
// the plan and then be refused at the first key. Plain integers, floats and booleans are not
// accepted as keys.
bool is_key_op(Op op) {
  switch (op) {
    case Op::Utf8:
    case Op::LargeUtf8:
    case Op::Utf8View:
    case Op::DictionaryText:
    case Op::Decimal128:
    case Op::Count32:
    case Op::Count64:
      return true;
    default:
      return false;
  }
}

// Decides from the type and the presence of child arrays, never from a cell, so a type refused
// here refuses even a batch of no rows. A column starts at depth 0 and each list element, struct
// member, map key or map value adds 1; depth 64 still passes and 65 is refused.
Expected<Plan, Refusal> plan_for(const ArrayData& array, int depth) {
  const DataType& type = *array.type;
  if (depth > kMaxDepth) return refused(type, "is nested too deeply");
  Plan plan;
  switch (type.id) {
    case TypeId::Null:
      plan.op = Op::Null;
      return plan;
    case TypeId::Boolean:
      plan.op = Op::Boolean;
      return plan;
    case TypeId::Int8:
      plan.op = Op::Int8;
      return plan;
    case TypeId::Int16:
      plan.op = Op::Int16;
      return plan;
    case TypeId::Int32:
      plan.op = Op::Int32;
      return plan;
    case TypeId::Int64:
      plan.op = Op::Int64;
      return plan;
    case TypeId::UInt8:
      plan.op = Op::UInt8;
      return plan;
    case TypeId::UInt16:
      plan.op = Op::UInt16;
      return plan;
    case TypeId::UInt32:
      plan.op = Op::UInt32;
      return plan;
    case TypeId::UInt64:
      plan.op = Op::UInt64;
      return plan;
    case TypeId::Float16:
      plan.op = Op::Float16;
      return plan;
    case TypeId::Float32:
      plan.op = Op::Float32;
      return plan;
    case TypeId::Float64:
      plan.op = Op::Float64;
      return plan;
    case TypeId::Decimal128:
      // This check also bounds the zeros that decimal128_text writes, since that function takes
      // any scale it is given.
      if (type.scale < kMinDecimalScale || type.scale > kMaxDecimalScale)
        return refused(type, "has a scale out of range");
      plan.op = Op::Decimal128;
      plan.scale = type.scale;
      return plan;
    case TypeId::Date32:
    // The unit is dropped: a Date32 cell for 2 January 1970 stores 1 and converts to the number 1.
    case TypeId::Time32:
      plan.op = Op::Count32;
      return plan;
    case TypeId::Timestamp:
      // An accepted timestamp falls through to the 64-bit counts below; its zone leaves no trace
      // in the value.
      if (!type.timezone.empty() && !is_utc(type.timezone)) return refused(type, "has a time zone other than UTC");
      [[fallthrough]];
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Duration:
      plan.op = Op::Count64;
      return plan;
    case TypeId::Utf8:
      plan.op = Op::Utf8;
      return plan;
    case TypeId::LargeUtf8:
      plan.op = Op::LargeUtf8;
      return plan;
    case TypeId::Utf8View:
      plan.op = Op::Utf8View;
      return plan;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary:
      plan.op = Op::Binary;
      return plan;
    case TypeId::Dictionary: {
      const ArrayData* values = array.dictionary.get();
      // The null test must come first, as the type is read through the pointer. Dictionaries of
      // string views do not count as text here.
      const bool text =
          values != nullptr && (values->type->id == TypeId::Utf8 || values->type->id == TypeId::LargeUtf8);
      if (!arrow::is_integer(type.index_type) || !text) return refused(type, "is not a dictionary of text");
      plan.op = Op::DictionaryText;
      return plan;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      if (!has_children(array, 1)) return refused(type, "has no element array");
      // The element is planned once from the child array, and that one plan serves every cell of
      // the list column.
      MORVEX_TRY(Plan element, plan_for(*array.children[0], depth + 1));
      plan.op = type.id == TypeId::List ? Op::List : type.id == TypeId::LargeList ? Op::LargeList : Op::FixedSizeList;
      plan.children.push_back(std::move(element));
      return plan;
    }
    case TypeId::Struct: {
      if (!has_children(array, type.children.size())) return refused(type, "has member arrays that do not match it");
      // Views into the type's own names; order_keys copies them before this vector goes away.
      std::vector<std::string_view> names;
      for (size_t k = 0; k < type.children.size(); ++k) {
        MORVEX_TRY(Plan member, plan_for(*array.children[k], depth + 1));
        plan.children.push_back(std::move(member));
        names.push_back(type.children[k].name);
      }
      KeyOrder order = order_keys(names);
      plan.op = Op::Struct;
      plan.keys = std::move(order.keys);
      // Two members both named x get the same slot, and because convert goes through the members
      // in order, the later one's value stays.
      plan.slots = std::move(order.slots);
      return plan;
    }
    case TypeId::Map: {
      // A map has one child, the entries struct, whose two children are the keys and the values.
      // The first test must pass before children[0] is dereferenced for the second.
      if (!has_children(array, 1) || !has_children(*array.children[0], 2))
        return refused(type, "has no key and value arrays");
      const ArrayData& entries = *array.children[0];
      MORVEX_TRY(Plan key, plan_for(*entries.children[0], depth + 1));
      // The key type is judged even when every map of the column is empty or null.
      if (!is_key_op(key.op)) return refused(type, "has keys of a type that cannot name a property");
      MORVEX_TRY(Plan value, plan_for(*entries.children[1], depth + 1));
      plan.op = Op::Map;
      // The order matters: check_map, key_text and map take children[0] as the key plan and
      // children[1] as the value plan.
      plan.children.push_back(std::move(key));
      plan.children.push_back(std::move(value));
      return plan;
    }
    default:
      // Decimal32, Decimal64, Decimal256, intervals, list views, unions, run-end encoded.
      return refused(type, "is not supported");
  }
}

struct Decimal128Words {
  uint64_t low;
  int64_t high;
};

Decimal128Words decimal_at(const ArrayData& array, int64_t i) {
  Decimal128Words words;
  // Each value takes 16 bytes, so offset 2 and i 3 start at byte 80. The array's offset has to be
  // added by hand because the raw buffer is read here without a reader.
  const uint8_t* bytes = array.buffers[1].data() + (array.offset + i) * 16;
  // memcpy needs no alignment of the buffer, which a cast to a 64-bit pointer would. The low word
  // comes first.
  std::memcpy(&words.low, bytes, 8);
  std::memcpy(&words.high, bytes + 8, 8);
  return words;
}

// JSON has no spelling for NaN or the infinities, so they become null, just like a null cell.
JsonValue float_value(double v) { return std::isfinite(v) ? JsonValue::floating(v) : JsonValue(); }

template <class T>
std::string integer_text(T v) {
  // The longest 64-bit integer, -9223372036854775808, has 20 characters, so to_chars cannot run
  // out of room and its error code is not read.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  return std::string(digits, end);
}

// Sets `may_refuse` throughout `plan`, once per batch, so that checking a cell need not work it
// out again for every cell; returns the flag of `plan` itself.
bool mark_refusals(Plan& plan) {
  // These ops can meet a bad cell under a good type: a binary value that is not null, a dictionary
  // key out of range, a null map key. Other ops are flagged only through their children.
  bool may_refuse = plan.op == Op::Binary || plan.op == Op::DictionaryText || plan.op == Op::Map;
  // The recursive call stands left of || on purpose. With the operands swapped, the first flagged
  // child would short-circuit the rest, whose flags would stay false, and check would then skip
  // them inside a struct.
  for (Plan& child : plan.children) may_refuse = mark_refusals(child) || may_refuse;
  plan.may_refuse = may_refuse;
  return may_refuse;
}

// Converts the cells of one batch; the first refusal stops it.
class BatchConverter {
 public:
  // Converts cell i of `array` by `plan` into `out`. False when the cell is refused.
  bool convert(const Plan& plan, const ArrayData& array, int64_t i, JsonValue& out) {
    // Nulls are settled before the op is looked at, because the slot under a null holds no
    // meaningful value: its dictionary key may be out of range and its list bounds are not read.
    // It is also the only way a Binary cell converts.
    if (array.is_null(i)) {
      out = JsonValue();
      return true;
    }
    switch (plan.op) {
      case Op::Null:
        out = JsonValue();
        return true;
      case Op::Boolean:
        out = JsonValue::boolean(arrow::BooleanReader(array)[i]);
        return true;
      case Op::Int8:
        out = JsonValue::integer(arrow::values<int8_t>(array)[i]);
        return true;
      case Op::Int16:
        out = JsonValue::integer(arrow::values<int16_t>(array)[i]);
        return true;
      case Op::Int32:
      case Op::Count32:
        out = JsonValue::integer(arrow::values<int32_t>(array)[i]);
        return true;
      case Op::Int64:
      case Op::Count64:
        out = JsonValue::integer(arrow::values<int64_t>(array)[i]);
        return true;
      case Op::UInt8:
        out = JsonValue::unsigned_integer(arrow::values<uint8_t>(array)[i]);
        return true;
      case Op::UInt16:
        out = JsonValue::unsigned_integer(arrow::values<uint16_t>(array)[i]);
        return true;
      case Op::UInt32:
        out = JsonValue::unsigned_integer(arrow::values<uint32_t>(array)[i]);
        return true;
      case Op::UInt64:
        // A separate unsigned path, since values from 2^63 up do not fit in int64_t.
        out = JsonValue::unsigned_integer(arrow::values<uint64_t>(array)[i]);
        return true;
      case Op::Float16:
        // The cell is stored as 16 raw bits, read as an integer and then widened; every
        // half-precision value fits a float exactly.
        out = float_value(widen_float16(arrow::values<uint16_t>(array)[i]));
        return true;
      case Op::Float32:
        // Widening to double is exact, so a stored 0.1f goes on as about 0.10000000149, not as
        // 0.1.
        out = float_value(arrow::values<float>(array)[i]);
        return true;
      case Op::Float64:
        out = float_value(arrow::values<double>(array)[i]);
        return true;
      case Op::Decimal128: {
        const Decimal128Words v = decimal_at(array, i);
        // Given as text, because a double keeps only about 15 to 17 significant digits and a
        // 128-bit decimal can have 39.
        out = JsonValue::text(decimal128_text(v.low, v.high, plan.scale));
        return true;
      }
      case Op::Utf8:
        out = JsonValue::text(std::string(arrow::BinaryReader<int32_t>(array)[i]));
        return true;
      case Op::LargeUtf8:
        out = JsonValue::text(std::string(arrow::BinaryReader<int64_t>(array)[i]));
        return true;
      case Op::Utf8View:
        out = JsonValue::text(std::string(arrow::BinaryViewReader(array)[i]));
        return true;
      case Op::Binary:
        return refuse(*array.type, "has a value that is not null");
      case Op::DictionaryText: {
        const ArrayData* entry = nullptr;
        int64_t index = 0;
        if (!dictionary_entry(array, i, entry, index)) return false;
        // The second way to be null: the key is present and in range, but the dictionary entry it
        // points at is null.
        if (entry->is_null(index)) {
          out = JsonValue();
        } else {
          out = JsonValue::text(std::string(arrow::StringReader(*entry)[index]));
        }
        return true;
      }
      case Op::List:
        return list(plan, array, arrow::ListReader<int32_t>(array), i, out);
      case Op::LargeList:
        return list(plan, array, arrow::ListReader<int64_t>(array), i, out);
      case Op::FixedSizeList:
        return list(plan, array, arrow::FixedSizeListReader(array), i, out);
      case Op::Struct: {
        // All values are made up front, so members can be written by slot in any order. Each
        // distinct name comes from at least one member, so no slot is left unwritten. The keys are
        // the plan's, shared by all cells of this struct.
        JsonObject object{plan.keys, std::vector<JsonValue>(plan.keys->names.size())};
        // Struct members are indexed like the struct: the struct's offset shifts them.
        const int64_t member_index = array.offset + i;
        for (size_t k = 0; k < plan.children.size(); ++k) {
          if (!convert(plan.children[k], *array.children[k], member_index, object.values[plan.slots[k]])) return false;
        }
        out = JsonValue::object(std::move(object));
        return true;
      }
      case Op::Map:
        return map(plan, array, i, out);
    }
    return refuse(*array.type, "is not supported");
  }

  // Whether cell i of `array` converts by `plan`, found without converting it: only what
  // may_refuse marks is visited, and no text is copied.
  bool check(const Plan& plan, const ArrayData& array, int64_t i) {
    // A null cell always converts, so nothing beneath it is visited.
    if (array.is_null(i)) return true;
    switch (plan.op) {
      case Op::Binary:
        return refuse(*array.type, "has a value that is not null");
      case Op::DictionaryText: {
        const ArrayData* entry = nullptr;
        int64_t index = 0;
        // A null entry needs no test here: convert turns it into null and does not refuse it.
        return dictionary_entry(array, i, entry, index);
      }
      case Op::List:
        return check_list(plan, array, arrow::ListReader<int32_t>(array), i);
      case Op::LargeList:
        return check_list(plan, array, arrow::ListReader<int64_t>(array), i);
      case Op::FixedSizeList:
        return check_list(plan, array, arrow::FixedSizeListReader(array), i);
      case Op::Struct: {
        const int64_t member_index = array.offset + i;
        for (size_t k = 0; k < plan.children.size(); ++k) {
          // Skipping unflagged members saves their visits; the flags come from mark_refusals.
          if (plan.children[k].may_refuse && !check(plan.children[k], *array.children[k], member_index)) {
            return false;
          }
        }
        return true;
      }
      case Op::Map:
        return check_map(plan, array, i);
      // The remaining ops have no value they refuse: whatever could be wrong with them was found
      // in plan_for.
      default:
        return true;
    }
  }

  // Moves the reason out, so call it once, after convert or check has returned false.
  Refusal take_refusal() { return std::move(refusal_); }

 private:
  // Always returns false, so that a caller can record the reason and fail in one return statement.
  bool refuse(const DataType& type, std::string_view why) {
    refusal_ = refused(type, why);
    return false;
  }

  // Relies on plan_for having refused arrays without a dictionary. `entry` and `index` may be used
  // only when this returns true; a dictionary of 3 entries accepts the keys 0 to 2. The entry
  // found may itself be null, which is left to the caller.
  bool dictionary_entry(const ArrayData& array, int64_t i, const ArrayData*& entry, int64_t& index) {
    entry = array.dictionary.get();
    index = arrow::IndexReader(array)[i];
    if (index < 0 || index >= entry->length) return refuse(*array.type, "has a key outside its dictionary");
    return true;
  }

  template <class Reader>
  bool list(const Plan& plan, const ArrayData& array, const Reader& reader, int64_t i, JsonValue& out) {
    const ArrayData& elements = *array.children[0];
    // The bounds are positions in the element array and go to convert as they are, unlike struct
    // members, which need the parent's offset added. With bounds 4 and 7, elements 4, 5 and 6 fill
    // items 0, 1 and 2.
    const int64_t begin = reader.begin(i);
    const int64_t end = reader.end(i);
    // Clamped at 0, because a negative difference cast to size_t would ask for an enormous array.
    // The loop below then does not run and the list is empty.
    JsonArray items(static_cast<size_t>(std::max<int64_t>(end - begin, 0)));
    for (int64_t e = begin; e < end; ++e) {
      if (!convert(plan.children[0], elements, e, items[static_cast<size_t>(e - begin)])) return false;
    }
    out = JsonValue::array(std::move(items));
    return true;
  }

  template <class Reader>
  bool check_list(const Plan& plan, const ArrayData& array, const Reader& reader, int64_t i) {
    if (!plan.children[0].may_refuse) return true;
    const ArrayData& elements = *array.children[0];
    for (int64_t e = reader.begin(i); e < reader.end(i); ++e) {
      // Stops at the first bad element; refuse has already recorded the reason deeper down.
      if (!check(plan.children[0], elements, e)) return false;
    }
    return true;
  }

  // key_text and convert of every entry, without making the key or the value.
  bool check_map(const Plan& plan, const ArrayData& array, int64_t i) {
    const arrow::ListReader<int32_t> reader(array);
    const ArrayData& entries = *array.children[0];
    const ArrayData& keys = *entries.children[0];
    const ArrayData& values = *entries.children[1];
    // Keys are tested for every entry, but values only when their plan is flagged, so a map of
    // text to integers costs a look at its keys alone.
    const bool check_values = plan.children[1].may_refuse;
    for (int64_t e = reader.begin(i); e < reader.end(i); ++e) {
      const int64_t member = entries.offset + e;
      if (keys.is_null(member)) return refuse(*keys.type, "has a null map key");
      if (plan.children[0].op == Op::DictionaryText) {
        const ArrayData* entry = nullptr;
        int64_t index = 0;
        if (!dictionary_entry(keys, member, entry, index)) return false;
        // A null dictionary entry is a fine value but not a fine key: a property must have a name.
        if (entry->is_null(index)) return refuse(*keys.type, "has a null map key");
      } else if (!is_key_op(plan.children[0].op)) {
        return refuse(*keys.type, "cannot name a property");
      }
      if (check_values && !check(plan.children[1], values, member)) return false;
    }
    return true;
  }

  // The property name of map key `i` of `keys`.
  bool key_text(const Plan& plan, const ArrayData& keys, int64_t i, std::string& out) {
    if (keys.is_null(i)) return refuse(*keys.type, "has a null map key");
    switch (plan.op) {
      case Op::Utf8:
      case Op::LargeUtf8:
      case Op::Utf8View:
        // One reader type serves the three text layouts.
        out = arrow::StringReader(keys)[i];
        return true;
      case Op::DictionaryText: {
        const ArrayData* entry = nullptr;
        int64_t index = 0;
        if (!dictionary_entry(keys, i, entry, index)) return false;
        if (entry->is_null(index)) return refuse(*keys.type, "has a null map key");
        out = arrow::StringReader(*entry)[index];
        return true;
      }
      case Op::Decimal128: {
        const Decimal128Words v = decimal_at(keys, i);
        // The scale is kept in the name: the stored 150 with scale 2 gives "1.50", not "1.5".
        out = decimal128_text(v.low, v.high, plan.scale);
        return true;
      }
      // Dates, times, timestamps and durations: the decimal text of the stored count, the
      // number that the same cell gives as a value.
      case Op::Count32:
        out = integer_text(arrow::values<int32_t>(keys)[i]);
        return true;
      case Op::Count64:
        out = integer_text(arrow::values<int64_t>(keys)[i]);
        return true;
      default:
        return refuse(*keys.type, "cannot name a property");
    }
  }

  // Builds an object with names of its own for each cell, since two cells of a map column may hold
  // different keys. `out` is set only at the end, after every key and value has converted.
  bool map(const Plan& plan, const ArrayData& array, int64_t i, JsonValue& out) {
    const arrow::ListReader<int32_t> reader(array);
    const ArrayData& entries = *array.children[0];
    const ArrayData& keys = *entries.children[0];
    const ArrayData& values = *entries.children[1];
    const int64_t begin = reader.begin(i);
    const int64_t end = reader.end(i);

    std::vector<std::pair<std::string, JsonValue>> pairs(static_cast<size_t>(std::max<int64_t>(end - begin, 0)));
    for (int64_t e = begin; e < end; ++e) {
      // References into the presized vector, so the key and the value are built in place.
      auto& [key, value] = pairs[static_cast<size_t>(e - begin)];
      // Keys and values are members of the entries struct: its offset shifts them.
      const int64_t member = entries.offset + e;
      if (!key_text(plan.children[0], keys, member, key)) return false;
      if (!convert(plan.children[1], values, member, value)) return false;
    }
    // Ordered by key bytes; of a repeated key the last entry stays.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto names = std::make_shared<PropertyNames>();
    JsonObject object;
    names->names.reserve(pairs.size());
    object.values.reserve(pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
      // The sort is stable, so equal keys still stand in entry order and all but the last of a run
      // are skipped. Entries (b,1), (a,2), (b,3) sort to (a,2), (b,1), (b,3) and leave a: 2, b: 3.
      // The comparison must come before the moves below, which empty the key.
      if (k + 1 < pairs.size() && pairs[k + 1].first == pairs[k].first) continue;
      names->names.push_back(std::move(pairs[k].first));
      object.values.push_back(std::move(pairs[k].second));
    }
    object.keys = std::move(names);
    // This name list was made for this cell alone, whereas a struct's cells all point at the list
    // in their plan.
    object.shared_keys = false;
    out = JsonValue::object(std::move(object));
    return true;
  }

  Refusal refusal_;
};

}  // namespace

// Works on the magnitude and the sign apart: digits are made first, then the point or zeros are
// placed by the scale.
std::string decimal128_text(uint64_t low, int64_t high, int32_t scale) {
  // `high` is made unsigned before it is widened, so that no sign bits spread and the shift is of
  // an unsigned value.
  unsigned __int128 magnitude = (static_cast<unsigned __int128>(static_cast<uint64_t>(high)) << 64) | low;
  const bool negative = high < 0;
  // For -5, `high` is -1 and `low` is 2^64 - 5; inverting all 128 bits gives 4, and adding 1 gives
  // 5.
  if (negative) magnitude = ~magnitude + 1;  // also right for -2^127

  // The largest magnitude, 2^127, has 39 digits.
  char digits[40];
  size_t count = 0;
  // Digits come out last first and are reversed below. The body runs at least once, so zero gives
  // "0" and not an empty text.
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::reverse(digits, digits + count);
  const std::string_view text(digits, count);

  std::string out;
  if (negative) out.push_back('-');
  if (scale == 0) {
    out.append(text);
  } else if (scale > 0) {
    const auto places = static_cast<size_t>(scale);
    // Strictly greater, so a digit always stands before the point. 12345 with scale 2 splits into
    // "123" and "45"; 45 with scale 2 goes to the other branch and gives "0.45".
    if (count > places) {
      out.append(text.substr(0, count - places));
      out.push_back('.');
      out.append(text.substr(count - places));
    } else {
      out.append("0.");
      // For 5 with scale 3 this adds 3 - 1 = 2 zeros, giving "0.005". When count equals places it
      // adds none.
      out.append(places - count, '0');
      out.append(text);
    }
  } else {
    out.append(text);
    // Zero stays "0" whatever the negative scale. The scale is widened before it is negated,
    // because the smallest int32_t has no positive counterpart of its own width.
    if (text != "0") out.append(static_cast<size_t>(-static_cast<int64_t>(scale)), '0');
  }
  return out;
}

namespace {

// Every column's plan, before any cell is converted; refuses what the types alone refuse.
Expected<std::vector<Plan>, Refusal> plans_for(const arrow::RecordBatch& batch) {
  const std::vector<arrow::Field>& fields = batch.schema->fields;
  // The counts must agree because json_rows_from_batch takes slots by field but looks them up by
  // column number.
  if (fields.size() != batch.columns.size()) {
    return Refusal{"the schema has " + std::to_string(fields.size()) + " fields but the batch has " +
                   std::to_string(batch.columns.size()) + " columns"};
  }
  // A negative row count is treated as 0 rows.
  const int64_t rows = std::max<int64_t>(batch.num_rows, 0);
  std::vector<Plan> plans;
  plans.reserve(fields.size());
  for (const arrow::ArrayPtr& column : batch.columns) {
    // Makes every row index from 0 to rows - 1 valid in every column, which the cell loops rely
    // on. A column longer than the batch passes, and its extra cells are not read.
    if (column == nullptr || column->length < rows) return Refusal{"a column is shorter than its batch"};
    MORVEX_TRY(Plan plan, plan_for(*column, 0));
    // Runs once the column's tree is complete, since a parent's flag depends on its children's.
    mark_refusals(plan);
    plans.push_back(std::move(plan));
  }
  return plans;
}

// True when no cell of `array` has a value that could be refused: every slot is null, or every
// slot is a list of no elements, or the members are all such. Such a column's rows need no visit,
// however many it declares.
bool holds_no_values(const ArrayData& array) {
  // Also true of an array of length 0, where both numbers are 0.
  if (array.null_count == array.length) return true;
  switch (array.type->id) {
    case TypeId::FixedSizeList:
      // Needs plan_for to have accepted the array, so that the child pointer is not null. With a
      // list size of 0 there are no elements, whatever length the array declares.
      return array.type->list_size <= 0 || (array.children.size() == 1 && holds_no_values(*array.children[0]));
    case TypeId::Struct:
      return std::all_of(array.children.begin(), array.children.end(), [](const auto& c) { return holds_no_values(*c); });
    default:
      // False only means that the rows have to be visited, not that one of them will be refused.
      return false;
  }
}

}  // namespace

// Goes column by column like json_rows_from_batch and stops at the first bad cell. The plans are
// made first, so a refusal by type comes before any refusal by value.
Expected<void, Refusal> check_json_rows(const arrow::RecordBatch& batch) {
  MORVEX_TRY(std::vector<Plan> plans, plans_for(batch));
  const int64_t rows = std::max<int64_t>(batch.num_rows, 0);
  BatchConverter converter;
  for (size_t c = 0; c < plans.size(); ++c) {
    const ArrayData& array = *batch.columns[c];
    // The flag speaks of the type and the second test of the data: a binary column that is
    // entirely null is flagged, yet has nothing to refuse.
    if (!plans[c].may_refuse || holds_no_values(array)) continue;
    for (int64_t m = 0; m < rows; ++m) {
      if (!converter.check(plans[c], array, m)) return converter.take_refusal();
    }
  }
  return {};
}

Expected<std::vector<JsonRow>, Refusal> json_rows_from_batch(const arrow::RecordBatch& batch) {
  const std::vector<arrow::Field>& fields = batch.schema->fields;
  MORVEX_TRY(std::vector<Plan> plans, plans_for(batch));
  const int64_t rows = std::max<int64_t>(batch.num_rows, 0);
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const arrow::Field& field : fields) names.push_back(field.name);
  // Computed once per batch; the slots are in field order, which is also column order.
  KeyOrder order = order_keys(names);

  std::vector<JsonRow> out(static_cast<size_t>(rows));
  for (JsonRow& row : out) {
    // Copies only the shared pointer, so the names exist once however many rows there are.
    row.object.keys = order.keys;
    row.object.values.resize(order.keys->names.size());
  }
  BatchConverter converter;
  // Columns must be taken in ascending order, because that is what lets the last of several
  // columns with one name win.
  for (size_t c = 0; c < plans.size(); ++c) {
    const ArrayData& array = *batch.columns[c];
    const uint32_t slot = order.slots[c];
    for (int64_t m = 0; m < rows; ++m) {
      // A later column of the same name overwrites the earlier one's value.
      if (!converter.convert(plans[c], array, m, out[static_cast<size_t>(m)].object.values[slot])) {
        // The rows filled so far are dropped with `out`, so the caller gets no partial batch.
        return converter.take_refusal();
      }
    }
  }
  return out;
}

}  // namespace morvex::serializer
