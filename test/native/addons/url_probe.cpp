// Test-only addon: runs the URL parser inside Node.js, so that a node:test suite can compare it
// with Node's own URL.
#include <node_api.h>

#include <string>
#include <vector>

#include "binding/js.h"
#include "url/url.h"

namespace {

using morvex::binding::Result;
using namespace morvex;

// parse(text) -> { href } or { error: "<kind>" }
Result<napi_value> parse(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(std::string text, binding::text_from_js(env, call.args[0]));
  // A text that does not parse is a normal result here, reported in the `error` property. Only
  // failures of the binding calls leave through the MORVEX macros.
  auto url = url::parse_url(text);
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
  if (url) {
    MORVEX_TRY(napi_value href, binding::text_to_js(env, url->href()));
    MORVEX_NAPI_TRY(napi_set_named_property(env, out, "href", href), "set");
  } else {
    MORVEX_TRY(napi_value kind, binding::text_to_js(env, url::url_error_name(url.error())));
    MORVEX_NAPI_TRY(napi_set_named_property(env, out, "error", kind), "set");
  }
  return out;
}

// parseMany(texts) -> array of href texts, or null where the parse fails: one call for a batch.
Result<napi_value> parse_many(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  uint32_t length = 0;
  // Node-API reports an error for a value that is not an array, so such an argument fails the call
  // before any parsing.
  MORVEX_NAPI_TRY(napi_get_array_length(env, call.args[0], &length), "array");
  napi_value out;
  // Slot i of the output belongs to text i. A failed parse still fills its slot with null, so the
  // suite can compare both arrays index by index.
  MORVEX_NAPI_TRY(napi_create_array_with_length(env, length, &out), "array");
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    MORVEX_NAPI_TRY(napi_get_element(env, call.args[0], i, &element), "element");
    // An element that cannot be converted to text ends the whole batch with an error, unlike one
    // that converts but does not parse.
    MORVEX_TRY(std::string text, binding::text_from_js(env, element));
    auto url = url::parse_url(text);
    napi_value result;
    if (url) {
      MORVEX_TRY(result, binding::text_to_js(env, url->href()));
    } else {
      MORVEX_TRY(result, binding::null_js(env));
    }
    MORVEX_NAPI_TRY(napi_set_element(env, out, i, result), "set");
  }
  return out;
}

// appendPairs(text, [[name, value], ...]) -> href after appending the pairs, or null
Result<napi_value> append_pairs(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(std::string text, binding::text_from_js(env, call.args[0]));
  uint32_t length = 0;
  MORVEX_NAPI_TRY(napi_get_array_length(env, call.args[1], &length), "array");
  // Owns the strings that `pairs` is built from. It is filled completely first and stays unchanged
  // until the return, so the pairs may refer to its strings.
  std::vector<std::pair<std::string, std::string>> texts;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value pair, name, value;
    MORVEX_NAPI_TRY(napi_get_element(env, call.args[1], i, &pair), "element");
    MORVEX_NAPI_TRY(napi_get_element(env, pair, 0, &name), "element");
    MORVEX_NAPI_TRY(napi_get_element(env, pair, 1, &value), "element");
    MORVEX_TRY(std::string n, binding::text_from_js(env, name));
    MORVEX_TRY(std::string v, binding::text_from_js(env, value));
    texts.emplace_back(std::move(n), std::move(v));
  }
  std::vector<url::QueryPair> pairs(texts.begin(), texts.end());
  // Parsed only after the pairs are read, so a malformed pair is an error even when the text would
  // have given null.
  auto url = url::parse_url(text);
  if (!url) return binding::null_js(env);
  url->append_query_pairs(pairs);
  // Serialized after the append, so the result shows the changed URL rather than the input text.
  return binding::text_to_js(env, url->href());
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"parse", nullptr, binding::js_function<parse>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"parseMany", nullptr, binding::js_function<parse_many>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"appendPairs", nullptr, binding::js_function<append_pairs>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count comes from the array itself, so a new entry in `props` is registered without another
  // edit.
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  return exports;
}
