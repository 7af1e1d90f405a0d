// The library serializer: one `ValueRow` of cell values per row of a record batch. Each column of
// a batch is converted by its own column job on the runtime's blocking pool; the jobs of a batch
// run in parallel and are joined in column order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "base/expected.h"
#include "runtime/join_handle.h"
#include "serializer/property_names.h"
#include "serializer/value.h"

namespace morvex::runtime {
class Runtime;
}

namespace morvex::serializer {

// A cell of a row: no value for a null cell.
using Cell = std::optional<Value>;

// One row: the batch's column names, each once, in column order (a name that several columns
// bear stands where it first appears and holds the cell of the last such column), shared by all
// rows of the batch, and one cell per name. A row owns its cells; it keeps nothing of the batch.
struct ValueRow {
  PropertyNamesPtr names;
  std::vector<Cell> cells;  // cells[i] is the cell of names->names[i]

  // The cell of `name`, or null when the row has no such column (tests and diagnostics).
  const Cell* find(std::string_view name) const;
};

// What a column job gives back: the column name and one cell per row, in row order.
struct ConvertedColumn {
  std::string name;
  std::vector<Cell> cells;
};

// The cells of one column (`row_count` of them) by the Arrow type of `array`. Rows beyond the
// array's length, which a well-formed batch never has, are null cells.
ConvertedColumn convert_column(const arrow::ArrayData& array, std::string name, int64_t row_count);

// The values of the list elements [begin, end) of `elements` (the child array of a list column):
// a null element is Value::Null; the element type has a smaller table than columns (Boolean,
// Int32, Int64, UInt16, Float32, Float64 and the three text types convert; every other type,
// lists included, gives Value::Unsupported).
std::vector<Value> convert_list_elements(const arrow::ArrayData& elements, int64_t begin, int64_t end);

// The rows of `batch`, in row order: one column job per column on the blocking pool of `runtime`,
// all started before the first is joined, joined in column order. Fails with the join error of
// the first column job that failed or was cancelled (the jobs not yet joined run to their end and
// their results are dropped). It blocks until the jobs are joined: call it from a worker thread of
// the runtime, never from the blocking pool itself.
Expected<std::vector<ValueRow>, runtime::JoinError> rows_from_batch(runtime::Runtime& runtime,
                                                                    arrow::RecordBatch batch);
// The same on the process-wide runtime; Cancelled when it is not running.
Expected<std::vector<ValueRow>, runtime::JoinError> rows_from_batch(arrow::RecordBatch batch);

}  // namespace morvex::serializer
