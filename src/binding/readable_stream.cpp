#include "binding/readable_stream.h"

#include <cstring>

namespace morvex::binding::detail {

void reject_with(napi_env env, napi_deferred deferred, const BindingError& error) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value reason = nullptr;
  if (pending) {
    napi_get_and_clear_last_exception(env, &reason);
  } else {
    reason = error_to_js(env, error);
  }
  napi_reject_deferred(env, deferred, reason);
}

void resolve_undefined(napi_env env, napi_deferred deferred) {
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  napi_resolve_deferred(env, deferred, undefined);
}

Result<void> call_ref(napi_env env, napi_value self, napi_ref fn, size_t argc, napi_value* argv) {
  napi_value function;
  MORVEX_NAPI_TRY(napi_get_reference_value(env, fn, &function), "Call Function failed");
  MORVEX_NAPI_TRY(napi_call_function(env, self, function, argc, argv, nullptr), "Call Function failed");
  return {};
}

void delete_ref(napi_env env, napi_ref& ref) {
  if (ref != nullptr) napi_delete_reference(env, ref);
  ref = nullptr;
}

void HeldError::hold(napi_env env, BindingError error) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value exception = nullptr;
    napi_value box = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok &&
        napi_create_array_with_length(env, 1, &box) == napi_ok && napi_set_element(env, box, 0, exception) == napi_ok) {
      napi_create_reference(env, box, 1, &exception_);
    }
  }
  error_ = std::move(error);
}

BindingError HeldError::rethrow(napi_env env) {
  // Held for good: a stream that errored is pulled no more, but would get it again if it were.
  BindingError error = *error_;
  napi_value box = nullptr;
  napi_value exception = nullptr;
  if (exception_ != nullptr && napi_get_reference_value(env, exception_, &box) == napi_ok && box != nullptr &&
      napi_get_element(env, box, 0, &exception) == napi_ok) {
    napi_throw(env, exception);
  }
  return error;
}

// The pull function keeps the items made ahead. A pull enqueues the next of them (freeing its
// place in the channel) or, when there is none, asks the native pull, whose array of items is
// enqueued first and kept; a wait's promise settles with such an array or with undefined. The
// reaction to a wait holds the items and the controller only, not the native functions: a stream
// cancelled while its pull waits no longer holds its source, whose finalizer then settles the wait.
const char* const kPullSource = R"((function () {
  "use strict";
  const isArray = Array.isArray;
  const take = (state, c, items) => {
    if (items === undefined) return;
    if (items.length > 1) {
      state.ahead = items;
      state.next = 1;
    }
    c.enqueue(items[0]);
  };
  const taker = (state, c) => (items) => take(state, c, items);
  return function (nativePull, release) {
    const state = { ahead: null, next: 0 };
    return function pull(c) {
      const ahead = state.ahead;
      if (ahead !== null) {
        const item = ahead[state.next];
        ahead[state.next] = undefined;
        if (++state.next === ahead.length) state.ahead = null;
        release();
        c.enqueue(item);
        return undefined;
      }
      const got = nativePull(c);
      if (got === undefined) return undefined;
      if (isArray(got)) return take(state, c, got);
      return got.then(taker(state, c));
    };
  };
})())";

Result<napi_value> make_pull_function(napi_env env, napi_value native_pull, napi_value release) {
  napi_value source;
  MORVEX_NAPI_TRY(napi_create_string_utf8(env, kPullSource, std::strlen(kPullSource), &source),
                  "Failed to create JavaScript string");
  napi_value factory;
  MORVEX_NAPI_TRY(napi_run_script(env, source, &factory), "Failed to compile the pull function");
  napi_value undefined;
  MORVEX_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create JavaScript undefined");
  napi_value args[] = {native_pull, release};
  napi_value pull;
  MORVEX_NAPI_TRY(napi_call_function(env, undefined, factory, 2, args, &pull), "Failed to make the pull function");
  return pull;
}

Result<napi_value> readable_stream_constructor(napi_env env) {
  napi_value global;
  MORVEX_NAPI_TRY(napi_get_global(env, &global), "Failed to get the global object");
  napi_value constructor;
  MORVEX_NAPI_TRY(napi_get_named_property(env, global, "ReadableStream", &constructor),
                  "Failed to get property with field `ReadableStream`");
  napi_valuetype type;
  MORVEX_NAPI_TRY(napi_typeof(env, constructor, &type), "");
  if (type == napi_undefined) return generic_failure("ReadableStream is not supported in this Node.js version");
  return constructor;
}

}  // namespace morvex::binding::detail
