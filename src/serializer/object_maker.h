// Makes the plain row objects of a query on the JavaScript thread with as few Node-API calls as
// possible.
//
// Setting properties one call at a time is the slow way for V8. Instead, for each shape (a shared
// list of property names) the maker compiles once a small JavaScript function whose object
// literal has one computed key per name, the keys bound in its closure:
//     (v0, v1, ...) => ({ [k0]: v0, [k1]: v1, ... })
// A row then costs one call, and all rows of a shape share one hidden class. A second function
// of the shape makes several objects from one flat list of values into an array, so that the rows
// that a query's stream prepares at once cost one call into JavaScript, not one per row. The
// source holds no
// name: names come from the server and reach the function only as values. Computed keys define
// own data properties, so a name like "__proto__" is an ordinary property.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binding/error.h"
#include "serializer/property_names.h"

namespace morvex::serializer {

class ObjectMaker {
 public:
  ObjectMaker() = default;
  ObjectMaker(ObjectMaker&& other) noexcept;
  ObjectMaker& operator=(ObjectMaker&& other) noexcept;
  ObjectMaker(const ObjectMaker&) = delete;
  ObjectMaker& operator=(const ObjectMaker&) = delete;
  // Deletes the references it holds; the JavaScript thread of the environment it used only.
  ~ObjectMaker();

  // A new object whose properties are names->names[i] = values[i], set in that order. Shapes
  // are kept by their name lists (the last kMaxShapes used), so a later batch with the same
  // names reuses the function of an earlier one.
  binding::Result<napi_value> make(napi_env env, const PropertyNamesPtr& names, std::span<const napi_value> values);

  // `count` such objects into out[at], out[at + 1], ...: object i from values[i * width, (i + 1) *
  // width) (width: the number of names), in as few calls into JavaScript as kMaxCallValues allows.
  binding::Result<void> make_all(napi_env env, const PropertyNamesPtr& names, size_t count,
                                 std::span<const napi_value> values, napi_value out, size_t at);

  // An object whose names belong to it alone (a map cell): its keys are made for it.
  static binding::Result<napi_value> make_once(napi_env env, const std::vector<std::string>& names,
                                               std::span<const napi_value> values);

  static constexpr size_t kMaxShapes = 64;
  // Wider shapes are made by defining the properties from a kept array of keys.
  static constexpr size_t kMaxLiteralNames = 128;
  // The most values passed in one call of make_all's function.
  static constexpr size_t kMaxCallValues = 4096;

 private:
  struct Shape {
    PropertyNamesPtr names;
    napi_ref make = nullptr;              // the maker function, or the array of keys for wide shapes
    napi_ref make_many = nullptr;  // the maker of several objects into an array; none for wide shapes
    uint64_t last_use = 0;
  };

  binding::Result<Shape*> shape_for(napi_env env, const PropertyNamesPtr& names);
  static binding::Result<void> compile(napi_env env, const PropertyNames& names, Shape& shape);
  // The keys of a wide shape, from its kept array.
  static binding::Result<std::vector<napi_value>> wide_keys(napi_env env, const Shape& shape);
  static void release(napi_env env, Shape& shape);
  void clear();

  napi_env env_ = nullptr;
  std::vector<Shape> shapes_;
  size_t last_ = 0;  // index of the shape used last
  std::vector<napi_value> args_;  // of make_all's calls, kept for their capacity
  uint64_t clock_ = 0;
};

}  // namespace morvex::serializer
