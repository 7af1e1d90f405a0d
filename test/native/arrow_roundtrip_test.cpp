// The IPC stream writer: every golden batch (whole and sliced) written and read back gives the
// same schema and values, and the framing, alignment and end marker are as specified byte by byte.
//
// With MORVEX_ARROW_CHUNK_DIR set, the chunks are also written there as <stream>.<batch>.arrows
// (and <stream>.<batch>.slice.arrows for the slots [1, n - 1)), for the apache-arrow check of
// test/arrow_roundtrip.test.mjs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "arrow/format_internal.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow_test_support.h"

namespace morvex::arrow {
namespace {

using testing::batch_diff;

// Encodes record batches as IPC streams, decodes them again and requires the same schema and
// values. RoundTripTest does this for the golden batches and for slices of them, which slice_batch
// builds column by column over the same schema. IpcWriterTest needs no data files: it takes the
// batch from small_batch, walks the written bytes message by message, and also checks that a batch
// with a missing column is refused. expect_round_trip hands its bytes to write_chunk, which saves
// them only when a directory is configured.
RecordBatch slice_batch(const RecordBatch& batch, int64_t offset, int64_t length) {
  RecordBatch out{.schema = batch.schema, .num_rows = length};
  for (const ArrayPtr& column : batch.columns) out.columns.push_back(slice(column, offset, length));
  return out;
}

void write_chunk(const std::vector<uint8_t>& bytes, const std::string& name) {
  const char* dir = std::getenv("MORVEX_ARROW_CHUNK_DIR");
  if (dir == nullptr) return;
  // Binary mode keeps newline bytes in the data from being translated on Windows. The directory
  // must exist already, since opening a file does not create it.
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes `batch`, reads the chunk back: one batch with the same schema and values.
void expect_round_trip(const RecordBatch& batch, const std::string& chunk_name) {
  ArrowResult<std::vector<uint8_t>> chunk = encode_batch_as_ipc_stream(batch);
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  // The chunk is saved before it is read back, so it is there to inspect even when the checks
  // below fail.
  write_chunk(*chunk, chunk_name);
  ArrowResult<IpcStream> back = read_ipc_stream(Buffer::from_vector(*chunk));
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The schemas are compared by value, since the reader builds its own object.
  EXPECT_EQ(*back->schema, *batch.schema);
  ASSERT_EQ(back->batches.size(), 1u);
  EXPECT_EQ(batch_diff(batch, back->batches[0]), "");
}

class RoundTripTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTripTest, EveryBatchAndEverySliceReadsBackUnchanged) {
  const auto path = testing::arrow_testdata_dir() / "golden" / (GetParam() + ".stream");
  if (GetParam() == "missing") GTEST_SKIP() << "no test data";
  ArrowResult<IpcStream> stream = read_ipc_stream(testing::read_file(path));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  for (size_t b = 0; b < stream->batches.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    const RecordBatch& batch = stream->batches[b];
    const std::string name = GetParam() + "." + std::to_string(b);
    expect_round_trip(batch, name + ".arrows");
    // Slices move every layout off offset 0: bitmaps off byte boundaries, offsets off zero,
    // run ends and union children shifted.
    if (batch.num_rows >= 2) expect_round_trip(slice_batch(batch, 1, batch.num_rows - 2), name + ".slice.arrows");
    // For bitmaps, offset 3 starts inside the first byte, and 9 starts at bit 1 of the second. The
    // guard leaves at least one row: a batch of 10 rows gives slots 3 to 9 and slot 3 alone, then
    // slot 9 twice.
    for (int64_t offset : {3, 9}) {
      if (batch.num_rows > offset) {
        expect_round_trip(slice_batch(batch, offset, batch.num_rows - offset), "");
        expect_round_trip(slice_batch(batch, offset, 1), "");
      }
    }
  }
}

// The stem is both the test name and the first part of the chunk file names. The unnamed namespace
// keeps this function apart from the one of the same name in the golden test.
std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& path : testing::files_in(testing::arrow_testdata_dir() / "golden", ".stream")) {
    names.push_back(path.stem().string());
  }
  if (names.empty()) names.push_back("missing");
  return names;
}

INSTANTIATE_TEST_SUITE_P(Golden, RoundTripTest, ::testing::ValuesIn(golden_names()),
                         [](const auto& info) { return info.param; });

// Reads four bytes, lowest first: 0x40, 0x01, 0, 0 give 320. Each byte is widened before its
// shift, so shifting the last by 24 cannot overflow a signed int. The caller must make sure that
// four bytes remain.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

// A column of utf8 values with one null, dictionary encoded, and an int32 column with a null.
RecordBatch small_batch() {
  auto schema = std::make_shared<Schema>();
  // The framing test expects this id, 7, in the dictionary message.
  DataType dictionary{.id = TypeId::Dictionary, .index_type = TypeId::Int8, .dictionary_id = 7};
  dictionary.children.push_back(Field{.type = DataType{.id = TypeId::Utf8}});
  schema->fields.push_back(Field{.name = "tag", .type = dictionary});
  schema->fields.push_back(Field{.name = "n", .type = DataType{.id = TypeId::Int32}, .nullable = false});
  schema->metadata = {{"origin", "test"}};

  auto bytes = [](std::vector<uint8_t> v) { return Buffer::from_vector(std::move(v)); };
  // The type pointers share ownership of the schema but point inside its fields vector. Both
  // fields must therefore be in place before this point, as a later push_back could move them and
  // leave the pointers dangling. The offsets 0, 2 and 5 cut the bytes into "us" and "eu1".
  auto values = std::make_shared<ArrayData>(
      ArrayData{.type = std::shared_ptr<const DataType>(schema, &schema->fields[0].type.children[0].type),
                .length = 2,
                .buffers = {Buffer{}, bytes({0, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0}), bytes({'u', 's', 'e', 'u', '1'})}});
  // Validity bits count from the lowest, so 0b101 marks slots 0 and 2 as valid and slot 1 as null.
  // With the indices 1, 0, 0 the column reads "eu1", null, "us".
  auto tags =
      std::make_shared<ArrayData>(ArrayData{.type = std::shared_ptr<const DataType>(schema, &schema->fields[0].type),
                                            .length = 3,
                                            .null_count = 1,
                                            .buffers = {bytes({0b101}), bytes({1, 0, 0})},
                                            .dictionary = values});
  // This column has no validity buffer and its field is not nullable, so its slots hold 1, 2 and
  // 3.
  auto n =
      std::make_shared<ArrayData>(ArrayData{.type = std::shared_ptr<const DataType>(schema, &schema->fields[1].type),
                                            .length = 3,
                                            .buffers = {Buffer{}, bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})}});
  return RecordBatch{.schema = schema, .num_rows = 3, .columns = {tags, n}};
}

TEST(IpcWriterTest, FramingAlignmentAndEndMarkerAreExact) {
  const RecordBatch batch = small_batch();
  ArrowResult<std::vector<uint8_t>> written = encode_batch_as_ipc_stream(batch);
  ASSERT_TRUE(written.ok()) << written.error().message;
  const std::vector<uint8_t>& bytes = *written;

  // End marker: the continuation marker and a zero length, the last eight bytes.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  // Without the eight bytes of the end marker, the messages fill whole blocks of 64 bytes.
  EXPECT_EQ((bytes.size() - 8) % 64, 0u);

  std::vector<fb::MessageHeader> kinds;
  size_t at = 0;
  // The loop stops when only the end marker is left, since at + 8 then equals the size.
  while (at + 8 < bytes.size()) {
    SCOPED_TRACE("message at byte " + std::to_string(at));
    ASSERT_EQ(at % 64, 0u);
    EXPECT_EQ(u32_at(bytes, at), 0xFFFFFFFFu);
    const uint32_t metadata_length = u32_at(bytes, at + 4);
    // The eight bytes of marker and length count towards the alignment, so a metadata length of
    // 120 fits (128 in total) and one of 128 does not.
    EXPECT_EQ((8 + metadata_length) % 64, 0u);
    std::vector<uint64_t> aligned;
    auto message = verify_message({bytes.data() + at + 8, metadata_length}, aligned);
    ASSERT_TRUE(message.ok()) << message.error().message;
    EXPECT_EQ((*message)->version(), fb::MetadataVersion::V5);
    kinds.push_back((*message)->header_type());
    const int64_t body_length = (*message)->bodyLength();
    EXPECT_EQ(body_length % 64, 0);
    const size_t body_at = at + 8 + metadata_length;

    // The header accessors return null for another kind of message. A schema message thus skips
    // the buffer checks, and a dictionary message supplies the record batch nested in it.
    const fb::RecordBatch* data = (*message)->header_as_RecordBatch();
    if (const fb::DictionaryBatch* d = (*message)->header_as_DictionaryBatch()) {
      EXPECT_EQ(d->id(), 7);
      EXPECT_FALSE(d->isDelta());
      data = d->data();
    }
    if (data != nullptr) {
      EXPECT_EQ(data->compression(), nullptr);
      // Every buffer starts on a multiple of 64 and is followed by zeros up to the next one.
      int64_t expected_offset = 0;
      for (const fb::Buffer* buffer : *data->buffers()) {
        EXPECT_EQ(buffer->offset(), expected_offset);
        const int64_t end = buffer->offset() + buffer->length();
        // Rounds up to the next multiple of 64: an end of 69 gives 128, while 64 stays 64. An
        // empty buffer adds nothing, so the next one starts at the same offset.
        expected_offset = (end + 63) / 64 * 64;
        for (int64_t k = end; k < expected_offset; ++k) EXPECT_EQ(bytes[body_at + k], 0) << "padding byte " << k;
      }
      // Nothing may follow the padding of the last buffer.
      EXPECT_EQ(expected_offset, body_length);
    }
    at = body_at + static_cast<size_t>(body_length);
  }
  // The messages must lead exactly to the end marker, with no gap or overlap.
  EXPECT_EQ(at, bytes.size() - 8);
  // The dictionary has to come before the batch whose indices refer to it.
  EXPECT_EQ(kinds, (std::vector<fb::MessageHeader>{fb::MessageHeader::Schema, fb::MessageHeader::DictionaryBatch,
                                                   fb::MessageHeader::RecordBatch}));

  // And the reader agrees with what was written.
  ArrowResult<IpcStream> back = read_ipc_stream(Buffer::from_vector(bytes));
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_EQ(back->batches.size(), 1u);
  EXPECT_EQ(batch_diff(batch, back->batches[0]), "");
  EXPECT_EQ(StringReader(*back->batches[0].columns[0]->dictionary)[1], "eu1");
}

TEST(IpcWriterTest, RefusesABatchThatDoesNotMatchItsSchema) {
  RecordBatch batch = small_batch();
  // The schema keeps its two fields while one column remains, so the counts in the expected
  // message are 2 and 1.
  batch.columns.pop_back();
  ArrowResult<std::vector<uint8_t>> written = encode_batch_as_ipc_stream(batch);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Expected 2 columns for the schema but found 1");
}

}  // namespace
}  // namespace morvex::arrow
