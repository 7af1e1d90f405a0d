// The unsafe serializer: one `JsonRow` per row of a record batch, by the type rules of its columns.
//
// A batch converts whole or not at all: the schema and every column type are checked first, then
// every cell is converted; a refused type or value refuses the batch, which then yields no row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow/record_batch.h"
#include "base/expected.h"
#include "serializer/json_value.h"

namespace morvex::serializer {

// One row: keys are the batch's column names in ascending byte order, each once (a name that
// several columns bear holds the value of the last of them). Rows of a batch share their keys.
struct JsonRow {
  JsonObject object;
};

// Why a batch was refused (reported nowhere; kept for tests and diagnostics).
struct Refusal {
  std::string reason;
};

// The rows of `batch`, in row order, or the refusal of the whole batch.
Expected<std::vector<JsonRow>, Refusal> json_rows_from_batch(const arrow::RecordBatch& batch);

// What json_rows_from_batch would say of `batch`, found without making its rows: the types are
// checked, then the cells of the columns whose values can be refused (binary, dictionaries, maps
// and what holds them), one at a time. Its cost follows the bytes of those columns, not the row
// count the batch declares.
Expected<void, Refusal> check_json_rows(const arrow::RecordBatch& batch);

// The text of a Decimal128 value (two's complement, `high` the upper 64 bits) with `scale`:
// "123.45" for 12345 and scale 2, "-0.005" for -5 and scale 3, "-700" for -7 and scale -2.
std::string decimal128_text(uint64_t low, int64_t high, int32_t scale);

}  // namespace morvex::serializer
