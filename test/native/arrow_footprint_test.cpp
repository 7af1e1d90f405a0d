// The footprint of record batches: what a cell-by-cell reading makes, counted without reading,
// for the batches whose bytes say nothing of it (declared rows, Null elements, shared texts).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "arrow/footprint.h"
#include "serializer_fixtures.h"

namespace morvex::arrow {
namespace {

using namespace morvex::fixtures;
using std::nullopt;

constexpr int64_t kMaxRows = std::numeric_limits<int32_t>::max();
constexpr Footprint kNoLimit{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};

Footprint all_rows(const RecordBatch& batch) { return BatchFootprint(batch).rows(0, batch.num_rows, kNoLimit); }

void expect_footprint(const Footprint& got, int64_t values, int64_t bytes, const std::string& what) {
  EXPECT_EQ(got.values, values) << what;
  EXPECT_EQ(got.bytes, bytes) << what;
}

// `rows` views of one `size`-byte text in a single data buffer; slot `null_slot` (if any) is null
// and its view says 2^31 - 1 bytes, which nothing may believe.
ArrayPtr shared_views(int64_t rows, int32_t size, int64_t null_slot = -1) {
  std::vector<BinaryViewSlot> views(static_cast<size_t>(rows));
  for (BinaryViewSlot& v : views) {
    std::memset(&v, 0, sizeof v);
    v.size = size;
    std::memset(v.ref.prefix, 'a', 4);
  }
  std::vector<bool> valid(static_cast<size_t>(rows), true);
  if (null_slot >= 0) {
    valid[static_cast<size_t>(null_slot)] = false;
    views[static_cast<size_t>(null_slot)].size = std::numeric_limits<int32_t>::max();
  }
  const std::string text(static_cast<size_t>(size), 'a');
  return make_array(type_of(TypeId::Utf8View), rows, valid,
                    {bytes_of(views.data(), views.size() * sizeof(BinaryViewSlot)), bytes_of(text.data(), text.size())});
}

TEST(BatchFootprintTest, CountsTable) {
  const ArrayPtr text = utf8({"ab", nullopt, "cde"});
  struct Case {
    std::string what;
    RecordBatch batch;
    int64_t values;
    int64_t bytes;
  };
  const std::vector<Case> cases = {
      {"no columns, 2^31 - 1 rows", batch_of({}, kMaxRows), 0, 0},
      {"three Null columns", batch_of({{"a", nulls(kMaxRows)}, {"b", nulls(kMaxRows)}, {"c", nulls(kMaxRows)}}),
       3 * kMaxRows, 0},
      {"Utf8: the bytes of its texts", batch_of({{"t", text}}), 3, 5},
      {"a slice of Utf8 counts its own rows", batch_of({{"t", slice(text, 2, 1)}}), 1, 3},
      {"Utf8View naming one 1000-byte text 500 times", batch_of({{"v", shared_views(500, 1000)}}), 500, 500000},
      {"a null view's length is not believed", batch_of({{"v", shared_views(3, 20, 1)}}), 3, 40},
      {"dictionary: each row its entry; a null slot one value",
       batch_of({{"d", dictionary_of<int32_t>(TypeId::Int32, utf8({"xyz", "q"}), {0, 0, nullopt, 1})}}), 4, 7},
      {"List of Null: one row of 2^31 - 1 elements", batch_of({{"l", list_of(TypeId::List, nulls(kMaxRows), {kMaxRows})}}),
       1 + kMaxRows, 0},
      {"FixedSizeList<65536, Null>",
       batch_of({{"l", fixed_size_list(nulls(65536 * 100), 65536, std::vector<bool>(100, true))}}), 100 * 65537, 0},
      {"Struct of a Null and a Utf8 member",
       batch_of({{"s", struct_of({{"n", nulls(3)}, {"t", text}}, {true, true, true})}}), 3 * 3, 5},
      {"Map: entries, keys and values",
       batch_of({{"m", map_of(utf8({"k", "l", "m"}), nulls(3), {2, 1})}}), 2 + 3 * 3, 3},
      {"FixedSizeList<0, Utf8>: one value a row, and no row to visit",
       batch_of({{"l", fixed_size_list(utf8({}), 0, {})}}, kMaxRows), kMaxRows, 0},
      {"FixedSizeBinary: its width", batch_of({{"f", make_array(DataType{.id = TypeId::FixedSizeBinary, .byte_width = 16}, 4, {}, {})}}),
       4, 64},
  };
  for (const Case& c : cases) {
    const Footprint got = all_rows(c.batch);
    expect_footprint(got, c.values, c.bytes, c.what);
  }
}

TEST(BatchFootprintTest, CountsSaturateInsteadOfOverflowing) {
  // 2^31 - 1 rows of lists of 2^31 - 1 Null elements each, twice nested: far beyond 2^63.
  ArrayPtr inner = fixed_size_list(nulls(0), std::numeric_limits<int32_t>::max(), {});
  auto deep = std::make_shared<ArrayData>(*fixed_size_list(inner, std::numeric_limits<int32_t>::max(), {}));
  deep->length = kMaxRows;
  const Footprint got = all_rows(batch_of({{"l", deep}}, kMaxRows));
  EXPECT_EQ(got.values, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(BatchFootprint(batch_of({{"l", deep}}, kMaxRows)).each_row_within({1 << 22, 1 << 22}));
}

TEST(BatchFootprintTest, CountingStopsPastTheLimit) {
  const RecordBatch batch = batch_of({{"v", shared_views(100000, 1000)}});
  const Footprint got = BatchFootprint(batch).rows(0, batch.num_rows, {kNoLimit.values, 5000});
  EXPECT_GT(got.bytes, 5000);
  EXPECT_LT(got.bytes, 100000 * 1000);  // stopped early
}

TEST(BatchFootprintTest, EachRowWithin) {
  const Footprint limit{1 << 22, 1 << 22};
  EXPECT_TRUE(BatchFootprint(batch_of({{"a", nulls(kMaxRows)}, {"b", nulls(kMaxRows)}})).each_row_within(limit));
  EXPECT_TRUE(BatchFootprint(batch_of({}, kMaxRows)).each_row_within(limit));
  EXPECT_FALSE(BatchFootprint(batch_of({{"l", list_of(TypeId::List, nulls(kMaxRows), {0, kMaxRows, 0})}}))
                   .each_row_within(limit));
  // Rows of 2 MiB each: within 4 Mi alone, though the batch is far beyond it.
  EXPECT_TRUE(BatchFootprint(batch_of({{"v", shared_views(1000, 2 << 20)}})).each_row_within(limit));
  EXPECT_FALSE(BatchFootprint(batch_of({{"v", shared_views(1000, 2 << 20)}})).each_row_within({1 << 22, 1 << 20}));
  // One row over the limit among small ones.
  const ArrayPtr lists = list_of(TypeId::List, nulls(10 + (1 << 22)), {1, 2, 1 << 22, 3, 4});
  EXPECT_FALSE(BatchFootprint(batch_of({{"l", lists}})).each_row_within(limit));
  EXPECT_TRUE(BatchFootprint(batch_of({{"l", slice(lists, 3, 2)}})).each_row_within(limit));
}

TEST(BatchFootprintTest, SliceLengths) {
  // Fixed columns: the budget over the row's count, at most max_rows, at most what is left.
  const BatchFootprint nulls3(batch_of({{"a", nulls(1000)}, {"b", nulls(1000)}, {"c", nulls(1000)}}));
  EXPECT_EQ(nulls3.slice_length(0, 65536, {100, 0}), 33);
  EXPECT_EQ(nulls3.slice_length(0, 10, {100, 0}), 10);
  EXPECT_EQ(nulls3.slice_length(990, 65536, {100, 0}), 10);
  EXPECT_EQ(nulls3.slice_length(0, 65536, {1, 0}), 1);  // one row even when it passes the budget
  const BatchFootprint none(batch_of({}, kMaxRows));
  EXPECT_EQ(none.slice_length(0, 65536, {1, 0}), 65536);

  // Varying rows: texts of 1, 1, 1, 100, 1 and 1 bytes, 50 bytes a slice.
  const BatchFootprint texts(batch_of({{"t", utf8({"a", "b", "c", std::string(100, 'x'), "d", "e"})}}));
  const Footprint budget{1000, 50};
  std::vector<int64_t> lengths;
  for (int64_t begin = 0; begin < 6;) {
    const int64_t length = texts.slice_length(begin, 65536, budget);
    lengths.push_back(length);
    begin += length;
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{3, 1, 2}));
}

}  // namespace
}  // namespace morvex::arrow
