/*
 * Publishes the four string enums of enums.h as exports of the module. Each enum has a function
 * that builds its JavaScript object from the constexpr table and a function that registers this
 * builder under a name and a rank; a static entry holds the latter. A new enum needs all three
 * pieces here besides its table.
 */
#include "client/enums.h"

#include "binding/registry.h"

namespace morvex::client {

namespace {

binding::Result<napi_value> create_query_type_object(napi_env env) { return kQueryType.to_js_object(env); }
binding::Result<napi_value> create_time_unit_v2_object(napi_env env) { return kTimeUnitV2.to_js_object(env); }
binding::Result<napi_value> create_time_unit_v3_object(napi_env env) { return kTimeUnitV3.to_js_object(env); }
binding::Result<napi_value> create_serializer_object(napi_env env) { return kSerializer.to_js_object(env); }

void register_query_type() {
  binding::register_export(binding::export_rank::kQueryType, "QueryType", create_query_type_object);
}
void register_time_unit_v2() {
  binding::register_export(binding::export_rank::kTimeUnitV2, "TimeUnitV2", create_time_unit_v2_object);
}
void register_time_unit_v3() {
  binding::register_export(binding::export_rank::kTimeUnitV3, "TimeUnitV3", create_time_unit_v3_object);
}
void register_serializer() {
  binding::register_export(binding::export_rank::kSerializer, "Serializer", create_serializer_object);
}

// Static objects of one source file are initialized in the order of their definitions, so
// QueryType's entry is constructed first.
const binding::LoadTimeEntry kQueryTypeEntry(&register_query_type);
const binding::LoadTimeEntry kTimeUnitV2Entry(&register_time_unit_v2);
const binding::LoadTimeEntry kTimeUnitV3Entry(&register_time_unit_v3);
const binding::LoadTimeEntry kSerializerEntry(&register_serializer);

}  // namespace

}  // namespace morvex::client
