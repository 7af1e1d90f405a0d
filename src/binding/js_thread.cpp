/*
 * Runs tasks posted from other threads on the JavaScript thread through a Node-API threadsafe
 * function. A task travels as a heap-allocated JsTask from post through Node's queue to call_js,
 * which frees it. Posting, closing and finalizing all go through the closed flag under the mutex
 * in Core, so the handle is not used after its release.
 */
#include "binding/js_thread.h"

#include <memory>

namespace morvex::binding {

Result<std::shared_ptr<JsThread>> JsThread::create(napi_env env, const char* name, bool keep_alive) {
  std::shared_ptr<JsThread> self(new JsThread());
  napi_value resource_name;
  napi_status status = napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
  if (status != napi_ok) return napi_failure(status, "Failed to create threadsafe function");
  // The finalizer gets its own shared_ptr to Core because it can run after this JsThread is gone;
  // once creation succeeds, finalize deletes it.
  auto* finalize_data = new std::shared_ptr<Core>(self->core_);
  status = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, finalize_data,
                                           &JsThread::finalize, nullptr, &JsThread::call_js, &self->core_->tsfn);
  if (status != napi_ok) {
    delete finalize_data;
    // Makes the destructor's close return early, as there is no handle to release.
    self->core_->closed = true;
    return napi_failure(status, "Failed to create threadsafe function");
  }
  if (!keep_alive) napi_unref_threadsafe_function(env, self->core_->tsfn);
  return self;
}

JsThread::~JsThread() { close(); }

bool JsThread::post(JsTask task) {
  auto* data = new JsTask(std::move(task));
  // Held across the call so that close cannot release the handle between the check and its use.
  std::lock_guard lock(core_->mutex);
  if (core_->closed || napi_call_threadsafe_function(core_->tsfn, data, napi_tsfn_nonblocking) != napi_ok) {
    delete data;
    return false;
  }
  return true;
}

void JsThread::set_keep_alive(napi_env env, bool keep_alive) {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return;
  if (keep_alive) {
    napi_ref_threadsafe_function(env, core_->tsfn);
  } else {
    napi_unref_threadsafe_function(env, core_->tsfn);
  }
}

napi_status JsThread::close() {
  std::lock_guard lock(core_->mutex);
  if (core_->closed) return napi_ok;
  core_->closed = true;
  return napi_release_threadsafe_function(core_->tsfn, napi_tsfn_release);
}

void JsThread::call_js(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  std::unique_ptr<JsTask> task(static_cast<JsTask*>(data));
  if (env == nullptr) return;  // the environment is ending: drop the task
  (*task)(env);
}

void JsThread::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<std::shared_ptr<Core>> core(static_cast<std::shared_ptr<Core>*>(data));
  // Declared after core, so it unlocks before core can free the mutex.
  std::lock_guard lock((*core)->mutex);
  (*core)->closed = true;
  (*core)->tsfn = nullptr;
}

}  // namespace morvex::binding
