// The library serializer: the column table, the list-element table and the rows of a batch.
#include <gtest/gtest.h>

#include <limits>

#include "runtime/runtime.h"
#include "serializer/library_serializer.h"
#include "serializer_fixtures.h"

namespace morvex::serializer {
namespace {

using namespace morvex::fixtures;
using arrow::TimeUnit;

// Turns a converted column into one text per cell, so a test can compare a whole column with a
// list of strings. A cell without a value becomes "absent". That differs from "Null", the text of
// a cell that is present and holds Value::Null: a Null column gives "Null" cells, while a null
// slot in an Int32 column gives "absent".
std::vector<std::string> describe_column(const ConvertedColumn& column) {
  std::vector<std::string> out;
  for (const Cell& cell : column.cells) out.push_back(cell ? describe(*cell) : "absent");
  return out;
}

// One row of the column table. The cells are the texts that describe_column must give, in row
// order, and the name is printed when a comparison fails.
struct ColumnCase {
  std::string name;
  ArrayPtr array;
  std::vector<std::string> cells;
};

// The cell of a Time32 or Time64 column whose unit does not fit the type: an ordinary Utf8 value
// with a fixed text. It is not the same as "Unsupported", the value given for column types that
// have no conversion, such as Struct or Decimal128.
const std::string kUnsupportedText = "Utf8(<unsupported type>)";
// The micro sign as its two UTF-8 bytes, then the letter s. The second hex escape ends by itself,
// because s is not a hex digit.
const std::string kMicro = "\xC2\xB5s";

ArrayPtr int32s(const std::vector<std::optional<int32_t>>& v) { return primitive<int32_t>(type_of(TypeId::Int32), v); }

// Pairs arrays with the cells they must convert to. A null slot has three outcomes here. In a
// convertible column it is absent, as in Int32 {7, null}. In an unsupported column it is filled
// like its neighbours, so Decimal128 {12345, null} gives "Unsupported" twice. Inside a list it is
// a Null element, so the lengths {3, null, 0} over 1, null, 3 give List[Int32(1),Null,Int32(3)],
// an absent cell and an empty list.
std::vector<ColumnCase> column_cases() {
  using std::nullopt;
  // The largest value has its top bit set, so a conversion that passed through a signed 64-bit
  // integer would show -1 instead.
  const auto u64max = std::numeric_limits<uint64_t>::max();
  return {
      {"Null: every row Value::Null", nulls(2), {"Null", "Null"}},
      {"Boolean", booleans({true, nullopt, false}), {"Boolean(true)", "absent", "Boolean(false)"}},
      {"Int8", primitive<int8_t>(type_of(TypeId::Int8), {-128, nullopt}), {"Int8(-128)", "absent"}},
      {"Int16", primitive<int16_t>(type_of(TypeId::Int16), {-32768}), {"Int16(-32768)"}},
      {"Int32", int32s({7, nullopt}), {"Int32(7)", "absent"}},
      {"Int64", primitive<int64_t>(type_of(TypeId::Int64), {INT64_MIN}), {"Int64(-9223372036854775808)"}},
      {"UInt8", primitive<uint8_t>(type_of(TypeId::UInt8), {255}), {"UInt8(255)"}},
      {"UInt16", primitive<uint16_t>(type_of(TypeId::UInt16), {65535}), {"UInt16(65535)"}},
      {"UInt32", primitive<uint32_t>(type_of(TypeId::UInt32), {4294967295u}), {"UInt32(4294967295)"}},
      {"UInt64",
       primitive<uint64_t>(type_of(TypeId::UInt64), {0, u64max}),
       {"UInt64(0)", "UInt64(18446744073709551615)"}},
      {"Float16 widened",
       primitive<uint16_t>(type_of(TypeId::Float16), {0x3C00, 0x7BFF, 0x0001, nullopt}),
       {"Float16(1)", "Float16(65504)", "Float16(5.9604644775390625e-08)", "absent"}},
      {"Float32", primitive<float>(type_of(TypeId::Float32), {0.1f}), {"Float32(0.10000000149011612)"}},
      {"Float64", primitive<double>(type_of(TypeId::Float64), {1.5, nullopt}), {"Float64(1.5)", "absent"}},
      {"Timestamp: the time zone is not used",
       primitive<int64_t>(time_type(TypeId::Timestamp, TimeUnit::Millisecond, "+01:00"), {1700000000000, nullopt}),
       {"Int64WithUnit(1700000000000_ms)", "absent"}},
      {"Timestamp without a time zone",
       primitive<int64_t>(time_type(TypeId::Timestamp, TimeUnit::Nanosecond), {-1}),
       {"Int64WithUnit(-1_ns)"}},
      {"Date32", primitive<int32_t>(type_of(TypeId::Date32), {-1}), {"Date32(-1)"}},
      {"Date64", primitive<int64_t>(type_of(TypeId::Date64), {9007199254740993}), {"Date64(9007199254740993)"}},
      {"Time32 s", primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Second), {-5}), {"Int32WithUnit(-5_s)"}},
      {"Time32 ms",
       primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Millisecond), {0, nullopt}),
       {"Int32WithUnit(0_ms)", "absent"}},
      {"Time32 with the microsecond unit: text cells in every row, null rows included",
       primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Microsecond), {1, nullopt}),
       {kUnsupportedText, kUnsupportedText}},
      {"Time32 ns", primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Nanosecond), {1}), {kUnsupportedText}},
      {"Time64 µs",
       primitive<int64_t>(time_type(TypeId::Time64, TimeUnit::Microsecond), {5}),
       {"Int64WithUnit(5_" + kMicro + ")"}},
      {"Time64 ns", primitive<int64_t>(time_type(TypeId::Time64, TimeUnit::Nanosecond), {6}), {"Int64WithUnit(6_ns)"}},
      {"Time64 with the second unit",
       primitive<int64_t>(time_type(TypeId::Time64, TimeUnit::Second), {nullopt, 1}),
       {kUnsupportedText, kUnsupportedText}},
      {"Time64 ms", primitive<int64_t>(time_type(TypeId::Time64, TimeUnit::Millisecond), {1}), {kUnsupportedText}},
      {"Duration",
       primitive<int64_t>(time_type(TypeId::Duration, TimeUnit::Microsecond), {1, nullopt}),
       {"Int64WithUnit(1_" + kMicro + ")", "absent"}},
      {"Utf8",
       utf8({"a", nullopt, "", std::string("n\0l", 3)}),
       {"Utf8(a)", "absent", "Utf8()", "Utf8(" + std::string("n\0l", 3) + ")"}},
      {"LargeUtf8 gives Utf8", strings<int64_t>(type_of(TypeId::LargeUtf8), {"a", nullopt}), {"Utf8(a)", "absent"}},
      {"Utf8View of 12 and 13 bytes",
       string_views(type_of(TypeId::Utf8View), {"abcdefghijkl", "abcdefghijklm", nullopt}),
       {"Utf8View(abcdefghijkl)", "Utf8View(abcdefghijklm)", "absent"}},
      {"List of Int32",
       list_of(TypeId::List, int32s({1, nullopt, 3}), {3, nullopt, 0}),
       {"List[Int32(1),Null,Int32(3)]", "absent", "List[]"}},
      {"LargeList of Int32",
       list_of<int64_t>(TypeId::LargeList, int32s({1, nullopt, 3}), {3, nullopt, 0}),
       {"List[Int32(1),Null,Int32(3)]", "absent", "List[]"}},
      {"List of Int8: unsupported elements, nulls stay Null",
       list_of(TypeId::List, primitive<int8_t>(type_of(TypeId::Int8), {1, nullopt}), {2}),
       {"List[Unsupported,Null]"}},
      {"List of List of Int32",
       list_of(TypeId::List, list_of(TypeId::List, int32s({1, 2}), {1, nullopt, 1}), {3}),
       {"List[Unsupported,Null,Unsupported]"}},
      {"FixedSizeList of Float64",
       fixed_size_list(primitive<double>(type_of(TypeId::Float64), {1, 2, 0, 0, 5, nullopt}), 2, {true, false, true}),
       {"FixedSizeList[Float64(1),Float64(2)]", "absent", "FixedSizeList[Float64(5),Null]"}},
      {"Decimal128: every row unsupported, null rows included",
       decimal128(2, {12345, std::nullopt}),
       {"Unsupported", "Unsupported"}},
      {"Dictionary of strings",
       dictionary_of<int32_t>(TypeId::Int32, utf8({"x"}), {0, nullopt}),
       {"Unsupported", "Unsupported"}},
      {"Struct", struct_of({{"a", int32s({1})}}, {true}), {"Unsupported"}},
      {"Map", map_of(utf8({"k"}), int32s({1}), {1}), {"Unsupported"}},
      {"Binary", strings<int32_t>(type_of(TypeId::Binary), {"b", nullopt}), {"Unsupported", "Unsupported"}},
      {"BinaryView", string_views(type_of(TypeId::BinaryView), {"b"}), {"Unsupported"}},
      {"Interval", primitive<int32_t>(type_of(TypeId::IntervalMonths), {1}), {"Unsupported"}},
  };
}

// Runs convert_column over the table with the array's own length as the row count, so no row lies
// past the end of the array. A row count that is larger than the array has its own test below.
TEST(LibrarySerializerTest, ColumnTable) {
  for (const ColumnCase& c : column_cases()) {
    ConvertedColumn column = convert_column(*c.array, "col", c.array->length);
    EXPECT_EQ(column.name, "col");
    // The case name is added to the message because the loop runs many cases through this one
    // line.
    EXPECT_EQ(describe_column(column), c.cells) << c.name;
  }
}

// Elements go through a narrower table than columns do: an Int16 column converts, but an Int16
// inside a list becomes Unsupported. A null element is Null whether or not its type is supported,
// so Int16 {1, null} gives List[Unsupported,Null].
TEST(LibrarySerializerTest, ListElementTable) {
  using std::nullopt;
  // The elements are the child array of a single list, and the text describes that whole list as
  // one cell.
  struct Case {
    ArrayPtr elements;
    std::string list;
  };
  const Case cases[] = {
      {booleans({true, nullopt}), "List[Boolean(true),Null]"},
      {primitive<int64_t>(type_of(TypeId::Int64), {-2}), "List[Int64(-2)]"},
      {primitive<uint16_t>(type_of(TypeId::UInt16), {7}), "List[UInt16(7)]"},
      {primitive<float>(type_of(TypeId::Float32), {0.5f}), "List[Float32(0.5)]"},
      {primitive<double>(type_of(TypeId::Float64), {0.25}), "List[Float64(0.25)]"},
      {utf8({"t", nullopt}), "List[Utf8(t),Null]"},
      {strings<int64_t>(type_of(TypeId::LargeUtf8), {"t"}), "List[Utf8(t)]"},
      {string_views(type_of(TypeId::Utf8View), {"a long text, inline no more"}),
       "List[Utf8View(a long text, inline no more)]"},
      // Convertible as columns, not as list elements.
      {primitive<int16_t>(type_of(TypeId::Int16), {1, nullopt}), "List[Unsupported,Null]"},
      {primitive<uint8_t>(type_of(TypeId::UInt8), {1}), "List[Unsupported]"},
      {primitive<uint32_t>(type_of(TypeId::UInt32), {1}), "List[Unsupported]"},
      {primitive<uint64_t>(type_of(TypeId::UInt64), {1}), "List[Unsupported]"},
      {primitive<uint16_t>(type_of(TypeId::Float16), {0x3C00}), "List[Unsupported]"},
      {primitive<int32_t>(type_of(TypeId::Date32), {1}), "List[Unsupported]"},
      {primitive<int64_t>(type_of(TypeId::Date64), {1}), "List[Unsupported]"},
      {primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Second), {1}), "List[Unsupported]"},
      {primitive<int64_t>(time_type(TypeId::Timestamp, TimeUnit::Second), {1}), "List[Unsupported]"},
      {primitive<int64_t>(time_type(TypeId::Duration, TimeUnit::Second), {1}), "List[Unsupported]"},
      {nulls(2), "List[Null,Null]"},
  };
  for (const Case& c : cases) {
    // The single length spans the whole child array, so the column has exactly one row. For the
    // two booleans it is {2}, which gives one list of two elements.
    ArrayPtr column = list_of(TypeId::List, c.elements, {c.elements->length});
    EXPECT_EQ(describe_column(convert_column(*column, "l", 1)), std::vector<std::string>{c.list})
        << arrow::to_string(*c.elements->type);
  }
}

// A slice keeps the buffers of its parent and moves the offset, so a conversion that ignored the
// offset would return rows from before the slice.
TEST(LibrarySerializerTest, SlicedArraysReadFromTheirOffset) {
  // Starting at slot 1 for 3 slots leaves null, 3, 4. Reading from the start of the buffer would
  // give 1, absent, 3.
  ArrayPtr ints = arrow::slice(int32s({1, std::nullopt, 3, 4}), 1, 3);
  EXPECT_EQ(describe_column(convert_column(*ints, "i", 3)),
            (std::vector<std::string>{"absent", "Int32(3)", "Int32(4)"}));

  // The lengths {1, 2, null} make the rows [1], [2,3] and null. The slice drops the first row, so
  // the list offsets have to be read from the second entry on, which leads to the elements 2 and
  // 3.
  ArrayPtr lists = arrow::slice(list_of(TypeId::List, int32s({1, 2, 3}), {1, 2, std::nullopt}), 1, 2);
  EXPECT_EQ(describe_column(convert_column(*lists, "l", 2)),
            (std::vector<std::string>{"List[Int32(2),Int32(3)]", "absent"}));

  // A fixed-size list has no offsets buffer, so the position of its elements is computed from the
  // row: row 1 with size 2 starts at element 2, which holds 3.
  ArrayPtr fixed = arrow::slice(fixed_size_list(int32s({1, 2, 3, 4}), 2, {true, true}), 1, 1);
  EXPECT_EQ(describe_column(convert_column(*fixed, "f", 1)),
            std::vector<std::string>{"FixedSizeList[Int32(3),Int32(4)]"});
}

// When one text is repeated for all rows, the cells must still not share storage, so that a cell
// can be changed or destroyed without touching another.
TEST(LibrarySerializerTest, EveryRowCellsAreIndependentCopies) {
  // Time32 with the microsecond unit is used because it puts the same text in all its rows.
  ConvertedColumn column =
      convert_column(*primitive<int32_t>(time_type(TypeId::Time32, TimeUnit::Microsecond), {1, 2, 3}), "t", 3);
  // Stops the test before the next line indexes cells that might not exist.
  ASSERT_EQ(column.cells.size(), 3u);
  // Compares the addresses of the characters, not the characters, which are equal in both cells.
  EXPECT_NE(column.cells[0]->text().data(), column.cells[1]->text().data());
}

// The row count comes from the caller, not from the array: one value with a count of 3 still gives
// 3 cells. Rows 1 and 2 have no slot to read and become absent, so columns of one batch stay the
// same height.
TEST(LibrarySerializerTest, AColumnShorterThanItsBatchGivesNullCellsAfterItsEnd) {
  ConvertedColumn column = convert_column(*int32s({1}), "i", 3);
  EXPECT_EQ(describe_column(column), (std::vector<std::string>{"Int32(1)", "absent", "absent"}));
}

// Takes values with different payloads through copy construction, move construction, copy
// assignment and move assignment, and compares the description after each step.
TEST(LibraryValueTest, CopiesMovesAndAssignmentsKeepEveryPayload) {
  // A list payload with a long text and a plain number inside, so copying the list must also copy
  // a nested value that owns memory.
  std::vector<Value> items;
  items.push_back(Value::utf8("a text longer than the small-string buffer"));
  items.push_back(Value::int32(1));
  // Covers texts, a filled and an empty list, a two-word integer, floats, a count with its unit,
  // and Null, which has no payload.
  const Value values[] = {Value::utf8("a text longer than the small-string buffer"),
                          Value::utf8_view("short"),
                          Value::list(items),
                          Value::fixed_size_list({}),
                          Value::uint128(1, 2),
                          Value::float64(1.5),
                          Value::float32(0.25f),
                          Value::int64_with_unit(-1, TimeUnitText::Nanosecond),
                          Value::null()};
  for (const Value& v : values) {
    // Taken before the first copy, so the later texts are compared with the untouched source.
    const std::string want = describe(v);
    Value copy = v;
    EXPECT_EQ(describe(copy), want);
    // The copy is given up here and is not read again.
    Value moved = std::move(copy);
    EXPECT_EQ(describe(moved), want);
    // Starts with a payload of its own, so the next assignment has to replace a text and not just
    // fill an empty value.
    Value assigned = Value::utf8("overwritten text, long enough to live on the heap");
    assigned = moved;
    EXPECT_EQ(describe(assigned), want);
    // Replaces the payload under test by a list, so that the move assignment below in turn has to
    // replace a list.
    assigned = Value::list(items);
    EXPECT_EQ(describe(assigned), "List[Utf8(a text longer than the small-string buffer),Int32(1)]");
    assigned = std::move(moved);
    EXPECT_EQ(describe(assigned), want);
  }
  // The first argument is the high word and the second the low word, so this value is 2^64 + 2.
  // as_uint gives the low word alone.
  EXPECT_EQ(Value::uint128(1, 2).high_word(), 1u);
  EXPECT_EQ(Value::uint128(1, 2).as_uint(), 2u);
}

// Each test gets a new fixture object and with it a runtime of its own, so a test that shuts its
// runtime down does not disturb the others.
class RowsFromBatchTest : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{1, 4};
};

// The columns are converted one by one, but the result is per row: cell n of each column lands in
// row n, in the order of the columns.
TEST_F(RowsFromBatchTest, RowsInRowOrderWithNamesInColumnOrder) {
  auto batch = batch_of({{"time", primitive<int64_t>(time_type(TypeId::Timestamp, TimeUnit::Nanosecond), {10, 20})},
                         {"host", utf8({"a", std::nullopt})},
                         {"usage", primitive<double>(type_of(TypeId::Float64), {0.5, 1.5})}});
  auto rows = rows_from_batch(runtime_, batch);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  const ValueRow& second = (*rows)[1];
  EXPECT_EQ(second.names->names, (std::vector<std::string>{"time", "host", "usage"}));
  // The first star follows what find returns to the cell, and the second takes the value out of
  // the cell. A cell without a value, like host in this row, must be tested with has_value
  // instead.
  EXPECT_EQ(describe(**second.find("time")), "Int64WithUnit(20_ns)");
  EXPECT_FALSE(second.find("host")->has_value());  // present, without a value
  EXPECT_EQ(describe(**second.find("usage")), "Float64(1.5)");
  EXPECT_EQ((*rows)[0].names, second.names);  // one shape per batch
}

// Position and content come from different columns: "a" keeps its place before "b", while its
// cells come from the third column.
TEST_F(RowsFromBatchTest, ARepeatedNameKeepsTheLaterColumnsCellWhereItFirstAppears) {
  auto batch = batch_of({{"a", int32s({1, 3})}, {"b", utf8({"x", "y"})}, {"a", int32s({2, std::nullopt})}});
  auto rows = rows_from_batch(runtime_, batch);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].names->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(describe(**(*rows)[0].find("a")), "Int32(2)");
  // The first "a" column holds 3 in this row, yet the null of the later one wins.
  EXPECT_FALSE((*rows)[1].find("a")->has_value());
}

TEST_F(RowsFromBatchTest, RowsWithoutColumnsAndColumnsWithoutRows) {
  // Without columns there is no array to take a length from, so the row count is passed explicitly
  // and three rows without cells come out.
  auto empty_rows = rows_from_batch(runtime_, batch_of({}, 3));
  ASSERT_TRUE(empty_rows.ok());
  ASSERT_EQ(empty_rows->size(), 3u);
  for (const ValueRow& row : *empty_rows) EXPECT_TRUE(row.cells.empty());

  // Columns without rows are a success with an empty result, also for the unsupported Decimal128
  // type.
  auto no_rows = rows_from_batch(runtime_, batch_of({{"a", int32s({})}, {"d", decimal128(0, {})}}));
  ASSERT_TRUE(no_rows.ok());
  EXPECT_TRUE(no_rows->empty());
}

TEST_F(RowsFromBatchTest, AColumnJobThatDoesNotCompleteFailsTheBatch) {
  // Must come before the conversion, which runs its column jobs on this blocking pool.
  runtime_.blocking().shutdown();  // every job is refused: Cancelled
  auto rows = rows_from_batch(runtime_, batch_of({{"a", int32s({1})}}));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), runtime::JoinError::Cancelled);
}

// Uses the overload that takes no runtime and relies on the process-wide one, which is why this
// test does not use the fixture.
TEST(RowsFromBatchProcessTest, UsesTheProcessRuntimeAndFailsWithoutOne) {
  auto batch = batch_of({{"a", int32s({1})}});
  // Other code in the same process may already hold the runtime, so the failing case is checked
  // only when there is none.
  if (runtime::Runtime::current() == nullptr) {
    auto rows = rows_from_batch(batch);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), runtime::JoinError::Cancelled);
  }
  runtime::Runtime::acquire();
  auto rows = rows_from_batch(batch);
  // Released before the assertion, because a failed ASSERT returns from the test at once and would
  // leave the runtime acquired. The rows are read after this, so they must not depend on it.
  runtime::Runtime::release();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(describe(**(*rows)[0].find("a")), "Int32(1)");
}

}  // namespace
}  // namespace morvex::serializer
