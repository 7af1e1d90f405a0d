// Decoding of IPC messages: verify the flatbuffer, map every node and buffer of a batch onto the
// body (checking each against it), then validate the arrays in full before handing them out.
#include "arrow/ipc_decoder.h"

#include <string>

#include "arrow/concatenate_internal.h"
#include "arrow/format_internal.h"
#include "arrow/validate_internal.h"

namespace morvex::arrow {

// Names the decoder's dictionary state for the functions below.
struct DecoderAccess {
  using Dictionaries = std::unordered_map<int64_t, StreamDecoder::Dictionary>;
};

namespace {

using Dictionaries = DecoderAccess::Dictionaries;
using Status = Expected<void, ArrowError>;

// Returns the kind with its article so that it fits in mid-sentence in the errors of decode. A
// header outside the five named kinds, NONE included, is reported by its number.
std::string message_name(fb::MessageHeader header) {
  switch (header) {
    case fb::MessageHeader::Schema:
      return "a schema";
    case fb::MessageHeader::DictionaryBatch:
      return "a dictionary batch";
    case fb::MessageHeader::RecordBatch:
      return "a record batch";
    case fb::MessageHeader::Tensor:
      return "a tensor";
    case fb::MessageHeader::SparseTensor:
      return "a sparse tensor";
    default:
      return "message header " + std::to_string(static_cast<int>(header));
  }
}

// Records the value type of every dictionary id the schema declares; one id keeps one value type.
Status collect_dictionaries(const std::shared_ptr<const Schema>& owner, const DataType& type, Dictionaries& out) {
  // Children[0] of a Dictionary type is the type of its values. Several fields may share one id,
  // and the first one met fixes the value type the later ones are compared with.
  if (type.id == TypeId::Dictionary) {
    const DataType& values = type.children[0].type;
    auto [it, inserted] = out.try_emplace(type.dictionary_id);
    if (inserted) {
      // An aliasing pointer: it points at the type nested inside the schema but shares ownership
      // of the whole schema, so nothing is copied and the type lives as long as any holder of the
      // pointer.
      it->second.value_type = std::shared_ptr<const DataType>(owner, &values);
    } else if (!(*it->second.value_type == values)) {
      return invalid("Expected one value type for dictionary " + std::to_string(type.dictionary_id) + " but found " +
                     to_string(*it->second.value_type) + " and " + to_string(values));
    }
  }
  // The recursion also enters the value type of a dictionary, so a dictionary whose values contain
  // another dictionary registers both ids.
  for (const Field& child : type.children) MORVEX_RETURN_IF_ERROR(collect_dictionaries(owner, child.type, out));
  return {};
}

// Alignment that typed reads of a buffer need (its element width, at most 8).
size_t element_alignment(int64_t width) { return width >= 8 ? 8 : width >= 4 ? 4 : width >= 2 ? 2 : 1; }

// Walks the nodes and buffers of one RecordBatch table in schema order.
class BatchReader {
 public:
  // The three vectors come straight from the table and are null when the message leaves them out.
  // Body and dictionaries are held by reference, so both must outlive the reader.
  BatchReader(const fb::RecordBatch& batch, const Buffer& body, fb::MetadataVersion version,
              const Dictionaries& dictionaries)
      : nodes_(batch.nodes()),
        buffers_(batch.buffers()),
        variadic_counts_(batch.variadicBufferCounts()),
        body_(body),
        version_(version),
        dictionaries_(dictionaries) {}

  // Takes the node of this array, then its buffers, then recurses into the children, because the
  // message lists nodes and buffers in that depth-first order. A Struct of an Int32 and a Utf8
  // takes 3 nodes and 6 buffers: the struct's bitmap, bitmap and values of the Int32, then bitmap,
  // offsets and bytes of the Utf8. Taking one too many or too few would shift everything after it.
  ArrowResult<ArrayPtr> read(const std::shared_ptr<const DataType>& type) {
    MORVEX_TRY(const fb::FieldNode* node, next_node());
    auto array = std::make_shared<ArrayData>();
    array->type = type;
    array->length = node->length();
    array->null_count = node->null_count();
    // Slot 0 is kept for the validity bitmap even when there is none, so the buffers pushed later
    // start at index 1 for every type.
    array->buffers.resize(1);

    const TypeId id = type->id;
    switch (id) {
      case TypeId::Null:
        // A Null array takes no buffer from the message, and its null count is set to the length
        // whatever the node declared.
        array->null_count = array->length;
        break;
      case TypeId::SparseUnion:
      case TypeId::DenseUnion: {
        // Before V5, unions carried a validity bitmap slot.
        if (version_ < fb::MetadataVersion::V5) MORVEX_RETURN_IF_ERROR(next_buffer(1));
        if (array->null_count != 0) {
          return invalid("Expected null count 0 for a union (which has no validity bitmap) but found " +
                         std::to_string(array->null_count));
        }
        // One byte of type id per slot; a dense union adds a 4-byte offset into the chosen child.
        MORVEX_RETURN_IF_ERROR(push_buffer(*array, 1));
        if (id == TypeId::DenseUnion) MORVEX_RETURN_IF_ERROR(push_buffer(*array, 4));
        break;
      }
      // No buffer is taken here: the run ends and the values are both children, read by the loop
      // below.
      case TypeId::RunEndEncoded:
        if (array->null_count != 0) {
          return invalid("Expected null count 0 for a run-end encoded array but found " +
                         std::to_string(array->null_count));
        }
        break;
      default: {
        // The bitmap is taken from the sequence even when it is then dropped. Otherwise the next
        // read would mistake it for offsets or values.
        MORVEX_TRY(Buffer validity, next_buffer(1));
        // Without nulls the bitmap says nothing: readers then see no bitmap at all.
        if (array->null_count != 0) array->buffers[0] = std::move(validity);
        MORVEX_RETURN_IF_ERROR(read_layout_buffers(*array));
        break;
      }
    }

    // The child of a Dictionary type describes values that travel in their own dictionary batch,
    // so it has no node or buffers here and is skipped. Other children get an aliasing pointer
    // that keeps the root of the type alive.
    for (size_t i = 0; i < type->children.size() && id != TypeId::Dictionary; ++i) {
      MORVEX_TRY(ArrayPtr child, read(std::shared_ptr<const DataType>(type, &type->children[i].type)));
      array->children.push_back(std::move(child));
    }
    if (id == TypeId::Dictionary) {
      // An id that the schema declares has an entry from the start, but its values stay null until
      // a dictionary batch fills them. The array takes the dictionary as it stands now; a later
      // batch puts another array in the entry and leaves this one as it was.
      auto it = dictionaries_.find(type->dictionary_id);
      if (it == dictionaries_.end() || it->second.values == nullptr) {
        return invalid("Expected a dictionary batch for id " + std::to_string(type->dictionary_id) +
                       " before its first use but found none");
      }
      array->dictionary = it->second.values;
    }
    return ArrayPtr(std::move(array));
  }

  // Every node, buffer and variadic count of the message must belong to a field.
  Status expect_all_used() const {
    // Meaningful only after the last column has been read, when the three positions equal what the
    // schema needs. A single Int32 column needs 1 node and 2 buffers, so a message with 3 buffers
    // is refused.
    const size_t nodes = nodes_ == nullptr ? 0 : nodes_->size();
    const size_t buffers = buffers_ == nullptr ? 0 : buffers_->size();
    const size_t counts = variadic_counts_ == nullptr ? 0 : variadic_counts_->size();
    if (node_index_ != nodes) {
      return invalid("Expected " + std::to_string(node_index_) + " field nodes for the schema but found " +
                     std::to_string(nodes));
    }
    if (buffer_index_ != buffers) {
      return invalid("Expected " + std::to_string(buffer_index_) + " buffers for the schema but found " +
                     std::to_string(buffers));
    }
    if (variadic_index_ != counts) {
      return invalid("Expected " + std::to_string(variadic_index_) +
                     " variadic buffer counts for the schema but found " + std::to_string(counts));
    }
    return {};
  }

 private:
  // Pushes what follows the validity bitmap, which read has already taken, in the order the format
  // lays it out. The alignment passed is that of the elements later read from the buffer.
  Status read_layout_buffers(ArrayData& array) {
    const DataType& type = *array.type;
    switch (type.id) {
      case TypeId::Binary:
      case TypeId::Utf8:
        MORVEX_RETURN_IF_ERROR(push_buffer(array, 4));
        return push_buffer(array, 1);
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        MORVEX_RETURN_IF_ERROR(push_buffer(array, 8));
        return push_buffer(array, 1);
      case TypeId::BinaryView:
      case TypeId::Utf8View: {
        MORVEX_RETURN_IF_ERROR(push_buffer(array, 4));
        const size_t counts = variadic_counts_ == nullptr ? 0 : variadic_counts_->size();
        if (variadic_index_ >= counts) {
          return invalid("Expected a variadic buffer count for a " + to_string(type) + " array but found none");
        }
        // Each view array takes one count, in schema order, telling how many data buffers follow
        // its views. Skipping it would hand this count to the next view array.
        const int64_t count = variadic_counts_->Get(static_cast<flatbuffers::uoffset_t>(variadic_index_++));
        // Checked before the loop, so a huge count fails at once. With 5 buffers in the message
        // and 3 taken, 2 are left and a count of 3 is refused. The subtraction can't wrap, as the
        // position moves only while it is below the buffer count.
        const int64_t left = static_cast<int64_t>(buffer_count() - buffer_index_);
        if (count < 0 || count > left) {
          return invalid("Expected a variadic buffer count from 0 to the " + std::to_string(left) +
                         " buffers left but found " + std::to_string(count));
        }
        for (int64_t i = 0; i < count; ++i) MORVEX_RETURN_IF_ERROR(push_buffer(array, 1));
        return {};
      }
      case TypeId::List:
      case TypeId::Map:
        return push_buffer(array, 4);
      case TypeId::LargeList:
        return push_buffer(array, 8);
      case TypeId::ListView:
        // Offsets first, then sizes, both of the same width.
        MORVEX_RETURN_IF_ERROR(push_buffer(array, 4));
        return push_buffer(array, 4);
      case TypeId::LargeListView:
        MORVEX_RETURN_IF_ERROR(push_buffer(array, 8));
        return push_buffer(array, 8);
      case TypeId::FixedSizeList:
      case TypeId::Struct:
        return {};
      case TypeId::Dictionary:
        // The buffer holds the indices, so their width decides: 16-bit indices give 16 / 8 = 2 and
        // an alignment of 2.
        return push_buffer(array, element_alignment(bit_width(DataType{.id = type.index_type}) / 8));
      // A width below one byte divides to 0, which element_alignment turns into 1; widths above 8
      // bytes are capped at 8.
      default:
        // Boolean and the fixed-width types: one buffer of values.
        return push_buffer(array, element_alignment(bit_width(type) / 8));
    }
  }

  size_t buffer_count() const { return buffers_ == nullptr ? 0 : buffers_->size(); }

  ArrowResult<const fb::FieldNode*> next_node() {
    const size_t count = nodes_ == nullptr ? 0 : nodes_->size();
    if (node_index_ >= count) {
      return invalid("Expected a field node for every array of the schema but found only " + std::to_string(count));
    }
    const fb::FieldNode* node = nodes_->Get(static_cast<flatbuffers::uoffset_t>(node_index_++));
    // Bounding the length here, before it reaches an ArrayData, keeps later arithmetic on lengths
    // far from the int64 limit.
    if (node->length() < 0 || node->length() > kMaxArrayLength) {
      return invalid("Expected an array length from 0 to " + std::to_string(kMaxArrayLength) + " but found " +
                     std::to_string(node->length()));
    }
    // A count of -1 for "unknown" is refused too: read relies on 0 meaning that there are no
    // nulls.
    if (node->null_count() < 0 || node->null_count() > node->length()) {
      return invalid("Expected a null count from 0 to the length " + std::to_string(node->length()) + " but found " +
                     std::to_string(node->null_count()));
    }
    return node;
  }

  // The next buffer as a slice of the body; copied into aligned memory when its address does not
  // suit `alignment`. An empty buffer is absent (null data).
  ArrowResult<Buffer> next_buffer(size_t alignment) {
    if (buffer_index_ >= buffer_count()) {
      return invalid("Expected a buffer for every array of the schema but found only " +
                     std::to_string(buffer_count()));
    }
    const size_t index = buffer_index_++;
    const fb::Buffer* b = buffers_->Get(static_cast<flatbuffers::uoffset_t>(index));
    const int64_t offset = b->offset();
    const int64_t length = b->length();
    const int64_t size = static_cast<int64_t>(body_.size());
    // Compares without adding offset and length, whose sum could overflow. Once the offset is
    // known to be at most the size, size - offset can't be negative. In a body of 64 bytes, offset
    // 56 with length 16 fails because 16 > 8.
    if (offset < 0 || length < 0 || offset > size || length > size - offset) {
      return invalid("Expected buffer " + std::to_string(index) + " inside the body of " + std::to_string(size) +
                     " bytes but found offset " + std::to_string(offset) + " and length " + std::to_string(length));
    }
    if (length == 0) return Buffer{};
    const uint8_t* data = body_.data() + offset;
    // The address is tested rather than the offset, since the body may itself start at any
    // address: a body at an address 4 past a multiple of 8 misaligns an 8-byte buffer at offset 8.
    if (reinterpret_cast<uintptr_t>(data) % alignment != 0) return Buffer::copy_of(data, static_cast<size_t>(length));
    return body_.slice(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

  Status push_buffer(ArrayData& array, size_t alignment) {
    MORVEX_TRY(Buffer buffer, next_buffer(alignment));
    array.buffers.push_back(std::move(buffer));
    return {};
  }

  const flatbuffers::Vector<const fb::FieldNode*>* nodes_;
  const flatbuffers::Vector<const fb::Buffer*>* buffers_;
  const flatbuffers::Vector<int64_t>* variadic_counts_;
  const Buffer& body_;
  fb::MetadataVersion version_;
  const Dictionaries& dictionaries_;
  // Positions of the next unread entry. They are shared by the whole recursion and only move
  // forward, so one reader serves one pass over one batch.
  size_t node_index_ = 0;
  size_t buffer_index_ = 0;
  size_t variadic_index_ = 0;
};

// The verifier checks only 4-byte alignment for vectors; ours hold 8-byte values.
template <class Vector>
bool aligned_to_8(const Vector* vector) {
  // An absent or empty vector passes, as it has no elements to read.
  return vector == nullptr || vector->size() == 0 || reinterpret_cast<uintptr_t>(vector->Data()) % 8 == 0;
}

// Checks the batch table itself: length, no compression, vectors readable in place.
Status check_batch_header(const fb::RecordBatch& batch) {
  // Must run before BatchReader touches the vectors, because it reads their 8-byte fields in
  // place.
  if (!aligned_to_8(batch.nodes()) || !aligned_to_8(batch.buffers()) || !aligned_to_8(batch.variadicBufferCounts())) {
    return invalid(
        "Expected the nodes, buffers and variadic counts of a batch aligned to 8 bytes but found them "
        "misaligned");
  }
  // Refused before any buffer is mapped, since compressed bytes would otherwise be taken for
  // offsets and values.
  if (const fb::BodyCompression* compression = batch.compression()) {
    const char* codec = compression->codec() == fb::CompressionType::LZ4_FRAME ? "LZ4_FRAME"
                        : compression->codec() == fb::CompressionType::ZSTD    ? "ZSTD"
                                                                               : "unknown";
    return not_supported(std::string("Expected an uncompressed body but found one compressed with ") + codec);
  }
  if (batch.length() < 0 || batch.length() > kMaxArrayLength) {
    return invalid("Expected a batch length from 0 to " + std::to_string(kMaxArrayLength) + " but found " +
                   std::to_string(batch.length()));
  }
  return {};
}

// Reads and validates the columns of `batch` for the given column types.
ArrowResult<std::vector<ArrayPtr>> read_columns(const fb::RecordBatch& batch, const Buffer& body,
                                                fb::MetadataVersion version, const Dictionaries& dictionaries,
                                                const std::vector<std::shared_ptr<const DataType>>& types,
                                                const std::vector<std::string_view>& names) {
  // Types and names run in parallel: names[i] is used only to say where an error lies. Structure
  // comes first, contents last: all columns are mapped and the leftovers checked before any array
  // is validated.
  MORVEX_RETURN_IF_ERROR(check_batch_header(batch));
  BatchReader reader(batch, body, version, dictionaries);
  std::vector<ArrayPtr> columns;
  columns.reserve(types.size());
  for (const auto& type : types) {
    MORVEX_TRY(ArrayPtr column, reader.read(type));
    columns.push_back(std::move(column));
  }
  MORVEX_RETURN_IF_ERROR(reader.expect_all_used());
  auto where = [&](size_t i) { return " (column " + std::to_string(i) + " \"" + std::string(names[i]) + "\")"; };
  for (size_t i = 0; i < columns.size(); ++i) {
    // Applies to the top-level columns alone; a child, such as the elements of a list, may rightly
    // have another length.
    if (columns[i]->length != batch.length()) {
      return invalid("Expected a column of the batch length " + std::to_string(batch.length()) + " but found " +
                     std::to_string(columns[i]->length) + where(i));
    }
    auto valid = validate_array(*columns[i]);
    if (!valid.ok()) {
      // Keeps the error code and appends the column to the message.
      ArrowError error = std::move(valid).error();
      error.message += where(i);
      return error;
    }
  }
  return columns;
}

// Cuts the body to the length the message declares, so that buffers are checked against that
// length. If 72 bytes are passed and 64 declared, a buffer ending at byte 68 is refused.
ArrowResult<Buffer> message_body(const fb::Message& message, const Buffer& body) {
  const int64_t length = message.bodyLength();
  if (length < 0 || static_cast<uint64_t>(length) > body.size()) {
    return invalid("Expected a body of " + std::to_string(length) + " bytes but found " + std::to_string(body.size()));
  }
  return body.slice(0, static_cast<size_t>(length));
}

}  // namespace

// Expects one schema, then dictionary and record batches in stream order. The schema and
// dictionaries are assigned only once the message has passed its checks, so a failed message
// leaves both as they were.
ArrowResult<DecodedMessage> StreamDecoder::decode(std::span<const uint8_t> metadata, const Buffer& body) {
  // Declared at this level because the message may point into it until decode returns.
  std::vector<uint64_t> aligned;
  MORVEX_TRY(const fb::Message* message, verify_message(metadata, aligned));
  const fb::MetadataVersion version = message->version();
  if (version < fb::MetadataVersion::V4 || version > fb::MetadataVersion::V5) {
    // The enum counts from 0, so V4 has the value 3 and one is added for the text.
    return not_supported("Expected metadata version V4 or V5 but found V" +
                         std::to_string(static_cast<int>(version) + 1));
  }
  const fb::MessageHeader kind = message->header_type();
  // Past this check the header_as_ calls below can be dereferenced. NONE is let through to be
  // refused as an unexpected kind.
  if (kind != fb::MessageHeader::NONE && message->header() == nullptr) {
    return invalid("Expected the header table of " + message_name(kind) + " message but found none");
  }

  if (kind == fb::MessageHeader::Schema) {
    if (schema_ != nullptr) return invalid("Expected a dictionary or record batch message but found a second schema");
    MORVEX_TRY(Schema converted, schema_from_flatbuffer(*message->header_as_Schema()));
    // The schema moves to its final place before the dictionaries are collected, because their
    // value types point into it.
    auto schema = std::make_shared<const Schema>(std::move(converted));
    Dictionaries dictionaries;
    for (const Field& field : schema->fields) {
      MORVEX_RETURN_IF_ERROR(collect_dictionaries(schema, field.type, dictionaries));
    }
    schema_ = std::move(schema);
    dictionaries_ = std::move(dictionaries);
    return DecodedMessage{.kind = MessageKind::Schema};
  }
  if (kind != fb::MessageHeader::DictionaryBatch && kind != fb::MessageHeader::RecordBatch) {
    // Tensors are valid Arrow that this layer does not read, hence NotSupported; other kinds are
    // Invalid.
    if (kind == fb::MessageHeader::Tensor || kind == fb::MessageHeader::SparseTensor) {
      return not_supported("Expected a schema, dictionary batch or record batch message but found " +
                           message_name(kind));
    }
    return invalid("Expected a schema, dictionary batch or record batch message but found " + message_name(kind));
  }
  if (schema_ == nullptr) return invalid("Expected a schema message first but found " + message_name(kind));
  MORVEX_TRY(Buffer content, message_body(*message, body));

  if (kind == fb::MessageHeader::RecordBatch) {
    const fb::RecordBatch& batch = *message->header_as_RecordBatch();
    std::vector<std::shared_ptr<const DataType>> types;
    std::vector<std::string_view> names;
    for (const Field& field : schema_->fields) {
      types.emplace_back(schema_, &field.type);
      names.push_back(field.name);
    }
    MORVEX_TRY(std::vector<ArrayPtr> columns, read_columns(batch, content, version, dictionaries_, types, names));
    DecodedMessage out{.kind = MessageKind::RecordBatch};
    // The row count comes from the batch, so a schema without fields still yields its number of
    // rows.
    out.batch = RecordBatch{.schema = schema_, .num_rows = batch.length(), .columns = std::move(columns)};
    return out;
  }

  const fb::DictionaryBatch& dictionary_batch = *message->header_as_DictionaryBatch();
  const int64_t id = dictionary_batch.id();
  auto it = dictionaries_.find(id);
  if (it == dictionaries_.end()) {
    return invalid("Expected a dictionary id that the schema declares but found " + std::to_string(id));
  }
  if (dictionary_batch.data() == nullptr) {
    return invalid("Expected the record batch of dictionary " + std::to_string(id) + " but found none");
  }
  const std::string name = "dictionary " + std::to_string(id);
  // The values are read as a batch with a single column of the value type. The current
  // dictionaries are passed along, so values that are themselves dictionary-encoded need their
  // inner dictionary to have arrived earlier.
  MORVEX_TRY(std::vector<ArrayPtr> columns,
             read_columns(*dictionary_batch.data(), content, version, dictionaries_, {it->second.value_type}, {name}));
  ArrayPtr values = std::move(columns[0]);
  const bool delta = dictionary_batch.isDelta();
  if (delta) {
    if (it->second.values == nullptr) {
      return invalid("Expected a dictionary for id " + std::to_string(id) + " before its delta but found none");
    }
    // The delta goes after the existing entries, so old indices keep their meaning: 3 entries and
    // a delta of 2 leave 0 to 2 unchanged and add 3 and 4.
    MORVEX_TRY(values, concatenate(it->second.values, values));
  }
  // Without the delta flag the new values replace the old ones entirely.
  it->second.values = std::move(values);
  return DecodedMessage{.kind = MessageKind::DictionaryBatch, .dictionary_id = id, .is_delta = delta};
}

}  // namespace morvex::arrow
