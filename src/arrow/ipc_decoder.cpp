#include "arrow/ipc_decoder.h"

namespace morvex::arrow {

ArrowResult<DecodedMessage> StreamDecoder::decode(std::span<const uint8_t>, const Buffer&) {
  return not_supported("IPC decoding is not implemented yet");
}

}  // namespace morvex::arrow
