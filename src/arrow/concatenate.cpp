/*
 * Appends one array to another of the same type, as when a delta extends a dictionary. The work
 * runs down the type tree: each level joins its own bitmap and buffers, then calls concatenate on
 * its children. Positions stored in the second array (offsets, view buffer indices, run ends) are
 * shifted past the first array's content, and one that no longer fits its integer type ends the
 * call with an error. The inputs stay untouched; fixed-width data is copied, while the data behind
 * views and the dictionary are shared.
 */
#include <cstring>
#include <limits>
#include <string>

#include "arrow/concatenate_internal.h"
#include "arrow/format_internal.h"

namespace morvex::arrow {

namespace {

// The first `bytes` bytes, which the buffer must hold. Callers use it to leave out padding and
// unused content after the last slot, which would otherwise push the second array's bytes to the
// wrong place.
std::span<const uint8_t> prefix(const Buffer& buffer, int64_t bytes) {
  return {buffer.data(), static_cast<size_t>(bytes)};
}

Buffer concat_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.size() + b.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return Buffer::from_vector(std::move(out));
}

// Bits [0, na) of `a` then [0, nb) of `b`; a null bitmap counts as all ones.
Buffer concat_bits(const uint8_t* a, int64_t na, const uint8_t* b, int64_t nb) {
  // Starts zeroed because put only sets bits. With na = 5 and nb = 6, two bytes hold the 11 bits,
  // and bit 3 of `b` lands at position 8, which is bit 0 of the second byte.
  std::vector<uint8_t> out(static_cast<size_t>((na + nb + 7) / 8), 0);
  auto put = [&](int64_t at, const uint8_t* bits, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      if (bits == nullptr || get_bit(bits, i)) out[(at + i) >> 3] |= static_cast<uint8_t>(1u << ((at + i) & 7));
    }
  };
  put(0, a, na);
  put(na, b, nb);
  return Buffer::from_vector(std::move(out));
}

// The first `length` slots of an offset-0 array.
ArrayPtr truncate(const ArrayPtr& array, int64_t length) {
  // Both paths keep offset 0, which concatenate demands of its arguments.
  if (array->length == length) return array;
  return slice(array, 0, length);
}

ArrowError too_large(const std::string& what) {
  return invalid("Expected a dictionary with its delta to fit " + what + " but found it larger");
}

// Offsets ao[0, a_count) followed by bo[b_begin, b_end) shifted by `shift`.
template <class O>
ArrowResult<Buffer> join_offsets(const O* ao, int64_t a_count, const O* bo, int64_t b_begin, int64_t b_end,
                                 int64_t shift) {
  // Offsets 0, 3, 5 joined with entries 1 and 2 of 0, 2, 4 under a shift of 5 give 0, 3, 5, 7, 9.
  std::vector<uint8_t> bytes(static_cast<size_t>(a_count + b_end - b_begin) * sizeof(O));
  O* out = reinterpret_cast<O*>(bytes.data());
  if (a_count != 0) std::memcpy(out, ao, static_cast<size_t>(a_count) * sizeof(O));
  for (int64_t i = b_begin; i < b_end; ++i) {
    const int64_t value = int64_t{bo[i]} + shift;
    // The sum is formed in 64 bits so that a value too large for 32-bit offsets is noticed before
    // the cast would cut it.
    if (value > std::numeric_limits<O>::max()) return too_large(sizeof(O) == 4 ? "32-bit offsets" : "64-bit offsets");
    out[a_count + i - b_begin] = static_cast<O>(value);
  }
  return Buffer::from_vector(std::move(bytes));
}

// Offsets of two lists (or binaries): b's slots after a's, pointing `shift` further.
template <class O>
ArrowResult<Buffer> list_offsets(const ArrayData& a, const ArrayData& b, int64_t shift) {
  static constexpr O kZero = 0;
  // An empty array may come without an offsets buffer; a single zero then stands in for it, so the
  // result still has length + 1 entries.
  const bool a_empty = a.length == 0 && a.buffers[1].empty();
  // The last offset of `a` doubles as the start of the first slot of `b`, so the copy from `b`
  // begins at entry 1. This relies on the offsets of `b` starting at 0.
  return join_offsets<O>(a_empty ? &kZero : a.buffers[1].data_as<O>(), a.length + 1, b.buffers[1].data_as<O>(), 1,
                         b.length + 1, shift);
}

template <class O>
int64_t last_offset(const ArrayData& a) {
  // The end of the content that the slots of `a` use, and so the shift for `b`; zero when there is
  // no offsets buffer to read.
  return a.length == 0 && a.buffers[1].empty() ? 0 : int64_t{a.buffers[1].data_as<O>()[a.length]};
}

template <class T>
Expected<void, ArrowError> concat_run_ends(const ArrayData& a, const ArrayData& b, ArrayData& out) {
  // Runs needed to cover each part, their ends clamped to the part's length.
  auto runs = [](const ArrayData& x) -> int64_t {
    // The run holding the last slot, plus one. An empty array has no last slot to look up.
    return x.length == 0 ? 0 : RunEndReader(x).physical_index(x.length - 1) + 1;
  };
  const int64_t ka = runs(a);
  const int64_t kb = runs(b);
  std::vector<uint8_t> bytes(static_cast<size_t>(ka + kb) * sizeof(T));
  T* ends = reinterpret_cast<T*>(bytes.data());
  const std::span<const T> ae = values<T>(*a.children[0]);
  const std::span<const T> be = values<T>(*b.children[0]);
  // The last run may reach beyond the array. With length 5, ends 3, 8 become 3, 5; a second part
  // of length 4 with ends 2, 4 then continues as 7, 9.
  for (int64_t i = 0; i < ka; ++i) ends[i] = static_cast<T>(std::min<int64_t>(ae[i], a.length));
  for (int64_t i = 0; i < kb; ++i) {
    const int64_t end = std::min<int64_t>(be[i], b.length) + a.length;
    if (end > std::numeric_limits<T>::max()) return too_large("its run ends");
    ends[ka + i] = static_cast<T>(end);
  }
  auto run_ends = std::make_shared<ArrayData>();
  run_ends->type = a.children[0]->type;
  run_ends->length = ka + kb;
  run_ends->buffers = {Buffer{}, Buffer::from_vector(std::move(bytes))};
  // The values are cut to the same run counts as the ends, so that value ka is the first one of
  // `b`.
  MORVEX_TRY(ArrayPtr values, concatenate(truncate(a.children[1], ka), truncate(b.children[1], kb)));
  out.children = {std::move(run_ends), std::move(values)};
  return {};
}

}  // namespace

// Both arrays must have the same type: the switch looks at `a` alone and reads the buffers and
// children of `b` in the same layout.
ArrowResult<ArrayPtr> concatenate(const ArrayPtr& a_ptr, const ArrayPtr& b_ptr) {
  const ArrayData& a = *a_ptr;
  const ArrayData& b = *b_ptr;
  // The copies below start at the first byte of each buffer and would take the wrong slots from a
  // shifted array.
  if (a.offset != 0 || b.offset != 0) return invalid("Expected arrays with offset 0 to concatenate but found others");
  const int64_t n = a.length + b.length;
  if (n > kMaxArrayLength) {
    return invalid("Expected a dictionary of at most " + std::to_string(kMaxArrayLength) +
                   " values with its delta but found " + std::to_string(n));
  }
  auto out = std::make_shared<ArrayData>();
  out->type = a.type;
  out->length = n;
  out->null_count = a.null_count + b.null_count;
  out->buffers.resize(a.buffers.size());
  // Without nulls the bitmap slot stays empty, which readers take as all valid. If just one part
  // has a bitmap, concat_bits fills in ones for the other.
  if (out->null_count != 0 && a.type->id != TypeId::Null) {
    out->buffers[0] = concat_bits(a.validity(), a.length, b.validity(), b.length);
  }

  switch (a.type->id) {
    case TypeId::Null:
      break;
    case TypeId::Boolean:
      out->buffers[1] = concat_bits(a.buffers[1].data(), a.length, b.buffers[1].data(), b.length);
      break;
    case TypeId::Binary:
    case TypeId::Utf8: {
      const int64_t used = last_offset<int32_t>(a);
      MORVEX_TRY(out->buffers[1], list_offsets<int32_t>(a, b, used));
      // Bytes of `a` past its last offset are dropped, so the data of `b` starts exactly at
      // `used`, the shift given to its offsets.
      out->buffers[2] = concat_bytes(prefix(a.buffers[2], used), b.buffers[2].span());
      break;
    }
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      const int64_t used = last_offset<int64_t>(a);
      MORVEX_TRY(out->buffers[1], list_offsets<int64_t>(a, b, used));
      out->buffers[2] = concat_bytes(prefix(a.buffers[2], used), b.buffers[2].span());
      break;
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View: {
      // Views of `b` move to the variadic buffers appended after those of `a`; the data is shared.
      const int32_t shift = static_cast<int32_t>(a.buffers.size() - 2);
      std::vector<uint8_t> views(static_cast<size_t>(n) * 16);
      if (a.length != 0) std::memcpy(views.data(), a.buffers[1].data(), static_cast<size_t>(a.length) * 16);
      BinaryViewSlot* bv = reinterpret_cast<BinaryViewSlot*>(views.data()) + a.length;
      if (b.length != 0) std::memcpy(bv, b.buffers[1].data(), static_cast<size_t>(b.length) * 16);
      for (int64_t i = 0; i < b.length; ++i) {
        // Views of up to 12 bytes hold text where longer ones hold the buffer index, so shifting
        // them would corrupt the value. If `a` has two data buffers, index 0 of `b` becomes 2.
        if (bv[i].size > 12) bv[i].ref.buffer_index += shift;
      }
      // Drops the empty slots that the earlier resize made for the data buffers of `a`; otherwise
      // they would sit in front of the inserted ones and put every index off.
      out->buffers.resize(2);
      out->buffers[1] = Buffer::from_vector(std::move(views));
      out->buffers.insert(out->buffers.end(), a.buffers.begin() + 2, a.buffers.end());
      out->buffers.insert(out->buffers.end(), b.buffers.begin() + 2, b.buffers.end());
      if (out->buffers.size() > static_cast<size_t>(INT32_MAX)) return too_large("its view buffers");
      break;
    }
    case TypeId::List:
    case TypeId::Map:
    case TypeId::LargeList: {
      const bool large = a.type->id == TypeId::LargeList;
      const int64_t used = large ? last_offset<int64_t>(a) : last_offset<int32_t>(a);
      if (large) {
        MORVEX_TRY(out->buffers[1], list_offsets<int64_t>(a, b, used));
      } else {
        MORVEX_TRY(out->buffers[1], list_offsets<int32_t>(a, b, used));
      }
      // The child is cut at the last used element for the same reason as string data: the elements
      // of `b` must begin at `used`.
      MORVEX_TRY(ArrayPtr child, concatenate(truncate(a.children[0], used), b.children[0]));
      out->children = {std::move(child)};
      break;
    }
    case TypeId::ListView:
    case TypeId::LargeListView: {
      const bool large = a.type->id == TypeId::LargeListView;
      // List views may lie in any order and overlap, so no single offset marks the end of what `a`
      // uses. The whole child is kept and its full length is the shift.
      const int64_t shift = a.children[0]->length;
      if (large) {
        MORVEX_TRY(out->buffers[1], join_offsets<int64_t>(a.buffers[1].data_as<int64_t>(), a.length,
                                                          b.buffers[1].data_as<int64_t>(), 0, b.length, shift));
      } else {
        MORVEX_TRY(out->buffers[1], join_offsets<int32_t>(a.buffers[1].data_as<int32_t>(), a.length,
                                                          b.buffers[1].data_as<int32_t>(), 0, b.length, shift));
      }
      const int64_t width = large ? 8 : 4;
      out->buffers[2] = concat_bytes(prefix(a.buffers[2], a.length * width), prefix(b.buffers[2], b.length * width));
      MORVEX_TRY(ArrayPtr child, concatenate(a.children[0], b.children[0]));
      out->children = {std::move(child)};
      break;
    }
    case TypeId::FixedSizeList: {
      const int64_t size = a.type->list_size;
      // With lists of 3 and two rows in `a`, the child is cut to 6 elements, so row 2 finds its
      // elements at 6 to 8.
      MORVEX_TRY(ArrayPtr child, concatenate(truncate(a.children[0], a.length * size), b.children[0]));
      out->children = {std::move(child)};
      break;
    }
    case TypeId::Struct:
    case TypeId::SparseUnion:
      if (a.type->id == TypeId::SparseUnion) {
        out->buffers[1] = concat_bytes(prefix(a.buffers[1], a.length), prefix(b.buffers[1], b.length));
      }
      for (size_t i = 0; i < a.children.size(); ++i) {
        // Row i uses slot i of every child, so a child longer than its parent has to be cut before
        // the rows of `b` follow.
        MORVEX_TRY(ArrayPtr child, concatenate(truncate(a.children[i], a.length), b.children[i]));
        out->children.push_back(std::move(child));
      }
      break;
    case TypeId::DenseUnion: {
      out->buffers[1] = concat_bytes(prefix(a.buffers[1], a.length), prefix(b.buffers[1], b.length));
      const UnionReader reader(b);
      std::vector<uint8_t> offsets(static_cast<size_t>(n) * 4);
      int32_t* o = reinterpret_cast<int32_t*>(offsets.data());
      if (a.length != 0) std::memcpy(o, a.buffers[2].data(), static_cast<size_t>(a.length) * 4);
      for (int64_t i = 0; i < b.length; ++i) {
        // Each child grows separately, so the shift depends on the slot's child: offset 2 into a
        // child with 4 values in `a` becomes 6. The offsets of `a` stay valid because its children
        // are kept whole.
        const int64_t shifted = reader.child_offset(i) + a.children[reader.child(i)]->length;
        if (shifted > INT32_MAX) return too_large("32-bit union offsets");
        o[a.length + i] = static_cast<int32_t>(shifted);
      }
      out->buffers[2] = Buffer::from_vector(std::move(offsets));
      for (size_t i = 0; i < a.children.size(); ++i) {
        MORVEX_TRY(ArrayPtr child, concatenate(a.children[i], b.children[i]));
        out->children.push_back(std::move(child));
      }
      break;
    }
    case TypeId::Dictionary: {
      const int64_t width = bit_width(DataType{.id = a.type->index_type}) / 8;
      out->buffers[1] = concat_bytes(prefix(a.buffers[1], a.length * width), prefix(b.buffers[1], b.length * width));
      // Both parts take the newer dictionary; the older part's indices must still select inside it.
      out->dictionary = b.dictionary;
      // The same dictionary object on both sides needs no check. Otherwise the new one may be
      // shorter than the one the indices of `a` were made for.
      if (a.dictionary != b.dictionary) {
        const IndexReader indices(a);
        for (int64_t i = 0; i < a.length; ++i) {
          // Null slots are skipped first, because their indices carry no meaning and may hold any
          // value.
          if (!a.is_null(i) && indices[i] >= b.dictionary->length) {
            return invalid("Expected the indices of a dictionary below " + std::to_string(b.dictionary->length) +
                           " but found " + std::to_string(indices[i]));
          }
        }
      }
      break;
    }
    case TypeId::RunEndEncoded: {
      switch (a.children[0]->type->id) {
        case TypeId::Int16: {
          MORVEX_RETURN_IF_ERROR(concat_run_ends<int16_t>(a, b, *out));
          break;
        }
        case TypeId::Int32: {
          MORVEX_RETURN_IF_ERROR(concat_run_ends<int32_t>(a, b, *out));
          break;
        }
        default: {
          MORVEX_RETURN_IF_ERROR(concat_run_ends<int64_t>(a, b, *out));
          break;
        }
      }
      break;
    }
    default: {
      // The remaining types store their values in one buffer of whole-byte slots, so joining the
      // used bytes is enough.
      const int64_t width = bit_width(*a.type) / 8;
      out->buffers[1] = concat_bytes(prefix(a.buffers[1], a.length * width), prefix(b.buffers[1], b.length * width));
      break;
    }
  }
  // Every slot of a Null array is null, so the count is the full length whatever the two inputs
  // recorded.
  if (a.type->id == TypeId::Null) out->null_count = n;
  return ArrayPtr(std::move(out));
}

}  // namespace morvex::arrow
