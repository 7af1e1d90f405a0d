// The stream decoder's state across messages: dictionaries replaced and extended, errors that
// leave the state as it was, zero-copy buffers, and the framings of whole streams.
#include <gtest/gtest.h>

#include "arrow/concatenate_internal.h"
#include "arrow/format_internal.h"
#include "arrow/ipc_decoder.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/validate_internal.h"
#include "arrow_test_support.h"

namespace morvex::arrow {
namespace {

using testing::buffer_of;
using testing::make_array;
using testing::utf8_array;

// One message taken out of a stream. The metadata is an owned copy, so that tests can replace it
// while keeping the body.
struct Message {
  std::vector<uint8_t> metadata;
  Buffer body;
};

// Stops at the end of the stream or at the first error. An error is also recorded as a test
// failure, and the messages read before it are still returned.
std::vector<Message> split(const std::vector<uint8_t>& stream) {
  IpcMessageReader reader(Buffer::from_vector(stream));
  std::vector<Message> out;
  while (true) {
    auto next = reader.next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !next->has_value()) break;
    const IpcMessage& m = **next;
    out.push_back({{m.metadata.data(), m.metadata.data() + m.metadata.size()}, m.body});
  }
  return out;
}

std::shared_ptr<const Schema> tag_schema() {
  // The column stores Int8 indices, and its value type, Utf8, is the single child. Id 0 is the one
  // that the dictionary messages in these tests must name.
  DataType dictionary{.id = TypeId::Dictionary, .index_type = TypeId::Int8, .dictionary_id = 0};
  dictionary.children.push_back(Field{.type = DataType{.id = TypeId::Utf8}});
  return std::make_shared<const Schema>(Schema{.fields = {Field{.name = "tag", .type = dictionary}}});
}

// The messages of a one-column batch of `indices` into `dictionary`: schema, dictionary, batch.
std::vector<Message> tag_messages(const std::vector<std::string>& dictionary, std::initializer_list<int8_t> indices) {
  auto schema = tag_schema();
  ArrayPtr values = utf8_array(dictionary);
  // The type pointer shares ownership of the whole schema while pointing at its first field, so
  // the type lives as long as the column. The first buffer, for validity, is empty because no slot
  // is null.
  auto column =
      std::make_shared<ArrayData>(ArrayData{.type = std::shared_ptr<const DataType>(schema, &schema->fields[0].type),
                                            .length = static_cast<int64_t>(indices.size()),
                                            .buffers = {Buffer{}, buffer_of<int8_t>(indices)},
                                            .dictionary = values});
  auto bytes =
      encode_batch_as_ipc_stream(RecordBatch{.schema = schema, .num_rows = column->length, .columns = {column}});
  EXPECT_TRUE(bytes.ok());
  return split(*bytes);
}

// `dictionary_message` again, with the given id and delta flag.
Message rewrite_dictionary(const Message& dictionary_message, int64_t id, bool delta) {
  // Must live as long as `m`, which points into raw message bytes and may refer to storage held
  // here.
  std::vector<uint64_t> aligned;
  const fb::Message* m = *verify_message(dictionary_message.metadata, aligned);
  const fb::RecordBatch* data = m->header_as_DictionaryBatch()->data();
  flatbuffers::FlatBufferBuilder b;
  // Field nodes and buffer entries are plain flatbuffer structs, so they can be copied by value
  // and written again unchanged. They still describe the body, which is reused as it is.
  std::vector<fb::FieldNode> nodes;
  for (const fb::FieldNode* node : *data->nodes()) nodes.push_back(*node);
  std::vector<fb::Buffer> buffers;
  for (const fb::Buffer* buffer : *data->buffers()) buffers.push_back(*buffer);
  auto batch =
      fb::CreateRecordBatch(b, data->length(), b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers));
  // Flatbuffers are built from the inside out: the record batch, then the dictionary header around
  // it, then the message. Starting a table while another is open is not allowed.
  auto header = fb::CreateDictionaryBatch(b, id, batch, delta);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::DictionaryBatch, header.Union(),
                             m->bodyLength()));
  // Copies the finished bytes out, since the builder frees its memory on return.
  return {{b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()}, dictionary_message.body};
}

// `batch_message` again, declaring a compressed body.
Message with_compression(const Message& batch_message) {
  std::vector<uint64_t> aligned;
  const fb::Message* m = *verify_message(batch_message.metadata, aligned);
  const fb::RecordBatch* data = m->header_as_RecordBatch();
  flatbuffers::FlatBufferBuilder b;
  std::vector<fb::FieldNode> nodes;
  for (const fb::FieldNode* node : *data->nodes()) nodes.push_back(*node);
  std::vector<fb::Buffer> buffers;
  for (const fb::Buffer* buffer : *data->buffers()) buffers.push_back(*buffer);
  // Only the metadata claims LZ4; the body bytes stay uncompressed. The decoder therefore has to
  // refuse the message on the declaration alone.
  auto batch =
      fb::CreateRecordBatch(b, data->length(), b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers),
                            fb::CreateBodyCompression(b, fb::CompressionType::LZ4_FRAME));
  b.Finish(
      fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch.Union(), m->bodyLength()));
  return {{b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()}, batch_message.body};
}

// Resolves each row through the dictionary attached to the batch itself, not through the decoder's
// current one. Indices {2, 0} into {"a", "b", "c"} give "c", "a".
std::vector<std::string> texts(const RecordBatch& batch) {
  const ArrayData& column = *batch.columns[0];
  std::vector<std::string> out;
  for (int64_t i = 0; i < column.length; ++i) {
    out.emplace_back(column.is_null(i) ? "null" : StringReader(*column.dictionary)[IndexReader(column)[i]]);
  }
  return out;
}

ArrowResult<DecodedMessage> decode(StreamDecoder& decoder, const Message& m) {
  return decoder.decode(m.metadata, m.body);
}

// One decoder goes through three dictionary states under id 0: {"a", "b"}, then "c" added by a
// delta, then {"x"} alone. A batch is decoded in each state.
TEST(StreamDecoderTest, DictionariesAreReplacedAndExtendedWhileEarlierBatchesKeepTheirs) {
  const auto first = tag_messages({"a", "b"}, {0, 1});
  const auto delta_source = tag_messages({"c"}, {0});
  const auto second = tag_messages({"a", "b", "c"}, {2, 0});
  const auto replacement = tag_messages({"x"}, {0});

  StreamDecoder decoder;
  ASSERT_TRUE(decode(decoder, first[0]).ok());
  auto dictionary = decode(decoder, first[1]);
  ASSERT_TRUE(dictionary.ok()) << dictionary.error().message;
  EXPECT_EQ(dictionary->kind, MessageKind::DictionaryBatch);
  EXPECT_FALSE(dictionary->is_delta);
  auto batch1 = decode(decoder, first[2]);
  ASSERT_TRUE(batch1.ok()) << batch1.error().message;

  // The source stream carries "c" as an ordinary dictionary. Setting the delta flag turns it into
  // an extension of the two entries already held.
  auto delta = decode(decoder, rewrite_dictionary(delta_source[1], 0, true));
  ASSERT_TRUE(delta.ok()) << delta.error().message;
  EXPECT_TRUE(delta->is_delta);
  EXPECT_EQ(delta->dictionary_id, 0);
  // Only the batch of `second` is sent, not its dictionary. Its index 2 can resolve only if the
  // delta was appended after "a" and "b".
  auto batch2 = decode(decoder, second[2]);
  ASSERT_TRUE(batch2.ok()) << batch2.error().message;

  // The same id without the delta flag replaces all three entries, so index 0 now means "x".
  ASSERT_TRUE(decode(decoder, replacement[1]).ok());
  auto batch3 = decode(decoder, replacement[2]);
  ASSERT_TRUE(batch3.ok()) << batch3.error().message;

  // Read only after every dictionary change, so a decoder that altered a dictionary in place would
  // show up here as wrong texts in the earlier batches.
  EXPECT_EQ(texts(batch1->batch), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(batch2->batch), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(texts(batch3->batch), (std::vector<std::string>{"x"}));
  // Lengths 2 and 3 show that the delta produced a longer dictionary for later batches without
  // growing the one that the first batch holds.
  EXPECT_EQ(batch1->batch.columns[0]->dictionary->length, 2);
  EXPECT_EQ(batch2->batch.columns[0]->dictionary->length, 3);
  // Index 2 was out of range before the delta arrived.
  StreamDecoder fresh;
  ASSERT_TRUE(decode(fresh, first[0]).ok());
  ASSERT_TRUE(decode(fresh, first[1]).ok());
  auto early = decode(fresh, second[2]);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "Expected a dictionary index below 2 but found 2 at slot 0 (column 0 \"tag\")");
}

TEST(StreamDecoderTest, ABadMessageIsAnErrorAndLeavesTheStateAsItWas) {
  const auto good = tag_messages({"a", "b"}, {1, 0});
  Message short_body = good[2];
  // Drops the last body byte while the metadata still declares the full size.
  short_body.body = good[2].body.slice(0, good[2].body.size() - 1);
  struct Case {
    const char* what;
    std::vector<Message> before;  // decoded first, each must succeed
    Message message;
    ErrorCode code;
    std::string error;
  };
  // `good` holds the schema, the dictionary and the batch, in that order. Each `before` must be a
  // prefix of it, because its size is also the index at which the good stream resumes after the
  // error.
  const Case cases[] = {
      {"batch before the schema",
       {},
       good[2],
       ErrorCode::Invalid,
       "Expected a schema message first but found a record batch"},
      {"second schema",
       {good[0]},
       good[0],
       ErrorCode::Invalid,
       "Expected a dictionary or record batch message but found a second schema"},
      {"batch before its dictionary",
       {good[0]},
       good[2],
       ErrorCode::Invalid,
       "Expected a dictionary batch for id 0 before its first use but found none"},
      {"delta before the dictionary",
       {good[0]},
       rewrite_dictionary(good[1], 0, true),
       ErrorCode::Invalid,
       "Expected a dictionary for id 0 before its delta but found none"},
      {"undeclared dictionary",
       {good[0]},
       rewrite_dictionary(good[1], 5, false),
       ErrorCode::Invalid,
       "Expected a dictionary id that the schema declares but found 5"},
      {"compressed body",
       {good[0], good[1]},
       with_compression(good[2]),
       ErrorCode::NotSupported,
       "Expected an uncompressed body but found one compressed with LZ4_FRAME"},
      {"body shorter than declared",
       {good[0], good[1]},
       short_body,
       ErrorCode::Invalid,
       "Expected a body of " + std::to_string(good[2].body.size()) + " bytes but found " +
           std::to_string(good[2].body.size() - 1)},
      {"not a flatbuffer",
       {},
       Message{{1, 2, 3}, Buffer{}},
       ErrorCode::Invalid,
       "Expected a valid flatbuffer Message but found 3 bytes that fail verification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDecoder decoder;
    for (const Message& m : c.before) ASSERT_TRUE(decode(decoder, m).ok());
    // Taken just before the failing call, to show that a rejected message neither sets nor
    // replaces the schema.
    const auto schema_before = decoder.schema();
    auto result = decode(decoder, c.message);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(decoder.schema(), schema_before);
    // The rest of the good stream still decodes.
    for (size_t i = c.before.size(); i < good.size(); ++i) {
      // Proves more than the schema check: a dictionary lost or half applied by the bad message
      // would make one of these decodes fail.
      auto next = decode(decoder, good[i]);
      EXPECT_TRUE(next.ok()) << "message " << i << ": " << next.error().message;
    }
  }
}

TEST(StreamDecoderTest, ArraysReferenceTheBodyAndMisalignedBuffersAreCopied) {
  const auto path = testing::arrow_testdata_dir() / "golden" / "generated_primitive.stream";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no test data";
  IpcMessageReader reader(testing::read_file(path));
  // Relies on the file having no dictionary messages, so that its second message is already a
  // record batch.
  auto schema = *reader.next();
  auto batch = *reader.next();
  StreamDecoder decoder;
  ASSERT_TRUE(decoder.decode(schema->metadata.span(), schema->body).ok());

  const Buffer& body = batch->body;
  auto aligned = decoder.decode(batch->metadata.span(), body);
  ASSERT_TRUE(aligned.ok()) << aligned.error().message;
  for (const ArrayPtr& column : aligned->batch.columns) {
    for (const Buffer& buffer : column->buffers) {
      // An absent buffer has no address that could lie inside the body.
      if (buffer.data() == nullptr) continue;
      // The address range shows that the array reads the body's own bytes, and the equal owner
      // shows that it also keeps them alive.
      EXPECT_GE(buffer.data(), body.data());
      EXPECT_LE(buffer.data() + buffer.size(), body.data() + body.size());
      EXPECT_EQ(buffer.owner(), body.owner());  // shared, not copied
    }
  }

  // A body handed over in a string (as protobuf gives it) is referenced as well.
  const Buffer text = Buffer::from_string(std::string(body.view()));
  StreamDecoder from_text;
  ASSERT_TRUE(from_text.decode(schema->metadata.span(), schema->body).ok());
  auto referenced = from_text.decode(batch->metadata.span(), text);
  ASSERT_TRUE(referenced.ok()) << referenced.error().message;
  // Buffer 1 holds the values of this fixed-width column; buffer 0 is its validity bitmap.
  EXPECT_EQ(referenced->batch.columns[2]->buffers[1].owner(), text.owner());

  // The same body one byte off alignment: values are the same, every typed buffer aligned.
  std::vector<uint8_t> shifted(body.size() + 1);
  // Byte 0 is filler. Data at body offset 64 now sits at offset 65 of the vector, so 8-byte values
  // can no longer be read in place.
  std::memcpy(shifted.data() + 1, body.data(), body.size());
  const Buffer whole = Buffer::from_vector(std::move(shifted));
  StreamDecoder again;
  ASSERT_TRUE(again.decode(schema->metadata.span(), schema->body).ok());
  auto copied = again.decode(batch->metadata.span(), whole.slice(1, body.size()));
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  // Compared with the aligned decode, so a copy that fixed the alignment but took the wrong bytes
  // would be noticed.
  EXPECT_EQ(testing::batch_diff(aligned->batch, copied->batch), "");
  for (const ArrayPtr& column : copied->batch.columns) {
    const int width = bit_width(*column->type);
    // Values of one byte or less fit any address. Wider ones must start at a multiple of their
    // size: for 32 bits, the address modulo 4 must be 0.
    if (width > 8) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(column->buffers[1].data()) % (width / 8), 0u);
    }
  }
}

// A delta may extend a dictionary of any value type: every golden column (and its first row alone,
// to shift the second part) appended to itself stays valid and holds both parts' values.
TEST(StreamDecoderTest, DeltasAppendEveryLayout) {
  const auto files = testing::files_in(testing::arrow_testdata_dir() / "golden", ".stream");
  if (files.empty()) GTEST_SKIP() << "no test data";
  for (const auto& path : files) {
    auto stream = read_ipc_stream(testing::read_file(path));
    ASSERT_TRUE(stream.ok());
    for (const RecordBatch& batch : stream->batches) {
      for (size_t c = 0; c < batch.columns.size(); ++c) {
        SCOPED_TRACE(path.stem().string() + " column " + std::to_string(c));
        const ArrayPtr& column = batch.columns[c];
        // A first part of one row puts the second part at bit 1 of the joined bitmaps, so
        // whole-byte copying would give wrong bits. The minimum keeps the slice within a column
        // that has no rows.
        for (const ArrayPtr& first : {column, slice(column, 0, std::min<int64_t>(1, column->length))}) {
          auto joined = concatenate(first, column);
          ASSERT_TRUE(joined.ok()) << joined.error().message;
          // Validated before any value is compared, because the comparison reads through offsets
          // and indices that a bad join could have left out of range.
          auto valid = validate_array(**joined);
          ASSERT_TRUE(valid.ok()) << valid.error().message;
          ASSERT_EQ((*joined)->length, first->length + column->length);
          // Cuts the joined array back into its two parts. With a first part of 1 row and a column
          // of 5, these are row 0 and rows 1 to 5.
          EXPECT_EQ(testing::array_diff(*slice(*joined, 0, first->length), *first), "");
          EXPECT_EQ(testing::array_diff(*slice(*joined, first->length, column->length), *column), "");
        }
      }
    }
  }
}

// The stream again with the legacy framing: a 4-byte length before each message, no marker.
std::vector<uint8_t> legacy_framing(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  IpcMessageReader reader(Buffer::from_vector(stream));
  while (true) {
    auto next = reader.next();
    if (!next.ok() || !next->has_value()) break;
    const IpcMessage& m = **next;
    // Keep the body 8-byte aligned: pad the metadata so that 4 + metadata is a multiple of 8.
    const size_t padded = (m.metadata.size() + 4 + 7) / 8 * 8 - 4;
    // For 200 bytes of metadata, `padded` is 211 / 8 * 8 - 4 = 204, and 4 + 204 = 208 is a
    // multiple of 8. The length written includes the padding, so that a reader finds the body
    // right after it.
    const uint32_t length = static_cast<uint32_t>(padded);
    // Written as little-endian: 204 becomes the bytes 204, 0, 0, 0.
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(length >> (8 * k)));
    out.insert(out.end(), m.metadata.data(), m.metadata.data() + m.metadata.size());
    out.resize(out.size() + padded - m.metadata.size(), 0);
    out.insert(out.end(), m.body.data(), m.body.data() + m.body.size());
  }
  // A length of zero ends a stream in this framing.
  out.insert(out.end(), 4, 0);
  return out;
}

TEST(IpcStreamReaderTest, ReadsTheLegacyFramingAndEndsWithoutAMarker) {
  const auto path = testing::arrow_testdata_dir() / "golden" / "generated_nested.stream";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no test data";
  const std::vector<uint8_t> modern = testing::read_bytes(path);
  auto expected = read_ipc_stream(Buffer::from_vector(modern));
  ASSERT_TRUE(expected.ok());

  auto legacy = read_ipc_stream(Buffer::from_vector(legacy_framing(modern)));
  ASSERT_TRUE(legacy.ok()) << legacy.error().message;
  // The counts must match before the loop, which indexes both lists with the same `b`.
  ASSERT_EQ(legacy->batches.size(), expected->batches.size());
  for (size_t b = 0; b < expected->batches.size(); ++b) {
    EXPECT_EQ(testing::batch_diff(expected->batches[b], legacy->batches[b]), "");
  }

  // Without the end marker the stream simply ends; cut inside a message it is an error.
  auto unmarked = read_ipc_stream(Buffer::from_vector({modern.begin(), modern.end() - 8}));
  // The 8 bytes cut off are the modern end marker: a 4-byte continuation marker and a zero length.
  ASSERT_TRUE(unmarked.ok()) << unmarked.error().message;
  EXPECT_EQ(unmarked->batches.size(), expected->batches.size());
  // Removes the 8-byte marker and 12 bytes more, which come from the last message's body.
  auto cut = read_ipc_stream(Buffer::from_vector({modern.begin(), modern.end() - 20}));
  ASSERT_FALSE(cut.ok());
  // Matches only the start of the message, as the byte counts after it depend on the test file.
  EXPECT_NE(cut.error().message.find("Expected a message body of"), std::string::npos) << cut.error().message;
  // Ending early is accepted only after the schema, so a stream of no bytes is an error rather
  // than an empty result.
  auto empty = read_ipc_stream(Buffer{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Expected a schema message but found the end of the stream");
}

}  // namespace
}  // namespace morvex::arrow
