// The Flight client: metadata, and DoGet against a gRPC server in this process.
#include "client/flight_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>

#include "client/channel.h"
#include "flight_test_server.h"

namespace morvex::client {
namespace {

using test::FlightTestServer;

// The full gRPC path, a slash, the service, a slash and the method, compared below with what the
// server recorded for each call.
constexpr const char* kDoGet = "/arrow.flight.protocol.FlightService/DoGet";

// The result borrows the bytes, so it is valid only while the message that owns them lives. Copy
// it into a string to keep it longer.
std::string_view text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Turns the callback interface into a blocking one. The callback captures the local promise by
// reference, which works because get() keeps this frame alive until the answer is set. It relies
// on exactly one answer: a second set_value would throw, and with none the test would hang here.
Expected<DoGetStream, FlightStatus> do_get(const FlightClient& client, std::string ticket) {
  std::promise<Expected<DoGetStream, FlightStatus>> answered;
  auto future = answered.get_future();
  client.do_get(std::move(ticket),
                [&](Expected<DoGetStream, FlightStatus> answer) { answered.set_value(std::move(answer)); });
  return future.get();
}

// Blocks in the same way for a single event. As it returns only once the event is there, a test
// that reads through it never has two requests outstanding on one stream.
FlightEvent next(DoGetStream& stream) {
  std::promise<FlightEvent> event;
  auto future = event.get_future();
  stream.request_next([&](FlightEvent e) { event.set_value(std::move(e)); });
  return future.get();
}

// Reads to the end; returns the final status and the messages' headers.
FlightStatus drain(DoGetStream& stream, std::vector<std::string>* headers = nullptr) {
  // Only FlightEnd leaves the loop. A FlightDataError is passed over like a message, so a test
  // that cares about one must read it with next() before draining.
  while (true) {
    FlightEvent event = next(stream);
    if (auto* end = std::get_if<FlightEnd>(&event)) return end->status;
    if (auto* message = std::get_if<FlightMessage>(&event); message && headers) {
      // The header is copied into a string because the event, and with it the message's memory,
      // goes away at the end of each pass.
      headers->emplace_back(text(message->data_header));
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test has its own server and starts with
// that server's own call records and counters.
class FlightClientTest : public testing::Test {
 protected:
  FlightClient connect() {
    auto channel = connect_flight_channel("http://127.0.0.1:" + std::to_string(server.port()), std::nullopt);
    // EXPECT rather than ASSERT, as ASSERT returns without a value and does not compile in a
    // function that returns a client.
    EXPECT_TRUE(channel.ok());
    return FlightClient(*channel);
  }

  FlightTestServer server;
};

TEST(FlightMetadata, ValueByteRule) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
  // rule refuses 32 of the 256 bytes: the 31 control bytes below 0x20 other than tab, and 0x7F.
  // Bytes from 0x80 up are accepted.
  for (int b = 0; b < 256; ++b) {
    bool expected = b == 0x09 || (b >= 0x20 && b != 0x7F);
    // The byte sits between two letters, so it is tested inside the value and not at an edge.
    // Building it with a count keeps the zero byte, at which a C string would end.
    std::string value = "Bearer a" + std::string(1, static_cast<char>(b)) + "z";
    EXPECT_EQ(is_valid_metadata_value(value), expected) << "byte " << b;
    // A null channel will do, since adding metadata makes no call. The client is new for each
    // byte, so no earlier value can affect the result.
    FlightClient client(nullptr);
    auto added = client.add_metadata("authorization", value);
    EXPECT_EQ(added.ok(), expected) << "byte " << b;
    if (!added.ok()) {
      EXPECT_EQ(added.error().status, binding::BindingStatus::InvalidArg);
      EXPECT_EQ(added.error().reason.find("Bearer"), std::string::npos) << "the value is never quoted";
    }
  }
}

TEST(FlightMetadata, KeysAndReplacement) {
  FlightClient client(nullptr);
  // Keys must be lower case and not empty. Adding an accepted key again replaces its value, so one
  // entry is left and not two.
  EXPECT_FALSE(client.add_metadata("Authorization", "x").ok());
  EXPECT_FALSE(client.add_metadata("", "x").ok());
  EXPECT_TRUE(client.add_metadata("authorization", "Bearer one").ok());
  EXPECT_TRUE(client.add_metadata("authorization", "Bearer two").ok());
  ASSERT_EQ(client.metadata().size(), 1u);
  EXPECT_EQ(client.metadata()[0].second, "Bearer two");
}

TEST_F(FlightClientTest, AuthorizationMetadataAndTicketReachTheServer) {
  // An empty token is not the same as no token: the first sends "Bearer " with its trailing space,
  // the second sends no authorization entry at all.
  const std::optional<std::string> tokens[] = {"my-token", "", std::nullopt};
  // At 306 bytes the ticket's length needs two varint bytes, 0xB2 0x02, because one byte holds
  // lengths only up to 127.
  std::string ticket = "empty " + std::string(300, 't');  // a ticket longer than one length byte
  for (const auto& token : tokens) {
    FlightClient client = connect();
    if (token) {
      ASSERT_TRUE(client.add_metadata("authorization", "Bearer " + *token).ok());
    }
    auto stream = do_get(client, ticket);
    ASSERT_TRUE(stream.ok()) << stream.error().describe();
  }
  // do_get blocks until each call is answered, so the calls ran one after another and the indexes
  // below follow the order of the tokens.
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, kDoGet);
    EXPECT_EQ(call.ticket, ticket);
  }
  ASSERT_EQ(calls[0].metadata.count("authorization"), 1u);
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer my-token");
  ASSERT_EQ(calls[1].metadata.count("authorization"), 1u);
  EXPECT_EQ(calls[1].metadata.find("authorization")->second, "Bearer ");
  EXPECT_EQ(calls[2].metadata.count("authorization"), 0u);
}

TEST_F(FlightClientTest, MetadataThatGrpcCannotSendFailsTheCall) {
  // Both values pass add_metadata, whose rule allows tab and bytes from 0x80 up, but gRPC takes
  // only 0x20 to 0x7E in a text value. The refusal therefore comes with the call, and its message
  // must not repeat the token.
  for (std::string token : {"tab\there", "caf\xc3\xa9"}) {
    FlightClient client = connect();
    ASSERT_TRUE(client.add_metadata("authorization", "Bearer " + token).ok());
    auto stream = do_get(client, "empty");
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().code_name(), "INVALID_ARGUMENT");
    EXPECT_EQ(stream.error().message.find(token), std::string::npos);
  }
  // No call was recorded, so the failure arose on the client's side.
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(FlightClientTest, DeliversMessagesInOrderWithoutCopyingBodies) {
  FlightClient client = connect();
  auto stream = do_get(client, "stream 50 1000");
  ASSERT_TRUE(stream.ok());
  int zero_copy = 0;
  for (int i = 0; i < 50; ++i) {
    FlightEvent event = next(*stream);
    auto* message = std::get_if<FlightMessage>(&event);
    ASSERT_NE(message, nullptr) << "message " << i;
    EXPECT_EQ(text(message->data_header), "h" + std::to_string(i));
    ASSERT_EQ(message->data_body.size(), 1000u);
    // The body begins with the message's index in decimal, so only that prefix is compared: two
    // characters for message 12.
    EXPECT_EQ(text(message->data_body).substr(0, std::to_string(i).size()), std::to_string(i));
    // The body points into the slices that gRPC received, unless it arrived split between two
    // of them (at a read boundary); only then is it joined. The body is the message's last field.
    auto memory = std::static_pointer_cast<const MessageMemory>(message->owner);
    size_t total = 0;
    for (const auto& piece : memory->pieces) total += piece.size();
    // As the body comes last, it starts at the total less its own size. With pieces of 600 and 410
    // bytes and a body of 1000, it starts at 10 and ends at 1010: past the end of the first piece
    // and before the start of the second, so one_piece stays false and the body must have been
    // joined.
    size_t body_start = total - message->data_body.size();
    bool one_piece = false;  // the body's bytes lie in one piece of the message
    bool in_piece = false;   // the body points into a piece
    size_t offset = 0;
    for (const auto& piece : memory->pieces) {
      one_piece |= body_start >= offset && body_start + message->data_body.size() <= offset + piece.size();
      // This compares addresses where the line above compares offsets. The two are worked out
      // independently, so their agreement shows that the body was left in place exactly when it
      // could be.
      in_piece |= message->data_body.data() >= piece.data() &&
                  message->data_body.data() + message->data_body.size() <= piece.data() + piece.size();
      offset += piece.size();
    }
    EXPECT_EQ(in_piece, one_piece);
    EXPECT_EQ(memory->joined.empty(), one_piece);
    zero_copy += one_piece;
  }
  std::printf("[ info ] %d of 50 bodies lay in one slice and were not copied\n", zero_copy);
  // How gRPC splits the data varies from run to run, so the test asks only for one body left in
  // place.
  EXPECT_GT(zero_copy, 0);
  FlightStatus status = drain(*stream);
  EXPECT_TRUE(status.ok()) << status.describe();
}

TEST_F(FlightClientTest, LargeMessagesAndTheReceiveLimit) {
  FlightClient client = connect();
  // 4 MiB less the FlightData framing fits; a body of 4 MiB does not.
  auto fits = do_get(client, "stream 2 4194280");
  ASSERT_TRUE(fits.ok());
  // Two such messages together exceed 4 MiB, which shows that the limit applies to each message
  // and not to the stream. Each body leaves 24 bytes for the rest of its message; its own tag and
  // length take six of them.
  for (int i = 0; i < 2; ++i) {
    FlightEvent event = next(*fits);
    auto* message = std::get_if<FlightMessage>(&event);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->data_body.size(), 4194280u);
    EXPECT_EQ(text(message->data_body).find_first_not_of(std::to_string(i)), std::string::npos);
  }
  EXPECT_TRUE(drain(*fits).ok());

  auto too_big = do_get(client, "stream 1 4194304");
  // The call itself succeeds, because the size is found out only when the message is read. The
  // error arrives as the stream's final status.
  ASSERT_TRUE(too_big.ok());
  FlightStatus status = drain(*too_big);
  EXPECT_EQ(status.code_name(), "RESOURCE_EXHAUSTED") << status.describe();
}

TEST_F(FlightClientTest, FailureBeforeResponseHeadersFailsTheCall) {
  FlightClient client = connect();
  auto stream = do_get(client, "fail 5 no such table");
  // With no response headers sent, the status comes back as the answer to do_get and there is no
  // stream to read.
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().code, 5);
  EXPECT_EQ(stream.error().code_name(), "NOT_FOUND");
  EXPECT_EQ(stream.error().message, "no such table");
  EXPECT_EQ(stream.error().describe(), "NOT_FOUND: no such table");
}

TEST_F(FlightClientTest, FailureAfterResponseHeadersEndsTheStream) {
  FlightClient client = connect();
  auto stream = do_get(client, "headers-then-fail 13 broke midway");
  // Once the headers have arrived the call counts as answered, so the same kind of failure can
  // only show up as the status at the end.
  ASSERT_TRUE(stream.ok());
  FlightStatus status = drain(*stream);
  EXPECT_EQ(status.code_name(), "INTERNAL");
  EXPECT_EQ(status.message, "broke midway");
}

TEST_F(FlightClientTest, EmptyAnswerEndsAtOnce) {
  FlightClient client = connect();
  auto stream = do_get(client, "empty");
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(drain(*stream).ok());
  // Asking again after the end keeps giving the end.
  EXPECT_TRUE(std::holds_alternative<FlightEnd>(next(*stream)));
}

TEST_F(FlightClientTest, MalformedMessageIsAnErrorElement) {
  FlightClient client = connect();
  auto stream = do_get(client, "raw 12056162");  // data_header of 5 bytes with 2 present
  ASSERT_TRUE(stream.ok());
  FlightEvent event = next(*stream);
  auto* error = std::get_if<FlightDataError>(&event);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "FlightData is malformed: a field is longer than the message");
  // A malformed message takes the place of one element and does not end the stream, which goes on
  // to its normal OK status.
  EXPECT_TRUE(drain(*stream).ok());
}

TEST_F(FlightClientTest, UnreachableServerFailsTheCall) {
  // A second server supplies a port that was really in use. It is destroyed after the channel is
  // made and before the call, so nothing should be listening there by then.
  auto other = std::make_unique<FlightTestServer>();
  auto channel = connect_flight_channel("http://127.0.0.1:" + std::to_string(other->port()), std::nullopt);
  ASSERT_TRUE(channel.ok());
  FlightClient client(*channel);
  other.reset();
  auto stream = do_get(client, "empty");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().code_name(), "UNAVAILABLE") << stream.error().describe();
}

TEST_F(FlightClientTest, UnreadMessagesHoldTheServer) {
  FlightClient client = connect();
  auto stream = do_get(client, "endless 10000");
  ASSERT_TRUE(stream.ok());
  // Nothing asked for: the server fills the HTTP/2 window and its send buffer, then waits.
  int held = 0;
  // Waits for a plateau: two readings 300 ms apart must be equal, and above zero so that a server
  // that has not started yet does not count as held.
  ASSERT_TRUE(FlightTestServer::wait_until([&] {
    int before = server.sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held = server.sent();
    return before > 0 && held == before;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.sent(), held);
  EXPECT_LT(held, 2000) << "at most a few MiB of 10 kB messages in flight";
  std::printf("[ info ] the server sent %d messages of 10 kB before it was held\n", held);

  // Reading lets it go on.
  for (int i = 0; i < held + 50; ++i) ASSERT_TRUE(std::holds_alternative<FlightMessage>(next(*stream)));
  // The loop took 50 messages more than the server had sent while held, so it must have resumed.
  EXPECT_GT(server.sent(), held);
}

TEST_F(FlightClientTest, CancelStopsTheServer) {
  FlightClient client = connect();
  auto stream = do_get(client, "endless 1000");
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(std::holds_alternative<FlightMessage>(next(*stream)));
  stream->cancel();
  // Messages that were already on their way may still come before the end, so drain passes over
  // them to reach the status.
  FlightStatus status = drain(*stream);
  EXPECT_EQ(status.code_name(), "CANCELLED");
  // The server learns of the cancellation some time later, hence the wait. The count is sampled
  // only after that, and must then stay still.
  EXPECT_TRUE(FlightTestServer::wait_until([&] { return server.cancelled(); }));
  int sent = server.sent();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.sent(), sent);
}

TEST_F(FlightClientTest, DroppingTheStreamCancelsTheCall) {
  FlightClient client = connect();
  {
    auto stream = do_get(client, "endless 1000");
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(std::holds_alternative<FlightMessage>(next(*stream)));
  }
  EXPECT_TRUE(FlightTestServer::wait_until([&] { return server.cancelled(); }));

  // Dropped with a request outstanding: the request still gets its one event.
  std::promise<void> answered;
  {
    auto stream = do_get(client, "endless 1000");
    ASSERT_TRUE(stream.ok());
    // The promise is declared outside this block because the callback may run after the stream is
    // gone. Any event will do, be it a message or the end.
    stream->request_next([&](FlightEvent) { answered.set_value(); });
  }
  // The wait is bounded so that a lost event fails the test instead of hanging it.
  EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(FlightClientTest, CallOutlivesItsClientAndChannel) {
  std::optional<DoGetStream> stream;
  {
    FlightClient client = connect();
    auto answer = do_get(client, "stream 20 100");
    ASSERT_TRUE(answer.ok());
    // The stream is moved out of the block, and the client and its channel handle are destroyed
    // when the block ends. The 20 messages are read only after that.
    stream.emplace(std::move(answer).value());
  }
  std::vector<std::string> headers;
  EXPECT_TRUE(drain(*stream, &headers).ok());
  EXPECT_EQ(headers.size(), 20u);
}

TEST_F(FlightClientTest, ConcurrentCallsShareTheChannel) {
  FlightClient client = connect();
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      auto stream = do_get(client, "stream 200 100");
      // A failing thread just returns without counting itself, so any failure shows up as a total
      // below 8.
      if (!stream.ok()) return;
      std::vector<std::string> headers;
      if (!drain(*stream, &headers).ok() || headers.size() != 200) return;
      for (int i = 0; i < 200; ++i) {
        // The order is checked by header, so a message lost, repeated or delivered out of order
        // within a call is noticed.
        if (headers[static_cast<size_t>(i)] != "h" + std::to_string(i)) return;
      }
      ++complete;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(complete.load(), 8);
}

}  // namespace
}  // namespace morvex::client
