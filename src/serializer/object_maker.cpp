#include "serializer/object_maker.h"

#include <algorithm>
#include <string>

#include "binding/js.h"

namespace morvex::serializer {

namespace {

using binding::napi_failure;
using binding::Result;

// The factory of maker functions of `count` properties:
//   (function (k) { "use strict"; const key = ...; const k0 = key(k[0]), ...;
//                   return function (v0, ...) { return { [k0]: v0, ... }; }; })
// Keys made through Node-API are not internalized strings, and V8 caches a property definition
// only for internalized names: `key` gives each name back as the engine's own property key.
std::string factory_source(size_t count) {
  std::string keys;
  std::string params;
  std::string literal;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i != 0) {
      keys += ", ";
      params += ", ";
      literal += ", ";
    }
    keys += "k" + n + " = key(k[" + n + "])";
    params += "v" + n;
    literal += "[k" + n + "]: v" + n;
  }
  std::string source = "(function (k) { \"use strict\"; ";
  if (count != 0) source += "const key = (name) => Object.keys({ [name]: 0 })[0]; const " + keys + "; ";
  source += "return function (" + params + ") { return { " + literal + " }; }; })";
  return source;
}

Result<napi_value> keys_array(napi_env env, const std::vector<std::string>& names) {
  napi_value array;
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, names.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < names.size(); ++i) {
    MORVEX_TRY(napi_value key, binding::text_to_js(env, names[i]));
    MORVEX_NAPI_TRY(napi_set_element(env, array, static_cast<uint32_t>(i), key),
                    "Failed to set element with index `" + std::to_string(i) + "`");
  }
  return array;
}

// Defines the properties keys[i] = values[i] on a new object in one call.
Result<napi_value> define_all(napi_env env, std::span<const napi_value> keys, std::span<const napi_value> values) {
  napi_value object;
  MORVEX_NAPI_TRY(napi_create_object(env, &object), "Failed to create napi Object");
  std::vector<napi_property_descriptor> descriptors(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    descriptors[i] = {nullptr, keys[i], nullptr, nullptr, nullptr, values[i], napi_default_jsproperty, nullptr};
  }
  MORVEX_NAPI_TRY(napi_define_properties(env, object, descriptors.size(), descriptors.data()),
                  "Failed to set the properties of a row object");
  return object;
}

}  // namespace

ObjectMaker::ObjectMaker(ObjectMaker&& other) noexcept
    : env_(other.env_), shapes_(std::move(other.shapes_)), last_(other.last_), clock_(other.clock_) {
  other.shapes_.clear();
}

ObjectMaker& ObjectMaker::operator=(ObjectMaker&& other) noexcept {
  if (this != &other) {
    clear();
    env_ = other.env_;
    shapes_ = std::move(other.shapes_);
    last_ = other.last_;
    clock_ = other.clock_;
    other.shapes_.clear();
  }
  return *this;
}

ObjectMaker::~ObjectMaker() { clear(); }

void ObjectMaker::clear() {
  for (Shape& shape : shapes_) {
    if (shape.fn != nullptr) napi_delete_reference(env_, shape.fn);
  }
  shapes_.clear();
  last_ = 0;
}

Result<napi_ref> ObjectMaker::compile(napi_env env, const PropertyNames& names) {
  MORVEX_TRY(napi_value keys, keys_array(env, names.names));
  napi_value kept = keys;
  if (names.names.size() <= kMaxLiteralNames) {
    MORVEX_TRY(napi_value source, binding::text_to_js(env, factory_source(names.names.size())));
    napi_value factory;
    MORVEX_NAPI_TRY(napi_run_script(env, source, &factory), "Failed to compile the row object maker");
    napi_value undefined;
    MORVEX_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create JavaScript undefined");
    MORVEX_NAPI_TRY(napi_call_function(env, undefined, factory, 1, &keys, &kept),
                    "Failed to make the row object maker");
  }
  napi_ref ref;
  MORVEX_NAPI_TRY(napi_create_reference(env, kept, 1, &ref), "failed to create napi ref");
  return ref;
}

Result<ObjectMaker::Shape*> ObjectMaker::shape_for(napi_env env, const PropertyNamesPtr& names) {
  ++clock_;
  if (last_ < shapes_.size() && shapes_[last_].names == names) {
    shapes_[last_].last_use = clock_;
    return &shapes_[last_];
  }
  // The same list, or an equal list of another batch.
  auto found = std::find_if(shapes_.begin(), shapes_.end(), [&](const Shape& s) { return s.names == names; });
  if (found == shapes_.end()) {
    found = std::find_if(shapes_.begin(), shapes_.end(), [&](const Shape& s) { return *s.names == *names; });
    if (found != shapes_.end()) found->names = names;  // later lookups of this batch hit by pointer
  }
  if (found == shapes_.end()) {
    if (env_ == nullptr) env_ = env;
    MORVEX_TRY(napi_ref fn, compile(env, *names));
    if (shapes_.size() >= kMaxShapes) {
      auto oldest = std::min_element(shapes_.begin(), shapes_.end(),
                                     [](const Shape& a, const Shape& b) { return a.last_use < b.last_use; });
      napi_delete_reference(env, oldest->fn);
      *oldest = Shape{names, fn, 0};
      found = oldest;
    } else {
      shapes_.push_back(Shape{names, fn, 0});
      found = shapes_.end() - 1;
    }
  }
  found->last_use = clock_;
  last_ = static_cast<size_t>(found - shapes_.begin());
  return &*found;
}

Result<napi_value> ObjectMaker::make(napi_env env, const PropertyNamesPtr& names, std::span<const napi_value> values) {
  MORVEX_TRY(Shape * shape, shape_for(env, names));
  napi_value fn;
  MORVEX_NAPI_TRY(napi_get_reference_value(env, shape->fn, &fn), "Failed to get the row object maker");
  const size_t count = names->names.size();
  if (count > kMaxLiteralNames) {
    std::vector<napi_value> keys(count);
    for (size_t i = 0; i < count; ++i) {
      MORVEX_NAPI_TRY(napi_get_element(env, fn, static_cast<uint32_t>(i), &keys[i]),
                      "Failed to get element with index `" + std::to_string(i) + "`");
    }
    return define_all(env, keys, values);
  }
  // The maker is strict and ignores `this`: passing itself saves a call.
  napi_value object;
  MORVEX_NAPI_TRY(napi_call_function(env, fn, fn, count, values.data(), &object), "Failed to make a row object");
  return object;
}

Result<napi_value> ObjectMaker::make_once(napi_env env, const std::vector<std::string>& names,
                                          std::span<const napi_value> values) {
  std::vector<napi_value> keys(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    MORVEX_TRY(keys[i], binding::text_to_js(env, names[i]));
  }
  return define_all(env, keys, values);
}

}  // namespace morvex::serializer
