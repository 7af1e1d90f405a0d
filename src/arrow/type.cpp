/*
 * Answers questions about Arrow types: the class of a TypeId, the bit width of a value and
 * readable text for a type. The class tests compare enum positions, while widths and names come
 * from switches over the id. to_string starts with the bare name and adds the parameters that
 * matter for that id, and for nested types it calls append_children, which calls to_string again
 * for the child types. Nothing here keeps state or checks that a type is well formed.
 */
#include "arrow/type.h"

namespace morvex::arrow {

// Relies on the declaration order in TypeId, where Int8 to Int64 are followed directly by UInt8 to
// UInt64. An id inserted between Int8 and UInt64 would count as an integer here, so new ids belong
// outside that run unless they are integers.
bool is_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::UInt64; }

// Stops at Int64 because the unsigned ids start right after it: UInt8 passes is_integer but fails
// here.
bool is_signed_integer(TypeId id) { return id >= TypeId::Int8 && id <= TypeId::Int64; }

bool is_floating_point(TypeId id) { return id >= TypeId::Float16 && id <= TypeId::Float64; }

bool is_decimal(TypeId id) { return id >= TypeId::Decimal32 && id <= TypeId::Decimal256; }

// Takes the whole DataType rather than an id because the width of FixedSizeBinary is a parameter.
// The result is in bits so that Boolean can be expressed; a caller that divides by 8 gets 0 for it
// and must handle it separately.
int bit_width(const DataType& type) {
  switch (type.id) {
    case TypeId::Boolean:
      return 1;
    case TypeId::Int8:
    case TypeId::UInt8:
      return 8;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 16;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Decimal32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalMonths:
      return 32;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Decimal64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::IntervalDayTime:
      return 64;
    case TypeId::Decimal128:
    case TypeId::IntervalMonthDayNano:
      return 128;
    case TypeId::Decimal256:
      return 256;
    case TypeId::FixedSizeBinary:
      // A byte_width of 5 gives 40 bits, and the default byte_width of 0 gives 0, the same answer
      // as for a type without a fixed width.
      return type.byte_width * 8;
    default:
      return 0;
  }
}

// The views point at string literals, so they stay valid for the whole run of the program. There
// is no default label, which lets a compiler that warns about unhandled enumerators point out a
// new id; a value outside the enum falls through to "unknown".
std::string_view type_name(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return "null";
    case TypeId::Boolean:
      return "bool";
    case TypeId::Int8:
      return "int8";
    case TypeId::Int16:
      return "int16";
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::UInt8:
      return "uint8";
    case TypeId::UInt16:
      return "uint16";
    case TypeId::UInt32:
      return "uint32";
    case TypeId::UInt64:
      return "uint64";
    case TypeId::Float16:
      return "halffloat";
    case TypeId::Float32:
      return "float";
    case TypeId::Float64:
      return "double";
    case TypeId::Decimal32:
      return "decimal32";
    case TypeId::Decimal64:
      return "decimal64";
    case TypeId::Decimal128:
      return "decimal128";
    case TypeId::Decimal256:
      return "decimal256";
    case TypeId::Date32:
      return "date32";
    case TypeId::Date64:
      return "date64";
    case TypeId::Time32:
      return "time32";
    case TypeId::Time64:
      return "time64";
    case TypeId::Timestamp:
      return "timestamp";
    case TypeId::Duration:
      return "duration";
    case TypeId::IntervalMonths:
      return "month_interval";
    case TypeId::IntervalDayTime:
      return "day_time_interval";
    case TypeId::IntervalMonthDayNano:
      return "month_day_nano_interval";
    case TypeId::Binary:
      return "binary";
    case TypeId::LargeBinary:
      return "large_binary";
    case TypeId::FixedSizeBinary:
      return "fixed_size_binary";
    case TypeId::BinaryView:
      return "binary_view";
    case TypeId::Utf8:
      return "string";
    case TypeId::LargeUtf8:
      return "large_string";
    case TypeId::Utf8View:
      return "string_view";
    case TypeId::List:
      return "list";
    case TypeId::LargeList:
      return "large_list";
    case TypeId::FixedSizeList:
      return "fixed_size_list";
    case TypeId::ListView:
      return "list_view";
    case TypeId::LargeListView:
      return "large_list_view";
    case TypeId::Struct:
      return "struct";
    case TypeId::Map:
      return "map";
    case TypeId::SparseUnion:
      return "sparse_union";
    case TypeId::DenseUnion:
      return "dense_union";
    case TypeId::Dictionary:
      return "dictionary";
    case TypeId::RunEndEncoded:
      return "run_end_encoded";
  }
  return "unknown";
}

std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "us";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  return "?";
}

namespace {

// Writes the children as "<name: type, name: type>" in their stored order. The text is appended to
// what the caller has built, so a prefix such as "[3]" must be added first. A type without
// children still gets its brackets: an empty struct prints as "struct<>".
void append_children(std::string& out, const DataType& type) {
  out += '<';
  for (size_t i = 0; i < type.children.size(); ++i) {
    if (i != 0) out += ", ";
    const Field& child = type.children[i];
    out += child.name;
    out += ": ";
    // This recursion goes as deep as the type is nested; a list of lists of int32 with children
    // named item gives "list<item: list<item: int32>>".
    out += to_string(child.type);
  }
  out += '>';
}

}  // namespace

// The text leaves out child nullability, metadata, keys_sorted and union type codes, so two
// unequal types can print the same. Compare types with ==, not by their text.
std::string to_string(const DataType& type) {
  std::string out(type_name(type.id));
  switch (type.id) {
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // Precision 10 and scale 2 on Decimal128 give "decimal128(10, 2)".
      out += '(' + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ')';
      break;
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      out += '[';
      out += time_unit_name(type.unit);
      out += ']';
      break;
    case TypeId::Timestamp:
      out += '[';
      out += time_unit_name(type.unit);
      // An empty timezone means there is none, so the tz part is dropped and the text stays
      // "timestamp[ms]".
      if (!type.timezone.empty()) out += ", tz=" + type.timezone;
      out += ']';
      break;
    case TypeId::FixedSizeBinary:
      out += '[' + std::to_string(type.byte_width) + ']';
      break;
    case TypeId::FixedSizeList:
      out += '[' + std::to_string(type.list_size) + ']';
      append_children(out, type);
      break;
    case TypeId::Dictionary:
      // The value type is children[0], which is printed without its field name. The empty check
      // keeps a type whose values are not filled in printable, with "?" in that place; a complete
      // one reads "dictionary<values=string, indices=int32, id=0>".
      out += "<values=" + (type.children.empty() ? std::string("?") : to_string(type.children[0].type)) +
             ", indices=" + std::string(type_name(type.index_type)) + ", id=" + std::to_string(type.dictionary_id) +
             (type.ordered ? ", ordered>" : ">");
      break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Map:
    case TypeId::SparseUnion:
    case TypeId::DenseUnion:
    case TypeId::RunEndEncoded:
      append_children(out, type);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace morvex::arrow
