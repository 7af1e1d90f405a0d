// Test-only addon: sends requests through an HttpWriteClient from inside Node.js, to show that
// libcurl's TLS works beside Node's own OpenSSL (whose symbols the libssl that libcurl loads
// resolves to).
//
//   request(url, body = "") -> Promise<{ status } | { curlCode, status?, detail }>   (a POST)
//   tlsLibraries() -> { curl, openssl }: the TLS library that libcurl reports, and the one that
//                                         this addon's own OpenSSL calls reach
#include <curl/curl.h>
#include <node_api.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "binding/js.h"
#include "client/http_client.h"

namespace {

using namespace morvex;
using binding::Result;

// Created by the first request and dropped by `cleanup`, so a test that just asks for the TLS
// libraries makes no client.
std::shared_ptr<client::HttpWriteClient> g_client;  // one pool for all requests of the test

// Carries one outcome from the completion callback to the JavaScript thread as a raw pointer.
// `settle` frees it once it was queued; the callback frees it when queueing fails.
struct Settlement {
  napi_deferred deferred;
  client::HttpOutcome outcome;
};

// A failed request becomes an ordinary object with `curlCode`, so the promise resolves for it too
// and the test reads the fields. The promise is rejected when building this object fails.
Result<napi_value> outcome_to_js(napi_env env, const client::HttpOutcome& outcome) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
  auto set_int = [&](const char* name, int value) -> Result<void> {
    MORVEX_TRY(napi_value js, binding::int32_to_js(env, value));
    MORVEX_NAPI_TRY(napi_set_named_property(env, out, name, js), "set");
    return {};
  };
  if (outcome.ok()) {
    MORVEX_RETURN_IF_ERROR(set_int("status", outcome->status));
    return out;
  }
  MORVEX_RETURN_IF_ERROR(set_int("curlCode", outcome.error().curl_code));
  if (outcome.error().status) MORVEX_RETURN_IF_ERROR(set_int("status", *outcome.error().status));
  MORVEX_TRY(napi_value detail, binding::text_to_js(env, outcome.error().detail));
  MORVEX_NAPI_TRY(napi_set_named_property(env, out, "detail", detail), "set");
  return out;
}

// Runs on the JavaScript thread, where the deferred may be used. Ownership is taken before the
// check of `env`, so that the settlement is freed on the teardown path as well; no JavaScript call
// is possible there and the promise stays unsettled.
void settle(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Settlement> settlement(static_cast<Settlement*>(data));
  if (env == nullptr) return;  // the environment is going away
  auto value = outcome_to_js(env, settlement->outcome);
  if (value)
    napi_resolve_deferred(env, settlement->deferred, *value);
  else
    napi_reject_deferred(env, settlement->deferred, binding::error_to_js(env, value.error()));
}

Result<napi_value> request(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(std::string url, binding::text_from_js(env, call.args[0]));
  std::string body;
  if (!binding::is_nullish(env, call.args[1])) {
    MORVEX_TRY(body, binding::text_from_js(env, call.args[1]));
  }
  // The arguments and the client come before the promise, so their errors leave as a failed Result
  // with no promise left pending.
  if (!g_client) {
    MORVEX_TRY(g_client, client::HttpWriteClient::create("probe"));
  }
  napi_value promise, name;
  napi_deferred deferred;
  napi_threadsafe_function tsfn;
  MORVEX_NAPI_TRY(napi_create_promise(env, &deferred, &promise), "promise");
  MORVEX_NAPI_TRY(napi_create_string_utf8(env, "http_probe", NAPI_AUTO_LENGTH, &name), "name");
  // A queue size of 0 means no limit, so the blocking call in the callback does not wait for room.
  // The thread count of 1 is the single hold that the callback gives back; until then the function
  // keeps Node's event loop alive.
  MORVEX_NAPI_TRY(
      napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr, &settle, &tsfn),
      "threadsafe function");
  g_client->send(client::HttpRequest{"POST", std::move(url), {}, std::move(body)},
                 [tsfn, deferred](client::HttpOutcome outcome) {
                   auto* settlement = new Settlement{deferred, std::move(outcome)};
                   if (napi_call_threadsafe_function(tsfn, settlement, napi_tsfn_blocking) != napi_ok)
                     delete settlement;
                   // Must follow the call above, since the callback may not use the function after
                   // giving up its hold. A settlement already queued is still delivered after this
                   // kind of release.
                   napi_release_threadsafe_function(tsfn, napi_tsfn_release);
                 });
  return promise;
}

Result<napi_value> tls_libraries(napi_env env, napi_callback_info) {
  napi_value out;
  MORVEX_NAPI_TRY(napi_create_object(env, &out), "object");
  MORVEX_TRY(napi_value curl, binding::text_to_js(env, curl_version_info(CURLVERSION_NOW)->ssl_version));
  MORVEX_TRY(napi_value openssl, binding::text_to_js(env, OpenSSL_version(OPENSSL_VERSION)));
  MORVEX_NAPI_TRY(napi_set_named_property(env, out, "curl", curl), "set");
  MORVEX_NAPI_TRY(napi_set_named_property(env, out, "openssl", openssl), "set");
  return out;
}

// Runs when the environment is torn down. The I/O is stopped first and the client dropped after
// it, so the order of these two calls matters.
void cleanup(void*) {
  client::stop_http_io();
  g_client.reset();
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor props[] = {
      {"request", nullptr, binding::js_function<request>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"tlsLibraries", nullptr, binding::js_function<tls_libraries>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  napi_add_env_cleanup_hook(env, &cleanup, nullptr);
  return exports;
}
