// Native records attached to JavaScript objects: the factory flag, attaching with napi_wrap,
// the per-thread table of wrapped objects, and exclusive access to the record of `this`.
#pragma once

#include <node_api.h>

#include <memory>
#include <string>
#include <string_view>

#include "binding/error.h"

namespace morvex::binding {

// Set only while a static factory creates its object by calling the class as a constructor;
// every constructor of the module then returns at once without attaching a record.
bool factory_flag();

class FactoryScope {
 public:
  FactoryScope();
  ~FactoryScope();
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;

 private:
  bool previous_;
};

// Identifies the native record type of a class, so that an object of another class of the
// module is refused by unwrap_record instead of being read as the wrong type. Each class has one
// RecordType object with static storage: its address is the identity.
struct RecordType {
  const char* name;  // "MorvexDBClient", "Point", "PointValues": named in access errors
};

// Attaches `record` to `object` with `finalize` and enters it, with its record type, in the
// per-thread table of wrapped objects. On failure the record is released and the error names
// `member` ("Failed to initialize class `constructor`").
Result<void> attach_record(napi_env env, napi_value object, void* record, void (*release)(void*), napi_finalize finalize,
                           const RecordType& type, std::string_view member);

template <class T>
Result<void> attach_record(napi_env env, napi_value object, std::unique_ptr<T> record, napi_finalize finalize,
                           const RecordType& type, std::string_view member) {
  return attach_record(
      env, object, record.release(), [](void* p) { delete static_cast<T*>(p); }, finalize, type, member);
}

// The finalizer's bookkeeping: removes the record's table entry and deletes its reference.
void forget_record(napi_env env, void* record);

// A finalizer for records of type T: forgets the record, then frees it.
template <class T>
void finalize_record(napi_env env, void* data, void* /*hint*/) {
  forget_record(env, data);
  delete static_cast<T*>(data);
}

// The record of `object`, if it carries one of `type`. Fails with "Failed to unwrap exclusive
// reference of `<type>` type from napi value" and the failed call's status (InvalidArg for an
// object of another class). The type is checked in the table of wrapped objects, which also
// refuses a record that another module wrapped.
void* unwrap_untyped(napi_env env, napi_value object, const RecordType& type, BindingError* error);

template <class T>
Result<T*> unwrap_record(napi_env env, napi_value object, const RecordType& type) {
  BindingError error;
  void* record = unwrap_untyped(env, object, type, &error);
  if (record == nullptr) return error;
  return static_cast<T*>(record);
}

}  // namespace morvex::binding
