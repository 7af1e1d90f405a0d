/*
 * Checks that an array's buffers, children and counts fit its type, so that readers can index them
 * without going out of bounds. validate_array checks the type, length and offset, validates the
 * child arrays recursively, then hands over to validate_layout, which checks nulls and picks the
 * checks for the type id. Inside these, counts of buffers and children are established before
 * anything is indexed, and buffer sizes before contents are read. The first failed check ends the
 * work, and its message says what was expected and what was found.
 */
#include <string>

#include "arrow/validate_internal.h"

namespace morvex::arrow {

namespace {

using Status = Expected<void, ArrowError>;

// Dereferences the type, so it may be called only once validate_array has ruled out a null one.
std::string describe(const ArrayData& a) { return to_string(*a.type) + " array of length " + std::to_string(a.length); }

// Bytes for `count` bits.
int64_t bitmap_bytes(int64_t count) { return (count + 7) / 8; }

// Has to pass before a buffer other than slot 0 is indexed. With exact false the count is a
// minimum, which the view types need because any number of data buffers may follow the first two.
Status expect_buffers(const ArrayData& a, size_t count, bool exact = true) {
  if (exact ? a.buffers.size() == count : a.buffers.size() >= count) return {};
  return invalid("Expected " + std::to_string(count) + (exact ? "" : " or more") + " buffers for a " + describe(a) +
                 " but found " + std::to_string(a.buffers.size()));
}

// Compares both the child arrays and the child fields of the type with the count, since one could
// match while the other does not.
Status expect_children(const ArrayData& a, size_t count) {
  if (a.children.size() == count && a.type->children.size() == count) return {};
  return invalid("Expected " + std::to_string(count) + " child arrays for a " + describe(a) + " but found " +
                 std::to_string(a.children.size()));
}

// Indexes the buffer without a bounds check, so the caller must have confirmed that the slot
// exists. A larger buffer is accepted, which leaves room for padding and for slices of a longer
// array.
Status expect_size(const ArrayData& a, size_t index, int64_t bytes, const char* what) {
  const int64_t found = static_cast<int64_t>(a.buffers[index].size());
  if (found >= bytes) return {};
  return invalid("Expected at least " + std::to_string(bytes) + " bytes of " + what + " for a " + describe(a) +
                 " but found " + std::to_string(found));
}

// Checks the stored null count against the bitmap, or against the one value it can have when there
// is no bitmap. Expects buffer slot 0 to exist, which validate_layout makes sure of.
Status validate_nulls(const ArrayData& a, bool has_bitmap) {
  if (a.null_count < 0 || a.null_count > a.length) {
    return invalid("Expected a null count from 0 to " + std::to_string(a.length) + " but found " +
                   std::to_string(a.null_count));
  }
  const uint8_t* bits = a.validity();
  if (!has_bitmap) {
    if (bits != nullptr) return invalid("Expected no validity bitmap for a " + describe(a) + " but found one");
    // Without a bitmap the count is fixed by the type: all slots of a Null array are null, while
    // unions and run-end encoded arrays report 0 because their nulls live in the children.
    const int64_t expected = a.type->id == TypeId::Null ? a.length : 0;
    if (a.null_count != expected) {
      return invalid("Expected null count " + std::to_string(expected) + " for a " + describe(a) + " but found " +
                     std::to_string(a.null_count));
    }
    return {};
  }
  if (bits == nullptr) {
    // A missing bitmap means that no slot is null, so it is accepted just when the count agrees.
    if (a.null_count == 0) return {};
    return invalid("Expected a validity bitmap for " + std::to_string(a.null_count) + " nulls but found none");
  }
  // The bitmap is addressed from the start of the buffer, so the skipped slots count too: offset 3
  // and length 10 need 13 bits, which is 2 bytes. This must come before the bits are counted.
  MORVEX_RETURN_IF_ERROR(expect_size(a, 0, bitmap_bytes(a.offset + a.length), "validity bitmap"));
  const int64_t nulls = count_zero_bits(bits, a.offset, a.length);
  if (nulls != a.null_count) {
    return invalid("Expected null count " + std::to_string(a.null_count) + " to match the validity bitmap but found " +
                   std::to_string(nulls) + " nulls in it");
  }
  return {};
}

// Offsets [offset, offset + length] non-decreasing, from 0 up to `limit`.
template <class O>
Status validate_offsets(const ArrayData& a, int64_t limit, const char* what) {
  // An empty array may leave out its offsets buffer altogether. If the buffer is there, it must
  // hold at least the single offset that an empty array has.
  if (a.length == 0 && a.buffers[1].empty()) return {};
  // There is one more offset than slots, because slot i spans offsets[i] to offsets[i + 1]. With
  // offset 2, length 3 and 4-byte offsets, (2 + 3 + 1) * 4 gives 24 bytes.
  MORVEX_RETURN_IF_ERROR(expect_size(a, 1, (a.offset + a.length + 1) * int64_t{sizeof(O)}, "offsets"));
  const O* offsets = a.buffers[1].data_as<O>() + a.offset;
  // The first offset may be above 0, as in a slice. Once it is known not to be negative and the
  // rest never decrease, checking the last one against the limit bounds them all.
  if (offsets[0] < 0) return invalid("Expected offsets from 0 but found " + std::to_string(offsets[0]));
  for (int64_t i = 0; i < a.length; ++i) {
    if (offsets[i + 1] < offsets[i]) {
      return invalid("Expected non-decreasing offsets but found " + std::to_string(offsets[i + 1]) + " after " +
                     std::to_string(offsets[i]) + " at slot " + std::to_string(i + 1));
    }
  }
  if (offsets[a.length] > limit) {
    return invalid("Expected offsets up to the " + std::to_string(limit) + " " + what + " but found " +
                   std::to_string(offsets[a.length]));
  }
  return {};
}

// The limit for the offsets is the size of the data buffer, so the buffer count must be checked
// before slot 2 is read.
template <class O>
Status validate_binary(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, 3));
  return validate_offsets<O>(a, static_cast<int64_t>(a.buffers[2].size()), "bytes of data");
}

// Checks 16-byte view slots. A value of up to 12 bytes sits inside its slot; a longer one refers
// to a data buffer by index and offset. Null slots are checked like the others, so they must hold
// well-formed views as well.
Status validate_views(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, 2, false));
  MORVEX_RETURN_IF_ERROR(expect_size(a, 1, (a.offset + a.length) * 16, "views"));
  const BinaryViewSlot* views = a.buffers[1].data_as<BinaryViewSlot>() + a.offset;
  // Slots 0 and 1 hold the validity bitmap and the views, so view index 0 means buffers[2].
  const int64_t variadic = static_cast<int64_t>(a.buffers.size()) - 2;
  for (int64_t i = 0; i < a.length; ++i) {
    const BinaryViewSlot& v = views[i];
    if (v.size < 0) return invalid("Expected a non-negative view length but found " + std::to_string(v.size));
    // A short value has its bytes where a long one keeps its prefix, buffer index and offset, so
    // reading v.ref for it would give meaningless numbers.
    if (v.size <= 12) continue;
    const int32_t index = v.ref.buffer_index;
    if (index < 0 || index >= variadic) {
      return invalid("Expected a view buffer index from 0 to " + std::to_string(variadic - 1) + " but found " +
                     std::to_string(index) + " at slot " + std::to_string(i));
    }
    const Buffer& data = a.buffers[2 + index];
    // Widened to 64 bits so that adding the length below cannot overflow.
    const int64_t offset = v.ref.offset;
    if (offset < 0 || offset + v.size > static_cast<int64_t>(data.size())) {
      return invalid("Expected a view inside the " + std::to_string(data.size()) + " bytes of buffer " +
                     std::to_string(index) + " but found offset " + std::to_string(offset) + " and length " +
                     std::to_string(v.size) + " at slot " + std::to_string(i));
    }
    // Reading 4 bytes is within bounds here because the value is longer than 12 bytes and its
    // range has just been checked. Comparisons may decide on the prefix alone, so it has to agree
    // with the data.
    if (std::memcmp(v.ref.prefix, data.data() + offset, 4) != 0) {
      return invalid("Expected a view prefix equal to the first bytes of its value but found another at slot " +
                     std::to_string(i));
    }
  }
  return {};
}

// Slots have separate offsets and sizes, so they may overlap, leave gaps or come in any order;
// each is checked alone, and length entries are enough, with no extra one at the end. The caller
// must have checked that there is one child. Null slots are checked too.
template <class O>
Status validate_list_view(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, 3));
  MORVEX_RETURN_IF_ERROR(expect_size(a, 1, (a.offset + a.length) * int64_t{sizeof(O)}, "offsets"));
  MORVEX_RETURN_IF_ERROR(expect_size(a, 2, (a.offset + a.length) * int64_t{sizeof(O)}, "sizes"));
  const O* offsets = a.buffers[1].data_as<O>() + a.offset;
  const O* sizes = a.buffers[2].data_as<O>() + a.offset;
  const int64_t limit = a.children[0]->length;
  for (int64_t i = 0; i < a.length; ++i) {
    const int64_t offset = offsets[i];
    const int64_t size = sizes[i];
    // Subtracting from the limit avoids the overflow that offset + size could cause with 64-bit
    // values. The order matters: the subtraction is reached once offset is known to lie from 0 to
    // limit. With limit 10 and offset 7, size 3 passes and size 4 fails; offset 10 with size 0
    // passes.
    if (offset < 0 || size < 0 || offset > limit || size > limit - offset) {
      return invalid("Expected a list view inside the " + std::to_string(limit) + " child elements but found offset " +
                     std::to_string(offset) + " and size " + std::to_string(size) + " at slot " + std::to_string(i));
    }
  }
  return {};
}

// Extra child elements are accepted, since a child may be longer than its parent needs.
Status expect_child_length(const ArrayData& a, size_t child, int64_t needed) {
  const int64_t found = a.children[child]->length;
  if (found >= needed) return {};
  return invalid("Expected at least " + std::to_string(needed) + " elements in child " + std::to_string(child) +
                 " of a " + describe(a) + " but found " + std::to_string(found));
}

// Checks both union layouts. Type codes pick the child of a slot; a sparse union then reads the
// child at the slot's own position, while a dense one reads it at a stored offset.
Status validate_union(const ArrayData& a) {
  const bool dense = a.type->id == TypeId::DenseUnion;
  const size_t n = a.type->children.size();
  MORVEX_RETURN_IF_ERROR(expect_children(a, n));
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, dense ? 3 : 2));
  MORVEX_RETURN_IF_ERROR(expect_size(a, 1, a.offset + a.length, "type codes"));
  // Maps a type code to its child position, with -1 for codes the union does not declare. Codes
  // need not match positions: with type codes {5, 7}, code 7 leads to child 1 and code 0 to -1.
  // The 128 entries cover the non-negative int8 values.
  int child_of_code[128];
  std::fill(std::begin(child_of_code), std::end(child_of_code), -1);
  if (a.type->type_codes.size() != n) {
    return invalid("Expected " + std::to_string(n) + " union type codes but found " +
                   std::to_string(a.type->type_codes.size()));
  }
  for (size_t child = 0; child < n; ++child) {
    const int8_t code = a.type->type_codes[child];
    // Negative codes must be refused before the next line uses the code as an index.
    if (code < 0) return invalid("Expected union type codes from 0 to 127 but found " + std::to_string(code));
    child_of_code[code] = static_cast<int>(child);
  }
  const int8_t* codes = a.buffers[1].data_as<int8_t>() + a.offset;
  const int32_t* offsets = nullptr;
  if (dense) {
    MORVEX_RETURN_IF_ERROR(expect_size(a, 2, (a.offset + a.length) * 4, "offsets"));
    offsets = a.buffers[2].data_as<int32_t>() + a.offset;
  } else {
    for (size_t child = 0; child < n; ++child) {
      // Sparse children are not shifted by the parent's offset on their own, so they must reach
      // offset + length: a union with offset 2 and length 3 needs 5 elements in each child.
      MORVEX_RETURN_IF_ERROR(expect_child_length(a, child, a.offset + a.length));
    }
  }
  for (int64_t i = 0; i < a.length; ++i) {
    const int8_t code = codes[i];
    // The sign test comes first because a negative code would index before the start of the table.
    const int child = code < 0 ? -1 : child_of_code[code];
    if (child < 0) {
      return invalid("Expected a type code of the union but found " + std::to_string(code) + " at slot " +
                     std::to_string(i));
    }
    if (dense) {
      const int64_t limit = a.children[child]->length;
      // An offset names one element, so it must be strictly below the child's length; an empty
      // child cannot be referred to at all.
      if (offsets[i] < 0 || offsets[i] >= limit) {
        return invalid("Expected a dense union offset below the " + std::to_string(limit) + " elements of child " +
                       std::to_string(child) + " but found " + std::to_string(offsets[i]) + " at slot " +
                       std::to_string(i));
      }
    }
  }
  return {};
}

Status validate_dictionary(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, 2));
  // The type has a child field for the values, but the array keeps them in dictionary instead of
  // children, so expect_children does not fit here.
  if (!a.children.empty()) return invalid("Expected no child arrays for a " + describe(a) + " but found some");
  if (a.dictionary == nullptr) {
    return invalid("Expected a dictionary for a " + describe(a) + " but found none");
  }
  // A temporary type with just the id is enough to look up the width of an index. Int16 gives 16 /
  // 8 = 2 bytes, so offset 1 and length 4 need 10 bytes.
  const int width = bit_width(DataType{.id = a.type->index_type}) / 8;
  MORVEX_RETURN_IF_ERROR(expect_size(a, 1, (a.offset + a.length) * width, "indices"));
  const IndexReader indices(a);
  const int64_t size = a.dictionary->length;
  for (int64_t i = 0; i < a.length; ++i) {
    // The index under a null slot has no meaning and may hold any value, so it is not checked.
    if (a.is_null(i)) continue;
    const int64_t index = indices[i];
    if (index < 0 || index >= size) {
      return invalid("Expected a dictionary index below " + std::to_string(size) + " but found " +
                     std::to_string(index) + " at slot " + std::to_string(i));
    }
  }
  return {};
}

// Checks that the run ends rise strictly and reach far enough. T must match the type of the run
// ends child, which validate_run_end_encoded picks by its id.
template <class T>
Status validate_run_ends(const ArrayData& a, const ArrayData& run_ends) {
  const std::span<const T> ends = values<T>(run_ends);
  // Starting from 0 makes the same comparison refuse a first run end of 0 or less.
  int64_t previous = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const int64_t end = ends[i];
    if (end <= previous) {
      return invalid("Expected strictly increasing positive run ends but found " + std::to_string(end) +
                     (i == 0 ? std::string(" first") : " after " + std::to_string(previous)));
    }
    previous = end;
  }
  // Run ends are positions counted from before the parent's offset. Ends {3, 5, 9} cover offset 2
  // with length 7, since 2 + 7 = 9, but not length 8. An empty array passes even without runs.
  if (a.length > 0 && previous < a.offset + a.length) {
    return invalid("Expected run ends covering " + std::to_string(a.offset + a.length) + " slots but found " +
                   std::to_string(previous));
  }
  return {};
}

Status validate_run_end_encoded(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_children(a, 2));
  const ArrayData& run_ends = *a.children[0];
  // The run ends are read below without looking at their validity, so nulls have to be excluded
  // first. The count can be relied on because validate_array has already checked the child.
  if (run_ends.null_count != 0) {
    return invalid("Expected run ends without nulls but found " + std::to_string(run_ends.null_count));
  }
  if (a.children[1]->length < run_ends.length) {
    return invalid("Expected at least " + std::to_string(run_ends.length) + " values for the runs but found " +
                   std::to_string(a.children[1]->length));
  }
  switch (run_ends.type->id) {
    case TypeId::Int16:
      return validate_run_ends<int16_t>(a, run_ends);
    case TypeId::Int32:
      return validate_run_ends<int32_t>(a, run_ends);
    case TypeId::Int64:
      return validate_run_ends<int64_t>(a, run_ends);
    default:
      return invalid("Expected run ends of type int16, int32 or int64 but found " + to_string(*run_ends.type));
  }
}

Status validate_fixed_width(const ArrayData& a) {
  MORVEX_RETURN_IF_ERROR(expect_buffers(a, 2));
  const int64_t bits = bit_width(*a.type);
  const int64_t end = a.offset + a.length;
  // Boolean packs 8 values to a byte, and bits / 8 would give 0 for it, so its size is rounded up
  // from bits. For int32 with offset 2 and length 5, 7 * 4 gives 28 bytes.
  return expect_size(a, 1, bits == 1 ? bitmap_bytes(end) : end * (bits / 8), "values");
}

// Expects a non-null type, non-negative length and offset, and children that have passed
// validation.
Status validate_layout(const ArrayData& a) {
  const TypeId id = a.type->id;
  const bool has_bitmap =
      id != TypeId::Null && id != TypeId::SparseUnion && id != TypeId::DenseUnion && id != TypeId::RunEndEncoded;
  // Slot 0 is required even for types that have no bitmap, where it stays empty; this keeps the
  // other buffers at the same indices for all types.
  if (a.buffers.empty()) return invalid("Expected a validity slot for a " + describe(a) + " but found no buffers");
  MORVEX_RETURN_IF_ERROR(validate_nulls(a, has_bitmap));

  switch (id) {
    case TypeId::Null:
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 1));
      return expect_children(a, 0);
    case TypeId::Binary:
    case TypeId::Utf8:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 0));
      return validate_binary<int32_t>(a);
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 0));
      return validate_binary<int64_t>(a);
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 0));
      return validate_views(a);
    case TypeId::List:
    case TypeId::Map:
      // Must precede the read of children[0] in the return below.
      MORVEX_RETURN_IF_ERROR(expect_children(a, 1));
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 2));
      return validate_offsets<int32_t>(a, a.children[0]->length, "child elements");
    case TypeId::LargeList:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 1));
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 2));
      return validate_offsets<int64_t>(a, a.children[0]->length, "child elements");
    case TypeId::ListView:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 1));
      return validate_list_view<int32_t>(a);
    case TypeId::LargeListView:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 1));
      return validate_list_view<int64_t>(a);
    case TypeId::FixedSizeList:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 1));
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 1));
      // Slot i takes list_size elements from i * list_size on, counted from the start of the
      // child: offset 1, length 2 and list_size 3 need 9 elements.
      return expect_child_length(a, 0, (a.offset + a.length) * a.type->list_size);
    case TypeId::Struct:
      MORVEX_RETURN_IF_ERROR(expect_children(a, a.type->children.size()));
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 1));
      for (size_t i = 0; i < a.children.size(); ++i) {
        MORVEX_RETURN_IF_ERROR(expect_child_length(a, i, a.offset + a.length));
      }
      return {};
    case TypeId::SparseUnion:
    case TypeId::DenseUnion:
      return validate_union(a);
    case TypeId::Dictionary:
      return validate_dictionary(a);
    case TypeId::RunEndEncoded:
      MORVEX_RETURN_IF_ERROR(expect_buffers(a, 1));
      return validate_run_end_encoded(a);
    // Reached by the types whose values have a fixed width, such as numbers, dates, intervals,
    // Boolean and FixedSizeBinary. A new TypeId without its own case also lands here, where a
    // bit_width of 0 would ask for no value bytes.
    default:
      MORVEX_RETURN_IF_ERROR(expect_children(a, 0));
      return validate_fixed_width(a);
  }
}

}  // namespace

Status validate_array(const ArrayData& array) {
  if (array.type == nullptr) return invalid("Expected an array type but found none");
  // Comes before any size is computed, as a negative sum would make the minimum sizes meaningless.
  if (array.length < 0 || array.offset < 0) {
    return invalid("Expected a non-negative length and offset but found " + std::to_string(array.length) + " and " +
                   std::to_string(array.offset));
  }
  // Children first: the checks of a parent may read its children's values (run ends).
  if (array.children.size() > array.type->children.size()) {
    return invalid("Expected at most " + std::to_string(array.type->children.size()) + " child arrays for a " +
                   describe(array) + " but found " + std::to_string(array.children.size()));
  }
  for (size_t i = 0; i < array.children.size(); ++i) {
    const ArrayData& child = *array.children[i];
    const DataType& expected = array.type->children[i].type;
    // The pointer comparison skips the deep comparison when the child shares the type object held
    // by its parent. Equality covers all of DataType, including time zones and nested field names,
    // not just the id.
    if (child.type == nullptr || (child.type.get() != &expected && !(*child.type == expected))) {
      return invalid("Expected child " + std::to_string(i) + " of type " + to_string(expected) +
                     " but found another type");
    }
    MORVEX_RETURN_IF_ERROR(validate_array(child));
  }
  MORVEX_RETURN_IF_ERROR(validate_layout(array));
  return {};
}

}  // namespace morvex::arrow
