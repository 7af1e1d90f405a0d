// Arrow data types, fields and schemas: plain values, compared with ==.
//
// A DataType names its type with a TypeId and carries the parameters of that type; parameters
// that the type does not use keep their defaults. Nested types hold their child fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvex::arrow {

// One id per logical type. Integer, float and decimal widths and the union mode are part of the id.
enum class TypeId : uint8_t {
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
  Float16,  // IEEE 754 binary16, read as its uint16_t bits
  Float32,
  Float64,
  Decimal32,  // two's complement integers of 32, 64, 128 and 256 bits with precision and scale
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,                // int32 days since 1970-01-01
  Date64,                // int64 milliseconds since 1970-01-01
  Time32,                // int32 count of `unit` since midnight (second or millisecond)
  Time64,                // int64 count of `unit` since midnight (microsecond or nanosecond)
  Timestamp,             // int64 count of `unit` since the epoch, with an optional `timezone`
  Duration,              // int64 count of `unit`
  IntervalMonths,        // int32 months
  IntervalDayTime,       // IntervalDayTime: int32 days, int32 milliseconds
  IntervalMonthDayNano,  // IntervalMonthDayNano: int32 months, int32 days, int64 nanoseconds
  Binary,                // int32 offsets into bytes
  LargeBinary,           // int64 offsets into bytes
  FixedSizeBinary,       // `byte_width` bytes per value
  BinaryView,            // 16-byte views, long values in variadic buffers
  Utf8,
  LargeUtf8,
  Utf8View,
  List,           // int32 offsets into children[0]
  LargeList,      // int64 offsets into children[0]
  FixedSizeList,  // `list_size` values of children[0] per slot
  ListView,       // int32 offsets and sizes into children[0]
  LargeListView,  // int64 offsets and sizes into children[0]
  Struct,         // one child per member
  Map,            // int32 offsets into children[0], a non-null Struct of key and value
  SparseUnion,    // int8 type codes; children as long as the union
  DenseUnion,     // int8 type codes and int32 offsets into the child of each code
  Dictionary,     // `index_type` indices into a dictionary of values of type children[0]
  RunEndEncoded,  // children[0] run ends (Int16, Int32 or Int64), children[1] values
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

// Custom metadata: key/value pairs in their stored order (keys may repeat).
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct Field;

// The child fields of a type: a std::vector<Field>. Its special members are defined below, once
// Field is complete, so that DataType can default-initialize it in place.
struct FieldList : std::vector<Field> {
  using std::vector<Field>::vector;
  FieldList();
  FieldList(const FieldList&);
  FieldList(FieldList&&) noexcept;
  FieldList& operator=(const FieldList&);
  FieldList& operator=(FieldList&&) noexcept;
  ~FieldList();
};

struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Second;   // Time32, Time64, Timestamp, Duration
  std::string timezone{};             // Timestamp; empty when the timestamp has no time zone
  int32_t precision = 0;              // Decimal*
  int32_t scale = 0;                  // Decimal*
  int32_t byte_width = 0;             // FixedSizeBinary
  int32_t list_size = 0;              // FixedSizeList
  bool keys_sorted = false;           // Map
  std::vector<int8_t> type_codes{};   // SparseUnion, DenseUnion: the type code of each child, in child order
  TypeId index_type = TypeId::Int32;  // Dictionary: an integer type
  int64_t dictionary_id = 0;          // Dictionary: names the dictionary within a stream
  bool ordered = false;               // Dictionary
  // List kinds, Map: one child; Struct, unions: the members; Dictionary: the values (unnamed);
  // RunEndEncoded: run ends and values.
  FieldList children{};

  bool operator==(const DataType&) const = default;
};

struct Field {
  std::string name{};
  DataType type{};
  bool nullable = true;
  KeyValueMetadata metadata{};

  bool operator==(const Field&) const = default;
};

inline FieldList::FieldList() = default;
inline FieldList::FieldList(const FieldList&) = default;
inline FieldList::FieldList(FieldList&&) noexcept = default;
inline FieldList& FieldList::operator=(const FieldList&) = default;
inline FieldList& FieldList::operator=(FieldList&&) noexcept = default;
inline FieldList::~FieldList() = default;

struct Schema {
  std::vector<Field> fields{};
  KeyValueMetadata metadata{};

  bool operator==(const Schema&) const = default;
};

// Fixed-width value layouts of the interval types.
struct IntervalDayTime {
  int32_t days;
  int32_t milliseconds;
};
struct IntervalMonthDayNano {
  int32_t months;
  int32_t days;
  int64_t nanoseconds;
};

bool is_integer(TypeId id);
bool is_signed_integer(TypeId id);
bool is_floating_point(TypeId id);
bool is_decimal(TypeId id);
// Bits of one value of a fixed-width layout (1 for Boolean, 128 for Decimal128, byte_width * 8 for
// FixedSizeBinary); 0 for types without a fixed width.
int bit_width(const DataType& type);

// "int32", "timestamp[ms, tz=UTC]", "list<item: int32>", ... for messages and tests.
std::string_view type_name(TypeId id);
std::string_view time_unit_name(TimeUnit unit);
std::string to_string(const DataType& type);

}  // namespace morvex::arrow
