// A bounded first-in-first-out channel between one producer and one consumer, with
// asynchronous waits on both sides: nobody holds a thread while waiting.
//
//   auto [tx, rx] = make_channel<Row>(100);
//   tx.try_send(item, on_space)   queues the item, or reports Full (and calls on_space once a
//                                 place is free) or Closed (the receiver is gone)
//   rx.receive(callback)          hands over the next item, or nullopt at the end; at once when
//                                 one is ready, else later on the sender's thread
//   rx.take_ahead(out, max, n)    takes up to max queued items without waiting; all but the first
//                                 n keep their places until rx.release_place()
//
// The channel has ended once the sender is released and its queue is empty. Callbacks always run
// outside the channel's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/unique_function.h"

namespace morvex::runtime {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  size_t capacity;
  size_t held = 0;  // places of items taken ahead by the receiver, not yet released
  bool sender_gone = false;
  bool receiver_gone = false;
  UniqueFunction<void(std::optional<T>)> receive_waiter;
  UniqueFunction<void()> space_waiter;
  UniqueFunction<void()> on_receiver_gone;
};

}  // namespace detail

enum class SendResult { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Queues `item` (moving it out) when a place is free. When the channel is full the item stays
  // with the caller and `on_space` runs once a place is free or the receiver is gone. When the
  // receiver is gone the item stays with the caller and Closed is returned.
  SendResult try_send(T& item, UniqueFunction<void()> on_space = nullptr) {
    UniqueFunction<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return SendResult::Closed;
      if (state_->receive_waiter) {
        waiter = std::move(state_->receive_waiter);  // the queue is empty: hand over directly
      } else if (state_->queue.size() + state_->held >= state_->capacity) {
        state_->space_waiter = std::move(on_space);
        return SendResult::Full;
      } else {
        state_->queue.push_back(std::move(item));
        return SendResult::Sent;
      }
    }
    waiter(std::optional<T>(std::move(item)));
    return SendResult::Sent;
  }

  // Runs `hook` once when the receiver is released (on the releasing thread), or at once when it
  // is gone already. Lets a producer that waits for input of its own notice an absent consumer.
  void on_receiver_gone(UniqueFunction<void()> hook) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->on_receiver_gone = std::move(hook);
        return;
      }
    }
    hook();
  }

  // True once the receiver has been released: every later send fails.
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Ends the channel from the sending side (also done by the destructor).
  void close() {
    if (!state_) return;
    UniqueFunction<void(std::optional<T>)> waiter;
    UniqueFunction<void()> hook;  // of no use once the sender is gone
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      hook = std::move(state_->on_receiver_gone);
      if (state_->queue.empty()) waiter = std::move(state_->receive_waiter);
    }
    state_.reset();
    if (waiter) waiter(std::nullopt);
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  enum class Poll { Item, End, Pending };

  // Takes the next item without waiting: Item (into `out`), End, or Pending when nothing is
  // queued yet.
  Poll try_receive(std::optional<T>& out) {
    UniqueFunction<void()> space;
    Poll poll;
    {
      std::lock_guard lock(state_->mutex);
      poll = take_locked(out, space);
    }
    if (space) space();
    return poll;
  }

  // Appends up to `max` queued items to `out`, in one take: Item when at least one was taken,
  // else End or Pending as try_receive. The places of the first `freed` items taken are freed; the
  // others keep theirs (a sender sees them queued) until release_place() is called for each, so a
  // receiver can prepare items ahead and still free one place per item it hands on.
  Poll take_ahead(std::vector<T>& out, size_t max, size_t freed) {
    if (!state_) return Poll::End;
    UniqueFunction<void()> space;
    Poll poll;
    {
      std::lock_guard lock(state_->mutex);
      auto& queue = state_->queue;
      const size_t n = std::min(max, queue.size());
      if (n == 0) {
        poll = state_->sender_gone ? Poll::End : Poll::Pending;
      } else {
        for (size_t i = 0; i < n; ++i) {
          out.push_back(std::move(queue.front()));
          queue.pop_front();
        }
        state_->held += n - std::min(n, freed);
        if (freed != 0) space = std::move(state_->space_waiter);
        poll = Poll::Item;
      }
    }
    if (space) space();
    return poll;
  }

  // Frees the place of one item taken ahead.
  void release_place() {
    if (!state_) return;
    UniqueFunction<void()> space;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->held == 0) return;
      --state_->held;
      space = std::move(state_->space_waiter);
    }
    if (space) space();
  }

  // Hands the next item, or nullopt at the end, to `callback`: on this thread when one is ready,
  // otherwise later on the sender's thread. One wait at a time.
  void receive(UniqueFunction<void(std::optional<T>)> callback) {
    UniqueFunction<void()> space;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (take_locked(item, space) == Poll::Pending) {
        state_->receive_waiter = std::move(callback);
        return;
      }
    }
    if (space) space();
    callback(std::move(item));
  }

  // Releases the receiving end (also done by the destructor): queued items are dropped and
  // every later send fails.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    UniqueFunction<void()> space;
    UniqueFunction<void()> gone;
    UniqueFunction<void(std::optional<T>)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
      space = std::move(state_->space_waiter);
      gone = std::move(state_->on_receiver_gone);
      waiter = std::move(state_->receive_waiter);
    }
    state_.reset();
    if (gone) gone();
    if (space) space();
  }

  size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  Poll take_locked(std::optional<T>& out, UniqueFunction<void()>& space) {
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      space = std::move(state_->space_waiter);
      return Poll::Item;
    }
    return state_->sender_gone ? Poll::End : Poll::Pending;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace morvex::runtime
