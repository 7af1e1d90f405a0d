/*
 * Counts null bits, cuts slices out of arrays, and prepares the typed readers so that element
 * access needs little more than pointer arithmetic. The reader constructors resolve type, width
 * and array offset once; their accessors then take slot numbers relative to the slice. Run-end
 * encoded arrays are the exception, as each access searches the run ends.
 */
#include "arrow/array.h"

#include <algorithm>

namespace morvex::arrow {

// Bits 5 to 74 (offset 5, length 70) split into bits 5 to 7, one word for 8 to 71, and 72 to 74.
// The word is read with memcpy because its address need not be 8-byte aligned.
int64_t count_zero_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t ones = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  // Leading bits up to a byte boundary, whole 64-bit words, then the tail.
  for (; i < end && (i & 7) != 0; ++i) ones += get_bit(bits, i);
  for (; i + 64 <= end; i += 64) {
    uint64_t word;
    std::memcpy(&word, bits + (i >> 3), sizeof(word));
    ones += std::popcount(word);
  }
  for (; i < end; ++i) ones += get_bit(bits, i);
  return length - ones;
}

ArrayPtr slice(const ArrayPtr& array, int64_t offset, int64_t length) {
  assert(offset >= 0 && length >= 0 && offset + length <= array->length);
  auto out = std::make_shared<ArrayData>(*array);
  // Offsets add up, so a slice of a slice still addresses the original buffers: 5 within an array
  // at offset 10 gives 15.
  out->offset = array->offset + offset;
  out->length = length;
  if (const uint8_t* bits = array->validity()) {
    out->null_count = count_zero_bits(bits, out->offset, length);
  } else {
    out->null_count = array->type->id == TypeId::Null ? length : 0;
  }
  return out;
}

StringReader::StringReader(const ArrayData& array) : views_(array) {
  switch (array.type->id) {
    case TypeId::Utf8:
    case TypeId::Binary:
      kind_ = Kind::Small;
      // Only the offsets pointer moves by the array's offset; the stored offsets count from the
      // start of the data buffer.
      offsets32_ = array.buffers[1].data_as<int32_t>() + array.offset;
      data_ = reinterpret_cast<const char*>(array.buffers[2].data());
      break;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      kind_ = Kind::Large;
      offsets64_ = array.buffers[1].data_as<int64_t>() + array.offset;
      data_ = reinterpret_cast<const char*>(array.buffers[2].data());
      break;
    default:
      assert(array.type->id == TypeId::Utf8View || array.type->id == TypeId::BinaryView);
      kind_ = Kind::View;
      break;
  }
}

UnionReader::UnionReader(const ArrayData& array)
    : codes_(array.buffers[1].data_as<int8_t>() + array.offset), offset_(array.offset) {
  if (array.type->id == TypeId::DenseUnion) offsets_ = array.buffers[2].data_as<int32_t>() + array.offset;
  const std::vector<int8_t>& codes = array.type->type_codes;
  for (size_t child = 0; child < codes.size(); ++child) {
    // Inverts the code list: with codes 5 and 9, entry 9 holds child 1. The table has 128 entries,
    // so codes must not be negative.
    child_of_code_[static_cast<uint8_t>(codes[child])] = static_cast<int8_t>(child);
  }
}

IndexReader::IndexReader(const ArrayData& array) {
  const TypeId index_type = array.type->index_type;
  const DataType index{.id = index_type};
  width_ = bit_width(index) / 8;
  is_signed_ = is_signed_integer(index_type);
  data_ = array.buffers[1].data() + array.offset * width_;
}

// The child's own offset goes into the pointer, but the array's offset is kept apart because it
// counts logical slots, not runs.
RunEndReader::RunEndReader(const ArrayData& array)
    : run_ends_(array.children[0]->buffers[1].data() +
                array.children[0]->offset * (bit_width(*array.children[0]->type) / 8)),
      width_(bit_width(*array.children[0]->type) / 8),
      runs_(array.children[0]->length),
      offset_(array.offset) {}

namespace {

template <class T>
int64_t find_run(const void* run_ends, int64_t runs, int64_t position) {
  // Run ends must ascend for the binary search. With ends 3, 5, 9, position 2 is in run 0 and
  // position 3 in run 1.
  const T* begin = static_cast<const T*>(run_ends);
  // The first run whose end lies beyond the position.
  return std::upper_bound(begin, begin + runs, position, [](int64_t p, T end) { return p < int64_t{end}; }) - begin;
}

}  // namespace

int64_t RunEndReader::physical_index(int64_t i) const {
  const int64_t position = offset_ + i;
  switch (width_) {
    case 2:
      return find_run<int16_t>(run_ends_, runs_, position);
    case 4:
      return find_run<int32_t>(run_ends_, runs_, position);
    default:
      return find_run<int64_t>(run_ends_, runs_, position);
  }
}

}  // namespace morvex::arrow
