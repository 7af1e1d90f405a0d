// Queries: DoGet with the ticket, then the query's processor, a bounded channel of 100 items fed
// by a serializer task, delivered to JavaScript through a ReadableStream.
//
// The task is driven by the DoGet answer, one element at a time, on the runtime's workers:
//   request the next element -> decode it -> convert a record batch into items -> send the items
//   one by one (waiting for a free place in the channel) -> request the next element.
// While the channel is full nothing is requested, so the call's HTTP/2 flow control holds the
// server. An element that cannot be decoded, or a batch whose conversion fails, is skipped. When
// the ReadableStream goes away before the end (closed early or garbage-collected), the call is
// cancelled so the server stops sending. When no stream could be made at all, the task reads the
// answer to its end and drops every item.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow/footprint.h"
#include "arrow/ipc_decoder.h"
#include "binding/readable_stream.h"
#include "client/enums.h"
#include "client/flight_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace morvex::query {

inline constexpr size_t kResultChannelCapacity = 100;

// How a serializer turns a batch into items, as a policy of QueryTask:
//   using Item = ...;
//   using Converter = ...;   // the stream's item converter (binding/readable_stream.h)
//   static BatchItems<Item> convert(const arrow::RecordBatch&);
//   static constexpr bool kSliced;   // rows may be converted a slice at a time
//   static bool accepts(const arrow::RecordBatch&);   // sliced only: would the whole batch convert?
//   static BatchItems<Item> oversized();   // sliced only: the outcome of a row over kRowLimit
//
// What a batch converts into is not bounded by its bytes (a batch without columns, or of Null
// columns, declares rows it does not store; a list of Null elements, elements; dictionary indices
// and text views name one long text any number of times), so row serializers convert and send a
// batch in slices of at most kSliceRows rows whose footprint (arrow/footprint.h) stays within
// kSliceBudget: memory stays bounded whatever the server declares. A row whose footprint alone
// passes kRowLimit cannot be converted within any bound: its batch gets `oversized()`. The items
// and their order are those of converting the batch whole; a batch that converts whole or not at
// all is first checked (`accepts`), and nothing of it is sent when it would be refused.
inline constexpr int64_t kSliceRows = 65536;
inline constexpr arrow::Footprint kSliceBudget{.values = int64_t{1} << 21, .bytes = int64_t{1} << 24};
// As many values and text bytes as the largest message the channel takes (4 MiB) holds at one
// byte each: more in one row is always the work of references to data, never data itself.
inline constexpr arrow::Footprint kRowLimit{.values = int64_t{1} << 22, .bytes = int64_t{1} << 22};

// Rows [begin, begin + length) of `batch`, sharing its buffers. Columns shorter than the batch
// keep what they have in the range.
arrow::RecordBatch slice_batch(const arrow::RecordBatch& batch, int64_t begin, int64_t length);
template <class Item>
struct BatchItems {
  enum class Outcome { Items, Skip, Stop };
  Outcome outcome = Outcome::Items;
  std::vector<Item> items;

  static BatchItems skip() { return {Outcome::Skip, {}}; }
  static BatchItems stop() { return {Outcome::Stop, {}}; }
};

template <class Policy>
class QueryTask : public std::enable_shared_from_this<QueryTask<Policy>> {
 public:
  using Item = typename Policy::Item;

  QueryTask(client::DoGetStream stream, runtime::Sender<Item> tx) : stream_(std::move(stream)), tx_(std::move(tx)) {}

  void start() {
    std::weak_ptr<QueryTask> weak = this->weak_from_this();
    tx_.on_receiver_gone([weak] {
      if (auto self = weak.lock()) self->cancel();
    });
    request_next();
  }

  // The ReadableStream exists: from now on a receiver that goes away cancels the call. Until
  // then (and for good when the stream could not be made) a gone receiver only makes sends fail.
  // The JavaScript thread only, like every release of the receiver.
  void cancel_when_receiver_gone() { stream_made_.store(true, std::memory_order_relaxed); }

 private:
  void request_next() {
    auto self = this->shared_from_this();
    client::DoGetStream* stream = nullptr;
    {
      // Only finish() replaces stream_, and never while this runs: the lock orders this read
      // against cancel() on the consumer's thread. The callback may run before request_next returns.
      std::lock_guard lock(mutex_);
      if (!stream_) return;
      stream = &*stream_;
    }
    stream->request_next([self](client::FlightEvent event) mutable {
      // gRPC's thread: the work goes to the runtime's workers.
      auto task = self;
      if (!runtime::spawn([task, event = std::move(event)]() mutable { task->on_event(std::move(event)); })) {
        self->finish();  // the runtime is stopping: end here
      }
    });
  }

  void on_event(client::FlightEvent&& event) {
    if (auto* message = std::get_if<client::FlightMessage>(&event)) return on_message(*message);
    if (std::holds_alternative<client::FlightEnd>(event)) return finish();
    request_next();  // a FlightData that did not decode: skipped
  }

  void on_message(const client::FlightMessage& message) {
    arrow::Buffer body(message.data_body.data(), message.data_body.size(), message.owner);
    auto decoded = decoder_.decode(message.data_header, body);
    if (!decoded.ok() || decoded->kind != arrow::MessageKind::RecordBatch) return request_next();
    arrow::RecordBatch& batch = decoded->batch;
    if constexpr (Policy::kSliced) {
      arrow::BatchFootprint footprint(batch);
      if (batch.num_rows > kSliceRows || !footprint.rows(0, batch.num_rows, kSliceBudget).within(kSliceBudget)) {
        if (!footprint.each_row_within(kRowLimit)) return take(Policy::oversized());
        if (!Policy::accepts(batch)) return request_next();
        batch_ = std::move(batch);
        footprint_.emplace(std::move(footprint));
        next_row_ = 0;
        return convert_next_slice();
      }
    }
    convert(batch);
  }

  // Converts `batch` (or a slice of it) and sends its items.
  void convert(const arrow::RecordBatch& batch) { take(Policy::convert(batch)); }

  void take(BatchItems<Item> converted) {
    switch (converted.outcome) {
      case BatchItems<Item>::Outcome::Skip:
        return done_with_items();
      case BatchItems<Item>::Outcome::Stop:
        return finish();
      case BatchItems<Item>::Outcome::Items:
        break;
    }
    pending_ = std::move(converted.items);
    next_ = 0;
    send_pending();
  }

  void convert_next_slice() {
    const int64_t length = footprint_->slice_length(next_row_, kSliceRows, kSliceBudget);
    arrow::RecordBatch slice = slice_batch(*batch_, next_row_, length);
    next_row_ += length;
    convert(slice);
  }

  // The items of the current batch or slice have been sent (or dropped): go on with the next
  // slice of a sliced batch, else with the next element of the answer.
  void done_with_items() {
    if (batch_) {
      if (next_row_ < batch_->num_rows && !tx_.receiver_gone()) return convert_next_slice();
      batch_.reset();
      footprint_.reset();
    }
    request_next();
  }

  // Sends the current batch's items in order. When the channel is full, the rest is sent from the
  // space callback, on the consumer's thread: moving an item that is already converted into the
  // channel is cheap there, while waking a worker for every item taken would cost a thread switch
  // per item. Whatever comes after the last item (dropping the rest of a batch, converting the next
  // slice, reading the next element) runs on a worker again.
  void send_pending(bool on_consumer_thread = false) {
    while (next_ < pending_.size()) {
      auto sent = tx_.try_send(pending_[next_], [self = this->shared_from_this()] { self->send_pending(true); });
      if (sent == runtime::SendResult::Full) return;
      if (sent == runtime::SendResult::Closed) break;
      ++next_;
    }
    if (on_consumer_thread) {
      auto self = this->shared_from_this();
      if (!runtime::spawn([self] { self->after_sending(); })) finish();
      return;
    }
    after_sending();
  }

  // Once the receiver is gone, the rest of the batch is dropped.
  void after_sending() {
    if (next_ < pending_.size()) cancel();
    pending_.clear();
    next_ = 0;
    done_with_items();
  }

  void cancel() {
    if (!stream_made_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (stream_) stream_->cancel();
  }

  // The end of the answer: release the call and the sending end, which ends the channel after
  // the items already queued.
  void finish() {
    std::optional<client::DoGetStream> stream;
    {
      std::lock_guard lock(mutex_);
      stream.swap(stream_);
    }
    tx_.close();
  }

  std::mutex mutex_;  // guards stream_ against cancel() from the consumer's thread
  std::optional<client::DoGetStream> stream_;
  runtime::Sender<Item> tx_;
  arrow::StreamDecoder decoder_;
  std::optional<arrow::RecordBatch> batch_;  // a large batch sent a slice at a time
  std::optional<arrow::BatchFootprint> footprint_;  // of batch_: where its slices end
  int64_t next_row_ = 0;
  std::vector<Item> pending_;
  size_t next_ = 0;
  std::atomic<bool> stream_made_{false};  // see cancel_when_receiver_gone
};

// Starts the processor of `stream` for the serializer `Policy` and gives the JavaScript stream.
template <class Policy>
binding::Result<napi_value> start_query_processor(napi_env env, client::DoGetStream stream) {
  auto [tx, rx] = runtime::make_channel<typename Policy::Item>(kResultChannelCapacity);
  auto task = std::make_shared<QueryTask<Policy>>(std::move(stream), std::move(tx));
  task->start();  // detached: the task holds itself through its pending callbacks
  auto js_stream =
      binding::new_readable_stream<typename Policy::Item>(env, std::move(rx), typename Policy::Converter{});
  if (js_stream) task->cancel_when_receiver_gone();
  return js_stream;
}

// `MorvexDbClient.query` after the payload: DoGet with `ticket`, blocking the JavaScript thread
// until the server has answered; then the processor of `serializer` and its ReadableStream. A
// failed DoGet throws GenericFailure with the gRPC status name and the server's message.
binding::Result<napi_value> run_query(napi_env env, const client::FlightClient& client, client::Serializer serializer,
                                      std::string ticket);

}  // namespace morvex::query
