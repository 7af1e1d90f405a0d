// FlightData, the message of a DoGet answer, read straight from the bytes that gRPC received:
//
//   message FlightData {
//     FlightDescriptor flight_descriptor = 1;   // skipped
//     bytes data_header = 2;                    // the Arrow IPC message (flatbuffer)
//     bytes app_metadata = 3;
//     bytes data_body = 1000;                   // the Arrow IPC body
//   }
//
// A field that lies within one piece of the received message is referenced where it lies; one
// that spans pieces is joined into memory of its own. Unknown fields are skipped, a field seen
// twice keeps its last value (protobuf's rule), and malformed bytes give an error, never a read
// outside the message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace morvex::client {

// One received FlightData. The spans stay valid as long as `owner` (or a copy of it) lives.
struct FlightMessage {
  std::span<const uint8_t> data_header;
  std::span<const uint8_t> data_body;
  std::span<const uint8_t> app_metadata;
  std::shared_ptr<const void> owner;
};

// The memory of one received message: the pieces it arrived in, what keeps them alive, and the
// fields that had to be joined from several pieces.
struct MessageMemory {
  std::vector<std::span<const uint8_t>> pieces;
  std::shared_ptr<const void> keep;
  std::vector<std::unique_ptr<uint8_t[]>> joined;
};

// Decodes the message held by `memory`; the result's owner is `memory`. An error names what is
// wrong ("FlightData is malformed: ...").
Expected<FlightMessage, std::string> decode_flight_data(std::unique_ptr<MessageMemory> memory);

}  // namespace morvex::client
