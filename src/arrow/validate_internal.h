// Internal to src/arrow: full validation of an array tree before any consumer reads it.
#pragma once

#include "arrow/array.h"
#include "arrow/error.h"

namespace morvex::arrow {

// Checks everything a reader relies on to index `array` safely: buffer counts and sizes for
// offset + length slots, null counts against the validity bitmap, offsets monotonic and inside their
// data or child, views inside their variadic buffers, fixed-size children long enough, union
// type codes known and dense offsets inside their child, run ends increasing and covering the
// length, dictionary indices of valid slots inside the dictionary. Children are validated
// recursively; a dictionary's values are not (they were validated when they arrived).
Expected<void, ArrowError> validate_array(const ArrayData& array);

}  // namespace morvex::arrow
