/*
 * Turns one record batch into a self-contained chunk of bytes, passing an encoding error on to the
 * caller.
 */
#include "serializer/raw_serializer.h"

#include "arrow/ipc_writer.h"

namespace morvex::serializer {

arrow::ArrowResult<IpcChunk> ipc_chunk_from_batch(const arrow::RecordBatch& batch) {
  MORVEX_TRY(std::vector<uint8_t> bytes, arrow::encode_batch_as_ipc_stream(batch));
  return IpcChunk{std::move(bytes)};
}

}  // namespace morvex::serializer
