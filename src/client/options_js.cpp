/*
 * Turns a JavaScript value into a QueryPayload, reading each field through one OptionReader that
 * pairs the field's name with its converter. The optional fields keep their absence in the
 * payload, and the default type is chosen later, in build_ticket.
 */
#include "binding/js.h"
#include "client/options.h"

namespace morvex::client {

namespace {

binding::Result<std::map<std::string, std::string>> params_from_js(napi_env env, napi_value value) {
  MORVEX_TRY(binding::TextMap map, binding::text_map_from_js(env, value));
  // Building the std::map sorts the names, so the ticket's text does not depend on the order in
  // which the TextMap holds them.
  return std::map<std::string, std::string>(std::make_move_iterator(map.begin()), std::make_move_iterator(map.end()));
}

}  // namespace

binding::Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value) {
  binding::OptionReader reader(env, value, "QueryPayload");
  QueryPayload payload;
  MORVEX_TRY(payload.database, reader.required("database", binding::text_from_js));
  MORVEX_TRY(payload.query, reader.required("query", binding::text_from_js));
  MORVEX_TRY(payload.type, reader.optional("type", query_type_from_js));
  MORVEX_TRY(payload.params, reader.optional("params", params_from_js));
  return payload;
}

}  // namespace morvex::client
