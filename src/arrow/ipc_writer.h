// The Arrow IPC stream writer of the raw serializer.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/error.h"
#include "arrow/record_batch.h"

namespace morvex::arrow {

// The bytes of one complete IPC stream holding `batch` alone: the schema message, one dictionary
// batch per dictionary the batch uses (innermost first), the record batch message and the
// end-of-stream marker. Metadata version V5; every message is framed as 0xFFFFFFFF, a 32-bit
// little-endian metadata length and the metadata padded with zeros to a multiple of 64 bytes
// (prefix included); every body buffer is padded with zeros to a multiple of 64 bytes; no
// compression. Sliced arrays (non-zero offsets) are written as their visible slots.
//
// The stream is written into one growable buffer, which the caller moves on without copying.
ArrowResult<std::vector<uint8_t>> encode_batch_as_ipc_stream(const RecordBatch& batch);

}  // namespace morvex::arrow
