/*
 * Keeps one counted runtime for the whole process. The first acquire() builds it, and the
 * release() that brings the count to zero takes it out of the global slot and joins its threads. A
 * pointer got from current() may outlive that stop, but its pools then refuse new jobs.
 */
#include "runtime/runtime.h"

#include <mutex>
#include <thread>

namespace morvex::runtime {

namespace {

struct Global {
  std::mutex mutex;
  std::shared_ptr<Runtime> runtime;
  size_t users = 0;
};

Global& global() {
  static auto* g = new Global();  // never destroyed: environments may end after static destructors
  return *g;
}

size_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace

Runtime::Runtime(size_t workers, size_t blocking)
    : workers_("morvex-worker", workers), blocking_("morvex-block", blocking) {}

Runtime::~Runtime() {
  workers_.shutdown();
  blocking_.shutdown();
}

void Runtime::acquire() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  // The second test builds the runtime again if an earlier construction threw after the count had
  // gone up.
  if (g.users++ == 0 || !g.runtime) {
    g.runtime = std::make_shared<Runtime>(processor_count(), processor_count());
  }
}

bool Runtime::release() {
  // Stopped only after the mutex is released: joining waits for running jobs, and one that calls
  // current() needs that mutex.
  std::shared_ptr<Runtime> stopping;
  {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    if (g.users == 0) return false;
    if (--g.users == 0) stopping = std::move(g.runtime);
  }
  if (!stopping) return false;
  stopping->workers().shutdown();
  stopping->blocking().shutdown();
  // Jobs still holding the runtime keep the object; its threads are already joined.
  return true;
}

std::shared_ptr<Runtime> Runtime::current() {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  return g.runtime;
}

}  // namespace morvex::runtime
