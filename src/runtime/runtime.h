// The process-wide asynchronous runtime: worker threads (one per processor) for tasks, a
// blocking pool for the library serializer's column jobs, and block_on for the JavaScript thread.
//
// Started when the module is registered in an environment, stopped when the last environment
// that registered it is torn down (at process exit for the main thread).
#pragma once

#include <exception>
#include <memory>
#include <type_traits>

#include "runtime/join_handle.h"
#include "runtime/thread_pool.h"

namespace morvex::runtime {

class Runtime {
 public:
  Runtime(size_t workers, size_t blocking);
  ~Runtime();

  // Starts the runtime if it is not running and counts one more user.
  static void acquire();
  // Counts one user less; the last one stops the runtime (and then true is returned).
  static bool release();
  // The running runtime, or null when it is not running.
  static std::shared_ptr<Runtime> current();

  // Runs `job` on a worker thread. Returns false when the runtime is shutting down.
  bool spawn(Job job) { return workers_.post(std::move(job)); }

  // Runs `fn` on the blocking pool; its handle gives the result.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<typename JoinHandle<R>::State>();
    // A job that the pool drops unrun (at shutdown) reports Cancelled from its destructor.
    struct Guard {
      std::shared_ptr<typename JoinHandle<R>::State> state;
      explicit Guard(std::shared_ptr<typename JoinHandle<R>::State> s) : state(std::move(s)) {}
      Guard(Guard&& other) noexcept : state(std::move(other.state)) {}
      ~Guard() {
        if (state) state->finish(std::nullopt, JoinError::Cancelled);
      }
    };
    bool posted = blocking_.post([guard = Guard{state}, fn = std::move(fn)]() mutable {
      auto state = std::move(guard.state);
      try {
        state->finish(fn(), std::nullopt);
      } catch (...) {
        state->finish(std::nullopt, JoinError::Failed);
      }
    });
    if (!posted) state->finish(std::nullopt, JoinError::Cancelled);
    return JoinHandle<R>(state);
  }

  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// Runs `job` on a worker of the running runtime. Returns false (dropping the job) when the
// runtime is not running, as during the end of the process.
inline bool spawn(Job job) {
  auto runtime = Runtime::current();
  return runtime && runtime->spawn(std::move(job));
}

}  // namespace morvex::runtime
