// RecordBatch: a schema, a row count and one array per field.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"

namespace morvex::arrow {

struct RecordBatch {
  std::shared_ptr<const Schema> schema{};  // never null
  int64_t num_rows = 0;
  // columns[i] has the type of schema->fields[i] and num_rows slots. A dictionary-encoded column
  // carries the dictionary that was current when the batch arrived.
  std::vector<ArrayPtr> columns{};
};

}  // namespace morvex::arrow
