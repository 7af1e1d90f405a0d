// Decoding FlightData from the pieces a message arrived in.
#include "client/flight_data.h"

#include <gtest/gtest.h>

#include "flight_test_server.h"

namespace morvex::client {
namespace {

using test::bytes_field;
using test::flight_data;

// The view borrows the decoded message's bytes and must not outlive the Decoded that holds them.
std::string_view text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits `bytes` at `cuts` into separately allocated pieces (so that reading past one shows up
// under AddressSanitizer) and decodes them.
struct Decoded {
  std::vector<std::unique_ptr<uint8_t[]>> storage;  // outlives the result only through the test
  // The addresses stay right when a Decoded is moved, because the arrays are on the heap and only
  // their owning pointers move.
  std::vector<std::pair<const uint8_t*, size_t>> pieces;
  // Starts as an error, so a result that was never filled in cannot pass for a decoded message.
  Expected<FlightMessage, std::string> result = Unexpected<std::string>("not decoded");

  // Compares addresses, not contents: a field that was copied elsewhere gives false even when its
  // bytes are equal.
  bool lies_in_piece(std::span<const uint8_t> field) const {
    for (auto [data, size] : pieces) {
      if (field.data() >= data && field.data() + field.size() <= data + size) return true;
    }
    return false;
  }
};

// The cuts must ascend and stay within the bytes, as the sizes are unsigned differences. Ten bytes
// cut at 3 and 7 give pieces of 3, 4 and 3.
Decoded decode(const std::string& bytes, std::vector<size_t> cuts = {}) {
  Decoded out;
  auto memory = std::make_unique<MessageMemory>();
  // The end is added as a last cut so that the tail becomes a piece too. Without other cuts the
  // whole message is one piece, of size zero when there are no bytes.
  cuts.push_back(bytes.size());
  size_t start = 0;
  for (size_t cut : cuts) {
    size_t size = cut - start;
    auto piece = std::make_unique<uint8_t[]>(size);
    std::memcpy(piece.get(), bytes.data() + start, size);
    memory->pieces.emplace_back(piece.get(), size);
    out.pieces.emplace_back(piece.get(), size);
    // Moving the array empties `piece`, so this has to come after both lists have taken its
    // address.
    out.storage.push_back(std::move(piece));
    start = cut;
  }
  out.result = decode_flight_data(std::move(memory));
  return out;
}

TEST(FlightData, ReadsHeaderBodyAndMetadataInPlace) {
  // Field 1 is there to be skipped: the decoded fields are 2 for the header, 3 for the metadata
  // and 1000 for the body.
  std::string bytes = bytes_field(1, bytes_field(2, "descriptor path")) + bytes_field(2, "the header") +
                      bytes_field(3, "app metadata") + bytes_field(1000, std::string(3000, 'b'));
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error();
  const FlightMessage& m = *decoded.result;
  EXPECT_EQ(text(m.data_header), "the header");
  EXPECT_EQ(text(m.app_metadata), "app metadata");
  EXPECT_EQ(text(m.data_body), std::string(3000, 'b'));
  EXPECT_TRUE(decoded.lies_in_piece(m.data_header));
  EXPECT_TRUE(decoded.lies_in_piece(m.data_body));
  EXPECT_NE(m.owner, nullptr);
}

TEST(FlightData, JoinsOnlyTheFieldsThatSpanPieces) {
  std::string header = "the header";
  std::string body(5000, 'x');
  std::string bytes = flight_data(header, body);
  size_t body_start = bytes.size() - body.size();
  // Cut inside the header, inside the body's tag, and at the body's first byte.
  for (std::vector<size_t> cuts : std::vector<std::vector<size_t>>{{5}, {body_start - 2}, {body_start}, {1, 2, 3}}) {
    auto decoded = decode(bytes, cuts);
    ASSERT_TRUE(decoded.result.ok()) << decoded.result.error();
    EXPECT_EQ(text(decoded.result->data_header), header);
    EXPECT_EQ(text(decoded.result->data_body), body);
    EXPECT_TRUE(decoded.lies_in_piece(decoded.result->data_body)) << "the body lies in one piece";
  }
  // The body is spread over three pieces, with 100, 100 and 4800 bytes of it in them, so no single
  // piece can hold the view.
  auto split_body = decode(bytes, {body_start + 100, body_start + 200});
  ASSERT_TRUE(split_body.result.ok());
  EXPECT_EQ(text(split_body.result->data_body), body);
  EXPECT_FALSE(split_body.lies_in_piece(split_body.result->data_body)) << "joined into memory of its own";
}

TEST(FlightData, SkipsUnknownFieldsOfEveryWireType) {
  std::string unknown;
  // A tag is the field number shifted left by three, plus the wire type. The literal tags below
  // follow suit: 0x41 is 8 * 8 + 1 and 0x4D is 9 * 8 + 5.
  test::append_varint(unknown, (7 << 3) | 0);  // varint
  test::append_varint(unknown, 300);
  unknown += std::string("\x41", 1) + std::string(8, '\x01');  // field 8, fixed64
  unknown += std::string("\x4D", 1) + std::string(4, '\x02');  // field 9, fixed32
  unknown += bytes_field(4000, "unknown bytes");
  unknown += std::string("\x53", 1);      // field 10, start group
  unknown += std::string("\x58\x01", 2);  // field 11, varint inside the group
  unknown += std::string("\x54", 1);      // field 10, end group
  unknown += std::string("\x10\x05", 2);  // field 2 (data_header) as a varint: not the bytes field
  // The unknown fields stand on both sides of the real ones. The second copy matters for field 2
  // sent as a varint: coming after the real header, it must not replace "h".
  auto decoded = decode(unknown + flight_data("h", "body") + unknown);
  ASSERT_TRUE(decoded.result.ok()) << decoded.result.error();
  EXPECT_EQ(text(decoded.result->data_header), "h");
  EXPECT_EQ(text(decoded.result->data_body), "body");
}

TEST(FlightData, LastValueWinsAndMissingFieldsAreEmpty) {
  auto decoded = decode(bytes_field(2, "first") + bytes_field(2, "second"));
  ASSERT_TRUE(decoded.result.ok());
  EXPECT_EQ(text(decoded.result->data_header), "second");
  EXPECT_TRUE(decoded.result->data_body.empty());
  // A message of no bytes is valid and has all its fields empty.
  auto empty = decode("");
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(empty.result->data_header.empty());
}

TEST(FlightData, MalformedMessagesAreErrors) {
  // Each string is given its length, since a literal with a zero byte, such as 0x02 0x00, would
  // otherwise end early. In the third case 0xC2 0x3E is the tag 8002, field 1000 with wire type 2,
  // and the ten length bytes after it carry more than 64 bits.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x12\x05"
                   "abc",
                   5),
       "a field is longer than the message"},
      {std::string("\x12", 1), "a field length is cut short"},
      {std::string("\xC2\x3E\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 12), "a field length is cut short or too long"},
      {std::string("\x80", 1), "a field tag is cut short"},
      {std::string("\x02\x00", 2), "a field has the number 0"},
      {std::string("\x0F", 1), "invalid encoding"},          // wire type 7
      {std::string("\x54", 1), "invalid encoding"},          // end group without a start
      {std::string("\x53\x5C", 2), "invalid encoding"},      // group closed by another field's end
      {std::string("\x53", 1), "invalid encoding"},          // group never closed
      {std::string("\x41\x01\x02", 3), "invalid encoding"},  // fixed64 cut short
      {std::string("\x38\xFF\xFF", 3), "invalid encoding"},  // varint cut short
      {std::string(40, '\x53'), "invalid encoding"},         // groups nested too deep
  };
  for (const auto& [bytes, message] : cases) {
    auto decoded = decode(bytes);
    ASSERT_FALSE(decoded.result.ok());
    EXPECT_NE(decoded.result.error().find(message), std::string::npos) << decoded.result.error();
    // rfind from position 0 can match only at the start, so this checks the prefix, while the
    // check above finds the reason anywhere in the text.
    EXPECT_EQ(decoded.result.error().rfind("FlightData is malformed: ", 0), 0u);
  }
}

TEST(FlightData, EveryTruncationIsAnErrorOrAShorterMessage) {
  std::string bytes = bytes_field(1, "d") + flight_data("header bytes", std::string(200, 'z'));
  // Stops one byte short of the whole message, so the full body of 200 bytes is never present.
  for (size_t size = 0; size < bytes.size(); ++size) {
    // Longer prefixes are also halved, 10 bytes into 5 and 5, so that running out of data is tried
    // across pieces as well as within one.
    auto decoded = decode(bytes.substr(0, size), size > 3 ? std::vector<size_t>{size / 2} : std::vector<size_t>{});
    if (decoded.result.ok()) {
      // A prefix may decode when it ends between two fields, as after 0 bytes or after the 3 bytes
      // of field 1. What must not happen is a full body reported from a shortened message.
      EXPECT_LT(decoded.result->data_body.size(), 200u);
    }
  }
}

}  // namespace
}  // namespace morvex::client
