// The process-wide registry of exported classes and exports, filled by load-time registration
// entries (static objects of each folder), read when Node.js registers the module.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <vector>

#include "binding/error.h"

namespace morvex::binding {

// Position of each export on the module's exports: the order of Object.keys(exports).
namespace export_rank {
inline constexpr int kMorvexDbClient = 0;
inline constexpr int kPoint = 1;
inline constexpr int kPointValues = 2;
inline constexpr int kValue = 3;
inline constexpr int kPointFieldType = 10;
inline constexpr int kQueryType = 11;
inline constexpr int kTimeUnitV2 = 12;
inline constexpr int kTimeUnitV3 = 13;
inline constexpr int kSerializer = 14;
}  // namespace export_rank

using ExportBuilder = Result<napi_value> (*)(napi_env env);

// A member of a class: a method, a static method or an accessor. Attributes follow the
// module's convention: writable, enumerable and configurable; a static member is static only.
struct ClassMember {
  const char* name;
  napi_callback method = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  bool is_static = false;
};

inline ClassMember method(const char* name, napi_callback fn) { return {name, fn, nullptr, nullptr, false}; }
inline ClassMember static_method(const char* name, napi_callback fn) { return {name, fn, nullptr, nullptr, true}; }
inline ClassMember accessor(const char* name, napi_callback get, napi_callback set = nullptr) {
  return {name, nullptr, get, set, false};
}

// Records a class under its native type. Entries of one type append their members; the class is
// defined once, with all members in ascending byte order of their names. A null constructor
// gives the default one, which refuses `new`.
void register_class(int rank, std::string_view type_name, const char* js_name, napi_callback constructor,
                    std::vector<ClassMember> members);

// Records an export built by `builder` (the string enum objects).
void register_export(int rank, const char* name, ExportBuilder builder);

// Defines every registered class and export on `exports`, in rank order. A failure does not stop
// the others; the first one is returned.
Result<void> define_exports(napi_env env, napi_value exports);

// Runs a registration function when the module's file is loaded:
//   static const LoadTimeEntry kEntry(&register_client_class);
struct LoadTimeEntry {
  explicit LoadTimeEntry(void (*fn)()) { fn(); }
};

}  // namespace morvex::binding
