// The JavaScript form of the items of a query's result stream: the item converters that the
// ReadableStream glue (binding/readable_stream.h) keeps for the stream's life and calls once per
// item on the JavaScript thread.
//
//   ValueRow -> a plain object, properties in column order: null for a null cell, else the cell's
//               value_to_js
//   JsonRow  -> a plain object, properties in ascending byte order of the keys: integers from
//               -(2^53 - 1) to 2^53 - 1 as numbers, beyond as BigInts, floats as numbers; arrays
//               and nested objects alike
//   IpcChunk -> a Buffer over the chunk's bytes (external; a copy where Node.js refuses external
//               buffers)
// (A JavaScript object lists names that are array indices, "0" or "17", first and in numeric
// order, whatever order they were set in; every other name keeps the order given here.)
#pragma once

#include <node_api.h>

#include <span>
#include <vector>

#include "binding/error.h"
#include "binding/readable_stream.h"
#include "serializer/library_serializer.h"
#include "serializer/object_maker.h"
#include "serializer/raw_serializer.h"
#include "serializer/unsafe_serializer.h"

namespace morvex::serializer {

class ValueRowToJs {
 public:
  binding::Result<napi_value> operator()(napi_env env, ValueRow&& row);
  // The objects of `rows` into out[made], out[made + 1], ... in a few calls into JavaScript.
  binding::Result<void> make_all(napi_env env, std::span<ValueRow> rows, napi_value out, size_t& made);

 private:
  ObjectMaker objects_;
  std::vector<napi_value> values_;  // of make_all, kept for its capacity
};

class JsonRowToJs {
 public:
  binding::Result<napi_value> operator()(napi_env env, JsonRow&& row);
  // The objects of `rows` into out[made], out[made + 1], ... in a few calls into JavaScript.
  binding::Result<void> make_all(napi_env env, std::span<JsonRow> rows, napi_value out, size_t& made);

 private:
  ObjectMaker objects_;
  std::vector<napi_value> values_;  // of make_all, kept for its capacity
};

class IpcChunkToJs {
 public:
  binding::Result<napi_value> operator()(napi_env env, IpcChunk&& chunk);
};

// The JavaScript value of one JSON value (`objects` makes the objects of shared shapes).
binding::Result<napi_value> json_to_js(napi_env env, ObjectMaker& objects, const JsonValue& value);

// A Buffer holding the chunk's bytes: handed over to Node.js as an external buffer, freed by the
// buffer's finalizer; copied into a new Buffer where external buffers are not allowed.
binding::Result<napi_value> ipc_chunk_to_js(napi_env env, IpcChunk&& chunk);

}  // namespace morvex::serializer
