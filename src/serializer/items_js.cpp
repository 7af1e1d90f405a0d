/*
 * Turns query results into JavaScript values: a row becomes a plain object, a chunk of bytes a
 * Buffer. Both row converters first turn the cells or JSON members into napi_values, then hand
 * these with the list of names to an ObjectMaker that the converter keeps between calls. The
 * single-row operators make one object at a time, while make_all() goes through make_runs(), which
 * groups neighbouring rows by their names. The first failing conversion ends the work and its
 * error goes back to the caller.
 */
#include "serializer/items_js.h"

#include <array>
#include <memory>
#include <vector>

#include "binding/js.h"

namespace morvex::serializer {

namespace {

using binding::Result;

// The JavaScript values of one object's properties: on the stack for common widths.
class ValueSlots {
 public:
  // Up to 32 values stay in inline_; from 33 on the heap vector is used. The inline slots start
  // uninitialised, so each must be written before span() is read.
  explicit ValueSlots(size_t count) : count_(count) {
    if (count > inline_.size()) heap_.resize(count);
  }
  napi_value* data() { return count_ > inline_.size() ? heap_.data() : inline_.data(); }
  std::span<const napi_value> span() { return {data(), count_}; }
  napi_value& operator[](size_t i) { return data()[i]; }

 private:
  size_t count_;
  std::array<napi_value, 32> inline_;
  std::vector<napi_value> heap_;
};

// 9007199254740991, the largest integer up to which a double holds every integer exactly.
constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

Result<napi_value> unsigned_to_js(napi_env env, uint64_t v) {
  napi_value out;
  // The limit itself is still a number; 9007199254740992 is the first value to become a BigInt,
  // since doubles can no longer tell it from its neighbour.
  if (v <= kMaxSafeInteger) {
    MORVEX_NAPI_TRY(napi_create_double(env, static_cast<double>(v), &out), "Failed to create JavaScript number");
  } else {
    MORVEX_NAPI_TRY(napi_create_bigint_uint64(env, v, &out), "Failed to create JavaScript BigInt from uint64");
  }
  return out;
}

Result<napi_value> negative_to_js(napi_env env, int64_t v) {
  napi_value out;
  // Mirrors the unsigned limit: -9007199254740991 is a number, -9007199254740992 a BigInt.
  if (v >= -static_cast<int64_t>(kMaxSafeInteger)) {
    MORVEX_NAPI_TRY(napi_create_double(env, static_cast<double>(v), &out), "Failed to create JavaScript number");
  } else {
    MORVEX_NAPI_TRY(napi_create_bigint_int64(env, v, &out), "Failed to create JavaScript BigInt from int64");
  }
  return out;
}

Result<napi_value> json_array_to_js(napi_env env, ObjectMaker& objects, const JsonArray& items) {
  napi_value array;
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, items.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < items.size(); ++i) {
    // Recurses through json_to_js, so the native stack grows with the nesting depth of the JSON.
    MORVEX_TRY(napi_value element, json_to_js(env, objects, items[i]));
    MORVEX_NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(i), element),
                    "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

Result<napi_value> json_object_to_js(napi_env env, ObjectMaker& objects, const JsonObject& object) {
  ValueSlots values(object.values.size());
  for (size_t i = 0; i < object.values.size(); ++i) {
    MORVEX_TRY(values[i], json_to_js(env, objects, object.values[i]));
  }
  // Keys that are not shared go through the static make_once, leaving `objects` out of it; a
  // shared key list is passed on as the pointer itself.
  if (!object.shared_keys) return ObjectMaker::make_once(env, object.keys->names, values.span());
  return objects.make(env, object.keys, values.span());
}

// The value of one cell of a row (moved from), or null for an empty cell.
Result<napi_value> cell_to_js(napi_env env, Cell& cell) {
  if (!cell) return binding::null_js(env);
  return value_to_js(env, std::move(*cell));
}

// The hint is the vector that owns the buffer's memory, so deleting it frees the bytes too.
void free_chunk(napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); }

}  // namespace

Result<napi_value> json_to_js(napi_env env, ObjectMaker& objects, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return binding::null_js(env);
    case JsonValue::Kind::Boolean:
      return binding::bool_to_js(env, value.as_bool());
    case JsonValue::Kind::UInt:
      return unsigned_to_js(env, value.as_uint());
    case JsonValue::Kind::NegInt:
      return negative_to_js(env, value.as_negative());
    case JsonValue::Kind::Float:
      return binding::double_to_js(env, value.as_double());
    case JsonValue::Kind::Text:
      return binding::text_to_js(env, value.as_text());
    case JsonValue::Kind::Array:
      return json_array_to_js(env, objects, value.as_array());
    case JsonValue::Kind::Object:
      return json_object_to_js(env, objects, value.as_object());
  }
  return binding::null_js(env);
}

Result<napi_value> ValueRowToJs::operator()(napi_env env, ValueRow&& row) {
  // Taking the row into a local frees what it carries on return, whether the conversion succeeds
  // or fails.
  ValueRow owned = std::move(row);
  ValueSlots values(owned.cells.size());
  for (size_t i = 0; i < owned.cells.size(); ++i) {
    MORVEX_TRY(values[i], cell_to_js(env, owned.cells[i]));
  }
  return objects_.make(env, owned.names, values.span());
}

Result<napi_value> JsonRowToJs::operator()(napi_env env, JsonRow&& row) {
  JsonRow owned = std::move(row);
  return json_object_to_js(env, objects_, owned.object);
}

namespace {

// Each run of rows that share one list of names is made by one call (or a few: see
// ObjectMaker::kMaxCallValues) into out[made], out[made + 1], ... When a row's values fail, the rows
// before it are made.
template <class Row, class Names, class AppendValues>
Result<void> make_runs(napi_env env, ObjectMaker& objects, std::vector<napi_value>& values, std::span<Row> rows,
                       napi_value out, size_t& made, Names names_of, AppendValues append_values) {
  // Rows whose lists are A, A, B, A give three runs, as only neighbours are grouped.
  for (size_t begin = 0; begin < rows.size();) {
    const PropertyNamesPtr names = names_of(rows[begin]);  // a copy: the rows are moved from
    values.clear();
    size_t end = begin;
    Result<void> converted;
    // The names of a row are read before append_values moves that row away, and are not read again
    // afterwards.
    for (; end < rows.size() && names_of(rows[end]) == names; ++end) {
      converted = append_values(rows[end], values);
      if (!converted) break;
    }
    // Counts on each row adding one value per name. With 3 names, two good rows and a third that
    // fails after one value, 7 values are cut back to 6.
    values.resize((end - begin) * names->names.size());  // drops the values of a failed row
    if (end > begin) MORVEX_RETURN_IF_ERROR(objects.make_all(env, names, end - begin, values, out, made));
    // Comes before the conversion error is returned, so that `made` also covers the good rows
    // ahead of the failing one.
    made += end - begin;
    if (!converted) return converted;
    begin = end;
  }
  return {};
}

}  // namespace

Result<void> ValueRowToJs::make_all(napi_env env, std::span<ValueRow> rows, napi_value out, size_t& made) {
  return make_runs(
      env, objects_, values_, rows, out, made, [](const ValueRow& row) -> const PropertyNamesPtr& { return row.names; },
      [env](ValueRow& row, std::vector<napi_value>& out) -> Result<void> {
        ValueRow owned = std::move(row);
        for (Cell& cell : owned.cells) {
          MORVEX_TRY(napi_value value, cell_to_js(env, cell));
          out.push_back(value);
        }
        return {};
      });
}

Result<void> JsonRowToJs::make_all(napi_env env, std::span<JsonRow> rows, napi_value out, size_t& made) {
  return make_runs(
      env, objects_, values_, rows, out, made,
      [](const JsonRow& row) -> const PropertyNamesPtr& { return row.object.keys; },
      [this, env](JsonRow& row, std::vector<napi_value>& out) -> Result<void> {
        JsonRow owned = std::move(row);
        // Appends in the order of the keys, because values are matched to names by position.
        for (const JsonValue& member : owned.object.values) {
          MORVEX_TRY(napi_value value, json_to_js(env, objects_, member));
          out.push_back(value);
        }
        return {};
      });
}

Result<napi_value> IpcChunkToJs::operator()(napi_env env, IpcChunk&& chunk) {
  return ipc_chunk_to_js(env, std::move(chunk));
}

Result<napi_value> ipc_chunk_to_js(napi_env env, IpcChunk&& chunk) {
  // Moving the vector to the heap keeps its bytes in place and gives the finalizer one object to
  // delete. Until release() is called, the unique_ptr frees it on every way out.
  auto bytes = std::make_unique<std::vector<uint8_t>>(std::move(chunk.bytes));
  napi_value out;
  // An empty chunk has no memory to lend, so it gets an ordinary Buffer and the vector is freed
  // here.
  if (bytes->empty()) {
    MORVEX_NAPI_TRY(napi_create_buffer(env, 0, nullptr, &out), "Failed to create a Buffer");
    return out;
  }
  const napi_status status =
      napi_create_external_buffer(env, bytes->size(), bytes->data(), free_chunk, bytes.get(), &out);
  switch (status) {
    case napi_ok:
      bytes.release();  // the buffer's finalizer frees it
      return out;
    // The bytes were not taken over, so they are copied and the vector is freed on return.
    case napi_no_external_buffers_allowed:
      MORVEX_NAPI_TRY(napi_create_buffer_copy(env, bytes->size(), bytes->data(), nullptr, &out),
                      "Failed to create a Buffer");
      return out;
    case napi_generic_failure:
      // Node.js failed after taking the bytes over: it runs the finalizer itself.
      bytes.release();
      return binding::napi_failure(status, "Failed to create an external Buffer");
    // No release() here: the vector still belongs to this function and is freed with `bytes`.
    default:
      return binding::napi_failure(status, "Failed to create an external Buffer");
  }
}

}  // namespace morvex::serializer
