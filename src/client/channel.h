// The Flight channel: the gRPC channel over HTTP/2 from a client to the server's Arrow Flight
// service, built from the server address and the optional FlightOptions.
//
//   auto channel = connect_flight_channel(address, options);   // blocks until READY or failed
//   FlightClient client(*channel);                             // flight_client.h
//
// "https" addresses use TLS and trust only the root certificates built into the module (never the
// system store); every other scheme is plain HTTP/2. gRPC's proxy support is off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/error.h"

namespace grpc {
class Channel;
}

namespace morvex::client {

// The fourth constructor argument of MorvexDbClient: keep-alive settings in whole seconds.
struct FlightOptions {
  std::optional<uint32_t> keep_alive_interval;
  std::optional<uint32_t> keep_alive_timeout;
};

// The keep-alive values that the channel gets, in seconds: 5 and 20 without FlightOptions; the
// member's value, or 0 for a member left out of a given FlightOptions.
struct KeepAlive {
  uint32_t interval = 0;
  uint32_t timeout = 0;
};
KeepAlive keep_alive_from_options(const std::optional<FlightOptions>& options);

// The server address, parsed: "scheme://authority[/path][?query][#fragment]" or an authority
// alone ("host[:port]"), the host a name, an IPv4 address or an IPv6 literal in brackets. Any user
// information, path, query or fragment is accepted and ignored.
struct FlightAddress {
  enum class HostKind : uint8_t { Name, IPv4, IPv6 };

  std::string scheme;  // lower-case; empty when the address is an authority alone
  std::string host;    // IPv6 literals without their brackets
  HostKind host_kind = HostKind::Name;
  uint16_t port = 0;  // the given port, else 443 for "https" and 80 for every other scheme
  bool port_given = false;
};

// Fails (GenericFailure) for an empty address, one that is not a URI, and one without a host.
binding::Result<FlightAddress> parse_flight_address(std::string_view address);

// One gRPC channel argument.
struct ChannelArg {
  std::string key;
  std::variant<int, std::string> value;
};

// The endpoint of a Flight channel: everything the channel is built from.
struct FlightEndpoint {
  FlightAddress address;
  std::string target;             // the gRPC target: "dns:///host:port", "ipv4:a.b.c.d:port", "ipv6:[h]:port"
  std::string authority;          // ":authority" of the calls: the host (bracketed for IPv6) and the given port
  bool tls = false;               // true for the scheme "https"
  std::string server_name;        // the name that the server certificate must match: the host
  KeepAlive keep_alive;           // seconds, by the table of keep_alive_from_options
  int keep_alive_time_ms = 0;     // as gRPC gets it: INT_MAX (never) for an interval of 0
  int keep_alive_timeout_ms = 0;  // as gRPC gets it: INT_MAX (never) for a time-out of 0
  std::vector<ChannelArg> channel_args;
};

// Builds the endpoint. Fails like parse_flight_address; an address without a scheme gives an
// endpoint that connect_flight_channel refuses.
binding::Result<FlightEndpoint> create_flight_endpoint(std::string address,
                                                       const std::optional<FlightOptions>& options);

// Creates the channel of `endpoint`, asks it to connect at once and blocks the calling thread until
// it is READY. A failure (no scheme, resolution, TCP, TLS or HTTP/2 set-up) gives up at once, with
// no retry and no time-out of its own: GenericFailure "error connecting", the reason as its cause.
// When the last holder of the returned channel lets go, it is dropped on a thread of its own, so
// that holders may let go on any thread, gRPC's callback threads included.
binding::Result<std::shared_ptr<grpc::Channel>> connect_flight_endpoint(const FlightEndpoint& endpoint);

// create_flight_endpoint, then connect_flight_endpoint.
binding::Result<std::shared_ptr<grpc::Channel>> connect_flight_channel(std::string address,
                                                                       const std::optional<FlightOptions>& options);

// The PEM text of the built-in root certificates (certs/roots.pem, embedded at build time).
std::string_view flight_root_certificates();

}  // namespace morvex::client
