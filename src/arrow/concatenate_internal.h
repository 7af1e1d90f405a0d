// Internal to src/arrow: appending a delta dictionary batch to a dictionary.
#pragma once

#include "arrow/array.h"
#include "arrow/error.h"

namespace morvex::arrow {

// The slots of `a` followed by those of `b`: two valid arrays of the same type with offset 0 (as
// the decoder makes them), children included. Fails when the result would not fit its offsets or
// run ends, or exceed the array length limit.
ArrowResult<ArrayPtr> concatenate(const ArrayPtr& a, const ArrayPtr& b);

}  // namespace morvex::arrow
