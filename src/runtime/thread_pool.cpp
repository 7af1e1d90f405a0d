/*
 * The threads share one queue under mutex_: post() appends a job and wakes one thread, and run()
 * takes the front job and calls it unlocked. Once shutdown() sets stopping_, posts are refused and
 * each thread leaves after its current job.
 */
#include "runtime/thread_pool.h"

#include <pthread.h>

namespace morvex::runtime {

namespace {
thread_local const ThreadPool* t_current_pool = nullptr;
}

ThreadPool::ThreadPool(std::string name, size_t threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i); });
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // `dropped` releases what the queued jobs held, outside the lock.
}

bool ThreadPool::on_pool_thread() const { return t_current_pool == this; }

void ThreadPool::run(size_t index) {
  t_current_pool = this;
  // Linux allows 15 characters in a thread name, so the pool name is cut first to keep the index:
  // "morvex-worker" gives "morvex-work-0".
  std::string thread_name = name_.substr(0, 11) + "-" + std::to_string(index);
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Must come before front(): shutdown() empties the queue in the same locked step that sets
      // stopping_.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace morvex::runtime
