// The IPC stream writer: one schema message, the dictionaries, one record batch, the end marker.
//
// Each message is laid out before anything is written: its flatbuffer Message and the list of body
// buffers (slices of the arrays' own memory, or small rewritten pieces: shifted bitmaps, rebased
// offsets and run ends). The stream's size is then known, so the output grows only once.
#include "arrow/ipc_writer.h"

#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>

#include "arrow/format_internal.h"

namespace morvex::arrow {

namespace {

using Status = Expected<void, ArrowError>;
using Bytes = std::span<const uint8_t>;

constexpr size_t kAlignment = 64;
constexpr uint32_t kContinuation = 0xFFFFFFFF;

// Rounds up to a multiple of 64: 0 stays 0, 1 becomes 64, 64 stays 64 and 65 becomes 128.
size_t padded(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// The body of one message: its nodes, buffers and variadic counts, and the bytes of each buffer.
class Body {
 public:
  // Nodes carry no field name, so a reader matches them to the schema by position. They must be
  // added parent first, then children in field order.
  void add_node(int64_t length, int64_t null_count) { nodes_.emplace_back(length, null_count); }

  // Records the true length but advances by the padded one. Buffers of 10 and 4 bytes get offsets
  // 0 and 64, and size_ ends at 128. append_message must pad the same way or these offsets stop
  // matching the written bytes. The span is stored without copying, so its memory must outlive the
  // message.
  void add_buffer(Bytes bytes) {
    buffers_.emplace_back(static_cast<int64_t>(size_), static_cast<int64_t>(bytes.size()));
    pieces_.push_back(bytes);
    size_ += padded(bytes.size());
  }

  // Keeps rewritten bytes alive until the message is written.
  Bytes own(std::vector<uint8_t> bytes) {
    // Moving the vector keeps its heap block, and a deque does not relocate its elements on
    // push_back, so spans returned earlier stay valid as more pieces are added.
    scratch_.push_back(std::move(bytes));
    return scratch_.back();
  }

  void add_variadic_count(int64_t count) { variadic_counts_.push_back(count); }

  // Call this after every write_array of the message, since it serializes the lists as they stand.
  // The vectors are created before the table because a FlatBufferBuilder cannot build one object
  // inside another.
  flatbuffers::Offset<fb::RecordBatch> record_batch(flatbuffers::FlatBufferBuilder& b, int64_t length) const {
    auto nodes = b.CreateVectorOfStructs(nodes_);
    auto buffers = b.CreateVectorOfStructs(buffers_);
    // Offset 0 leaves the field out of the table, so batches without view columns carry no counts.
    auto counts = variadic_counts_.empty() ? 0 : b.CreateVector(variadic_counts_);
    return fb::CreateRecordBatch(b, length, nodes, buffers, 0, counts);
  }

  size_t size() const { return size_; }
  const std::vector<Bytes>& pieces() const { return pieces_; }

 private:
  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> buffers_;
  std::vector<int64_t> variadic_counts_;
  std::vector<Bytes> pieces_;
  std::deque<std::vector<uint8_t>> scratch_;
  size_t size_ = 0;
};

// `child` restricted to [offset, offset + length), without a new array when it already is.
ArrayPtr sub(const ArrayPtr& child, int64_t offset, int64_t length) {
  if (offset == 0 && child->length == length) return child;
  return slice(child, offset, length);
}

// Bits [offset, offset + length) of `bits`, moved to start at bit 0 when the offset needs it.
Bytes bitmap(Body& body, const uint8_t* bits, int64_t offset, int64_t length) {
  const size_t bytes = static_cast<size_t>((length + 7) / 8);
  // On a byte boundary the original memory is used as it is, including whatever bits follow the
  // last slot in the final byte.
  if (offset % 8 == 0) return {bits + offset / 8, bytes};
  std::vector<uint8_t> out(bytes);
  const int shift = static_cast<int>(offset % 8);
  const int64_t first = offset / 8;
  // Bounds the look-ahead below. With offset 3 and length 10, `end` is 2: output byte 0 joins bits
  // 3-7 of byte 0 with bits 0-2 of byte 1, while output byte 1 takes its high part as 0 instead of
  // reading byte 2.
  const int64_t end = (offset + length + 7) / 8;  // bytes of `bits` in use
  for (size_t k = 0; k < bytes; ++k) {
    const int64_t at = first + static_cast<int64_t>(k);
    const unsigned low = bits[at] >> shift;
    const unsigned high = at + 1 < end ? static_cast<unsigned>(bits[at + 1]) << (8 - shift) : 0u;
    out[k] = static_cast<uint8_t>(low | high);
  }
  // Clears the bits after the last slot. For length 10 the mask is 3, which keeps two bits of the
  // second byte. A remainder also means at least one byte exists, so back() is valid.
  if (length % 8 != 0) out.back() &= static_cast<uint8_t>((1u << (length % 8)) - 1);
  return body.own(std::move(out));
}

// Offsets of slots [offset, offset + length], rebased to start at 0; returns the range of the
// data or child they cover.
template <class O>
std::pair<int64_t, int64_t> write_offsets(Body& body, const ArrayData& a) {
  // An empty array still gets one offset, a zero, and its own offsets buffer is not read, so it
  // may be missing.
  if (a.length == 0) {
    std::vector<uint8_t> zero(sizeof(O), 0);
    body.add_buffer(body.own(std::move(zero)));
    return {0, 0};
  }
  const O* offsets = a.buffers[1].data_as<O>() + a.offset;
  const int64_t begin = offsets[0];
  const int64_t end = offsets[a.length];
  // There is one more offset than slots: the last one marks where the final slot ends.
  const size_t count = static_cast<size_t>(a.length) + 1;
  if (begin == 0) {
    body.add_buffer({reinterpret_cast<const uint8_t*>(offsets), count * sizeof(O)});
  } else {
    std::vector<uint8_t> bytes(count * sizeof(O));
    O* out = reinterpret_cast<O*>(bytes.data());
    // Offsets 5, 8, 12 become 0, 3, 7 and the function returns {5, 12}. The caller must then write
    // just that range of the data or child, or the rebased offsets would point at the wrong
    // values.
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<O>(offsets[i] - begin);
    body.add_buffer(body.own(std::move(bytes)));
  }
  return {begin, end};
}

// Bytes of the visible slots in a buffer holding `width` bytes per slot. With offset 3, length 5
// and width 4 it covers 20 bytes starting at byte 12.
Bytes fixed_slice(const ArrayData& a, size_t buffer, int64_t width) {
  return {a.buffers[buffer].data() + a.offset * width, static_cast<size_t>(a.length * width)};
}

Status write_array(Body& body, const ArrayData& a);

// Writes a run-end encoded array cut down to its visible slots. `T` must be the type of the run
// ends child, since both the input and the output are read as `T`.
template <class T>
Status write_run_end_encoded(Body& body, const ArrayData& a) {
  const ArrayData& run_ends = *a.children[0];
  int64_t first = 0;
  int64_t last = 0;  // physical runs [first, last) cover the slots
  if (a.length > 0) {
    const RunEndReader reader(a);
    first = reader.physical_index(0);
    last = reader.physical_index(a.length - 1) + 1;
  }
  const std::span<const T> ends = values<T>(run_ends);
  std::vector<uint8_t> bytes(static_cast<size_t>(last - first) * sizeof(T));
  T* out = reinterpret_cast<T*>(bytes.data());
  for (int64_t k = first; k < last; ++k) {
    // Shifts each run end to the slice's start and caps the last at its length. With run ends 4,
    // 7, 10, offset 5 and length 3, the covering runs are 1 and 2 and the written ends are 2 and
    // 3.
    out[k - first] = static_cast<T>(std::min<int64_t>(int64_t{ends[k]} - a.offset, a.length));
  }
  // Writes the run ends child by hand: its node, an empty validity buffer, then the new ends. The
  // values child follows, cut to the same runs so that both children have equal length.
  body.add_node(last - first, 0);
  body.add_buffer({});
  body.add_buffer(body.own(std::move(bytes)));
  return write_array(body, *sub(a.children[1], first, last - first));
}

// Appends one array depth first: its node, its validity buffer if the type has one, its other
// buffers, then its children. Readers find nodes and buffers by position alone, so changing the
// order of any add call changes the format.
Status write_array(Body& body, const ArrayData& a) {
  const DataType& type = *a.type;
  const TypeId id = type.id;
  const bool has_bitmap =
      id != TypeId::Null && id != TypeId::SparseUnion && id != TypeId::DenseUnion && id != TypeId::RunEndEncoded;
  // A Null array counts every slot as null. Unions and run-end encoded arrays have no bitmap of
  // their own and report 0; their nulls are in the children.
  body.add_node(a.length, id == TypeId::Null ? a.length : has_bitmap ? a.null_count : 0);
  if (has_bitmap) {
    const uint8_t* bits = a.validity();
    // With no nulls the buffer is still added, but empty, so that the positions of the buffers
    // after it do not shift.
    body.add_buffer(bits != nullptr && a.null_count != 0 ? bitmap(body, bits, a.offset, a.length) : Bytes{});
  }

  switch (id) {
    case TypeId::Null:
      return {};
    case TypeId::Boolean:
      body.add_buffer(bitmap(body, a.buffers[1].data(), a.offset, a.length));
      return {};
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const bool large = id == TypeId::LargeBinary || id == TypeId::LargeUtf8;
      auto [begin, end] = large ? write_offsets<int64_t>(body, a) : write_offsets<int32_t>(body, a);
      body.add_buffer({a.buffers[2].data() + begin, static_cast<size_t>(end - begin)});
      return {};
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      body.add_buffer(fixed_slice(a, 1, 16));
      // Views refer to data buffers by index and offset, so those are written whole and in order
      // even for a slice. The count leaves out buffers 0 and 1, the validity and the views.
      for (size_t i = 2; i < a.buffers.size(); ++i) body.add_buffer(a.buffers[i].span());
      body.add_variadic_count(static_cast<int64_t>(a.buffers.size() - 2));
      return {};
    case TypeId::List:
    case TypeId::Map:
    case TypeId::LargeList: {
      auto [begin, end] = id == TypeId::LargeList ? write_offsets<int64_t>(body, a) : write_offsets<int32_t>(body, a);
      return write_array(body, *sub(a.children[0], begin, end - begin));
    }
    case TypeId::ListView:
    case TypeId::LargeListView: {
      const int64_t width = id == TypeId::LargeListView ? 8 : 4;
      body.add_buffer(fixed_slice(a, 1, width));
      body.add_buffer(fixed_slice(a, 2, width));
      // The offsets were written without rebasing, so they still refer to positions in the full
      // child, which therefore must not be sliced.
      return write_array(body, *a.children[0]);
    }
    case TypeId::FixedSizeList: {
      const int64_t size = type.list_size;
      // Each slot owns `size` consecutive child slots: with size 3, offset 2 and length 4, the
      // child range starts at 6 and holds 12.
      return write_array(body, *sub(a.children[0], a.offset * size, a.length * size));
    }
    case TypeId::Struct:
      // Children line up slot by slot with the parent, so the parent's offset and length apply to
      // each of them. Sparse unions work the same way.
      for (const ArrayPtr& child : a.children)
        MORVEX_RETURN_IF_ERROR(write_array(body, *sub(child, a.offset, a.length)));
      return {};
    case TypeId::SparseUnion:
      body.add_buffer(fixed_slice(a, 1, 1));
      for (const ArrayPtr& child : a.children)
        MORVEX_RETURN_IF_ERROR(write_array(body, *sub(child, a.offset, a.length)));
      return {};
    case TypeId::DenseUnion:
      body.add_buffer(fixed_slice(a, 1, 1));
      body.add_buffer(fixed_slice(a, 2, 4));
      // The offsets buffer holds positions in the full children, so these are written unsliced.
      for (const ArrayPtr& child : a.children) MORVEX_RETURN_IF_ERROR(write_array(body, *child));
      return {};
    case TypeId::Dictionary:
      // Just the indices go here; the values travel in the dictionary batch built from
      // collect_dictionaries.
      body.add_buffer(fixed_slice(a, 1, bit_width(DataType{.id = type.index_type}) / 8));
      return {};
    case TypeId::RunEndEncoded:
      switch (a.children[0]->type->id) {
        case TypeId::Int16:
          return write_run_end_encoded<int16_t>(body, a);
        case TypeId::Int32:
          return write_run_end_encoded<int32_t>(body, a);
        default:
          return write_run_end_encoded<int64_t>(body, a);
      }
    default:
      // The remaining types have one buffer of whole-byte values. A new type with another layout
      // needs its own case above, or it would be written as fixed width.
      body.add_buffer(fixed_slice(a, 1, bit_width(type) / 8));
      return {};
  }
}

// The dictionaries that `a` uses, innermost first: a dictionary's values may use others.
Status collect_dictionaries(const ArrayData& a, std::vector<std::pair<int64_t, ArrayPtr>>& out,
                            std::map<int64_t, const ArrayData*>& seen) {
  if (a.type->id == TypeId::Dictionary) {
    if (a.dictionary == nullptr) {
      return invalid("Expected a dictionary for id " + std::to_string(a.type->dictionary_id) + " but found none");
    }
    auto it = seen.find(a.type->dictionary_id);
    if (it == seen.end()) {
      // Recursing before the append puts nested dictionaries ahead of the one whose values use
      // them.
      MORVEX_RETURN_IF_ERROR(collect_dictionaries(*a.dictionary, out, seen));
      seen.emplace(a.type->dictionary_id, a.dictionary.get());
      out.emplace_back(a.type->dictionary_id, a.dictionary);
    } else if (it->second != a.dictionary.get()) {
      return invalid("Expected one dictionary for id " + std::to_string(a.type->dictionary_id) + " but found two");
    }
  }
  for (const ArrayPtr& child : a.children) MORVEX_RETURN_IF_ERROR(collect_dictionaries(*child, out, seen));
  return {};
}

// One message ready to be written: its finished flatbuffer and its body.
struct PendingMessage {
  flatbuffers::FlatBufferBuilder builder;
  Body body;

  size_t framed_size() const { return 8 + metadata_space() + body.size(); }
  // The metadata with its padding: prefix and metadata together fill a multiple of 64 bytes.
  size_t metadata_space() const { return padded(8 + builder.GetSize()) - 8; }
};

// Stores the body size in the message, so the body must be complete by now.
void finish(PendingMessage& m, fb::MessageHeader kind, flatbuffers::Offset<void> header) {
  auto message =
      fb::CreateMessage(m.builder, fb::MetadataVersion::V5, kind, header, static_cast<int64_t>(m.body.size()));
  m.builder.Finish(message);
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 24)};
  out.insert(out.end(), bytes, bytes + 4);
}

void append_message(std::vector<uint8_t>& out, const PendingMessage& m) {
  append_u32(out, kContinuation);
  // The length prefix covers the padding too, which is how a reader finds the start of the body.
  append_u32(out, static_cast<uint32_t>(m.metadata_space()));
  const uint8_t* metadata = m.builder.GetBufferPointer();
  out.insert(out.end(), metadata, metadata + m.builder.GetSize());
  out.resize(out.size() + m.metadata_space() - m.builder.GetSize(), 0);
  for (Bytes piece : m.body.pieces()) {
    if (!piece.empty()) out.insert(out.end(), piece.begin(), piece.end());
    out.resize(out.size() + padded(piece.size()) - piece.size(), 0);
  }
}

}  // namespace

ArrowResult<std::vector<uint8_t>> encode_batch_as_ipc_stream(const RecordBatch& batch) {
  if (batch.schema == nullptr) return invalid("Expected a schema for the record batch but found none");
  const Schema& schema = *batch.schema;
  if (batch.columns.size() != schema.fields.size()) {
    return invalid("Expected " + std::to_string(schema.fields.size()) + " columns for the schema but found " +
                   std::to_string(batch.columns.size()));
  }
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    const ArrayData& column = *batch.columns[i];
    const DataType& type = schema.fields[i].type;
    // A column sharing the schema's own type object skips the deep comparison.
    if (column.type.get() != &type && !(*column.type == type)) {
      return invalid("Expected column " + std::to_string(i) + " of type " + to_string(type) + " but found " +
                     to_string(*column.type));
    }
    if (column.length != batch.num_rows) {
      return invalid("Expected column " + std::to_string(i) + " of " + std::to_string(batch.num_rows) +
                     " rows but found " + std::to_string(column.length));
    }
  }

  // A deque builds each message in place and does not move it afterwards. The bodies hold spans
  // into `batch` and into their own scratch, so both must stay alive until append_message has run.
  std::deque<PendingMessage> messages;
  {
    PendingMessage& m = messages.emplace_back();
    // The schema message has no body, so its body length is 0.
    finish(m, fb::MessageHeader::Schema, schema_to_flatbuffer(m.builder, schema).Union());
  }
  std::vector<std::pair<int64_t, ArrayPtr>> dictionaries;
  std::map<int64_t, const ArrayData*> seen;
  for (const ArrayPtr& column : batch.columns)
    MORVEX_RETURN_IF_ERROR(collect_dictionaries(*column, dictionaries, seen));
  // Dictionary messages are queued before the record batch, so a reader has the values by the time
  // it meets the indices.
  for (const auto& [id, values] : dictionaries) {
    PendingMessage& m = messages.emplace_back();
    MORVEX_RETURN_IF_ERROR(write_array(m.body, *values));
    auto data = m.body.record_batch(m.builder, values->length);
    // `false` marks a full dictionary rather than a delta to append.
    finish(m, fb::MessageHeader::DictionaryBatch, fb::CreateDictionaryBatch(m.builder, id, data, false).Union());
  }
  {
    PendingMessage& m = messages.emplace_back();
    for (const ArrayPtr& column : batch.columns) MORVEX_RETURN_IF_ERROR(write_array(m.body, *column));
    auto data = m.body.record_batch(m.builder, batch.num_rows);
    finish(m, fb::MessageHeader::RecordBatch, data.Union());
  }

  // Reserving the exact sum means the appends below do not reallocate. framed_size() must
  // therefore stay in step with append_message.
  size_t total = 8;  // the end-of-stream marker
  for (const PendingMessage& m : messages) total += m.framed_size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const PendingMessage& m : messages) append_message(out, m);
  // A zero length after the marker is what makes IpcMessageReader::next() report the end.
  append_u32(out, kContinuation);
  append_u32(out, 0);
  return out;
}

}  // namespace morvex::arrow
