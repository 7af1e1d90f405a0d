// Test-only addon: a ReadableStream fed by a producer on the runtime's workers, to check the
// stream glue (order, back-pressure, end, errors, release on garbage collection).
#include <node_api.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "binding/js.h"
#include "binding/readable_stream.h"
#include "runtime/runtime.h"

namespace {

using namespace morvex;
using binding::Result;

// Shared by every stream the addon makes. They are atomic because pump() writes them on runtime
// workers while stats() reads them from JavaScript.
std::atomic<int> g_sent{0};
std::atomic<bool> g_saw_closed{false};

// Numbers from 0 to count - 1; `fail_at` makes the conversion of that item fail.
int g_fail_at = -1;

// Produced values start at 0, so the default g_fail_at of -1 matches nothing. With 3, items 0 to 2
// convert and item 3 yields the error.
Result<napi_value> int_to_js(napi_env env, int&& value) {
  if (value == g_fail_at) return binding::generic_failure("conversion failed for " + std::to_string(value));
  return binding::int32_to_js(env, value);
}

struct Producer : std::enable_shared_from_this<Producer> {
  runtime::Sender<int> tx;
  int next = 0;
  int count = 0;
  int delay_us = 0;

  void pump() {
    while (next < count) {
      if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      int v = next;
      // The callback holds a strong reference, so the producer outlives the return below and can
      // be pumped again.
      auto self = shared_from_this();
      switch (tx.try_send(v, [self] { runtime::spawn([self] { self->pump(); }); })) {
        case runtime::SendResult::Full:
          // Gives the worker back instead of waiting. `next` has not moved, so the pump() that the
          // callback spawns offers the same value again.
          return;
        case runtime::SendResult::Closed:
          g_saw_closed = true;
          tx.close();
          return;
        case runtime::SendResult::Sent:
          ++next;
          ++g_sent;
          break;
      }
    }
    // Reached once every item is sent, or at once for a count of 0, which makes an empty stream.
    tx.close();
  }
};

// makeStream(count, delayMicros, failAt) -> ReadableStream of numbers
Result<napi_value> make_stream(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<3>(env, info));
  MORVEX_TRY(uint32_t count, binding::uint32_from_js(env, call.args[0]));
  MORVEX_TRY(uint32_t delay, binding::uint32_from_js(env, call.args[1]));
  MORVEX_TRY(int64_t fail_at, binding::int64_from_js(env, call.args[2]));
  // The shared state is set before the producer is spawned; a later reset could wipe out items
  // already counted.
  g_fail_at = static_cast<int>(fail_at);
  g_sent = 0;
  g_saw_closed = false;
  auto [tx, rx] = runtime::make_channel<int>(100);
  // Must be owned by a shared_ptr, because pump() calls shared_from_this().
  auto producer = std::make_shared<Producer>();
  producer->tx = std::move(tx);
  producer->count = static_cast<int>(count);
  producer->delay_us = static_cast<int>(delay);
  runtime::spawn([producer] { producer->pump(); });
  return binding::new_readable_stream<int>(env, std::move(rx), int_to_js);
}

Result<napi_value> stats(napi_env env, napi_callback_info) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
  MORVEX_TRY(napi_value sent, binding::int32_to_js(env, g_sent.load()));
  MORVEX_TRY(napi_value closed, binding::bool_to_js(env, g_saw_closed.load()));
  napi_set_named_property(env, out, "sent", sent);
  napi_set_named_property(env, out, "sawClosed", closed);
  return out;
}

void release_runtime(void*) { runtime::Runtime::release(); }

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  runtime::Runtime::acquire();
  // Balances the acquire above: each environment that loads the addon takes one reference and
  // gives it back at teardown.
  napi_add_env_cleanup_hook(env, release_runtime, nullptr);
  napi_property_descriptor props[] = {
      {"makeStream", nullptr, binding::js_function<make_stream>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stats", nullptr, binding::js_function<stats>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 2, props);
  return exports;
}
