// Test-only addon: the serializers and their JavaScript item converters inside Node.js. Batches
// come from Arrow IPC stream bytes given by JavaScript (written with apache-arrow), or are built
// here for the conversion benchmark.
#include <node_api.h>

#include <chrono>
#include <string>
#include <vector>

#include "../serializer_fixtures.h"
#include "arrow/ipc_reader.h"
#include "binding/js.h"
#include "binding/readable_stream.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "serializer/items_js.h"

namespace {

using namespace morvex;
using binding::Result;
using serializer::IpcChunk;
using serializer::JsonRow;
using serializer::ValueRow;

// Accepts a Node Buffer too, as that is a Uint8Array. Other typed arrays are refused because
// `length` counts elements: a Float64Array of 2 elements reports 2 although it holds 16 bytes.
Result<arrow::IpcStream> stream_from_js(napi_env env, napi_value value) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  MORVEX_NAPI_TRY(napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                  "expected a Uint8Array");
  if (type != napi_uint8_array) return binding::invalid_arg("expected a Uint8Array");
  // The bytes are copied because JavaScript owns the array and may change or collect it, while the
  // decoded batches can go on referring to the buffer.
  auto stream = arrow::read_ipc_stream(arrow::Buffer::copy_of(data, length));
  if (!stream) return binding::generic_failure("IPC stream: " + stream.error().message);
  return std::move(*stream);
}

// Joins the rows of the batches in stream order. One batch that fails makes the whole call fail,
// and the rows gathered so far are dropped.
Result<std::vector<ValueRow>> library_rows(const arrow::IpcStream& stream) {
  std::vector<ValueRow> out;
  for (const arrow::RecordBatch& batch : stream.batches) {
    auto rows = serializer::rows_from_batch(batch);
    if (!rows) return binding::generic_failure("a column job did not complete");
    for (ValueRow& row : *rows) out.push_back(std::move(row));
  }
  return out;
}

// Unlike `library_rows`, this has no error to return: with batches of 3 rows, a refused one and 2
// rows, the result is 5 rows and nothing marks the gap.
std::vector<JsonRow> unsafe_rows(const arrow::IpcStream& stream) {
  std::vector<JsonRow> out;
  for (const arrow::RecordBatch& batch : stream.batches) {
    auto rows = serializer::json_rows_from_batch(batch);
    if (!rows) continue;  // a refused batch yields nothing
    for (JsonRow& row : *rows) out.push_back(std::move(row));
  }
  return out;
}

// Consumes the items, moving each into the converter. The converter is taken by non-const
// reference so that one instance, with whatever state it keeps, serves the whole array. The first
// failed conversion ends the call without an array. No handle scope is opened per item, so the
// handles live until the native call returns.
template <class Item, class Converter>
Result<napi_value> to_array(napi_env env, std::vector<Item> items, Converter& to_js) {
  napi_value array;
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, items.size(), &array), "array");
  for (size_t i = 0; i < items.size(); ++i) {
    MORVEX_TRY(napi_value value, to_js(env, std::move(items[i])));
    MORVEX_NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(i), value), "set");
  }
  return array;
}

// libraryRows(ipcBytes) -> the row objects of every batch
Result<napi_value> library_rows_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(arrow::IpcStream stream, stream_from_js(env, call.args[0]));
  MORVEX_TRY(std::vector<ValueRow> rows, library_rows(stream));
  serializer::ValueRowToJs to_js;
  return to_array(env, std::move(rows), to_js);
}

// unsafeRows(ipcBytes) -> the row objects of every batch that is not refused
Result<napi_value> unsafe_rows_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(arrow::IpcStream stream, stream_from_js(env, call.args[0]));
  serializer::JsonRowToJs to_js;
  return to_array(env, unsafe_rows(stream), to_js);
}

// rawChunks(ipcBytes) -> one Buffer per batch
Result<napi_value> raw_chunks_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(arrow::IpcStream stream, stream_from_js(env, call.args[0]));
  std::vector<IpcChunk> chunks;
  for (const arrow::RecordBatch& batch : stream.batches) {
    auto chunk = serializer::ipc_chunk_from_batch(batch);
    // A batch the writer cannot encode fails the whole call, so a returned array has exactly one
    // entry for each batch, in order.
    if (!chunk) return binding::generic_failure("IPC writer: " + chunk.error().message);
    chunks.push_back(std::move(*chunk));
  }
  serializer::IpcChunkToJs to_js;
  return to_array(env, std::move(chunks), to_js);
}

// chunkBuffer(bytes) -> the Buffer of an IpcChunk holding a copy of `bytes`
Result<napi_value> chunk_buffer_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  MORVEX_NAPI_TRY(napi_get_typedarray_info(env, call.args[0], &type, &length, &data, nullptr, nullptr), "bytes");
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The vector is filled before the converter sees it, so later changes to the argument do not
  // reach the chunk. A length of 0 gives an empty chunk.
  return serializer::ipc_chunk_to_js(env, IpcChunk{std::vector<uint8_t>(bytes, bytes + length)});
}

// stream(kind, ipcBytes) -> a ReadableStream of the items, through the stream glue
Result<napi_value> stream_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(std::string kind, binding::text_from_js(env, call.args[0]));
  MORVEX_TRY(arrow::IpcStream stream, stream_from_js(env, call.args[1]));
  // Queues the rows and closes the sending side before the stream is made, so nothing is reading
  // yet. That is why `try_send`, which does not wait, is enough, and why the channel must have
  // room for the rows beforehand.
  auto fill = [](auto rows, auto& tx) {
    for (auto& row : rows) tx.try_send(row);
    tx.close();
  };
  if (kind == "library") {
    MORVEX_TRY(std::vector<ValueRow> rows, library_rows(stream));
    // Room for every row, so `fill` cannot meet a full channel. The extra slot keeps the capacity
    // at 1 or more: 5 rows give 6, no rows give 1.
    auto [tx, rx] = runtime::make_channel<ValueRow>(rows.size() + 1);
    fill(std::move(rows), tx);
    return binding::new_readable_stream<ValueRow>(env, std::move(rx), serializer::ValueRowToJs{});
  }
  if (kind == "unsafe") {
    std::vector<JsonRow> rows = unsafe_rows(stream);
    auto [tx, rx] = runtime::make_channel<JsonRow>(rows.size() + 1);
    fill(std::move(rows), tx);
    return binding::new_readable_stream<JsonRow>(env, std::move(rx), serializer::JsonRowToJs{});
  }
  return binding::invalid_arg("kind");
}

// The benchmark batch: time (timestamp ns), two tags, two floats, an integer and a boolean.
arrow::RecordBatch bench_batch(int64_t rows) {
  using namespace fixtures;
  // The fixtures take optional values, where an empty one would be a null. None is put in here, so
  // the benchmark measures columns without nulls.
  std::vector<std::optional<int64_t>> time, count;
  std::vector<std::optional<std::string>> host, region;
  std::vector<std::optional<double>> user, system;
  std::vector<std::optional<bool>> ok;
  for (int64_t i = 0; i < rows; ++i) {
    // One second apart in nanoseconds: row 3 is 3000000000 after row 0. Even the largest uint32
    // row count stays below about 6.0e18, within the int64 range.
    time.push_back(1700000000000000000 + i * 1000000000);
    // Sixteen hosts repeat and the region follows the row's parity, so a host keeps its region:
    // "server-1" is found in "eu-west-1" alone.
    host.push_back("server-" + std::to_string(i % 16));
    region.push_back(i % 2 ? "eu-west-1" : "us-east-2");
    // Steps of a quarter from 0 to 99.75, which doubles hold exactly; row 401 starts the second
    // round at 0.25.
    user.push_back(0.25 * static_cast<double>(i % 400));
    // Mostly fractions without an exact double, such as 1/3 in row 2, in contrast to the column
    // before. The added 1 keeps row 0 from dividing by zero.
    system.push_back(1.0 / static_cast<double>(i + 1));
    count.push_back(i * 7);
    ok.push_back(i % 3 != 0);
  }
  return batch_of({{"time", primitive<int64_t>(time_type(TypeId::Timestamp, arrow::TimeUnit::Nanosecond), time)},
                   {"host", utf8(host)},
                   {"region", utf8(region)},
                   {"usage_user", primitive<double>(type_of(TypeId::Float64), user)},
                   {"usage_system", primitive<double>(type_of(TypeId::Float64), system)},
                   {"count", primitive<int64_t>(type_of(TypeId::Int64), count)},
                   {"ok", booleans(ok)}});
}

// Times the conversion of rows already built, including the opening and closing of a handle scope
// for each. The clock starts after the rows were moved in, so making them is not counted.
template <class Item, class Converter>
Result<double> time_conversion(napi_env env, std::vector<Item> rows, Converter& to_js) {
  const auto start = std::chrono::steady_clock::now();
  for (Item& row : rows) {
    // A scope per row lets the engine collect each row object once it is made; without it the
    // handles of a large batch would pile up until the native call returns.
    napi_handle_scope scope;
    MORVEX_NAPI_TRY(napi_open_handle_scope(env, &scope), "scope");
    Result<napi_value> value = to_js(env, std::move(row));
    // Closed before the result is checked, so that a failed conversion does not leave the scope
    // open. The handle in `value` is invalid from here on; the code after it looks at success or
    // error alone.
    napi_close_handle_scope(env, scope);
    if (!value) return std::move(value).error();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// measureConversion(kind, batches, rowsPerBatch) -> seconds spent making the JavaScript rows
Result<napi_value> measure_conversion_js(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<3>(env, info));
  MORVEX_TRY(std::string kind, binding::text_from_js(env, call.args[0]));
  MORVEX_TRY(uint32_t batches, binding::uint32_from_js(env, call.args[1]));
  MORVEX_TRY(uint32_t per_batch, binding::uint32_from_js(env, call.args[2]));
  // Built once and reused, while the rows are made anew in each round because the conversion
  // consumes them. With 10 batches of 1000 rows, the result is the sum of ten timings of 1000
  // conversions; with 0 batches it is 0.
  const arrow::RecordBatch batch = bench_batch(per_batch);
  double seconds = 0;
  // Both converters live across the rounds, so whatever one keeps from the first batch is there
  // for the later ones.
  serializer::ValueRowToJs library_to_js;
  serializer::JsonRowToJs unsafe_to_js;
  for (uint32_t b = 0; b < batches; ++b) {
    if (kind == "library") {
      auto rows = serializer::rows_from_batch(batch);
      if (!rows) return binding::generic_failure("a column job did not complete");
      MORVEX_TRY(double s, time_conversion(env, std::move(*rows), library_to_js));
      seconds += s;
    } else {
      // Every kind other than "library" ends up here. A refused batch is an error in this
      // function, not skipped as in `unsafe_rows`, since skipping it would give a time for rows
      // that were not converted.
      auto rows = serializer::json_rows_from_batch(batch);
      if (!rows) return binding::generic_failure(rows.error().reason);
      MORVEX_TRY(double s, time_conversion(env, std::move(*rows), unsafe_to_js));
      seconds += s;
    }
  }
  return binding::double_to_js(env, seconds);
}

// Gives back what the module's registration acquired, one release for one acquire. It has the
// signature of an environment cleanup hook, whose argument is not needed.
void release_runtime(void*) { runtime::Runtime::release(); }

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // Acquired before the functions are exported, so the runtime is held by the time JavaScript can
  // call one of them, and the hook on the next line keeps it held until the environment is torn
  // down.
  runtime::Runtime::acquire();
  napi_add_env_cleanup_hook(env, release_runtime, nullptr);
  napi_property_descriptor props[] = {
      {"libraryRows", nullptr, binding::js_function<library_rows_js>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"unsafeRows", nullptr, binding::js_function<unsafe_rows_js>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"rawChunks", nullptr, binding::js_function<raw_chunks_js>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"chunkBuffer", nullptr, binding::js_function<chunk_buffer_js>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stream", nullptr, binding::js_function<stream_js>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"measureConversion", nullptr, binding::js_function<measure_conversion_js>, nullptr, nullptr, nullptr,
       napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  return exports;
}
