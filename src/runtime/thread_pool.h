// A fixed set of threads running queued jobs, first in first out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_function.h"

namespace morvex::runtime {

using Job = UniqueFunction<void()>;

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`. Returns false (and drops the job) once the pool is shutting down.
  bool post(Job job);

  // Stops taking jobs, lets running jobs finish, drops the queued ones and joins the threads.
  // Safe to call more than once; must not be called from one of the pool's own threads.
  void shutdown();

  size_t size() const { return threads_.size(); }

  // True on a thread of this pool.
  bool on_pool_thread() const;

 private:
  void run(size_t index);

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace morvex::runtime
