// The string enums of the database client: QueryType, TimeUnitV2, TimeUnitV3 and Serializer.
#pragma once

#include <cstdint>

#include "binding/string_enum.h"

namespace morvex::client {

enum class QueryType : uint8_t { Sql = 0, MorvexQl = 1, FlightSql = 2 };
// TimeUnitV2 and TimeUnitV3 have the same members and numbers but are separate types, so the
// compiler rejects one where the other is expected. Their strings differ: see kTimeUnitV2 and
// kTimeUnitV3.
enum class TimeUnitV2 : uint8_t { Second = 0, Millisecond = 1, Microsecond = 2, Nanosecond = 3 };
enum class TimeUnitV3 : uint8_t { Second = 0, Millisecond = 1, Microsecond = 2, Nanosecond = 3 };
// Unsafe is what a MorvexDbClient uses when its third constructor argument is left out.
enum class Serializer : uint8_t { Unsafe = 0, Library = 1, Raw = 2 };

// Each row ties a member name and its string to the enumerator; the 3 is the number of rows and
// has to change with them. The strings follow no single pattern: MorvexQl is "morvexql" without an
// underscore, FlightSql is "flight_sql" with one.
inline constexpr binding::StringEnum<QueryType, 3> kQueryType{"QueryType",
                                                              {{{"Sql", "sql", QueryType::Sql},
                                                                {"MorvexQl", "morvexql", QueryType::MorvexQl},
                                                                {"FlightSql", "flight_sql", QueryType::FlightSql}}}};

// Millisecond is "ms" here but "millisecond" in kTimeUnitV3, so no string of one table has a row
// in the other.
inline constexpr binding::StringEnum<TimeUnitV2, 4> kTimeUnitV2{"TimeUnitV2",
                                                                {{{"Second", "s", TimeUnitV2::Second},
                                                                  {"Millisecond", "ms", TimeUnitV2::Millisecond},
                                                                  {"Microsecond", "us", TimeUnitV2::Microsecond},
                                                                  {"Nanosecond", "ns", TimeUnitV2::Nanosecond}}}};

inline constexpr binding::StringEnum<TimeUnitV3, 4> kTimeUnitV3{
    "TimeUnitV3",
    {{{"Second", "second", TimeUnitV3::Second},
      {"Millisecond", "millisecond", TimeUnitV3::Millisecond},
      {"Microsecond", "microsecond", TimeUnitV3::Microsecond},
      {"Nanosecond", "nanosecond", TimeUnitV3::Nanosecond}}}};

inline constexpr binding::StringEnum<Serializer, 3> kSerializer{"Serializer",
                                                                {{{"Unsafe", "unsafe", Serializer::Unsafe},
                                                                  {"Library", "library", Serializer::Library},
                                                                  {"Raw", "raw", Serializer::Raw}}}};

// These wrappers give each table's from_js the plain shape (env, value), which lets a converter be
// passed as an argument, as construct does with serializer_from_js and binding::optional_argument.
inline binding::Result<QueryType> query_type_from_js(napi_env env, napi_value v) { return kQueryType.from_js(env, v); }
inline binding::Result<TimeUnitV2> time_unit_v2_from_js(napi_env env, napi_value v) {
  return kTimeUnitV2.from_js(env, v);
}
inline binding::Result<TimeUnitV3> time_unit_v3_from_js(napi_env env, napi_value v) {
  return kTimeUnitV3.from_js(env, v);
}
inline binding::Result<Serializer> serializer_from_js(napi_env env, napi_value v) {
  return kSerializer.from_js(env, v);
}

}  // namespace morvex::client
