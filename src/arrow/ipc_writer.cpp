#include "arrow/ipc_writer.h"

namespace morvex::arrow {

ArrowResult<std::vector<uint8_t>> encode_batch_as_ipc_stream(const RecordBatch&) {
  return not_supported("not implemented yet");
}

}  // namespace morvex::arrow
