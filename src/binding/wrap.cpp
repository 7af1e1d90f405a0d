#include "binding/wrap.h"

#include <unordered_map>

#include "binding/js.h"

namespace morvex::binding {

namespace {

thread_local bool t_factory_flag = false;

struct Wrapped {
  napi_ref reference;  // made by napi_wrap, deleted by the finalizer
  const RecordType* type;
};

// Record address to its wrap. One per JavaScript thread; heap-held so that finalizers running at
// the end of the environment still find it.
std::unordered_map<void*, Wrapped>& wrap_table() {
  thread_local auto* table = new std::unordered_map<void*, Wrapped>();
  return *table;
}

}  // namespace

bool factory_flag() { return t_factory_flag; }

// Restores the flag it found, so that a factory called from inside another factory's object
// creation (by a subclass constructor) leaves the outer creation's flag set.
FactoryScope::FactoryScope() : previous_(t_factory_flag) { t_factory_flag = true; }
FactoryScope::~FactoryScope() { t_factory_flag = previous_; }

Result<void> attach_record(napi_env env, napi_value object, void* record, void (*release)(void*), napi_finalize finalize,
                           const RecordType& type, std::string_view member) {
  auto failure = [member](napi_status status) {
    return napi_failure(status, "Failed to initialize class `" + std::string(member) + "`");
  };
  napi_ref reference = nullptr;
  napi_status status = napi_wrap(env, object, record, finalize, nullptr, &reference);
  if (status != napi_ok) {
    release(record);
    return failure(status);
  }
  wrap_table().insert_or_assign(record, Wrapped{reference, &type});
  return {};
}

void forget_record(napi_env env, void* record) {
  auto& table = wrap_table();
  auto it = table.find(record);
  if (it == table.end()) return;
  napi_delete_reference(env, it->second.reference);
  table.erase(it);
}

void* unwrap_untyped(napi_env env, napi_value object, const RecordType& type, BindingError* error) {
  // The message is made only on failure: this runs at the start of every method call.
  auto failure = [&type](BindingStatus status) {
    return BindingError(status, std::string("Failed to unwrap exclusive reference of `") + type.name +
                                    "` type from napi value");
  };
  // Unwrap first: it refuses a value that is no object without leaving an exception pending.
  void* record = nullptr;
  napi_status status = napi_unwrap(env, object, &record);
  if (status != napi_ok) {
    *error = failure(status_from_code(status));
    return nullptr;
  }
  const auto& table = wrap_table();
  auto it = table.find(record);
  if (it == table.end() || it->second.type != &type) {
    *error = failure(BindingStatus::InvalidArg);
    return nullptr;
  }
  return record;
}

}  // namespace morvex::binding
