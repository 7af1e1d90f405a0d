/*
 * Walks a stream held in memory with one forward-only cursor and decodes what it finds. Each
 * next() call reads a length prefix, slices out the metadata, verifies it to learn the body
 * length, then slices the body, leaving the cursor on the next prefix. read_ipc_stream feeds those
 * messages in stream order to a single StreamDecoder, because record batches depend on the schema
 * and dictionaries decoded before them. The first error ends the whole read and no partial result
 * is returned.
 */
#include "arrow/ipc_reader.h"

#include <cstring>
#include <string>

#include "arrow/format_internal.h"
#include "arrow/ipc_decoder.h"

namespace morvex::arrow {

namespace {

constexpr uint32_t kContinuation = 0xFFFFFFFF;

// Assembles the value byte by byte, so the result is little-endian on every host and `p` needs no
// alignment: bytes 10 01 00 00 (hex) give 272.
uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

ArrowResult<std::optional<IpcMessage>> IpcMessageReader::next() {
  if (ended_) return std::optional<IpcMessage>();
  const size_t size = stream_.size();
  // Captures by reference, so each call reflects the current position_; the checks after each
  // advance rely on that.
  auto left = [&] { return size - position_; };
  if (left() == 0) {
    ended_ = true;
    return std::optional<IpcMessage>();
  }
  if (left() < 4) {
    return invalid("Expected a 4-byte message length at byte " + std::to_string(position_) + " but found " +
                   std::to_string(left()) + " bytes");
  }
  uint32_t length = read_u32(stream_.data() + position_);
  position_ += 4;
  if (length == kContinuation) {
    if (left() < 4) {
      return invalid("Expected a 4-byte message length after the continuation marker but found " +
                     std::to_string(left()) + " bytes");
    }
    length = read_u32(stream_.data() + position_);
    position_ += 4;
  }
  if (length == 0) {
    ended_ = true;
    return std::optional<IpcMessage>();
  }
  if (length > INT32_MAX || length > left()) {
    return invalid("Expected message metadata of " + std::to_string(length) + " bytes but found " +
                   std::to_string(left()) + " bytes left");
  }
  Buffer metadata = stream_.slice(position_, length);
  position_ += length;

  // Backing storage for verify_message, which may return a pointer into it, so it must live as
  // long as `message` is read.
  std::vector<uint64_t> aligned;
  MORVEX_TRY(const fb::Message* message, verify_message(metadata.span(), aligned));
  const int64_t body_length = message->bodyLength();
  if (body_length < 0 || static_cast<uint64_t>(body_length) > left()) {
    return invalid("Expected a message body of " + std::to_string(body_length) + " bytes but found " +
                   std::to_string(left()) + " bytes left");
  }
  Buffer body = stream_.slice(position_, static_cast<size_t>(body_length));
  position_ += static_cast<size_t>(body_length);
  return std::optional<IpcMessage>(IpcMessage{std::move(metadata), std::move(body)});
}

ArrowResult<IpcStream> read_ipc_stream(Buffer stream) {
  IpcMessageReader reader(std::move(stream));
  StreamDecoder decoder;
  IpcStream out;
  while (true) {
    MORVEX_TRY(std::optional<IpcMessage> message, reader.next());
    if (!message) break;
    MORVEX_TRY(DecodedMessage decoded, decoder.decode(message->metadata.span(), message->body));
    // Schema and dictionary messages add nothing here; their effect stays inside the decoder.
    if (decoded.kind == MessageKind::RecordBatch) out.batches.push_back(std::move(decoded.batch));
  }
  if (decoder.schema() == nullptr) return invalid("Expected a schema message but found the end of the stream");
  out.schema = decoder.schema();
  return out;
}

}  // namespace morvex::arrow
