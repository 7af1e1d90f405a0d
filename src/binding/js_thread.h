// Work handed back to the JavaScript thread from any other thread, through a Node-API
// threadsafe function with an unbounded queue.
#pragma once

#include <node_api.h>

#include <mutex>

#include "binding/js.h"
#include "runtime/unique_function.h"

namespace morvex::binding {

using JsTask = runtime::UniqueFunction<void(napi_env)>;

// One threadsafe function. `post` may be called from any thread until `close`; tasks run on the
// JavaScript thread in the order posted. Tasks still queued when the environment ends are
// dropped unrun. While referenced (`set_keep_alive(true)`), it keeps the event loop alive.
class JsThread {
 public:
  // Creates the threadsafe function; the JavaScript thread only.
  static Result<std::shared_ptr<JsThread>> create(napi_env env, const char* name, bool keep_alive);

  ~JsThread();
  JsThread(const JsThread&) = delete;
  JsThread& operator=(const JsThread&) = delete;

  // Queues `task` for the JavaScript thread. Returns false (dropping the task) once closed.
  bool post(JsTask task);

  // The JavaScript thread only.
  void set_keep_alive(napi_env env, bool keep_alive);

  // Releases the threadsafe function; later posts are dropped. Safe to call more than once and
  // from any thread; gives the status of the release (napi_ok when already closed).
  napi_status close();

 private:
  // Shared with the threadsafe function's finalizer: Node.js may destroy the threadsafe function
  // itself when the environment ends, after which it must not be touched.
  struct Core {
    std::mutex mutex;
    napi_threadsafe_function tsfn = nullptr;
    bool closed = false;
  };

  JsThread() = default;
  static void call_js(napi_env env, napi_value js_callback, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);

  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace morvex::binding
