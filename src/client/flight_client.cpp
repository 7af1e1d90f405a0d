#include "client/flight_client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <cassert>
#include <mutex>

namespace morvex::client {

using runtime::UniqueFunction;

namespace {

constexpr const char* kDoGetMethod = "/arrow.flight.protocol.FlightService/DoGet";

constexpr std::array<std::string_view, 17> kStatusCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

FlightStatus status_from_grpc(const grpc::Status& status) {
  return {static_cast<int>(status.error_code()), status.error_message()};
}

bool is_valid_metadata_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// gRPC's own rule for the value of a metadata entry that is not binary: visible ASCII and blanks.
// It aborts the process on a call whose metadata breaks it, so calls check it first.
bool grpc_sends_metadata_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// The Ticket message (field 1, bytes) around `ticket`, whose storage the buffer takes over.
grpc::ByteBuffer ticket_message(std::string ticket) {
  uint8_t head[11] = {0x0A};  // field 1, length-delimited
  size_t head_size = 1;
  for (uint64_t n = ticket.size();; n >>= 7) {
    head[head_size++] = static_cast<uint8_t>(n < 0x80 ? n : (n & 0x7F) | 0x80);
    if (n < 0x80) break;
  }
  grpc::Slice slices[2] = {grpc::Slice(head, head_size), grpc::Slice()};
  if (ticket.empty()) return grpc::ByteBuffer(slices, 1);
  auto* owned = new std::string(std::move(ticket));
  slices[1] = grpc::Slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(slices, 2);
}

// The slices of a received message become the pieces that FlightData is decoded from; they keep
// their references to gRPC's memory, so nothing is copied.
FlightEvent decode_received(grpc::ByteBuffer& buffer) {
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!buffer.Dump(slices.get()).ok()) return FlightDataError{"the message could not be read"};
  buffer.Clear();
  auto memory = std::make_unique<MessageMemory>();
  memory->pieces.reserve(slices->size());
  for (const grpc::Slice& slice : *slices) memory->pieces.emplace_back(slice.begin(), slice.size());
  memory->keep = std::move(slices);
  auto message = decode_flight_data(std::move(memory));
  if (!message.ok()) return FlightDataError{std::move(message).error()};
  return std::move(message).value();
}

}  // namespace

std::string_view FlightStatus::code_name() const {
  if (code < 0 || code >= static_cast<int>(kStatusCodeNames.size())) return "UNKNOWN";
  return kStatusCodeNames[static_cast<size_t>(code)];
}

std::string FlightStatus::describe() const {
  std::string out(code_name());
  if (!message.empty()) {
    out.append(": ");
    out.append(message);
  }
  return out;
}

bool is_valid_metadata_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || (b >= 0x0A && b <= 0x1F) || b == 0x7F) return false;
  }
  return true;
}

namespace detail {

// One DoGet call. gRPC holds it through `self_` from the start until OnDone; the consumer's
// DoGetStream holds it too, so it lives until both are done with it.
//
// The call keeps one hold on the reactor while the consumer may still read: OnDone (and the final
// status) comes only after a read has found the end, or after the consumer let go.
class DoGetCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  DoGetCall(std::shared_ptr<grpc::Channel> channel, grpc::ByteBuffer request)
      : channel_(std::move(channel)), request_(std::move(request)) {}

  static void start(std::shared_ptr<grpc::Channel> channel,
                    const std::vector<std::pair<std::string, std::string>>& metadata, std::string ticket,
                    FlightClient::AnsweredCallback on_answered) {
    auto call = std::make_shared<DoGetCall>(channel, ticket_message(std::move(ticket)));
    for (const auto& [key, value] : metadata) call->context_.AddMetadata(key, value);
    call->on_answered_ = std::move(on_answered);
    call->self_ = call;
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&call->context_, kDoGetMethod, grpc::StubOptions(), call.get());
    call->AddHold();
    call->StartWriteLast(&call->request_, grpc::WriteOptions());
    call->StartCall();
  }

  void request_next(UniqueFunction<void(FlightEvent)> on_event) {
    std::unique_lock lock(mutex_);
    assert(!on_event_ && !reading_);
    if (done_) {
      FlightStatus status = final_status_;
      lock.unlock();
      on_event(FlightEnd{std::move(status)});
      return;
    }
    on_event_ = std::move(on_event);
    if (reads_ended_) return;  // OnDone delivers the end
    reading_ = true;
    lock.unlock();
    StartRead(&response_);
  }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
    }
    context_.TryCancel();
  }

  // The consumer's handle is gone: cancel the call and let gRPC finish it.
  void abandon() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      if (holding_ && !reading_) {
        holding_ = false;
        reads_ended_ = true;
        release = true;
      }
      abandoned_ = true;
    }
    context_.TryCancel();
    if (release) RemoveHold();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) {
      // No response headers: the call has failed (or ended) without them; OnDone tells how.
      {
        std::lock_guard lock(mutex_);
        holding_ = false;
        reads_ended_ = true;
      }
      RemoveHold();
      return;
    }
    FlightClient::AnsweredCallback on_answered;
    std::shared_ptr<DoGetCall> self;
    {
      std::lock_guard lock(mutex_);
      on_answered = std::move(on_answered_);
      self = self_;
    }
    on_answered(DoGetStream(std::move(self)));
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The end of the answer, or a failure: OnDone brings the status to the waiting request.
      {
        std::lock_guard lock(mutex_);
        reading_ = false;
        reads_ended_ = true;
        holding_ = false;
      }
      RemoveHold();
      return;
    }
    FlightEvent event = decode_received(response_);
    UniqueFunction<void(FlightEvent)> on_event;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      on_event = std::move(on_event_);
      if (abandoned_ && holding_) {
        holding_ = false;
        reads_ended_ = true;
        release = true;
      }
    }
    on_event(std::move(event));
    if (release) RemoveHold();  // the last touch of this object from this thread
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<DoGetCall> self;
    FlightClient::AnsweredCallback on_answered;
    UniqueFunction<void(FlightEvent)> on_event;
    FlightStatus final_status = status_from_grpc(status);
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      final_status_ = final_status;
      self = std::move(self_);
      on_answered = std::move(on_answered_);
      on_event = std::move(on_event_);
    }
    if (on_answered) {
      // The call ended before response headers: an error status, or an empty answer.
      if (final_status.ok()) {
        on_answered(DoGetStream(self));
      } else {
        on_answered(std::move(final_status));
      }
    } else if (on_event) {
      on_event(FlightEnd{std::move(final_status)});
    }
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;  // kept until gRPC is done with the call
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;

  std::mutex mutex_;
  FlightClient::AnsweredCallback on_answered_;
  UniqueFunction<void(FlightEvent)> on_event_;
  std::shared_ptr<DoGetCall> self_;
  bool holding_ = true;   // the hold taken at the start is still on
  bool reading_ = false;  // a read is outstanding
  bool reads_ended_ = false;
  bool abandoned_ = false;
  bool done_ = false;
  FlightStatus final_status_;
};

}  // namespace detail

DoGetStream::DoGetStream(std::shared_ptr<detail::DoGetCall> call) : call_(std::move(call)) {}
DoGetStream::DoGetStream(DoGetStream&&) noexcept = default;
DoGetStream& DoGetStream::operator=(DoGetStream&& other) noexcept {
  if (this != &other) {
    if (call_) call_->abandon();
    call_ = std::move(other.call_);
  }
  return *this;
}
DoGetStream::~DoGetStream() {
  if (call_) call_->abandon();
}

void DoGetStream::request_next(UniqueFunction<void(FlightEvent)> on_event) { call_->request_next(std::move(on_event)); }

void DoGetStream::cancel() { call_->cancel(); }

FlightClient::FlightClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

binding::Result<void> FlightClient::add_metadata(std::string key, std::string value) {
  if (!is_valid_metadata_key(key)) {
    return binding::invalid_arg(
        "invalid metadata key: only lower-case letters, digits, \"-\", \"_\" and \".\" may form it");
  }
  if (!is_valid_metadata_value(value)) {
    return binding::invalid_arg("invalid value of the metadata `" + key +
                                "`: it holds a control character (a byte from 0x00 to 0x08, from 0x0A to 0x1F, "
                                "or 0x7F)");
  }
  for (auto& entry : metadata_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return {};
    }
  }
  metadata_.emplace_back(std::move(key), std::move(value));
  return {};
}

void FlightClient::do_get(std::string ticket, AnsweredCallback on_answered) const {
  if (!channel_) {
    on_answered(FlightStatus{static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION), "the client has no channel"});
    return;
  }
  for (const auto& [key, value] : metadata_) {
    if (!grpc_sends_metadata_value(value)) {
      on_answered(FlightStatus{static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                               "the metadata `" + key + "` holds a tab or a byte above 0x7E, which gRPC cannot send"});
      return;
    }
  }
  detail::DoGetCall::start(channel_, metadata_, std::move(ticket), std::move(on_answered));
}

}  // namespace morvex::client
