// Conversions between the flatbuffers Schema/Field tables and Schema/Field/DataType.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "arrow/format_internal.h"

namespace morvex::arrow {

namespace {

// Flatbuffers returns null for an absent string, so absent and empty become the same value here.
std::string str(const flatbuffers::String* s) { return s == nullptr ? std::string() : s->str(); }

// Entries keep their order and duplicate keys are kept, because the result is a list of pairs and
// not a map. An absent vector gives an empty list.
KeyValueMetadata metadata_from(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries) {
  KeyValueMetadata out;
  if (entries == nullptr) return out;
  out.reserve(entries->size());
  for (const fb::KeyValue* kv : *entries) out.emplace_back(str(kv->key()), str(kv->value()));
  return out;
}

// The verifier does not check enum values, so `unit` may hold a number outside the four cases; it
// then leaves the switch and gives the error.
ArrowResult<TimeUnit> time_unit_from(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::SECOND:
      return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND:
      return TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND:
      return TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND:
      return TimeUnit::Nanosecond;
  }
  return invalid("Expected a time unit from 0 to 3 but found " + std::to_string(static_cast<int>(unit)));
}

// Serves both integer fields and dictionary index types, so the same eight combinations of width
// and sign are accepted for each.
ArrowResult<TypeId> integer_type_from(const fb::Int& type) {
  const bool s = type.is_signed();
  switch (type.bitWidth()) {
    case 8:
      return s ? TypeId::Int8 : TypeId::UInt8;
    case 16:
      return s ? TypeId::Int16 : TypeId::UInt16;
    case 32:
      return s ? TypeId::Int32 : TypeId::UInt32;
    case 64:
      return s ? TypeId::Int64 : TypeId::UInt64;
    default:
      break;
  }
  return invalid("Expected an integer bit width of 8, 16, 32 or 64 but found " + std::to_string(type.bitWidth()));
}

// How many children a type takes: exactly `count`, or any number when `count` is -1.
Expected<void, ArrowError> expect_children(const DataType& type, int count) {
  // A negative count accepts whatever is there, for types whose members are free in number or were
  // checked by the caller.
  if (count < 0 || type.children.size() == static_cast<size_t>(count)) return {};
  return invalid("Expected " + std::to_string(count) + " child field" + (count == 1 ? "" : "s") + " for " +
                 std::string(type_name(type.id)) + " but found " + std::to_string(type.children.size()));
}

// The type of a field whose children are already converted into `type.children`.
Expected<void, ArrowError> type_from(const fb::Field& field, DataType& type) {
  // Stays 0 for types without children, so the check at the end refuses, for example, a Utf8 field
  // that declares a child. Cases for nested types must set it.
  int children = 0;
  // The verifier lets a union member be absent even when its kind is set.
  if (field.type_type() != fb::Type::NONE && field.type() == nullptr) {
    return invalid("Expected the type table of a field but found none");
  }
  switch (field.type_type()) {
    case fb::Type::NONE:
      return invalid("Expected a field type but found none");
    case fb::Type::Null:
      type.id = TypeId::Null;
      break;
    case fb::Type::Int: {
      // Width and sign are folded into the id, so an integer type needs no other member; int_to
      // derives both again when writing.
      MORVEX_TRY(type.id, integer_type_from(*field.type_as_Int()));
      break;
    }
    case fb::Type::FloatingPoint:
      switch (field.type_as_FloatingPoint()->precision()) {
        case fb::Precision::HALF:
          type.id = TypeId::Float16;
          break;
        case fb::Precision::SINGLE:
          type.id = TypeId::Float32;
          break;
        case fb::Precision::DOUBLE:
          type.id = TypeId::Float64;
          break;
        default:
          return invalid("Expected a float precision from 0 to 2 but found " +
                         std::to_string(static_cast<int>(field.type_as_FloatingPoint()->precision())));
      }
      break;
    case fb::Type::Binary:
      type.id = TypeId::Binary;
      break;
    case fb::Type::Utf8:
      type.id = TypeId::Utf8;
      break;
    case fb::Type::Bool:
      type.id = TypeId::Boolean;
      break;
    case fb::Type::Decimal: {
      const fb::Decimal& d = *field.type_as_Decimal();
      // The width selects one of four ids and is not stored separately; type_to gets it back
      // through bit_width. Precision and scale are copied as declared.
      switch (d.bitWidth()) {
        case 32:
          type.id = TypeId::Decimal32;
          break;
        case 64:
          type.id = TypeId::Decimal64;
          break;
        case 128:
          type.id = TypeId::Decimal128;
          break;
        case 256:
          type.id = TypeId::Decimal256;
          break;
        default:
          return invalid("Expected a decimal bit width of 32, 64, 128 or 256 but found " +
                         std::to_string(d.bitWidth()));
      }
      type.precision = d.precision();
      type.scale = d.scale();
      break;
    }
    case fb::Type::Date:
      switch (field.type_as_Date()->unit()) {
        case fb::DateUnit::DAY:
          type.id = TypeId::Date32;
          break;
        case fb::DateUnit::MILLISECOND:
          type.id = TypeId::Date64;
          break;
        default:
          return invalid("Expected a date unit of 0 or 1 but found " +
                         std::to_string(static_cast<int>(field.type_as_Date()->unit())));
      }
      break;
    case fb::Type::Time: {
      const fb::Time& t = *field.type_as_Time();
      // The unit is kept as declared, also where it does not suit the width: consumers decide.
      MORVEX_TRY(type.unit, time_unit_from(t.unit()));
      if (t.bitWidth() == 32) {
        type.id = TypeId::Time32;
      } else if (t.bitWidth() == 64) {
        type.id = TypeId::Time64;
      } else {
        return invalid("Expected a time bit width of 32 or 64 but found " + std::to_string(t.bitWidth()));
      }
      break;
    }
    case fb::Type::Timestamp: {
      const fb::Timestamp& t = *field.type_as_Timestamp();
      type.id = TypeId::Timestamp;
      MORVEX_TRY(type.unit, time_unit_from(t.unit()));
      // A missing timezone is stored as an empty one, and type_to leaves an empty one out again,
      // so the absence survives a round trip.
      type.timezone = str(t.timezone());
      break;
    }
    case fb::Type::Interval:
      switch (field.type_as_Interval()->unit()) {
        case fb::IntervalUnit::YEAR_MONTH:
          type.id = TypeId::IntervalMonths;
          break;
        case fb::IntervalUnit::DAY_TIME:
          type.id = TypeId::IntervalDayTime;
          break;
        case fb::IntervalUnit::MONTH_DAY_NANO:
          type.id = TypeId::IntervalMonthDayNano;
          break;
        default:
          return invalid("Expected an interval unit from 0 to 2 but found " +
                         std::to_string(static_cast<int>(field.type_as_Interval()->unit())));
      }
      break;
    case fb::Type::List:
      type.id = TypeId::List;
      children = 1;
      break;
    case fb::Type::Struct_:
      type.id = TypeId::Struct;
      children = -1;
      break;
    case fb::Type::Union: {
      const fb::Union& u = *field.type_as_Union();
      if (u.mode() == fb::UnionMode::Sparse) {
        type.id = TypeId::SparseUnion;
      } else if (u.mode() == fb::UnionMode::Dense) {
        type.id = TypeId::DenseUnion;
      } else {
        return invalid("Expected a union mode of 0 or 1 but found " + std::to_string(static_cast<int>(u.mode())));
      }
      // The member count comes from the converted children, which is why field_from must fill them
      // before calling this function.
      const size_t n = type.children.size();
      // Codes run from 0 to 127, so 128 members is the most that can have distinct ones. The limit
      // also keeps the cast to int8_t in the default numbering below within range.
      if (n > 128) return invalid("Expected at most 128 union members but found " + std::to_string(n));
      if (u.typeIds() != nullptr) {
        if (u.typeIds()->size() != n) {
          return invalid("Expected " + std::to_string(n) + " union type ids but found " +
                         std::to_string(u.typeIds()->size()));
        }
        // Marks codes already used. The range check in the loop must come before the lookup,
        // because `code` indexes this array directly.
        std::array<bool, 128> seen{};
        for (int32_t code : *u.typeIds()) {
          if (code < 0 || code > 127) {
            return invalid("Expected union type ids from 0 to 127 but found " + std::to_string(code));
          }
          if (seen[code])
            return invalid("Expected distinct union type ids but found " + std::to_string(code) + " twice");
          seen[code] = true;
          // Position i of type_codes belongs to child i, so codes 5, 2 mean that code 5 selects
          // child 0 and code 2 selects child 1.
          type.type_codes.push_back(static_cast<int8_t>(code));
        }
      } else {
        // Without explicit ids a member's code is its position: three children get 0, 1 and 2.
        for (size_t i = 0; i < n; ++i) type.type_codes.push_back(static_cast<int8_t>(i));
      }
      // Any number of members is valid here, and explicit ids were already matched against that
      // number.
      children = -1;
      break;
    }
    case fb::Type::FixedSizeBinary: {
      const int32_t width = field.type_as_FixedSizeBinary()->byteWidth();
      // The limit is 268435455 bytes, so the width in bits, at most 2147483640, still fits in an
      // int32_t. Width 0 is accepted.
      if (width < 0 || width > INT32_MAX / 8) {
        return invalid("Expected a fixed binary width from 0 to " + std::to_string(INT32_MAX / 8) + " but found " +
                       std::to_string(width));
      }
      type.id = TypeId::FixedSizeBinary;
      type.byte_width = width;
      break;
    }
    case fb::Type::FixedSizeList: {
      const int32_t size = field.type_as_FixedSizeList()->listSize();
      // Size 0 is accepted: each slot then holds an empty list.
      if (size < 0) return invalid("Expected a non-negative list size but found " + std::to_string(size));
      type.id = TypeId::FixedSizeList;
      type.list_size = size;
      children = 1;
      break;
    }
    case fb::Type::Map: {
      type.id = TypeId::Map;
      type.keys_sorted = field.type_as_Map()->keysSorted();
      // Must come before children[0] is read, since a malformed schema can declare a map without
      // children.
      MORVEX_RETURN_IF_ERROR(expect_children(type, 1));
      const DataType& entries = type.children[0].type;
      // Checks the shape alone: a struct with two members, whatever their names. A
      // dictionary-encoded entries field fails here, because field_from gives it the id
      // Dictionary.
      if (entries.id != TypeId::Struct || entries.children.size() != 2) {
        return invalid("Expected map entries of type struct<key, value> but found " + to_string(entries));
      }
      children = 1;
      break;
    }
    case fb::Type::Duration: {
      type.id = TypeId::Duration;
      MORVEX_TRY(type.unit, time_unit_from(field.type_as_Duration()->unit()));
      break;
    }
    case fb::Type::LargeBinary:
      type.id = TypeId::LargeBinary;
      break;
    case fb::Type::LargeUtf8:
      type.id = TypeId::LargeUtf8;
      break;
    case fb::Type::LargeList:
      type.id = TypeId::LargeList;
      children = 1;
      break;
    case fb::Type::RunEndEncoded: {
      type.id = TypeId::RunEndEncoded;
      // Guards the access to children[0] below, as for maps.
      MORVEX_RETURN_IF_ERROR(expect_children(type, 2));
      const TypeId run_ends = type.children[0].type.id;
      // write_array picks its run end width from these same three types. Dictionary-encoded run
      // ends are refused too, since their id is Dictionary.
      if (run_ends != TypeId::Int16 && run_ends != TypeId::Int32 && run_ends != TypeId::Int64) {
        return invalid("Expected run ends of type int16, int32 or int64 but found " + to_string(type.children[0].type));
      }
      children = 2;
      break;
    }
    case fb::Type::BinaryView:
      type.id = TypeId::BinaryView;
      break;
    case fb::Type::Utf8View:
      type.id = TypeId::Utf8View;
      break;
    case fb::Type::ListView:
      type.id = TypeId::ListView;
      children = 1;
      break;
    case fb::Type::LargeListView:
      type.id = TypeId::LargeListView;
      children = 1;
      break;
    // Reached for type numbers this code has no case for, such as one added by a newer format.
    default:
      return invalid("Expected a known field type but found type " +
                     std::to_string(static_cast<int>(field.type_type())));
  }
  // The union and struct members and the children checked above; every other type has none.
  return expect_children(type, children);
}

// Converts a field and everything below it, children first, because type_from inspects
// type.children to check counts, map entries, run ends and union members. The first error anywhere
// in the tree discards the whole field.
ArrowResult<Field> field_from(const fb::Field* field, int depth) {
  // Limits the recursion, whose depth is set by the input. Top-level fields start at 1, so a field
  // at depth kMaxNestingDepth is accepted and its child is refused.
  if (depth > kMaxNestingDepth) {
    return invalid("Expected fields nested at most " + std::to_string(kMaxNestingDepth) + " deep but found deeper");
  }
  Field out;
  out.name = str(field->name());
  out.nullable = field->nullable();
  out.metadata = metadata_from(field->custom_metadata());
  DataType type;
  if (field->children() != nullptr) {
    type.children.reserve(field->children()->size());
    for (const fb::Field* child : *field->children()) {
      MORVEX_TRY(Field f, field_from(child, depth + 1));
      type.children.push_back(std::move(f));
    }
  }
  MORVEX_RETURN_IF_ERROR(type_from(*field, type));

  // In the flatbuffer a dictionary-encoded field declares the type of its values and attaches the
  // encoding. In memory this is turned around: the field's type becomes Dictionary and the value
  // type its single child. A Utf8 field with int32 indices becomes Dictionary with index_type
  // Int32 and children[0] of type Utf8.
  if (const fb::DictionaryEncoding* encoding = field->dictionary()) {
    if (encoding->indexType() == nullptr) {
      return invalid("Expected an index type for dictionary " + std::to_string(encoding->id()) + " but found none");
    }
    DataType dictionary;
    dictionary.id = TypeId::Dictionary;
    MORVEX_TRY(dictionary.index_type, integer_type_from(*encoding->indexType()));
    dictionary.dictionary_id = encoding->id();
    dictionary.ordered = encoding->isOrdered();
    // The child has no name or settings of its own in the flatbuffer, so it gets an empty name and
    // is nullable. The field's own name, nullability and metadata stay on `out`.
    dictionary.children.push_back(Field{.name = "", .type = std::move(type), .nullable = true});
    out.type = std::move(dictionary);
  } else {
    out.type = std::move(type);
  }
  return out;
}

// --- Writing ----------------------------------------------------------------------------------

using fbb = flatbuffers::FlatBufferBuilder;

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> metadata_to(fbb& b,
                                                                                        const KeyValueMetadata& md) {
  // Offset 0 means the field is left out of the table; metadata_from reads that back as an empty
  // list.
  if (md.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> entries;
  entries.reserve(md.size());
  for (const auto& [key, value] : md) {
    // Both strings are finished before the KeyValue table is started, because the builder cannot
    // create a string while a table is open.
    auto k = b.CreateString(key);
    auto v = b.CreateString(value);
    entries.push_back(fb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(entries);
}

// Inverse of time_unit_from. The return after the switch is needed because an enum variable can
// hold a value outside its enumerators.
fb::TimeUnit time_unit_to(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return fb::TimeUnit::SECOND;
    case TimeUnit::Millisecond:
      return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Microsecond:
      return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nanosecond:
      return fb::TimeUnit::NANOSECOND;
  }
  return fb::TimeUnit::SECOND;
}

// The temporary DataType holds just the id, which is enough for plain integers, whose width
// depends on nothing else.
flatbuffers::Offset<fb::Int> int_to(fbb& b, TypeId id) {
  return fb::CreateInt(b, bit_width(DataType{.id = id}), is_signed_integer(id));
}

// The union member of a (non-dictionary) type.
std::pair<fb::Type, flatbuffers::Offset<void>> type_to(fbb& b, const DataType& t) {
  // The tag and the table in each pair must name the same type, since Union() erases the table's
  // type and the compiler cannot catch a mismatch. Children are not written here; field_to does
  // that for every type.
  switch (t.id) {
    case TypeId::Null:
      return {fb::Type::Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean:
      return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {fb::Type::Int, int_to(b, t.id).Union()};
    case TypeId::Float16:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::HALF).Union()};
    case TypeId::Float32:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
    case TypeId::Float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return {fb::Type::Decimal, fb::CreateDecimal(b, t.precision, t.scale, bit_width(t)).Union()};
    case TypeId::Date32:
      return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
    case TypeId::Date64:
      return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32:
      // The width is a constant because the id already implies it; type_from maps 32 and 64 back
      // to Time32 and Time64.
      return {fb::Type::Time, fb::CreateTime(b, time_unit_to(t.unit), 32).Union()};
    case TypeId::Time64:
      return {fb::Type::Time, fb::CreateTime(b, time_unit_to(t.unit), 64).Union()};
    case TypeId::Timestamp: {
      // The string has to exist before CreateTimestamp starts its table. Offset 0 writes no
      // timezone.
      auto tz = t.timezone.empty() ? 0 : b.CreateString(t.timezone);
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, time_unit_to(t.unit), tz).Union()};
    }
    case TypeId::Duration:
      return {fb::Type::Duration, fb::CreateDuration(b, time_unit_to(t.unit)).Union()};
    case TypeId::IntervalMonths:
      return {fb::Type::Interval, fb::CreateInterval(b, fb::IntervalUnit::YEAR_MONTH).Union()};
    case TypeId::IntervalDayTime:
      return {fb::Type::Interval, fb::CreateInterval(b, fb::IntervalUnit::DAY_TIME).Union()};
    case TypeId::IntervalMonthDayNano:
      return {fb::Type::Interval, fb::CreateInterval(b, fb::IntervalUnit::MONTH_DAY_NANO).Union()};
    case TypeId::Binary:
      return {fb::Type::Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary:
      return {fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::FixedSizeBinary:
      return {fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.byte_width).Union()};
    case TypeId::BinaryView:
      return {fb::Type::BinaryView, fb::CreateBinaryView(b).Union()};
    case TypeId::Utf8:
      return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8:
      return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    case TypeId::Utf8View:
      return {fb::Type::Utf8View, fb::CreateUtf8View(b).Union()};
    case TypeId::List:
      return {fb::Type::List, fb::CreateList(b).Union()};
    case TypeId::LargeList:
      return {fb::Type::LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::FixedSizeList:
      return {fb::Type::FixedSizeList, fb::CreateFixedSizeList(b, t.list_size).Union()};
    case TypeId::ListView:
      return {fb::Type::ListView, fb::CreateListView(b).Union()};
    case TypeId::LargeListView:
      return {fb::Type::LargeListView, fb::CreateLargeListView(b).Union()};
    case TypeId::Struct:
      return {fb::Type::Struct_, fb::CreateStruct_(b).Union()};
    case TypeId::Map:
      return {fb::Type::Map, fb::CreateMap(b, t.keys_sorted).Union()};
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // Widens the int8_t codes to the int32 elements that the flatbuffer vector holds. The ids
      // are written even when they equal the default numbering.
      std::vector<int32_t> codes(t.type_codes.begin(), t.type_codes.end());
      auto ids = b.CreateVector(codes);
      auto mode = t.id == TypeId::SparseUnion ? fb::UnionMode::Sparse : fb::UnionMode::Dense;
      return {fb::Type::Union, fb::CreateUnion(b, mode, ids).Union()};
    }
    case TypeId::RunEndEncoded:
      return {fb::Type::RunEndEncoded, fb::CreateRunEndEncoded(b).Union()};
    case TypeId::Dictionary:
      break;  // written by field_to
  }
  return {fb::Type::NONE, 0};
}

flatbuffers::Offset<fb::Field> field_to(fbb& b, const Field& field) {
  // Requires a child because the next line reads children[0], which holds the value type.
  const bool encoded = field.type.id == TypeId::Dictionary && !field.type.children.empty();
  // Reverses the turn made in field_from: an encoded field is written with its value type and that
  // type's children, and the encoding is attached separately.
  const DataType& type = encoded ? field.type.children[0].type : field.type;

  std::vector<flatbuffers::Offset<fb::Field>> children;
  children.reserve(type.children.size());
  // Child fields are complete before anything of this field is started, since the builder cannot
  // nest tables under construction. The finished children are then referred to by offset.
  for (const Field& child : type.children) children.push_back(field_to(b, child));
  // The vector is written even when it is empty, so a field without children carries a zero-length
  // list.
  auto children_vector = b.CreateVector(children);
  auto name = b.CreateString(field.name);
  auto metadata = metadata_to(b, field.metadata);
  auto [type_type, type_table] = type_to(b, type);
  // Stays 0, and so absent, for plain fields; its presence is what makes field_from build a
  // Dictionary type.
  flatbuffers::Offset<fb::DictionaryEncoding> dictionary = 0;
  if (encoded) {
    auto index = int_to(b, field.type.index_type);
    dictionary = fb::CreateDictionaryEncoding(b, field.type.dictionary_id, index, field.type.ordered);
  }
  return fb::CreateField(b, name, field.nullable, type_type, type_table, dictionary, children_vector, metadata);
}

}  // namespace

// Checks the bytes and returns a pointer into them, or into `aligned` when they had to be copied.
// The caller must keep both alive and unchanged while using the message.
ArrowResult<const fb::Message*> verify_message(std::span<const uint8_t> bytes, std::vector<uint64_t>& aligned) {
  const uint8_t* data = bytes.data();
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
    // Rounds up to whole 8-byte words, so 13 bytes take 2 words with the last 3 bytes zero. The
    // verifier still gets the original size, so this padding is not taken for message data.
    aligned.assign((bytes.size() + 7) / 8, 0);
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
    data = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  // Fields nest through a Field table and its children vector: allow two levels per field, plus
  // the Message, Schema and type tables.
  flatbuffers::Verifier verifier(data, bytes.size(), 2 * kMaxNestingDepth + 8);
  // The size test runs first, so input too short to hold the root offset is refused before the
  // verifier looks at it.
  if (bytes.size() < sizeof(flatbuffers::uoffset_t) || !fb::VerifyMessageBuffer(verifier)) {
    return invalid("Expected a valid flatbuffer Message but found " + std::to_string(bytes.size()) +
                   " bytes that fail verification");
  }
  return fb::GetMessage(data);
}

ArrowResult<Schema> schema_from_flatbuffer(const fb::Schema& schema) {
  // Checked before any field is converted, so a big-endian schema reports this error whatever else
  // it contains.
  if (schema.endianness() != fb::Endianness::Little) {
    return not_supported("Expected little-endian data but found a big-endian schema");
  }
  Schema out;
  out.metadata = metadata_from(schema.custom_metadata());
  if (schema.fields() != nullptr) {
    out.fields.reserve(schema.fields()->size());
    for (const fb::Field* field : *schema.fields()) {
      // Depth starts at 1 for top-level fields, which matches the limit checked in field_from.
      MORVEX_TRY(Field f, field_from(field, 1));
      out.fields.push_back(std::move(f));
    }
  }
  return out;
}

// Builds the schema inside the caller's builder and returns its offset without finishing the
// buffer; the caller wraps it in a Message first. Field order is kept, because batches match
// columns to fields by position.
flatbuffers::Offset<fb::Schema> schema_to_flatbuffer(fbb& b, const Schema& schema) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  for (const Field& field : schema.fields) fields.push_back(field_to(b, field));
  auto fields_vector = b.CreateVector(fields);
  auto metadata = metadata_to(b, schema.metadata);
  return fb::CreateSchema(b, fb::Endianness::Little, fields_vector, metadata);
}

}  // namespace morvex::arrow
