// block_on: the JavaScript thread starts an asynchronous operation and waits for its one result.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/unique_function.h"

namespace morvex::runtime {

// A slot filled once from any thread.
template <class T>
class Oneshot {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
  }

  T wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Calls `start(complete)` and blocks the calling thread until `complete` has been called with
// the result, from any thread. `complete` may be called at most once; later calls are ignored.
template <class T>
T block_on(UniqueFunction<void(UniqueFunction<void(T)>)> start) {
  auto slot = std::make_shared<Oneshot<T>>();
  start([slot](T value) { slot->set(std::move(value)); });
  return slot->wait();
}

}  // namespace morvex::runtime
