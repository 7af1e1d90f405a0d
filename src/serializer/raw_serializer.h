// The raw serializer: one `IpcChunk` per record batch, a complete Arrow IPC stream holding that
// batch alone (schema, dictionaries, the batch, the end-of-stream marker).
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/error.h"
#include "arrow/record_batch.h"

namespace morvex::serializer {

struct IpcChunk {
  std::vector<uint8_t> bytes;  // written once by the IPC writer and moved on, never copied
};

// The chunk of `batch`, or the writer's error (which the task drops with the batch).
arrow::ArrowResult<IpcChunk> ipc_chunk_from_batch(const arrow::RecordBatch& batch);

}  // namespace morvex::serializer
