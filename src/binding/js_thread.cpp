#include "binding/js_thread.h"

#include <memory>

namespace morvex::binding {

Result<std::shared_ptr<JsThread>> JsThread::create(napi_env env, const char* name, bool keep_alive) {
  std::shared_ptr<JsThread> self(new JsThread());
  napi_value resource_name;
  napi_status status = napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
  if (status != napi_ok) return napi_failure(status, "Failed to create threadsafe function");
  status = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr, nullptr, nullptr,
                                           &JsThread::call_js, &self->tsfn_);
  if (status != napi_ok) return napi_failure(status, "Failed to create threadsafe function");
  if (!keep_alive) napi_unref_threadsafe_function(env, self->tsfn_);
  return self;
}

JsThread::~JsThread() { close(); }

bool JsThread::post(JsTask task) {
  auto* data = new JsTask(std::move(task));
  std::lock_guard lock(mutex_);
  if (closed_ || napi_call_threadsafe_function(tsfn_, data, napi_tsfn_nonblocking) != napi_ok) {
    delete data;
    return false;
  }
  return true;
}

void JsThread::set_keep_alive(napi_env env, bool keep_alive) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (keep_alive) {
    napi_ref_threadsafe_function(env, tsfn_);
  } else {
    napi_unref_threadsafe_function(env, tsfn_);
  }
}

napi_status JsThread::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return napi_ok;
  closed_ = true;
  return napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
}

void JsThread::call_js(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  std::unique_ptr<JsTask> task(static_cast<JsTask*>(data));
  if (env == nullptr) return;  // the environment is ending: drop the task
  (*task)(env);
}

}  // namespace morvex::binding
