// MorvexDbClient: the JavaScript class through which a program talks to one database server, and
// its native record.
#pragma once

#include <memory>
#include <string>

#include "binding/wrap.h"
#include "client/enums.h"
#include "client/flight_client.h"
#include "client/http_client.h"

namespace morvex::client {

// The record behind a MorvexDbClient object. Nothing changes it after construction.
struct MorvexDBClient {
  FlightClient flight_client;                    // over the connected channel, with the "authorization" metadata
  std::string address;                           // exactly as given to the constructor: the base of every write URL
  std::shared_ptr<HttpWriteClient> http_client;  // shared with every write in flight
  Serializer serializer = Serializer::Unsafe;
};

extern const binding::RecordType kClientRecordType;

}  // namespace morvex::client
