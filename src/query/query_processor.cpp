#include "query/query_processor.h"

#include <iterator>

#include "runtime/oneshot.h"
#include "serializer/items_js.h"

namespace morvex::query {

namespace {

using binding::Result;
using serializer::IpcChunk;
using serializer::JsonRow;
using serializer::ValueRow;

// Unsafe: one JSON-like row per row; a refused batch yields nothing.
struct UnsafePolicy {
  using Item = JsonRow;
  using Converter = serializer::JsonRowToJs;
  static constexpr bool kSliced = true;
  // A large batch is converted in pieces at once on the blocking pool: the stream, which has read
  // the rows of the batch before by then, waits about as long as one piece takes.
  static constexpr int64_t kPieceRows = 2048;
  static constexpr int64_t kMaxPieces = 8;

  static BatchItems<Item> convert(const arrow::RecordBatch& batch) {
    const int64_t rows = batch.num_rows;
    std::shared_ptr<runtime::Runtime> runtime = rows >= 2 * kPieceRows ? runtime::Runtime::current() : nullptr;
    if (!runtime) {
      auto converted = serializer::json_rows_from_batch(batch);
      if (!converted) return BatchItems<Item>::skip();
      return {BatchItems<Item>::Outcome::Items, std::move(converted).value()};
    }
    const int64_t pieces = std::min(kMaxPieces, rows / kPieceRows);
    std::vector<runtime::JoinHandle<Expected<std::vector<JsonRow>, serializer::Refusal>>> jobs;
    jobs.reserve(static_cast<size_t>(pieces));
    for (int64_t p = 0; p < pieces; ++p) {
      const int64_t begin = rows * p / pieces;
      const int64_t end = rows * (p + 1) / pieces;
      jobs.push_back(runtime->spawn_blocking(
          [piece = slice_batch(batch, begin, end - begin)] { return serializer::json_rows_from_batch(piece); }));
    }
    // Refusals depend on types and single cells: the batch converts when every piece does.
    BatchItems<Item> out;
    out.items.reserve(static_cast<size_t>(rows));
    bool refused = false;
    for (auto& job : jobs) {
      auto done = job.join();
      if (!done || !done->ok()) {
        refused = true;
        continue;
      }
      std::vector<JsonRow>& piece = done->value();
      std::move(piece.begin(), piece.end(), std::back_inserter(out.items));
    }
    if (refused) return BatchItems<Item>::skip();
    return out;
  }
  // Refusals depend on types and on single cells, so the slices together accept what the whole
  // batch accepts. Checked without making rows: a batch that declares 2^31 rows of Null columns
  // costs nothing to check.
  static bool accepts(const arrow::RecordBatch& batch) { return serializer::check_json_rows(batch).ok(); }
  // A row too large to convert: the batch's conversion fails, so it is skipped.
  static BatchItems<Item> oversized() { return BatchItems<Item>::skip(); }
};

// Library: one row of cell values per row, columns converted in parallel on the blocking pool;
// a column job that does not complete ends the task.
struct LibraryPolicy {
  using Item = ValueRow;
  using Converter = serializer::ValueRowToJs;
  static constexpr bool kSliced = true;
  static bool accepts(const arrow::RecordBatch&) { return true; }  // every batch converts
  // A row too large to convert: its column jobs could not complete, which ends the task.
  static BatchItems<Item> oversized() { return BatchItems<Item>::stop(); }
  static BatchItems<Item> convert(const arrow::RecordBatch& batch) {
    auto rows = serializer::rows_from_batch(batch);
    if (!rows) return BatchItems<Item>::stop();
    return {BatchItems<Item>::Outcome::Items, std::move(rows).value()};
  }
};

// Raw: one Arrow IPC stream per batch.
struct RawPolicy {
  using Item = IpcChunk;
  using Converter = serializer::IpcChunkToJs;
  static constexpr bool kSliced = false;  // one chunk per batch, as large as its message
  static bool accepts(const arrow::RecordBatch&) { return true; }
  static BatchItems<Item> convert(const arrow::RecordBatch& batch) {
    auto chunk = serializer::ipc_chunk_from_batch(batch);
    if (!chunk) return BatchItems<Item>::skip();
    BatchItems<Item> out;
    out.items.push_back(std::move(chunk).value());
    return out;
  }
};

using Answer = Expected<client::DoGetStream, client::FlightStatus>;

}  // namespace

arrow::RecordBatch slice_batch(const arrow::RecordBatch& batch, int64_t begin, int64_t length) {
  arrow::RecordBatch out;
  out.schema = batch.schema;
  out.num_rows = length;
  out.columns.reserve(batch.columns.size());
  for (const arrow::ArrayPtr& column : batch.columns) {
    if (column == nullptr) {
      out.columns.push_back(column);
      continue;
    }
    const int64_t start = std::min(begin, column->length);
    out.columns.push_back(arrow::slice(column, start, std::min(length, column->length - start)));
  }
  return out;
}

Result<napi_value> run_query(napi_env env, const client::FlightClient& client, client::Serializer serializer,
                             std::string ticket) {
  // The JavaScript thread waits here until the server has answered the call, or it has failed.
  Answer answer = runtime::block_on<Answer>([&](runtime::UniqueFunction<void(Answer)> complete) {
    client.do_get(std::move(ticket), std::move(complete));
  });
  if (!answer) return binding::generic_failure("DoGet failed: " + answer.error().describe());
  switch (serializer) {
    case client::Serializer::Library:
      return start_query_processor<LibraryPolicy>(env, std::move(answer).value());
    case client::Serializer::Raw:
      return start_query_processor<RawPolicy>(env, std::move(answer).value());
    case client::Serializer::Unsafe:
      break;
  }
  return start_query_processor<UnsafePolicy>(env, std::move(answer).value());
}

}  // namespace morvex::query
