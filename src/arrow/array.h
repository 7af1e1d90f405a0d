// ArrayData: one Arrow array as (type, length, null count, offset, buffers, children, dictionary),
// and the typed readers that consumers use to reach its values.
//
// Buffers, in the Arrow layout of each type; buffers[0] is always the validity bitmap slot, empty
// when every slot is valid or the layout has no bitmap:
//   Null, Struct, FixedSizeList, RunEndEncoded   [validity]
//   Boolean and every fixed-width type            [validity, values]
//   Binary, Utf8, LargeBinary, LargeUtf8          [validity, offsets, data]
//   BinaryView, Utf8View                          [validity, views, variadic data buffers...]
//   List, LargeList, Map                          [validity, offsets]
//   ListView, LargeListView                       [validity, offsets, sizes]
//   SparseUnion                                   [validity (empty), type codes]
//   DenseUnion                                    [validity (empty), type codes, offsets]
//   Dictionary                                    [validity, indices]
//
// `offset` is a logical shift applied to every buffer of the array (decoded arrays have offset 0;
// slice() makes others). As in Arrow, it also shifts the children of Struct, FixedSizeList and
// SparseUnion (child slot of row i: offset + i, times the list size for FixedSizeList) and the
// logical positions of RunEndEncoded; children reached through offsets (lists, list views, dense
// unions) are indexed by the stored offsets.
//
// Arrays are immutable once built and are shared through ArrayPtr: any number of threads may read
// one array at once. Arrays from the decoder have passed full validation, so the readers below do
// no bounds checks of their own.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "arrow/buffer.h"
#include "arrow/type.h"

namespace morvex::arrow {

struct ArrayData;
using ArrayPtr = std::shared_ptr<const ArrayData>;

struct ArrayData {
  std::shared_ptr<const DataType> type{};  // never null
  int64_t length = 0;
  int64_t null_count = 0;  // nulls among [offset, offset + length); every slot of a Null array
  int64_t offset = 0;
  std::vector<Buffer> buffers{};  // never empty: buffers[0] is the validity slot
  std::vector<ArrayPtr> children{};
  ArrayPtr dictionary{};  // Dictionary: the values the indices select

  // The validity bitmap (bit offset + i is slot i), or null when there is none.
  const uint8_t* validity() const { return buffers[0].data(); }
  // True when slot i is null. Without a bitmap only a Null array has nulls; unions and run-end
  // encoded arrays have no nulls of their own (their children do).
  bool is_null(int64_t i) const;
  bool is_valid(int64_t i) const { return !is_null(i); }
};

inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

inline bool ArrayData::is_null(int64_t i) const {
  const uint8_t* bits = buffers[0].data();
  if (bits != nullptr) return !get_bit(bits, offset + i);
  return null_count != 0;
}

// Number of zero bits among bits [offset, offset + length) of `bits`.
int64_t count_zero_bits(const uint8_t* bits, int64_t offset, int64_t length);

// The slots [offset, offset + length) of `array`, sharing its buffers and children (no copy).
// The range must lie inside the array.
ArrayPtr slice(const ArrayPtr& array, int64_t offset, int64_t length);

// The fixed-width values of `array` as T, honouring its offset: integers, floats (uint16_t bits
// for Float16), Decimal32 (int32_t), Decimal64 (int64_t), dates, times, timestamps, durations,
// intervals (int32_t, IntervalDayTime, IntervalMonthDayNano), dictionary indices.
template <class T>
std::span<const T> values(const ArrayData& array) {
  return {array.buffers[1].data_as<T>() + array.offset, static_cast<size_t>(array.length)};
}

// Boolean values.
class BooleanReader {
 public:
  explicit BooleanReader(const ArrayData& array) : bits_(array.buffers[1].data()), offset_(array.offset) {}
  bool operator[](int64_t i) const { return get_bit(bits_, offset_ + i); }

 private:
  const uint8_t* bits_;
  int64_t offset_;
};

// Values of Binary and Utf8 (Offset = int32_t), LargeBinary and LargeUtf8 (Offset = int64_t).
template <class Offset>
class BinaryReader {
 public:
  explicit BinaryReader(const ArrayData& array)
      : offsets_(array.buffers[1].data_as<Offset>() + array.offset),
        data_(reinterpret_cast<const char*>(array.buffers[2].data())) {}
  std::string_view operator[](int64_t i) const {
    return {data_ + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }

 private:
  const Offset* offsets_;
  const char* data_;
};

// One 16-byte view of BinaryView and Utf8View: values of up to 12 bytes are inlined after the
// length; longer ones keep a 4-byte prefix and point into a variadic buffer.
struct BinaryViewSlot {
  int32_t size;
  union {
    char inlined[12];
    struct {
      char prefix[4];
      int32_t buffer_index;
      int32_t offset;
    } ref;
  };
};
static_assert(sizeof(BinaryViewSlot) == 16);

// Values of BinaryView and Utf8View.
class BinaryViewReader {
 public:
  explicit BinaryViewReader(const ArrayData& array)
      : views_(array.buffers[1].data_as<BinaryViewSlot>() + array.offset), buffers_(array.buffers.data() + 2) {}
  std::string_view operator[](int64_t i) const {
    const BinaryViewSlot& v = views_[i];
    const size_t size = static_cast<size_t>(v.size);
    if (v.size <= 12) return {v.inlined, size};
    return {reinterpret_cast<const char*>(buffers_[v.ref.buffer_index].data()) + v.ref.offset, size};
  }

 private:
  const BinaryViewSlot* views_;
  const Buffer* buffers_;
};

// Values of FixedSizeBinary (and the raw bytes of any fixed-width type, decimals included).
class FixedSizeBinaryReader {
 public:
  explicit FixedSizeBinaryReader(const ArrayData& array)
      : width_(bit_width(*array.type) / 8),
        data_(reinterpret_cast<const char*>(array.buffers[1].data()) + array.offset * width_) {}
  std::string_view operator[](int64_t i) const { return {data_ + i * width_, static_cast<size_t>(width_)}; }
  int64_t width() const { return width_; }

 private:
  int64_t width_;
  const char* data_;
};

// Text of any of Utf8, LargeUtf8 and Utf8View (also Binary, LargeBinary and BinaryView).
class StringReader {
 public:
  explicit StringReader(const ArrayData& array);
  std::string_view operator[](int64_t i) const {
    switch (kind_) {
      case Kind::Small:
        return {data_ + offsets32_[i], static_cast<size_t>(offsets32_[i + 1] - offsets32_[i])};
      case Kind::Large:
        return {data_ + offsets64_[i], static_cast<size_t>(offsets64_[i + 1] - offsets64_[i])};
      case Kind::View:
        break;
    }
    return views_[i];
  }

 private:
  enum class Kind : uint8_t { Small, Large, View };
  Kind kind_ = Kind::Small;
  const int32_t* offsets32_ = nullptr;
  const int64_t* offsets64_ = nullptr;
  const char* data_ = nullptr;
  BinaryViewReader views_;
};

// Element ranges of List and Map (Offset = int32_t) and LargeList (Offset = int64_t): slot i holds
// the child elements [begin(i), end(i)).
template <class Offset>
class ListReader {
 public:
  explicit ListReader(const ArrayData& array) : offsets_(array.buffers[1].data_as<Offset>() + array.offset) {}
  int64_t begin(int64_t i) const { return offsets_[i]; }
  int64_t end(int64_t i) const { return offsets_[i + 1]; }

 private:
  const Offset* offsets_;
};

// Element ranges of ListView (Offset = int32_t) and LargeListView (Offset = int64_t).
template <class Offset>
class ListViewReader {
 public:
  explicit ListViewReader(const ArrayData& array)
      : offsets_(array.buffers[1].data_as<Offset>() + array.offset),
        sizes_(array.buffers[2].data_as<Offset>() + array.offset) {}
  int64_t begin(int64_t i) const { return offsets_[i]; }
  int64_t end(int64_t i) const { return int64_t{offsets_[i]} + sizes_[i]; }

 private:
  const Offset* offsets_;
  const Offset* sizes_;
};

// Element ranges of FixedSizeList.
class FixedSizeListReader {
 public:
  explicit FixedSizeListReader(const ArrayData& array) : size_(array.type->list_size), offset_(array.offset) {}
  int64_t begin(int64_t i) const { return (offset_ + i) * size_; }
  int64_t end(int64_t i) const { return (offset_ + i + 1) * size_; }

 private:
  int64_t size_;
  int64_t offset_;
};

// Slots of SparseUnion and DenseUnion: slot i is the element child_offset(i) of children[child(i)].
class UnionReader {
 public:
  explicit UnionReader(const ArrayData& array);
  int8_t type_code(int64_t i) const { return codes_[i]; }
  int child(int64_t i) const { return child_of_code_[static_cast<uint8_t>(codes_[i])]; }
  int64_t child_offset(int64_t i) const { return offsets_ != nullptr ? offsets_[i] : offset_ + i; }

 private:
  const int8_t* codes_;
  const int32_t* offsets_ = nullptr;  // dense only
  int64_t offset_;
  int8_t child_of_code_[128] = {};
};

// Indices of a Dictionary array (any integer index type), widened to int64_t. Only the indices
// of valid slots are checked to lie inside the dictionary.
class IndexReader {
 public:
  explicit IndexReader(const ArrayData& array);
  int64_t operator[](int64_t i) const {
    switch (width_) {
      case 1:
        return is_signed_ ? int64_t{static_cast<const int8_t*>(data_)[i]} : static_cast<const uint8_t*>(data_)[i];
      case 2:
        return is_signed_ ? int64_t{static_cast<const int16_t*>(data_)[i]} : static_cast<const uint16_t*>(data_)[i];
      case 4:
        return is_signed_ ? int64_t{static_cast<const int32_t*>(data_)[i]} : static_cast<const uint32_t*>(data_)[i];
      default:
        return static_cast<const int64_t*>(data_)[i];
    }
  }

 private:
  const void* data_ = nullptr;
  int width_ = 4;
  bool is_signed_ = true;
};

// Logical slots of RunEndEncoded: slot i has the value physical_index(i) of children[1].
class RunEndReader {
 public:
  explicit RunEndReader(const ArrayData& array);
  int64_t physical_index(int64_t i) const;

 private:
  const void* run_ends_;
  int width_;
  int64_t runs_;
  int64_t offset_;
};

}  // namespace morvex::arrow
