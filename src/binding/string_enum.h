// The shape that every exported string enum shares: members with a PascalCase name and a fixed
// lower-case text, an object builder for the exports and a parser from JavaScript.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "binding/js.h"

namespace morvex::binding {

template <class E>
struct EnumMember {
  const char* name;       // the property name on the JavaScript object
  std::string_view text;  // the property value, the only text the parser accepts
  E value;
};

template <class E, size_t N>
struct StringEnum {
  std::string_view name;
  std::array<EnumMember<E>, N> members;

  std::string_view text(E value) const {
    for (const auto& m : members) {
      if (m.value == value) return m.text;
    }
    return {};
  }

  // Only a JavaScript string is read; it must equal a member's text byte for byte.
  Result<E> from_js(napi_env env, napi_value value) const {
    Result<std::string> text = text_from_js(env, value);
    if (!text) {
      return BindingError(text.error().status, "Failed to convert napi value into enum `" + std::string(name) +
                                                   "`. " + text.error().describe());
    }
    for (const auto& m : members) {
      if (m.text == *text) return m.value;
    }
    return invalid_arg("value `" + *text + "` does not match any variant of enum `" + std::string(name) + "`");
  }

  // A plain object with one writable, enumerable, configurable property per member, in order.
  Result<napi_value> to_js_object(napi_env env) const {
    napi_value object;
    MORVEX_NAPI_TRY(napi_create_object(env, &object), "Failed to create napi object");
    for (const auto& m : members) {
      MORVEX_TRY(napi_value text, text_to_js(env, m.text));
      MORVEX_NAPI_TRY(napi_set_named_property(env, object, m.name, text),
                      "Failed to defined enum `" + std::string(name) + "`");
    }
    return object;
  }
};

}  // namespace morvex::binding
