// libFuzzer target of the IPC stream decoder: any input either decodes or gives an error with a
// message. Whatever decodes must also survive every reader and round-trip through the writer:
// written again and read back, it gives the same batches; else the input is printed and the
// run aborts.
#include <cstdio>
#include <cstdlib>

#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow_test_support.h"

using namespace morvex::arrow;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail, const uint8_t* data, size_t size) {
  std::fprintf(stderr, "%s: %s\ninput (%zu bytes): %s\n", what, detail.c_str(), size,
               testing::hex({reinterpret_cast<const char*>(data), size}).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so that a read one byte past the input is caught.
  ArrowResult<IpcStream> stream = read_ipc_stream(Buffer::from_vector(std::vector<uint8_t>(data, data + size)));
  if (!stream.ok()) {
    if (stream.error().message.empty()) fail("error without a message", "", data, size);
    return 0;
  }
  for (const RecordBatch& batch : stream->batches) {
    ArrowResult<std::vector<uint8_t>> chunk = encode_batch_as_ipc_stream(batch);
    if (!chunk.ok()) fail("writer refused a decoded batch", chunk.error().message, data, size);
    ArrowResult<IpcStream> back = read_ipc_stream(Buffer::from_vector(std::move(*chunk)));
    if (!back.ok()) fail("written batch does not decode", back.error().message, data, size);
    if (back->batches.size() != 1) fail("written stream", "holds another number of batches", data, size);
    // Compares every slot through the typed readers, so each value of the decoded batch is read.
    const std::string diff = testing::batch_diff(batch, back->batches[0]);
    if (!diff.empty()) fail("written batch reads back different", diff, data, size);
  }
  return 0;
}
