// Internal to src/arrow: the generated flatbuffers tables of the Arrow format, and the conversions
// between them and our data types.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "arrow/error.h"
#include "arrow/format/message_generated.h"
#include "arrow/type.h"

namespace morvex::arrow {

// Fields nest at most this deep (a field of the schema is depth 1).
inline constexpr int kMaxNestingDepth = 64;
// Every array length and node count is at most this (the int32 range other Arrow readers use).
inline constexpr int64_t kMaxArrayLength = INT32_MAX;

// Verifies `bytes` as a flatbuffer Message and returns its root. When `bytes` is not 8-byte
// aligned, they are first copied into `aligned` (which must then outlive the returned table).
ArrowResult<const fb::Message*> verify_message(std::span<const uint8_t> bytes, std::vector<uint64_t>& aligned);

// The schema of a Schema table: every type checked (known ids, valid widths and units, child
// counts, union codes, dictionary index types, nesting depth). Dictionary-encoded fields become
// Dictionary types whose children[0] holds the value type.
ArrowResult<Schema> schema_from_flatbuffer(const fb::Schema& schema);

// The Schema table of `schema` (Dictionary types are written as their value type with a
// DictionaryEncoding).
flatbuffers::Offset<fb::Schema> schema_to_flatbuffer(flatbuffers::FlatBufferBuilder& builder, const Schema& schema);

}  // namespace morvex::arrow
