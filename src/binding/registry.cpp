/*
 * Collects class and export registrations in one process-wide list and later defines them on a
 * module's exports object. Registration only records names, callbacks and a rank; the JavaScript
 * values are made in define_exports, which has the napi_env they need. That call works on a
 * snapshot, so entries registered later are absent from its exports object.
 */
#include "binding/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "binding/js.h"

namespace morvex::binding {

namespace {

// Registrations with the same type_name merge into one of these. js_name is kept as a bare
// pointer, so the caller's string must outlive its use here.
struct ClassEntry {
  std::string type_name;
  const char* js_name;
  napi_callback constructor;
  std::vector<ClassMember> members;
};

// Either an export or a class: define_exports calls builder when it is set and otherwise looks up
// class_index, so one of the two must be set.
struct Entry {
  int rank;
  std::string name;
  ExportBuilder builder = nullptr;  // set for exports
  int class_index = -1;             // set for classes
};

struct Registry {
  std::mutex mutex;
  std::vector<ClassEntry> classes;
  std::vector<Entry> entries;
};

// Constructed on the first call, so registrations made during static initialization find it ready.
Registry& registry() {
  static Registry instance;
  return instance;
}

napi_value refuse_new(napi_env env, napi_callback_info) {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// Static members go to napi_define_class. The others are defined on the prototype afterwards:
// napi_define_class gives its prototype methods a signature, so V8 would refuse a call whose
// `this` is no instance ("Illegal invocation") before the member could report its access error.
Result<napi_value> define_class(napi_env env, const ClassEntry& entry) {
  std::vector<ClassMember> members = entry.members;
  // Compares bytes, so "Zeta" comes before "alpha"; members with equal names keep their
  // registration order.
  std::stable_sort(members.begin(), members.end(),
                   [](const ClassMember& a, const ClassMember& b) { return std::strcmp(a.name, b.name) < 0; });
  const std::string failure = std::string("Failed to define class `") + entry.js_name + "`";
  std::vector<napi_property_descriptor> statics;
  std::vector<napi_property_descriptor> prototype_members;
  for (const ClassMember& m : members) {
    napi_property_descriptor descriptor{m.name, nullptr, nullptr, m.getter, m.setter, nullptr, napi_static, nullptr};
    if (m.method != nullptr) {
      // A function of its own, so that it carries the member's name.
      MORVEX_NAPI_TRY(napi_create_function(env, m.name, NAPI_AUTO_LENGTH, m.method, nullptr, &descriptor.value),
                      failure);
    }
    if (m.is_static) {
      statics.push_back(descriptor);
    } else {
      descriptor.attributes =
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
      prototype_members.push_back(descriptor);
    }
  }
  napi_value cls;
  MORVEX_NAPI_TRY(napi_define_class(env, entry.js_name, NAPI_AUTO_LENGTH,
                                    entry.constructor ? entry.constructor : refuse_new, nullptr, statics.size(),
                                    statics.data(), &cls),
                  failure);
  if (!prototype_members.empty()) {
    napi_value prototype;
    MORVEX_NAPI_TRY(napi_get_named_property(env, cls, "prototype", &prototype), failure);
    MORVEX_NAPI_TRY(napi_define_properties(env, prototype, prototype_members.size(), prototype_members.data()),
                    failure);
  }
  return cls;
}

}  // namespace

void register_class(int rank, std::string_view type_name, const char* js_name, napi_callback constructor,
                    std::vector<ClassMember> members) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (ClassEntry& c : r.classes) {
    if (c.type_name == type_name) {
      // The first registration's rank and js_name stand; a later one adds its members and replaces
      // the constructor only when it brings one.
      c.members.insert(c.members.end(), members.begin(), members.end());
      if (constructor) c.constructor = constructor;
      return;
    }
  }
  r.classes.push_back({std::string(type_name), js_name, constructor, std::move(members)});
  // Reads the size after the push, so the third class gets index 2. Classes are only appended,
  // which keeps earlier indexes valid.
  r.entries.push_back({rank, js_name, nullptr, static_cast<int>(r.classes.size() - 1)});
}

void register_export(int rank, const char* name, ExportBuilder builder) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back({rank, name, builder, -1});
}

Result<void> define_exports(napi_env env, napi_value exports) {
  Registry& r = registry();
  std::vector<Entry> entries;
  std::vector<ClassEntry> classes;
  {
    // Copies under the lock and builds without it, since a builder that registered something would
    // otherwise lock the same mutex again.
    std::lock_guard lock(r.mutex);
    entries = r.entries;
    classes = r.classes;
  }
  // Equal ranks keep registration order: A, B, C with ranks 2, 1, 2 are defined as B, A, C.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });

  Result<void> first;
  auto keep_first = [&first](BindingError error) {
    if (first.ok()) first = std::move(error);
  };
  for (const Entry& entry : entries) {
    Result<napi_value> value =
        entry.builder ? entry.builder(env) : define_class(env, classes[static_cast<size_t>(entry.class_index)]);
    if (!value) {
      // A failed entry does not stop the others: the caller gets the first error, and exports may
      // be partly filled.
      keep_first(std::move(value).error());
      continue;
    }
    napi_status status = napi_set_named_property(env, exports, entry.name.c_str(), *value);
    if (status != napi_ok) keep_first(napi_failure(status, "Failed to register export `" + entry.name + "`"));
  }
  return first;
}

}  // namespace morvex::binding
