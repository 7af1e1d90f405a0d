// libFuzzer target of what a query does with a decoded batch: its footprint, the unsafe
// serializer's whole-batch check and the row serializers, on whatever the IPC stream decoder
// accepts. For each batch whose rows stay within the query's limits:
//   - check_json_rows says what json_rows_from_batch says, and
//   - rows converted in the query's slices are the rows of the whole batch, under both row
//     serializers, and no slice passes the budget unless it is a single row.
// Anything else prints the input and aborts.
#include <cstdio>
#include <cstdlib>

#include "arrow/footprint.h"
#include "arrow/ipc_reader.h"
#include "arrow_test_support.h"
#include "serializer/json_value.h"
#include "serializer/library_serializer.h"
#include "serializer/unsafe_serializer.h"

using namespace morvex;

namespace {

// The query's limits (query/query_processor.h), smaller so that the fuzzer's batches get sliced.
constexpr int64_t kSliceRows = 7;
constexpr arrow::Footprint kSliceBudget{.values = 64, .bytes = 256};
constexpr arrow::Footprint kRowLimit{.values = int64_t{1} << 16, .bytes = int64_t{1} << 20};

[[noreturn]] void fail(const char* what, const std::string& detail, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "%s: %s\ninput (%zu bytes): %s\n", what, detail.c_str(), size,
               arrow::testing::hex({reinterpret_cast<const char*>(data), size}).c_str());
  std::abort();
}

arrow::RecordBatch slice_of(const arrow::RecordBatch& batch, int64_t begin, int64_t length) {
  arrow::RecordBatch out{.schema = batch.schema, .num_rows = length, .columns = {}};
  for (const arrow::ArrayPtr& column : batch.columns) {
    const int64_t start = std::min(begin, column->length);
    out.columns.push_back(arrow::slice(column, start, std::min(length, column->length - start)));
  }
  return out;
}

std::vector<std::string> json_texts(const arrow::RecordBatch& batch, bool& refused) {
  std::vector<std::string> out;
  auto rows = serializer::json_rows_from_batch(batch);
  refused = !rows.ok();
  if (refused) return out;
  for (serializer::JsonRow& row : *rows) out.push_back(serializer::to_json_text(serializer::JsonValue::object(std::move(row.object))));
  return out;
}

std::string describe(const std::optional<serializer::Value>& cell);

std::string describe_items(const std::vector<serializer::Value>& items) {
  std::string out = "[";
  for (const serializer::Value& v : items) out += describe(v) + ",";
  return out + "]";
}

// Enough of a cell to tell two apart: its kind, and its text or items.
std::string describe(const std::optional<serializer::Value>& cell) {
  if (!cell) return "absent";
  const serializer::Value& v = *cell;
  std::string out = std::to_string(static_cast<int>(v.kind()));
  switch (v.kind()) {
    case serializer::Value::Kind::Utf8:
    case serializer::Value::Kind::Utf8View:
      return out + ":" + v.text();
    case serializer::Value::Kind::List:
    case serializer::Value::Kind::FixedSizeList:
      return out + describe_items(v.items());
    default:
      return out;
  }
}

std::vector<std::string> library_cells(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  for (size_t c = 0; c < batch.columns.size() && c < batch.schema->fields.size(); ++c) {
    serializer::ConvertedColumn column = serializer::convert_column(*batch.columns[c], "", batch.num_rows);
    for (const auto& cell : column.cells) out.push_back(describe(cell));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = arrow::read_ipc_stream(arrow::Buffer::from_vector(std::vector<uint8_t>(data, data + size)));
  if (!stream.ok()) return 0;
  for (const arrow::RecordBatch& batch : stream->batches) {
    const arrow::BatchFootprint footprint(batch);
    if (!footprint.each_row_within(kRowLimit)) continue;
    if (!footprint.rows(0, batch.num_rows, kRowLimit).within(kRowLimit)) continue;  // keep runs short

    bool refused = false;
    const std::vector<std::string> whole = json_texts(batch, refused);
    if (serializer::check_json_rows(batch).ok() == refused) {
      fail("check_json_rows and json_rows_from_batch disagree", refused ? "refused" : "converted", data, size);
    }

    // Slices: column by column for the library cells, row by row for the unsafe rows.
    std::vector<std::string> sliced_rows;
    std::vector<std::vector<std::string>> sliced_columns(batch.columns.size());
    for (int64_t begin = 0; begin < batch.num_rows;) {
      const int64_t length = footprint.slice_length(begin, kSliceRows, kSliceBudget);
      if (length < 1 || length > batch.num_rows - begin) fail("slice length", std::to_string(length), data, size);
      if (length > 1 && !footprint.rows(begin, length, kSliceBudget).within(kSliceBudget)) {
        fail("a slice of several rows passes the budget", std::to_string(length), data, size);
      }
      const arrow::RecordBatch slice = slice_of(batch, begin, length);
      bool slice_refused = false;
      for (std::string& row : json_texts(slice, slice_refused)) sliced_rows.push_back(std::move(row));
      if (!refused && slice_refused) fail("a slice is refused, the batch is not", std::to_string(begin), data, size);
      for (size_t c = 0; c < slice.columns.size() && c < slice.schema->fields.size(); ++c) {
        serializer::ConvertedColumn column = serializer::convert_column(*slice.columns[c], "", length);
        for (const auto& cell : column.cells) sliced_columns[c].push_back(describe(cell));
      }
      begin += length;
    }
    if (!refused && sliced_rows != whole) fail("sliced unsafe rows differ from the whole batch's", "", data, size);
    std::vector<std::string> sliced_cells;
    for (auto& column : sliced_columns) sliced_cells.insert(sliced_cells.end(), column.begin(), column.end());
    if (sliced_cells != library_cells(batch)) fail("sliced library cells differ from the whole batch's", "", data, size);
  }
  return 0;
}
