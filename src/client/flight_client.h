// The Arrow Flight client of one MorvexDbClient: the connected channel, the metadata sent with
// every call, and DoGet.
//
//   FlightClient client(channel);
//   client.add_metadata("authorization", "Bearer " + token);
//   client.do_get(std::move(ticket), [](Expected<DoGetStream, FlightStatus> answer) { ... });
//   stream.request_next([](FlightEvent event) { ... });   // one event per request
//
// DoGet runs on gRPC's callback API: a waiting call holds no thread. Messages are read from the
// connection only when asked for, so a consumer that stops asking stops the server through HTTP/2
// flow control. Callbacks run on gRPC's threads; they must not block, and they may also run
// before the call that asked for them has returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "binding/error.h"
#include "client/flight_data.h"
#include "runtime/unique_function.h"

namespace grpc {
class Channel;
}

namespace morvex::client {

// The status of a call: a gRPC status code (0 OK to 16 UNAUTHENTICATED) and the server's message.
struct FlightStatus {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  // The code's canonical name: "OK", "CANCELLED", "UNAVAILABLE", ...
  std::string_view code_name() const;
  // "<code name>: <message>", or the code name alone when the message is empty.
  std::string describe() const;
};

// A FlightData that could not be decoded; the answer goes on after it.
struct FlightDataError {
  std::string message;
};

// The end of the answer, with the call's final status (CANCELLED after cancel()).
struct FlightEnd {
  FlightStatus status;
};

using FlightEvent = std::variant<FlightMessage, FlightDataError, FlightEnd>;

namespace detail {
class DoGetCall;
}

// The consumer's handle on a DoGet call that the server has answered. Dropping it before the end
// cancels the call; the call itself lives on until gRPC is done with it.
class DoGetStream {
 public:
  explicit DoGetStream(std::shared_ptr<detail::DoGetCall> call);
  DoGetStream(DoGetStream&&) noexcept;
  DoGetStream& operator=(DoGetStream&&) noexcept;
  ~DoGetStream();

  // Asks for the next element of the answer: `on_event` runs once, with the next message, an error
  // for a message that cannot be decoded, or the end. Only one request may be outstanding, and
  // none may follow the end.
  void request_next(runtime::UniqueFunction<void(FlightEvent)> on_event);

  // Asks the server to stop: the answer ends with CANCELLED, unless it has ended already.
  void cancel();

 private:
  std::shared_ptr<detail::DoGetCall> call_;
};

// True when `value` may be a metadata value: no byte from 0x00 to 0x08, from 0x0A to 0x1F, nor 0x7F.
bool is_valid_metadata_value(std::string_view value);

class FlightClient {
 public:
  explicit FlightClient(std::shared_ptr<grpc::Channel> channel);

  // Sets a metadata entry of every call, replacing one of the same key. Fails (InvalidArg) for a
  // key that is not lower-case letters, digits, "-", "_" and ".", and for a value that
  // is_valid_metadata_value refuses; the message never quotes the value.
  binding::Result<void> add_metadata(std::string key, std::string value);

  const std::vector<std::pair<std::string, std::string>>& metadata() const { return metadata_; }

  // Starts DoGet with `ticket` (the Ticket's bytes, taken over without a copy) on
  // "/arrow.flight.protocol.FlightService/DoGet". `on_answered` runs once: with the stream when
  // the server has sent its response headers, or with the status of a call that failed before
  // them (the server answered with an error alone, the server is unreachable, ...).
  //
  // gRPC cannot send a tab or a byte above 0x7E in metadata; a call whose metadata holds one fails
  // with INVALID_ARGUMENT before anything is sent.
  using AnsweredCallback = runtime::UniqueFunction<void(Expected<DoGetStream, FlightStatus>)>;
  void do_get(std::string ticket, AnsweredCallback on_answered) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::pair<std::string, std::string>> metadata_;
};

}  // namespace morvex::client
