#include "arrow/ipc_reader.h"

namespace morvex::arrow {

ArrowResult<std::optional<IpcMessage>> IpcMessageReader::next() { return not_supported("not implemented yet"); }

ArrowResult<IpcStream> read_ipc_stream(Buffer) { return not_supported("not implemented yet"); }

}  // namespace morvex::arrow
