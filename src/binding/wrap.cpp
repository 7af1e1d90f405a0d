#include "binding/wrap.h"

#include <unordered_map>

#include "binding/js.h"

namespace morvex::binding {

namespace {

thread_local bool t_factory_flag = false;

// Record address to the reference that napi_wrap made to its object. One per JavaScript thread;
// heap-held so that finalizers running at the end of the environment still find it.
std::unordered_map<void*, napi_ref>& wrap_table() {
  thread_local auto* table = new std::unordered_map<void*, napi_ref>();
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
  const std::string message = "Failed to initialize class `" + std::string(member) + "`";
  napi_ref reference = nullptr;
  napi_status status = napi_wrap(env, object, record, finalize, nullptr, &reference);
  if (status != napi_ok) {
    release(record);
    return napi_failure(status, message);
  }
  wrap_table().emplace(record, reference);
  status = napi_type_tag_object(env, object, &type.tag);
  if (status != napi_ok) {
    // The wrap owns the record now; take it back before releasing it.
    void* taken = nullptr;
    napi_remove_wrap(env, object, &taken);
    forget_record(env, record);
    release(record);
    return napi_failure(status, message);
  }
  return {};
}

void forget_record(napi_env env, void* record) {
  auto& table = wrap_table();
  auto it = table.find(record);
  if (it == table.end()) return;
  napi_delete_reference(env, it->second);
  table.erase(it);
}

void* unwrap_untyped(napi_env env, napi_value object, const RecordType& type, BindingError* error) {
  const std::string message =
      std::string("Failed to unwrap exclusive reference of `") + type.name + "` type from napi value";
  // Unwrap first: it refuses a value that is no object without leaving an exception pending.
  void* record = nullptr;
  napi_status status = napi_unwrap(env, object, &record);
  if (status != napi_ok) {
    *error = napi_failure(status, message);
    return nullptr;
  }
  bool matches = false;
  status = napi_check_object_type_tag(env, object, &type.tag, &matches);
  if (status != napi_ok) {
    *error = napi_failure(status, message);
    return nullptr;
  }
  if (!matches || record == nullptr) {
    *error = BindingError(BindingStatus::InvalidArg, message);
    return nullptr;
  }
  return record;
}

}  // namespace morvex::binding
