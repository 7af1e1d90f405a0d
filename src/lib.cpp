// The module's registration entry: defines the registered classes and exports, and starts the
// process-wide runtime. Everything else registers itself at load time (binding/registry.h).
#include <node_api.h>

#include "binding/js.h"
#include "binding/registry.h"
#include "client/http_client.h"
#include "runtime/runtime.h"

namespace {

// The cell value class of the library serializer: no constructor, no members, no instances.
void register_value_class() {
  morvex::binding::register_class(morvex::binding::export_rank::kValue, "Value", "Value", nullptr, {});
}
const morvex::binding::LoadTimeEntry kValueEntry(&register_value_class);

// Each environment that registers the module holds the runtime until it is torn down. The hook's
// argument is unique per registration, as Node.js requires of cleanup hooks.
// The HTTP I/O thread is process-wide too: stopping it fails the writes still in flight, so it
// stops only with the last environment, before the threadsafe functions go.
void stop_runtime(void* token) {
  delete static_cast<int*>(token);
  if (morvex::runtime::Runtime::release()) morvex::client::stop_http_io();
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  auto defined = morvex::binding::define_exports(env, exports);
  morvex::runtime::Runtime::acquire();
  napi_add_env_cleanup_hook(env, stop_runtime, new int(0));
  if (!defined) {
    morvex::binding::throw_error(env, defined.error());
    return nullptr;
  }
  return exports;
}
