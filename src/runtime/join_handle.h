// The handle of a job on the blocking pool: wait for its result, or learn that it failed
// (it threw) or was cancelled (the pool shut down before running it).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/expected.h"

namespace morvex::runtime {

enum class JoinError { Failed, Cancelled };

template <class R>
class JoinHandle {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<R> value;
    std::optional<JoinError> error;

    void finish(std::optional<R> v, std::optional<JoinError> e) {
      {
        std::lock_guard lock(mutex);
        value = std::move(v);
        error = e;
      }
      done_cv.notify_all();
    }
  };

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits for the job; gives its result once.
  Expected<R, JoinError> join() {
    if (!state_) return JoinError::Cancelled;
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [this] { return state_->value.has_value() || state_->error.has_value(); });
    if (state_->error) return *state_->error;
    R out = std::move(*state_->value);
    state_->value.reset();
    state_->error = JoinError::Cancelled;  // taken
    return out;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvex::runtime
