// The raw serializer: each batch becomes one complete IPC stream that reads back to the batch.
#include <gtest/gtest.h>

#include "arrow/ipc_reader.h"
#include "arrow_test_support.h"
#include "serializer/raw_serializer.h"
#include "serializer_fixtures.h"

namespace morvex::serializer {
namespace {

using namespace morvex::fixtures;

// The batch that the chunk holds, read back by our decoder.
arrow::RecordBatch read_back(const IpcChunk& chunk) {
  // The decoder takes a Buffer, so the bytes of the chunk are copied into one.
  auto stream = arrow::read_ipc_stream(arrow::Buffer::copy_of(chunk.bytes.data(), chunk.bytes.size()));
  EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().message);
  // The expectation above does not stop the function, and the ASSERT macros cannot be used in a
  // function that returns a value. The stream is therefore tested again, and an empty batch is
  // returned instead of indexing one that is not there.
  if (!stream.ok() || stream->batches.size() != 1) {
    ADD_FAILURE() << "expected one batch";
    return {};
  }
  return std::move(stream->batches[0]);
}

TEST(RawSerializerTest, AChunkIsOneCompleteStreamThatReadsBackToTheBatch) {
  // Used twice: sliced to null, 3, 4 for the first column, and whole as the child of the list
  // column, whose lengths 2, null, 2 use up its four values. Both columns have three rows.
  const ArrayPtr ints = primitive<int32_t>(type_of(TypeId::Int32), {1, std::nullopt, 3, 4});
  const arrow::RecordBatch batch = batch_of({
      {"i", arrow::slice(ints, 1, 3)},
      {"s", utf8({"x", std::nullopt, "a longer text"})},
      {"l", list_of(TypeId::List, ints, {2, std::nullopt, 2})},
      {"d", dictionary_of<int8_t>(TypeId::Int8, utf8({"p", "q"}), {1, std::nullopt, 0})},
      {"st", struct_of({{"a", primitive<double>(type_of(TypeId::Float64), {0.5, 1, 2})}}, {true, false, true})},
  });
  auto chunk = ipc_chunk_from_batch(batch);
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  const std::vector<uint8_t>& bytes = chunk->bytes;
  // Makes sure that the ranges of 4 and 8 bytes taken below lie inside the chunk.
  ASSERT_GE(bytes.size(), 16u);
  // An Arrow IPC message opens with the continuation marker of four 0xFF bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The stream ends with the same marker and a length of zero, which tells a reader that no
  // further message follows.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));

  const arrow::RecordBatch back = read_back(*chunk);
  // The loop indexes the decoded columns by the count of the source, so a difference must end the
  // test here.
  ASSERT_EQ(back.columns.size(), batch.columns.size());
  EXPECT_EQ(back.num_rows, 3);
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    // Dictionary ids are the writer's own; the values must match slot by slot.
    for (int64_t m = 0; m < batch.num_rows; ++m) {
      EXPECT_EQ(arrow::testing::detail::slot_diff(*batch.columns[c], m, *back.columns[c], m, 0), "")
          << batch.schema->fields[c].name << " row " << m;
    }
  }
}

// A batch without rows must still be written, since read_back demands exactly one batch in the
// stream.
TEST(RawSerializerTest, ABatchWithoutRowsGivesAChunkWithAnEmptyBatch) {
  auto chunk = ipc_chunk_from_batch(batch_of({{"i", primitive<int32_t>(type_of(TypeId::Int32), {})}}));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(read_back(*chunk).num_rows, 0);
}

TEST(RawSerializerTest, EveryGoldenBatchReadsBackFromItsOwnChunk) {
  const auto dir = arrow::testing::arrow_testdata_dir() / "golden";
  const auto streams = arrow::testing::files_in(dir, ".stream");
  // Skips when the directory gives no stream files, so that missing data does not count as a pass.
  if (streams.empty()) GTEST_SKIP() << "no test data in " << dir;
  for (const auto& path : streams) {
    auto stream = arrow::read_ipc_stream(arrow::testing::read_file(path));
    ASSERT_TRUE(stream.ok()) << path;
    for (const arrow::RecordBatch& batch : stream->batches) {
      // A golden stream may hold several batches, but each is written alone, so its chunk must
      // carry the schema and any dictionaries it needs.
      auto chunk = ipc_chunk_from_batch(batch);
      ASSERT_TRUE(chunk.ok()) << path << ": " << chunk.error().message;
      EXPECT_EQ(arrow::testing::batch_diff(batch, read_back(*chunk)), "") << path;
    }
  }
}

}  // namespace
}  // namespace morvex::serializer
