// Reading a whole Arrow IPC stream from memory: the framing of its messages (continuation marker
// 0xFFFFFFFF and a 32-bit length, or the legacy 4-byte length alone) and the decoding of each.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/record_batch.h"

namespace morvex::arrow {

// One framed message: the flatbuffer Message bytes and its body, both slices of the stream.
struct IpcMessage {
  Buffer metadata;
  Buffer body;
};

// Splits an IPC stream into its messages.
class IpcMessageReader {
 public:
  explicit IpcMessageReader(Buffer stream) : stream_(std::move(stream)) {}

  // The next message; std::nullopt at the end-of-stream marker or at the end of the bytes.
  ArrowResult<std::optional<IpcMessage>> next();

 private:
  Buffer stream_;
  size_t position_ = 0;
  bool ended_ = false;
};

struct IpcStream {
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
};

// Decodes every message of `stream` with a StreamDecoder: the schema and the record batches in order.
ArrowResult<IpcStream> read_ipc_stream(Buffer stream);

}  // namespace morvex::arrow
