// StreamDecoder: decodes the IPC messages of one stream (a Flight DoGet answer) one at a time,
// keeping the stream's schema and its dictionaries by id.
//
// Every message is untrusted: it is verified (flatbuffers Verifier), then every buffer, node, offset,
// view, type code, run end and dictionary index is checked against the body before a batch is
// returned. A bad message gives an ArrowError and leaves the decoder's state unchanged.
//
// One decoder reads one stream from one thread at a time; the batches it returns are immutable
// and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "arrow/buffer.h"
#include "arrow/error.h"
#include "arrow/record_batch.h"
#include "arrow/type.h"

namespace morvex::arrow {

enum class MessageKind : uint8_t { Schema, DictionaryBatch, RecordBatch };

struct DecodedMessage {
  MessageKind kind = MessageKind::Schema;
  RecordBatch batch{};        // RecordBatch: the batch
  int64_t dictionary_id = 0;  // DictionaryBatch: the dictionary that was replaced or extended
  bool is_delta = false;      // DictionaryBatch: true when the batch was appended to the dictionary
};

class StreamDecoder {
 public:
  StreamDecoder() = default;

  // Decodes one message: `metadata` is the flatbuffer Message (without the continuation marker and
  // length prefix), `body` the message body that follows it. Arrays of a returned batch reference
  // `body`'s memory (a buffer is copied only when its address is not aligned for its values).
  // The first message must be the schema; dictionary batches update the dictionary of their id.
  ArrowResult<DecodedMessage> decode(std::span<const uint8_t> metadata, const Buffer& body);

  // The stream's schema; null until the schema message was decoded.
  const std::shared_ptr<const Schema>& schema() const { return schema_; }

 private:
  friend struct DecoderAccess;

  struct Dictionary {
    std::shared_ptr<const DataType> value_type;
    ArrayPtr values;  // null until the first dictionary batch of the id
  };

  std::shared_ptr<const Schema> schema_;
  std::unordered_map<int64_t, Dictionary> dictionaries_;
};

}  // namespace morvex::arrow
