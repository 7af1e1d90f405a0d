#include <gtest/gtest.h>

#include "client/options.h"

namespace morvex::client {
namespace {

QueryPayload payload(std::string db, std::string query) {
  QueryPayload p;
  p.database = std::move(db);
  p.query = std::move(query);
  return p;
}

TEST(TicketTest, KeysInByteOrderWithParamsOnlyWhenGiven) {
  EXPECT_EQ(build_ticket(payload("db1", "SELECT 1")),
            R"({"database":"db1","query_type":"sql","sql_query":"SELECT 1"})");

  QueryPayload with = payload("db1", "SELECT 1");
  with.type = QueryType::FlightSql;
  with.params = std::map<std::string, std::string>{{"b", "2"}, {"a", "x"}};
  EXPECT_EQ(build_ticket(std::move(with)),
            R"({"database":"db1","params":{"a":"x","b":"2"},"query_type":"flightSql","sql_query":"SELECT 1"})");

  QueryPayload empty = payload("db1", "SELECT 1");
  empty.params.emplace();
  EXPECT_EQ(build_ticket(std::move(empty)),
            R"({"database":"db1","params":{},"query_type":"sql","sql_query":"SELECT 1"})");

  QueryPayload names = payload("", "");
  names.type = QueryType::MorvexQl;
  names.params = std::map<std::string, std::string>{{"b", ""}, {"a", ""}, {"B", ""}, {"aa", ""}};
  EXPECT_EQ(build_ticket(std::move(names)),
            R"({"database":"","params":{"B":"","a":"","aa":"","b":""},"query_type":"morvexQl","sql_query":""})");
}

TEST(TicketTest, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

}  // namespace
}  // namespace morvex::client
