#include "client/flight_data.h"

#include <cstring>

namespace morvex::client {

namespace {

constexpr uint32_t kDataHeader = 2;
constexpr uint32_t kAppMetadata = 3;
constexpr uint32_t kDataBody = 1000;

// Protobuf wire types.
enum WireType : uint32_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

// Nesting of unknown groups that the decoder follows before it calls the message malformed.
constexpr int kMaxGroupDepth = 32;

Unexpected<std::string> malformed(std::string_view what) {
  return Unexpected<std::string>("FlightData is malformed: " + std::string(what));
}

// Reads forward through the pieces of one message.
class Cursor {
 public:
  explicit Cursor(MessageMemory& memory) : memory_(memory) {
    for (const auto& piece : memory.pieces) remaining_ += piece.size();
    skip_empty();
  }

  bool at_end() const { return remaining_ == 0; }

  bool read_byte(uint8_t& out) {
    if (remaining_ == 0) return false;
    out = memory_.pieces[piece_][offset_];
    advance(1);
    return true;
  }

  // A varint of at most ten bytes whose value fits in 64 bits.
  bool read_varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (!read_byte(byte)) return false;
      if (shift == 63 && byte > 1) return false;
      out |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool skip(uint64_t n) {
    if (n > remaining_) return false;
    while (n > 0) {
      uint64_t step = std::min<uint64_t>(n, memory_.pieces[piece_].size() - offset_);
      advance(static_cast<size_t>(step));
      n -= step;
    }
    return true;
  }

  // The next `n` bytes: where they lie when one piece holds them, else joined into new memory.
  bool take(uint64_t n, std::span<const uint8_t>& out) {
    if (n > remaining_) return false;
    if (n == 0) {
      out = {};
      return true;
    }
    const auto& piece = memory_.pieces[piece_];
    if (piece.size() - offset_ >= n) {
      out = piece.subspan(offset_, static_cast<size_t>(n));
      advance(static_cast<size_t>(n));
      return true;
    }
    auto joined = std::make_unique<uint8_t[]>(static_cast<size_t>(n));
    uint8_t* dest = joined.get();
    uint64_t left = n;
    while (left > 0) {
      const auto& current = memory_.pieces[piece_];
      size_t step = static_cast<size_t>(std::min<uint64_t>(left, current.size() - offset_));
      std::memcpy(dest, current.data() + offset_, step);
      dest += step;
      left -= step;
      advance(step);
    }
    out = {joined.get(), static_cast<size_t>(n)};
    memory_.joined.push_back(std::move(joined));
    return true;
  }

 private:
  void advance(size_t n) {
    offset_ += n;
    remaining_ -= n;
    skip_empty();
  }
  void skip_empty() {
    while (piece_ < memory_.pieces.size() && offset_ == memory_.pieces[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }

  MessageMemory& memory_;
  size_t piece_ = 0;
  size_t offset_ = 0;
  uint64_t remaining_ = 0;
};

// Skips the value of a field of `wire_type` whose tag has been read; a group is skipped up to its
// matching end tag.
bool skip_value(Cursor& cursor, uint32_t field, uint32_t wire_type, int depth) {
  uint64_t value = 0;
  switch (wire_type) {
    case Varint:
      return cursor.read_varint(value);
    case Fixed64:
      return cursor.skip(8);
    case Fixed32:
      return cursor.skip(4);
    case LengthDelimited:
      return cursor.read_varint(value) && cursor.skip(value);
    case StartGroup:
      if (depth >= kMaxGroupDepth) return false;
      while (true) {
        uint64_t tag = 0;
        if (!cursor.read_varint(tag) || tag > UINT32_MAX) return false;
        uint32_t inner_field = static_cast<uint32_t>(tag >> 3);
        uint32_t inner_type = static_cast<uint32_t>(tag & 7);
        if (inner_field == 0) return false;
        if (inner_type == EndGroup) return inner_field == field;
        if (!skip_value(cursor, inner_field, inner_type, depth + 1)) return false;
      }
    default:
      return false;  // an end tag without a group, or wire types 6 and 7
  }
}

}  // namespace

Expected<FlightMessage, std::string> decode_flight_data(std::unique_ptr<MessageMemory> memory) {
  FlightMessage message;
  Cursor cursor(*memory);
  while (!cursor.at_end()) {
    uint64_t tag = 0;
    if (!cursor.read_varint(tag) || tag > UINT32_MAX) return malformed("a field tag is cut short or too long");
    uint32_t field = static_cast<uint32_t>(tag >> 3);
    uint32_t wire_type = static_cast<uint32_t>(tag & 7);
    if (field == 0) return malformed("a field has the number 0");

    std::span<const uint8_t>* target = nullptr;
    if (wire_type == LengthDelimited) {
      if (field == kDataHeader) target = &message.data_header;
      if (field == kAppMetadata) target = &message.app_metadata;
      if (field == kDataBody) target = &message.data_body;
    }
    if (target == nullptr) {
      // flight_descriptor, unknown fields, and known numbers with another wire type.
      if (!skip_value(cursor, field, wire_type, 0)) return malformed("a field is cut short or has an invalid encoding");
      continue;
    }
    uint64_t length = 0;
    if (!cursor.read_varint(length)) return malformed("a field length is cut short or too long");
    if (!cursor.take(length, *target)) return malformed("a field is longer than the message");
  }
  message.owner = std::shared_ptr<const MessageMemory>(std::move(memory));
  return message;
}

}  // namespace morvex::client
