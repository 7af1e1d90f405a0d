/*
 * Builds and serves the JavaScript class MorvexDbClient. The constructor turns up to four
 * arguments into a connected native record and attaches it to the new object; `query` later
 * unwraps that record and runs over its Flight client, while `write` passes the object and its raw
 * arguments on to the write code. Two static entries register the constructor and the methods
 * separately, under the same names. Errors travel as Result values, and the first failing step
 * ends the call.
 */
#include "client/client.h"

#include <optional>

#include "binding/js.h"
#include "binding/registry.h"
#include "client/channel.h"
#include "client/options.h"
#include "query/query_processor.h"
#include "runtime/runtime.h"
#include "write/write_request.h"

namespace morvex::client {

// Attaching and unwrapping meet in this tag: construct and query have to pass the same one. The
// extern declaration in client.h gives the const external linkage.
const binding::RecordType kClientRecordType{"MorvexDBClient"};

namespace {

using binding::Result;

Result<FlightOptions> flight_options_from_js(napi_env env, napi_value value) {
  binding::OptionReader reader(env, value, "FlightOptions");
  FlightOptions options;
  // A member left out of a given FlightOptions counts as 0, not as the default:
  // {keepAliveInterval: 30} gives 30 s with a time-out of 0 (never), whereas no FlightOptions at
  // all gives 5 s and 20 s.
  MORVEX_TRY(options.keep_alive_interval, reader.optional("keepAliveInterval", binding::uint32_from_js));
  MORVEX_TRY(options.keep_alive_timeout, reader.optional("keepAliveTimeout", binding::uint32_from_js));
  return options;
}

// Connects the Flight channel, then builds the HTTP client and the Flight client with its
// metadata. The order decides which failure is seen: a failed connection comes before an
// invalid token.
Result<std::unique_ptr<MorvexDBClient>> new_client(std::string address, const std::optional<std::string>& token,
                                                   std::optional<Serializer> serializer,
                                                   const std::optional<FlightOptions>& flight_options) {
  if (!runtime::Runtime::current()) return binding::generic_failure("The asynchronous runtime is not running");
  // Blocks the JavaScript thread until the channel is READY or has failed. The address goes in as
  // a copy, because the record takes over the original below.
  MORVEX_TRY(std::shared_ptr<grpc::Channel> channel, connect_flight_channel(address, flight_options));
  MORVEX_TRY(std::shared_ptr<HttpWriteClient> http_client, new_http_client(token.value_or("")));
  FlightClient flight_client(std::move(channel));
  // Without a token no entry is set. add_metadata accepts a tab in the token, but do_get then
  // answers INVALID_ARGUMENT.
  if (token) MORVEX_RETURN_IF_ERROR(flight_client.add_metadata("authorization", "Bearer " + *token));
  return std::unique_ptr<MorvexDBClient>(new MorvexDBClient{
      std::move(flight_client), std::move(address), std::move(http_client), serializer.value_or(Serializer::Unsafe)});
}

Result<napi_value> construct(napi_env env, napi_callback_info info) {
  // While a static factory of the module creates its object, constructors attach nothing.
  if (binding::factory_flag()) return nullptr;
  MORVEX_RETURN_IF_ERROR(binding::require_construct_call(env, info, "MorvexDbClient"));
  MORVEX_TRY(auto call, binding::read_call_info<4>(env, info));
  // All four arguments are converted, left to right, before a connection is tried, so a bad fourth
  // argument fails without network traffic.
  MORVEX_TRY(std::string address, binding::text_from_js(env, call.args[0]));
  MORVEX_TRY(std::optional<std::string> token, binding::optional_argument(env, call.args[1], binding::text_from_js));
  MORVEX_TRY(std::optional<Serializer> serializer, binding::optional_argument(env, call.args[2], serializer_from_js));
  MORVEX_TRY(std::optional<FlightOptions> flight_options,
             binding::optional_argument(env, call.args[3], flight_options_from_js));
  MORVEX_TRY(std::unique_ptr<MorvexDBClient> record, new_client(std::move(address), token, serializer, flight_options));
  MORVEX_RETURN_IF_ERROR(binding::attach_record(
      env, call.self, std::move(record), binding::finalize_record<MorvexDBClient>, kClientRecordType, "constructor"));
  return call.self;
}

Result<napi_value> query(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(MorvexDBClient * client, binding::unwrap_record<MorvexDBClient>(env, call.self, kClientRecordType));
  MORVEX_TRY(QueryPayload payload, query_payload_from_js(env, call.args[0]));
  return query::run_query(env, client->flight_client, client->serializer, build_ticket(std::move(payload)));
}

Result<napi_value> write(napi_env env, napi_callback_info info) {
  MORVEX_TRY(auto call, binding::read_call_info<4>(env, info));
  // Nothing is unwrapped or converted here: start_write gets the receiver and the arguments as
  // they came.
  return write::start_write(env, call.self, call.args);
}

void register_client_class() {
  binding::register_class(binding::export_rank::kMorvexDbClient, "MorvexDBClient", "MorvexDbClient",
                          binding::js_function<construct>, {});
}

void register_client_methods() {
  binding::register_class(
      binding::export_rank::kMorvexDbClient, "MorvexDBClient", "MorvexDbClient", nullptr,
      {binding::method("query", binding::js_function<query>), binding::method("write", binding::js_function<write>)});
}

const binding::LoadTimeEntry kClientClassEntry(&register_client_class);
const binding::LoadTimeEntry kClientMethodsEntry(&register_client_methods);

}  // namespace

}  // namespace morvex::client
