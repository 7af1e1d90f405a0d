/*
 * Makes JavaScript objects from a list of names and matching values through Node-API, caching the
 * work done per list. shape_for finds or compiles the cached shape of a list; make and make_all
 * then call its compiled functions, or define the properties directly when the list is too long
 * for a literal. A shape owns its Node-API references, which are deleted on eviction, in clear()
 * or when compiling fails. make_once goes round the cache and converts its names on each call.
 */
#include "serializer/object_maker.h"

#include <algorithm>
#include <array>
#include <string>

#include "binding/js.h"

namespace morvex::serializer {

namespace {

using binding::napi_failure;
using binding::Result;

// The factory of the two maker functions of `count` properties:
//   (function (k) { "use strict"; const key = ...; const k0 = key(k[0]), ...;
//     return [function (v0, ...) { return { [k0]: v0, ... }; },
//             function (o, at, n, ...v) {
//               for (let i = 0, j = 0; i < n; ++i, j += count) o[at + i] = { [k0]: v[j], ... }; }]; })
// The second one makes n objects from the flat list v into the array o from index at.
// Keys made through Node-API are not internalized strings, and V8 caches a property definition
// only for internalized names: `key` gives each name back as the engine's own property key.
std::string factory_source(size_t count) {
  // Each string gathers one part of the source. For two names, `literal` is "[k0]: v0, [k1]: v1"
  // and `flat_literal` is "[k0]: v[j], [k1]: v[j + 1]". Only indexes enter the source: the names
  // arrive at run time through k, so a quote in a name needs no escaping. The computed keys also
  // make a name like __proto__ an ordinary own property.
  std::string keys;
  std::string params;
  std::string literal;
  std::string flat_literal;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    keys += ", k" + n + " = key(k[" + n + "])";
    params += ", v" + n;
    if (i != 0) literal += ", ";
    if (i != 0) flat_literal += ", ";
    literal += "[k" + n + "]: v" + n;
    flat_literal += "[k" + n + "]: v[j" + (i == 0 ? std::string() : " + " + n) + "]";
  }
  std::string source = "(function (k) { \"use strict\";";
  // `keys` starts with a comma because it continues this const declaration. With no names both are
  // left out and the makers return empty objects.
  if (count != 0) source += " const key = (name) => Object.keys({ [name]: 0 })[0]" + keys + ";";
  // Drops the leading ", " of the parameter list; substr(2) on an empty string would throw.
  const std::string own_params = params.empty() ? "" : params.substr(2);
  source += " return [function (" + own_params + ") { return { " + literal +
            " }; }, function (o, at, n, ...v) { for (let i = 0, j = 0; i < n; ++i, j += " + std::to_string(count) +
            ") o[at + i] = { " + flat_literal + " }; }]; })";
  return source;
}

// The result is either passed to the factory as k or, for a long list, kept itself as the cached
// data of the shape.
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
  // `values` must hold at least as many handles as `keys`, since both are read by the same index.
  for (size_t i = 0; i < keys.size(); ++i) {
    // The key goes in as a JavaScript value, so the UTF-8 name stays null. napi_default_jsproperty
    // makes the property writable, enumerable and configurable, as a literal would; napi_default
    // would hide it from Object.keys.
    descriptors[i] = {nullptr, keys[i], nullptr, nullptr, nullptr, values[i], napi_default_jsproperty, nullptr};
  }
  MORVEX_NAPI_TRY(napi_define_properties(env, object, descriptors.size(), descriptors.data()),
                  "Failed to set the properties of a row object");
  return object;
}

}  // namespace

// The references change owner with the shapes. The source is left without shapes, so its
// destructor deletes nothing. `args_` is not taken over, as make_all refills it for each call.
ObjectMaker::ObjectMaker(ObjectMaker&& other) noexcept
    : env_(other.env_), shapes_(std::move(other.shapes_)), last_(other.last_), clock_(other.clock_) {
  other.shapes_.clear();
}

ObjectMaker& ObjectMaker::operator=(ObjectMaker&& other) noexcept {
  if (this != &other) {
    // Must come before env_ is replaced: the old references are deleted with the environment kept
    // beside them.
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
  // env_ is set before the first shape is stored, so it is null only while this loop has nothing
  // to do.
  for (Shape& shape : shapes_) release(env_, shape);
  shapes_.clear();
  last_ = 0;
}

// Either reference may be null: a long list has no make_many, and a compile that failed midway may
// have set neither or just the first. Resetting them makes a second release do nothing.
void ObjectMaker::release(napi_env env, Shape& shape) {
  if (shape.make != nullptr) napi_delete_reference(env, shape.make);
  if (shape.make_many != nullptr) napi_delete_reference(env, shape.make_many);
  shape.make = shape.make_many = nullptr;
}

// Fills `shape` in one of two forms. A long list stores its key array in `make` and leaves
// make_many null, which is how the other methods recognise it; a shorter one stores two functions.
// On failure the references already made stay in `shape`, and shape_for releases them.
Result<void> ObjectMaker::compile(napi_env env, const PropertyNames& names, Shape& shape) {
  MORVEX_TRY(napi_value keys, keys_array(env, names.names));
  if (names.names.size() > kMaxLiteralNames) {
    MORVEX_NAPI_TRY(napi_create_reference(env, keys, 1, &shape.make), "failed to create napi ref");
    return {};
  }
  MORVEX_TRY(napi_value source, binding::text_to_js(env, factory_source(names.names.size())));
  napi_value factory;
  MORVEX_NAPI_TRY(napi_run_script(env, source, &factory), "Failed to compile the row object maker");
  napi_value undefined;
  MORVEX_NAPI_TRY(napi_get_undefined(env, &undefined), "Failed to create JavaScript undefined");
  napi_value pair;
  // The script's value is the factory function; calling it with the key array binds the keys and
  // returns the pair of makers.
  MORVEX_NAPI_TRY(napi_call_function(env, undefined, factory, 1, &keys, &pair), "Failed to make the row object maker");
  napi_value make;
  napi_value make_many;
  MORVEX_NAPI_TRY(napi_get_element(env, pair, 0, &make), "Failed to make the row object maker");
  MORVEX_NAPI_TRY(napi_get_element(env, pair, 1, &make_many), "Failed to make the row object maker");
  // A count of 1 makes the reference strong, so the function outlives the handle scope of this
  // call.
  MORVEX_NAPI_TRY(napi_create_reference(env, make, 1, &shape.make), "failed to create napi ref");
  MORVEX_NAPI_TRY(napi_create_reference(env, make_many, 1, &shape.make_many),
                  "failed to create napi ref");
  return {};
}

// Tries the cheapest match first: the last shape by pointer, then all shapes by pointer, then by
// content, and compiles only if these fail. The returned pointer goes into `shapes_`, so it must
// not be kept over another call, which may grow the vector or replace the entry.
Result<ObjectMaker::Shape*> ObjectMaker::shape_for(napi_env env, const PropertyNamesPtr& names) {
  ++clock_;
  // The bound check covers an empty cache, where last_ is 0 but there is no entry.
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
    // Remembered for clear() and the destructor, which are given no environment.
    if (env_ == nullptr) env_ = env;
    // Compiled outside the cache, so a failure evicts nothing and leaves no half-made entry.
    Shape shape{names};
    Result<void> compiled = compile(env, *names, shape);
    if (!compiled) {
      release(env, shape);
      return std::move(compiled).error();
    }
    if (shapes_.size() >= kMaxShapes) {
      // Evicts the shape used longest ago: with last uses 4, 9 and 7 it is the one with 4. Its
      // references must be released before the entry is overwritten, or nothing could delete them
      // any more.
      found = std::min_element(shapes_.begin(), shapes_.end(),
                               [](const Shape& a, const Shape& b) { return a.last_use < b.last_use; });
      release(env, *found);
      *found = shape;
    } else {
      shapes_.push_back(shape);
      found = shapes_.end() - 1;
    }
  }
  found->last_use = clock_;
  // Kept as an index because growth of the vector would invalidate a pointer.
  last_ = static_cast<size_t>(found - shapes_.begin());
  return &*found;
}

// Fetches the keys of a long list as fresh handles from the referenced array, which spares
// converting the texts again.
Result<std::vector<napi_value>> ObjectMaker::wide_keys(napi_env env, const Shape& shape) {
  napi_value array;
  MORVEX_NAPI_TRY(napi_get_reference_value(env, shape.make, &array), "Failed to get the row object maker");
  std::vector<napi_value> keys(shape.names->names.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    MORVEX_NAPI_TRY(napi_get_element(env, array, static_cast<uint32_t>(i), &keys[i]),
                    "Failed to get element with index `" + std::to_string(i) + "`");
  }
  return keys;
}

// `values` holds one handle per name, in the order of the names. The compiled maker takes them as
// positional arguments, so a missing one would become an undefined property.
Result<napi_value> ObjectMaker::make(napi_env env, const PropertyNamesPtr& names, std::span<const napi_value> values) {
  MORVEX_TRY(Shape * shape, shape_for(env, names));
  if (shape->make_many == nullptr) {
    MORVEX_TRY(std::vector<napi_value> keys, wide_keys(env, *shape));
    return define_all(env, keys, values);
  }
  napi_value fn;
  MORVEX_NAPI_TRY(napi_get_reference_value(env, shape->make, &fn), "Failed to get the row object maker");
  // The maker is strict and ignores `this`: passing itself saves a call.
  napi_value object;
  MORVEX_NAPI_TRY(napi_call_function(env, fn, fn, values.size(), values.data(), &object),
                  "Failed to make a row object");
  return object;
}

// `values` is flat, row after row: object i takes the `width` handles from i * width and lands at
// out[at + i].
Result<void> ObjectMaker::make_all(napi_env env, const PropertyNamesPtr& names, size_t count,
                                   std::span<const napi_value> values, napi_value out, size_t at) {
  MORVEX_TRY(Shape * shape, shape_for(env, names));
  const size_t width = names->names.size();
  if (shape->make_many == nullptr) {
    // Fetched once and used for all the objects of this call.
    MORVEX_TRY(std::vector<napi_value> keys, wide_keys(env, *shape));
    for (size_t i = 0; i < count; ++i) {
      MORVEX_TRY(napi_value object, define_all(env, keys, values.subspan(i * width, width)));
      MORVEX_NAPI_TRY(napi_set_element(env, out, static_cast<uint32_t>(at + i), object),
                      "Failed to set element with index `" + std::to_string(at + i) + "`");
    }
    return {};
  }
  napi_value fn;
  MORVEX_NAPI_TRY(napi_get_reference_value(env, shape->make_many, &fn), "Failed to get the row object maker");
  // The number of whole rows that fit in one call: with a limit of 100 values and 30 names it
  // would be 3. The inner max avoids dividing by zero for an empty name list; the outer one keeps
  // the loop moving when a single row exceeds the limit.
  const size_t per_call = std::max<size_t>(1, kMaxCallValues / std::max<size_t>(1, width));
  for (size_t first = 0; first < count; first += per_call) {
    // The last call takes what is left: 7 rows at 3 per call go as 3, 3 and 1.
    const size_t n = std::min(per_call, count - first);
    // Cuts off the values of the previous call but keeps the capacity, leaving the three leading
    // arguments o, at and n.
    args_.resize(3);
    args_[0] = out;
    MORVEX_NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(at + first), &args_[1]),
                    "Failed to create JavaScript number");
    MORVEX_NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(n), &args_[2]), "Failed to create JavaScript number");
    const auto rows = values.subspan(first * width, n * width);
    args_.insert(args_.end(), rows.begin(), rows.end());
    // No result is asked for, as the function stores the objects in `out` itself.
    MORVEX_NAPI_TRY(napi_call_function(env, fn, fn, args_.size(), args_.data(), nullptr),
                    "Failed to make a row object");
  }
  return {};
}

// Suits names that will not come again: nothing is compiled and no cached shape is evicted, at the
// price of converting every name.
Result<napi_value> ObjectMaker::make_once(napi_env env, const std::vector<std::string>& names,
                                          std::span<const napi_value> values) {
  std::vector<napi_value> keys(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    MORVEX_TRY(keys[i], binding::text_to_js(env, names[i]));
  }
  return define_all(env, keys, values);
}

}  // namespace morvex::serializer
