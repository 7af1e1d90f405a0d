// The unsafe serializer: the JSON value of every column type, the key order of rows, structs and
// maps, and the refusals that drop a whole batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "serializer/unsafe_serializer.h"
#include "serializer_fixtures.h"

namespace morvex::serializer {
namespace {

using namespace morvex::fixtures;
using arrow::TimeUnit;
using std::nullopt;

// The rows as compact JSON texts (an integral float keeps its ".0"), or "refused".
std::vector<std::string> rows_of(const arrow::RecordBatch& batch) {
  auto rows = json_rows_from_batch(batch);
  // The check that makes no rows says the same of every batch.
  EXPECT_EQ(check_json_rows(batch).ok(), rows.ok()) << (rows.ok() ? "converted" : rows.error().reason);
  // One entry stands for the whole batch, however many rows it has. It cannot be mistaken for a
  // row, whose text starts with a brace, nor for a batch without rows, which gives an empty list.
  if (!rows.ok()) return {"refused"};
  std::vector<std::string> out;
  // The object is moved out of its row, which is not read again.
  for (JsonRow& row : *rows) out.push_back(to_json_text(JsonValue::object(std::move(row.object))));
  return out;
}

// The values of a one-column batch named "v".
std::vector<std::string> values_of(ArrayPtr column) {
  std::vector<std::string> out;
  for (const std::string& row : rows_of(batch_of({{"v", std::move(column)}}))) {
    // Must come before the cut below, which would turn "refused" into "e".
    if (row == "refused") return {row};
    // The five characters before the value and the closing brace are cut off: a row {"v":5} has 7
    // characters, so 1 character is taken from position 5.
    out.push_back(row.substr(5, row.size() - 6));  // {"v":<value>}
  }
  return out;
}

ArrayPtr int32s(const std::vector<std::optional<int32_t>>& v) { return primitive<int32_t>(type_of(TypeId::Int32), v); }
ArrayPtr int64s(const std::vector<std::optional<int64_t>>& v) { return primitive<int64_t>(type_of(TypeId::Int64), v); }
// Two slots, a count of 1 and a null, with the zone as the one thing that varies, so a different
// result can come only from the zone.
ArrayPtr timestamps(std::string zone) {
  return primitive<int64_t>(time_type(TypeId::Timestamp, TimeUnit::Nanosecond, std::move(zone)), {1, nullopt});
}
// An array of a type whose values are never read (refused when the batch is built).
ArrayPtr shell(DataType type, int64_t length = 1) { return make_array(std::move(type), length, {}, {}); }

// One row of the value table. The values are JSON texts with their own quotes, which shows the
// kind as well as the content: a Decimal128 is a quoted string such as "123.45", while an Int32 is
// a bare 5.
struct Case {
  std::string name;
  ArrayPtr column;
  std::vector<std::string> values;  // or {"refused"}
};

// A single entry even for columns of several rows, to match what values_of returns for a refusal.
const std::vector<std::string> kRefused{"refused"};

// Pairs one-column batches with their JSON values. Some types are refused whatever they hold, such
// as Decimal256 or a timestamp with a zone other than UTC in any letter case. Others are refused
// for a value: Binary {null, null} gives two nulls, but {null, "b"} is refused. A Binary value
// under a null struct is not reached, so the struct rows {true, false} over the members null and
// "b" give {"b":null} and null.
std::vector<Case> value_cases() {
  // JSON has no number for NaN or the infinities, so these are expected to come out as null, the
  // same as a null slot.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest value, -2^127. The shift is done unsigned, since 2^127 does not fit the signed
  // type, and the cast then gives the negative number. Its complement, used in the table, is the
  // largest value, 2^127 - 1.
  const __int128 int128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  // In the map case the lengths {3, null, 1, 0} give the first row the entries b:1, a:2, b:3. The
  // later b replaces the earlier one and the keys are ordered, so the row is {"a":2,"b":3}. The
  // entry z:4 belongs to the third row. Keys must have a text form that the serializer accepts:
  // strings, decimals and the stored counts of dates and timestamps do, while Int32, Boolean and a
  // null key are refused.
  return {
      {"Null", nulls(2), {"null", "null"}},
      {"Boolean", booleans({true, false, nullopt}), {"true", "false", "null"}},
      {"Int8", primitive<int8_t>(type_of(TypeId::Int8), {-128, 127}), {"-128", "127"}},
      {"Int16", primitive<int16_t>(type_of(TypeId::Int16), {-1}), {"-1"}},
      {"Int32", int32s({nullopt, 5}), {"null", "5"}},
      {"Int64", int64s({INT64_MIN, INT64_MAX}), {"-9223372036854775808", "9223372036854775807"}},
      {"UInt8", primitive<uint8_t>(type_of(TypeId::UInt8), {255}), {"255"}},
      {"UInt16", primitive<uint16_t>(type_of(TypeId::UInt16), {65535}), {"65535"}},
      {"UInt32", primitive<uint32_t>(type_of(TypeId::UInt32), {4294967295u}), {"4294967295"}},
      {"UInt64", primitive<uint64_t>(type_of(TypeId::UInt64), {UINT64_MAX}), {"18446744073709551615"}},
      {"Float16 widened, NaN and infinities to null",
       primitive<uint16_t>(type_of(TypeId::Float16), {0x3555, 0x7C00, 0xFC00, 0x7E00, 0x3C00}),
       {"0.333251953125", "null", "null", "null", "1.0"}},
      {"Float32 widened exactly",
       primitive<float>(type_of(TypeId::Float32), {0.1f, static_cast<float>(nan)}),
       {"0.10000000149011612", "null"}},
      {"Float64",
       primitive<double>(type_of(TypeId::Float64), {1.5, nan, inf, -inf, 2, nullopt}),
       {"1.5", "null", "null", "null", "2.0", "null"}},
      {"Decimal128 scale 2",
       decimal128(2, {12345, 0, -12345, 5, nullopt}),
       {"\"123.45\"", "\"0.00\"", "\"-123.45\"", "\"0.05\"", "null"}},
      {"Decimal128 scale 3", decimal128(3, {-5, 1000}), {"\"-0.005\"", "\"1.000\""}},
      {"Decimal128 scale 0", decimal128(0, {0, -42}), {"\"0\"", "\"-42\""}},
      {"Decimal128 negative scale", decimal128(-2, {-7, 0}), {"\"-700\"", "\"0\""}},
      {"Decimal128 extremes",
       decimal128(0, {int128_min, ~int128_min}),
       {"\"-170141183460469231731687303715884105728\"", "\"170141183460469231731687303715884105727\""}},
      {"Decimal128 with a scale beyond its range", decimal128(200, {1}), kRefused},
      {"Date32", primitive<int32_t>(type_of(TypeId::Date32), {-1}), {"-1"}},
      {"Date64", primitive<int64_t>(type_of(TypeId::Date64), {86400000}), {"86400000"}},
      {"Time32", primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Millisecond), {1000}), {"1000"}},
      {"Time64", primitive<int64_t>(time_type(TypeId::Time64, TimeUnit::Nanosecond), {5}), {"5"}},
      {"Duration", primitive<int64_t>(time_type(TypeId::Duration, TimeUnit::Second), {-3}), {"-3"}},
      {"Timestamp without a time zone", timestamps(""), {"1", "null"}},
      {"Timestamp UTC", timestamps("UTC"), {"1", "null"}},
      {"Timestamp utc", timestamps("utc"), {"1", "null"}},
      {"Timestamp uTc", timestamps("uTc"), {"1", "null"}},
      {"Timestamp +00:00", timestamps("+00:00"), kRefused},
      {"Timestamp Europe/Paris", timestamps("Europe/Paris"), kRefused},
      {"Timestamp UTC+1", timestamps("UTC+1"), kRefused},
      {"Utf8", utf8({"a\"b", nullopt, ""}), {"\"a\\\"b\"", "null", "\"\""}},
      {"LargeUtf8", strings<int64_t>(type_of(TypeId::LargeUtf8), {"x"}), {"\"x\""}},
      {"Utf8View",
       string_views(type_of(TypeId::Utf8View), {"abcdefghijkl", "abcdefghijklm"}),
       {"\"abcdefghijkl\"", "\"abcdefghijklm\""}},
      {"Dictionary Int32 -> Utf8",
       dictionary_of<int32_t>(TypeId::Int32, utf8({"x", "y", nullopt}), {1, nullopt, 0, 2}),
       {"\"y\"", "null", "\"x\"", "null"}},
      {"Dictionary Int8 -> LargeUtf8",
       dictionary_of<int8_t>(TypeId::Int8, strings<int64_t>(type_of(TypeId::LargeUtf8), {"x"}), {0}),
       {"\"x\""}},
      {"Dictionary UInt64 -> Utf8", dictionary_of<uint64_t>(TypeId::UInt64, utf8({"x", "y"}), {1}), {"\"y\""}},
      {"Dictionary UInt8 -> Utf8", dictionary_of<uint8_t>(TypeId::UInt8, utf8({"x", "y"}), {1}), {"\"y\""}},
      {"Dictionary of Int32", dictionary_of<int32_t>(TypeId::Int32, int32s({1}), {0}), kRefused},
      {"Dictionary of Utf8View",
       dictionary_of<int32_t>(TypeId::Int32, string_views(type_of(TypeId::Utf8View), {"x"}), {0}), kRefused},
      {"Dictionary key outside the dictionary", dictionary_of<int32_t>(TypeId::Int32, utf8({"x"}), {3}), kRefused},
      {"List", list_of(TypeId::List, int32s({1, nullopt, 3}), {3, nullopt, 0}), {"[1,null,3]", "null", "[]"}},
      {"LargeList of lists",
       list_of<int64_t>(TypeId::LargeList, list_of(TypeId::List, int32s({1, 2}), {1, nullopt, 1}), {3}),
       {"[[1],null,[2]]"}},
      {"FixedSizeList",
       fixed_size_list(primitive<double>(type_of(TypeId::Float64), {1, 2, 0, 0}), 2, {true, false}),
       {"[1.0,2.0]", "null"}},
      {"Struct: members ordered, a repeated name keeps the later member",
       struct_of({{"b", int32s({1, 2})}, {"a", utf8({"x", nullopt})}, {"b", int32s({3, 4})}, {"B", nulls(2)}},
                 {true, false}),
       {"{\"B\":null,\"a\":\"x\",\"b\":3}", "null"}},
      {"List of structs",
       list_of(TypeId::List, struct_of({{"k", int32s({1, 2})}}, {true, true}), {2}),
       {"[{\"k\":1},{\"k\":2}]"}},
      {"Map: keys ordered, a repeated key keeps its last value",
       map_of(utf8({"b", "a", "b", "z"}), int32s({1, 2, 3, 4}), {3, nullopt, 1, 0}),
       {"{\"a\":2,\"b\":3}", "null", "{\"z\":4}", "{}"}},
      {"Map with Decimal128 keys", map_of(decimal128(1, {15, -5}), int32s({1, 2}), {2}), {"{\"-0.5\":2,\"1.5\":1}"}},
      {"Map with dictionary keys",
       map_of(dictionary_of<int8_t>(TypeId::Int8, utf8({"p", "q"}), {1, 0}), int32s({1, 2}), {2}),
       {"{\"p\":2,\"q\":1}"}},
      {"Map with date, time, timestamp and duration keys: the stored count",
       map_of(primitive<int32_t>(type_of(TypeId::Date32), {19000}), utf8({"d"}), {1}),
       {"{\"19000\":\"d\"}"}},
      {"Map with timestamp keys", map_of(timestamps("UTC"), int32s({1, 2}), {1, 0}), {"{\"1\":1}", "{}"}},
      {"Map with Int32 keys", map_of(int32s({1}), int32s({1}), {1}), kRefused},
      {"Map with Boolean keys", map_of(booleans({true}), int32s({1}), {1}), kRefused},
      {"Map with Float64 keys", map_of(primitive<double>(type_of(TypeId::Float64), {1}), int32s({1}), {1}), kRefused},
      {"Map with Binary keys", map_of(strings<int32_t>(type_of(TypeId::Binary), {"k"}), int32s({1}), {1}), kRefused},
      {"Map with Null keys", map_of(nulls(1), int32s({1}), {1}), kRefused},
      {"Map with struct keys", map_of(struct_of({{"a", int32s({1})}}, {true}), int32s({1}), {1}), kRefused},
      {"Map with a null key", map_of(utf8({nullopt}), int32s({1}), {1}), kRefused},
      {"Map with refused values", map_of(utf8({"k"}), timestamps("+01:00"), {1}), kRefused},
      {"Binary, all null", strings<int32_t>(type_of(TypeId::Binary), {nullopt, nullopt}), {"null", "null"}},
      {"Binary with a value", strings<int32_t>(type_of(TypeId::Binary), {nullopt, "b"}), kRefused},
      {"LargeBinary with a value", strings<int64_t>(type_of(TypeId::LargeBinary), {"b"}), kRefused},
      {"BinaryView with a value", string_views(type_of(TypeId::BinaryView), {"b"}), kRefused},
      {"FixedSizeBinary, all null",
       make_array(DataType{.id = TypeId::FixedSizeBinary, .byte_width = 4}, 2, {false, false}, {}),
       {"null", "null"}},
      {"List of Binary, the elements null",
       list_of(TypeId::List, strings<int32_t>(type_of(TypeId::Binary), {nullopt}), {1}),
       {"[null]"}},
      {"List of Binary with a value", list_of(TypeId::List, strings<int32_t>(type_of(TypeId::Binary), {"b"}), {1}),
       kRefused},
      {"List of refused elements", list_of(TypeId::List, shell(type_of(TypeId::Decimal256)), {1}), kRefused},
      // Refusals of single values inside what holds them.
      {"Struct with a Binary member, null where the struct is",
       struct_of({{"b", strings<int32_t>(type_of(TypeId::Binary), {nullopt, "b"})}}, {true, false}),
       {"{\"b\":null}", "null"}},
      {"Struct with a Binary member value",
       struct_of({{"b", strings<int32_t>(type_of(TypeId::Binary), {"b"})}}, {true}), kRefused},
      {"FixedSizeList of Binary with a value",
       fixed_size_list(strings<int32_t>(type_of(TypeId::Binary), {nullopt, "b"}), 2, {true}), kRefused},
      {"Map with a dictionary key whose entry is null",
       map_of(dictionary_of<int8_t>(TypeId::Int8, utf8({"p", nullopt}), {1}), int32s({1}), {1}), kRefused},
      {"Map with Binary values",
       map_of(utf8({"k", "l"}), strings<int32_t>(type_of(TypeId::Binary), {nullopt, "v"}), {1, 1}), kRefused},
      {"Decimal32", shell(type_of(TypeId::Decimal32)), kRefused},
      {"Decimal64", shell(type_of(TypeId::Decimal64)), kRefused},
      {"Decimal256", shell(type_of(TypeId::Decimal256)), kRefused},
      {"IntervalMonths", shell(type_of(TypeId::IntervalMonths)), kRefused},
      {"IntervalDayTime", shell(type_of(TypeId::IntervalDayTime)), kRefused},
      {"IntervalMonthDayNano", shell(type_of(TypeId::IntervalMonthDayNano)), kRefused},
      {"ListView", shell(type_of(TypeId::ListView)), kRefused},
      {"LargeListView", shell(type_of(TypeId::LargeListView)), kRefused},
      {"SparseUnion", shell(type_of(TypeId::SparseUnion)), kRefused},
      {"DenseUnion", shell(type_of(TypeId::DenseUnion)), kRefused},
      {"RunEndEncoded", shell(type_of(TypeId::RunEndEncoded)), kRefused},
  };
}

// Each case becomes a batch of its own and goes through rows_of, so the table also tests that
// check_json_rows agrees with the conversion.
TEST(UnsafeSerializerTest, ValueTable) {
  for (const Case& c : value_cases()) EXPECT_EQ(values_of(c.column), c.values) << c.name;
}

// Looks at the JSON values themselves, because the text does not show which kind a number is
// stored as. A signed integer is stored by its sign: -1 is a NegInt, while 1 from the same Int64
// column is a UInt.
TEST(UnsafeSerializerTest, NumbersKeepTheirKind) {
  auto rows = json_rows_from_batch(batch_of({{"i", int64s({-1, 1})},
                                             {"u", primitive<uint64_t>(type_of(TypeId::UInt64), {1, UINT64_MAX})},
                                             {"f", primitive<double>(type_of(TypeId::Float64), {1, -0.0})}}));
  ASSERT_TRUE(rows.ok());
  const JsonObject& first = (*rows)[0].object;
  // The values follow the order of the keys, not of the columns. The batch has i, u, f, so index 0
  // below is f, index 1 is i and index 2 is u.
  EXPECT_EQ(first.keys->names, (std::vector<std::string>{"f", "i", "u"}));
  EXPECT_EQ(first.values[0].kind(), JsonValue::Kind::Float);
  EXPECT_EQ(first.values[1].kind(), JsonValue::Kind::NegInt);
  EXPECT_EQ(first.values[1].as_negative(), -1);
  EXPECT_EQ(first.values[2].kind(), JsonValue::Kind::UInt);
  const JsonObject& second = (*rows)[1].object;
  EXPECT_EQ(second.values[1].kind(), JsonValue::Kind::UInt);  // a non-negative signed integer
  // The largest unsigned value must be kept as an integer, since a double would round it to 2^64.
  EXPECT_EQ(second.values[2].as_uint(), UINT64_MAX);
  // The sign bit is tested because -0.0 compares equal to 0.0, so an ordinary comparison would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(second.values[0].as_double()));
}

// Upper-case letters have smaller byte values than lower-case ones, and a name sorts before a
// longer one that starts with it. So B comes first, then a, ab and b, whatever the order of the
// columns.
TEST(UnsafeSerializerTest, RowKeysInByteOrderWithTheLaterOfRepeatedNames) {
  EXPECT_EQ(rows_of(batch_of({{"b", int32s({1})}, {"a", int32s({2})}, {"B", int32s({3})}, {"ab", int32s({4})}})),
            std::vector<std::string>{"{\"B\":3,\"a\":2,\"ab\":4,\"b\":1}"});
  // Bytes compare unsigned: a non-ASCII name sorts after every ASCII one.
  EXPECT_EQ(rows_of(batch_of({{"\xC3\xA9", int32s({1})}, {"z", int32s({2})}})),
            std::vector<std::string>{"{\"z\":2,\"\xC3\xA9\":1}"});
  // The later column decides even where it is null: the second row gives null, not the 3 of the
  // first column.
  EXPECT_EQ(rows_of(batch_of({{"a", int32s({1, 3})}, {"a", int32s({2, nullopt})}})),
            (std::vector<std::string>{"{\"a\":2}", "{\"a\":null}"}));
  auto rows = json_rows_from_batch(batch_of({{"x", int32s({1, 2})}}));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].object.keys, (*rows)[1].object.keys);  // one key list per batch
}

// Covers batches with no columns, with no rows, and with parts that do not agree in number or
// length.
TEST(UnsafeSerializerTest, ShapesOfBatches) {
  // The row count of the batch is used, so two rows without columns give two empty objects.
  EXPECT_EQ(rows_of(batch_of({}, 2)), (std::vector<std::string>{"{}", "{}"}));
  // No rows is a success with an empty list, not a refusal.
  EXPECT_EQ(rows_of(batch_of({{"a", int32s({})}})), std::vector<std::string>{});

  arrow::RecordBatch mismatch = batch_of({{"a", int32s({1})}});
  // The schema is held through a shared pointer, so it is copied and the copy is changed. The
  // batch then has two fields for one column, and there is no array to read for "b".
  auto schema = std::make_shared<arrow::Schema>(*mismatch.schema);
  schema->fields.push_back(field("b", type_of(TypeId::Int32)));
  mismatch.schema = schema;
  EXPECT_EQ(rows_of(mismatch), kRefused);

  // The batch claims two rows while its column has one. This is refused, unlike in convert_column,
  // which fills the rows past the end with absent cells.
  arrow::RecordBatch short_column = batch_of({{"a", int32s({1})}}, 2);
  EXPECT_EQ(rows_of(short_column), kRefused);
}

// A caller gets all rows of a batch or none, so it cannot send a batch with rows missing.
TEST(UnsafeSerializerTest, ARefusedValueRefusesTheWholeBatch) {
  // The refused cell is in the last row of the last column: nothing of the batch is given.
  auto rows = json_rows_from_batch(
      batch_of({{"a", int32s({1, 2})}, {"b", strings<int32_t>(type_of(TypeId::Binary), {nullopt, "x"})}}));
  // Stops here on an unexpected success, because the error read below exists only after a failure.
  ASSERT_FALSE(rows.ok());
  // Looks only for the type within the reason, so the wording around it can change without
  // breaking the test.
  EXPECT_NE(rows.error().reason.find("binary"), std::string::npos);
}

// Two facts let the check finish early: a null count equal to the length means that no row has a
// value, and lists of size zero have no elements to look at.
TEST(UnsafeSerializerTest, TheCheckVisitsNoRowOfAColumnThatHoldsNoValues) {
  // 2^31 - 1 rows each, without a byte behind them: checked at once (visiting each row would
  // take a worker for many seconds).
  const int64_t rows = std::numeric_limits<int32_t>::max();
  // Built by hand, because a helper that takes a list of values would need an entry for each of
  // the rows.
  auto all_null_binary = std::make_shared<arrow::ArrayData>();
  all_null_binary->type = std::make_shared<const DataType>(type_of(TypeId::Binary));
  all_null_binary->length = rows;
  // Equal to the length, which declares all rows null without a validity bitmap to prove it.
  all_null_binary->null_count = rows;
  // Binary has three buffers, for validity, offsets and data. They are left null, so a check that
  // read offsets or bytes here would have nothing to read.
  all_null_binary->buffers.resize(3);
  // The list size is 0, so however large the length becomes, the rows need rows * 0 = 0 elements,
  // and the empty Binary child is long enough. The array is copied so that its length can be
  // changed on the next line.
  auto empty_lists = std::make_shared<arrow::ArrayData>(*fixed_size_list(strings<int32_t>(type_of(TypeId::Binary), {}), 0, {}));
  empty_lists->length = rows;
  const arrow::RecordBatch batch = batch_of({{"b", all_null_binary}, {"l", empty_lists}, {"n", nulls(rows)}}, rows);
  // Calls the check alone instead of rows_of, which would also build an object for each of the
  // rows.
  EXPECT_TRUE(check_json_rows(batch).ok());
}

// Nested arrays must carry the offset of the outer slice down to what they hold, or the rows would
// show values from before the slice.
TEST(UnsafeSerializerTest, SlicedArraysReadFromTheirOffset) {
  // From slot 1 for 2 slots, {1, null, 3} leaves null and 3.
  EXPECT_EQ(values_of(arrow::slice(int32s({1, nullopt, 3}), 1, 2)), (std::vector<std::string>{"null", "3"}));
  // The slice keeps row 2 alone, so the member has to be read at position 2, where it holds 3, and
  // not at the start, where it holds 1.
  ArrayPtr structs = struct_of({{"a", int32s({1, 2, 3})}}, {true, true, true});
  EXPECT_EQ(values_of(arrow::slice(structs, 2, 1)), std::vector<std::string>{"{\"a\":3}"});
  // The lengths {1, 2} give the first map the entry a and the second the entries b and c. The
  // sliced map must therefore start at entry 1 and take two.
  ArrayPtr maps = map_of(utf8({"a", "b", "c"}), int32s({1, 2, 3}), {1, 2});
  EXPECT_EQ(values_of(arrow::slice(maps, 1, 1)), std::vector<std::string>{"{\"b\":2,\"c\":3}"});
}

// Calls the text function directly, without a batch, so a wrong digit or sign is seen apart from
// the JSON quoting.
TEST(UnsafeSerializerTest, DecimalTexts) {
  // The scale is the number of digits after the point. Zeros are put in front when there are too
  // few digits, so -5 with scale 3 is -0.005. A negative scale appends zeros, so -7 with scale -2
  // is -700, but zero stays a single 0.
  struct Case {
    __int128 value;
    int32_t scale;
    std::string text;
  };
  const Case cases[] = {{12345, 2, "123.45"}, {-5, 3, "-0.005"}, {-7, -2, "-700"}, {0, 2, "0.00"},
                        {0, 0, "0"},          {0, -3, "0"},      {1, 1, "0.1"},    {-12, 1, "-1.2"}};
  for (const Case& c : cases) {
    // The value is split as an unsigned number, so the shift moves plain bits. The low word is
    // passed unsigned and the high word signed, which carries the sign: -5 becomes the low word
    // 2^64 - 5 and the high word -1.
    const auto bits = static_cast<unsigned __int128>(c.value);
    EXPECT_EQ(decimal128_text(static_cast<uint64_t>(bits), static_cast<int64_t>(bits >> 64), c.scale), c.text);
  }
}

}  // namespace
}  // namespace morvex::serializer
