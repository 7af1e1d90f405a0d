/*
 * Builds the ticket as one string, appended from left to right without a JSON library.
 * build_ticket writes keys and punctuation itself and passes each text of the payload through
 * append_json_string, so a quotation mark in a query cannot end its JSON string early. The query
 * type goes in unescaped, which works because query_type_to_json returns plain ASCII words only.
 */
#include "client/options.h"

namespace morvex::client {

std::string_view query_type_to_json(QueryType type) {
  switch (type) {
    case QueryType::Sql:
      return "sql";
    case QueryType::MorvexQl:
      return "morvexQl";
    case QueryType::FlightSql:
      return "flightSql";
  }
  // Reached only by a value outside the enumerators; it gets the same type that build_ticket uses
  // when none is given.
  return "sql";
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes written unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a byte of a multi-byte UTF-8 character would be negative and pass for a
    // control character below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string build_ticket(QueryPayload&& payload) {
  std::string out;
  out.reserve(64 + payload.database.size() + payload.query.size());
  out.append("{\"database\":");
  append_json_string(out, payload.database);
  // A map that is present but empty still writes "params":{}; only an absent one leaves the key
  // out.
  if (payload.params) {
    out.append(",\"params\":{");
    bool first = true;
    for (const auto& [name, value] : *payload.params) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, name);
      out.push_back(':');
      append_json_string(out, value);
    }
    out.push_back('}');
  }
  out.append(",\"query_type\":\"");
  out.append(query_type_to_json(payload.type.value_or(QueryType::Sql)));
  out.append("\",\"sql_query\":");
  append_json_string(out, payload.query);
  out.push_back('}');
  return out;
}

}  // namespace morvex::client
