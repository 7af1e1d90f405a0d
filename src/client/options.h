// The query payload of `MorvexDbClient.query` and the Flight ticket built from it.
#pragma once

#include <node_api.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "binding/error.h"
#include "client/enums.h"

namespace morvex::client {

struct QueryPayload {
  std::string database;
  std::string query;
  std::optional<QueryType> type;
  // Parameter name to value, ordered by the names' bytes as the ticket writes them.
  std::optional<std::map<std::string, std::string>> params;
};

// Reads `database`, `query`, `type` and `params`, in that order; the first failure ends it.
binding::Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value);

// The ticket: compact JSON with the keys "database", "params" (when given), "query_type" and
// "sql_query", in that order.
std::string build_ticket(QueryPayload&& payload);

// "sql", "morvexQl" or "flightSql".
std::string_view query_type_to_json(QueryType type);

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters
// escaped (\b \t \n \f \r, else \u00xx in lower-case hex); everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace morvex::client
