/*
 * Checks the exact text that the point writer gives for names, field values, clock times and whole
 * lines. Most tests here are tables: a local Case struct pairs an input with the text wanted, and
 * one loop runs them all. The small parts (escapers, value texts, times) are checked by themselves
 * first, then to_line_protocol is checked on points built from them. Expected texts are C++
 * literals, so one backslash in the output is written as two in the source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "point/line_protocol.h"

namespace morvex::point {
namespace {

// The output starts with "<", so each case also proves that an escaper appends to the text already
// there and does not replace it.
template <class Append>
std::string escaped(Append append, std::string_view text) {
  std::string out = "<";
  append(out, text);
  return out;
}

TEST(LineProtocolTest, EachEscaperEscapesOnlyItsCharacters) {
  struct Case {
    void (*append)(std::string&, std::string_view);
    std::string_view text;
    std::string_view expected;
  };
  // The same character is treated differently by position: "=" stays bare in a measurement but is
  // escaped in a key, and a quote is escaped only in a string field. Multi-byte characters pass
  // through unchanged.
  const Case cases[] = {
      {append_measurement_escaped, "cpu load", "<cpu\\ load"},
      {append_measurement_escaped, "a,b=c\"d", "<a\\,b=c\"d"},
      {append_measurement_escaped, "a\\b", "<a\\\\b"},
      {append_key_escaped, "k=1, x", "<k\\=1\\,\\ x"},
      {append_key_escaped, "\\\"", "<\\\\\""},
      {append_string_field_escaped, "a \"b\", c=d\\", "<a \\\"b\\\", c=d\\\\"},
      {append_key_escaped, "", "<"},
      {append_key_escaped, "é 😀", "<é\\ 😀"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.append, c.text), c.expected) << c.text;
}

TEST(LineProtocolTest, ValueTextsByKind) {
  struct Case {
    PointFieldValue value;
    std::string_view text;
  };
  // Integers carry the suffix "i" and unsigned integers "u", while floats have none. The smallest
  // int64_t is included because its magnitude, 9223372036854775808, does not fit in an int64_t.
  const Case cases[] = {
      {PointFieldValue(std::in_place_index<kFloatField>, 1.5), "1.5"},
      {PointFieldValue(std::in_place_index<kIntegerField>, int64_t{-3}), "-3i"},
      {PointFieldValue(std::in_place_index<kIntegerField>, std::numeric_limits<int64_t>::min()),
       "-9223372036854775808i"},
      {PointFieldValue(std::in_place_index<kUIntegerField>, uint32_t{4294967295}), "4294967295u"},
      {PointFieldValue(std::in_place_index<kStringField>, std::string()), "\"\""},
      {PointFieldValue(std::in_place_index<kStringField>, std::string("\\")), "\"\\\\\""},
      {PointFieldValue(std::in_place_index<kStringField>, std::string("say \"hi\", x=1")), "\"say \\\"hi\\\", x=1\""},
      {PointFieldValue(std::in_place_index<kBooleanField>, true), "true"},
      {PointFieldValue(std::in_place_index<kBooleanField>, false), "false"},
  };
  for (const Case& c : cases) {
    std::string out;
    format_field_value(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LineProtocolTest, ClockTimesByPrecision) {
  struct Case {
    UnixTime time;
    std::optional<TimeUnit> unit;
    std::string_view text;
  };
  // Coarser units cut digits off and do not round: 123456789 ns gives 123 in milliseconds and
  // 123456 in microseconds. No unit gives the same text as nanoseconds.
  const UnixTime t{1700000000, 123456789};
  // One nanosecond before the epoch: seconds count down while nanoseconds still count up. Such
  // times are written as "0".
  const UnixTime before{-1, 999999999};
  // In milliseconds this already exceeds 64 bits, and in nanoseconds it takes 28 digits.
  const UnixTime largest{std::numeric_limits<int64_t>::max(), 999999999};
  const Case cases[] = {
      {t, TimeUnit::Second, "1700000000"},
      {t, TimeUnit::Millisecond, "1700000000123"},
      {t, TimeUnit::Microsecond, "1700000000123456"},
      {t, TimeUnit::Nanosecond, "1700000000123456789"},
      {t, std::nullopt, "1700000000123456789"},
      {before, TimeUnit::Second, "0"},
      {before, TimeUnit::Millisecond, "0"},
      {before, TimeUnit::Microsecond, "0"},
      {before, std::nullopt, "0"},
      {{0, 0}, std::nullopt, "0"},
      {{0, 1}, TimeUnit::Microsecond, "0"},
      {largest, TimeUnit::Second, "9223372036854775807"},
      {largest, TimeUnit::Millisecond, "9223372036854775807999"},
      {largest, std::nullopt, "9223372036854775807999999999"},
  };
  for (const Case& c : cases) {
    char buffer[kMaxUnixTimeLength];
    // The view takes its length from the return value, since the test does not rely on a
    // terminating zero in the buffer.
    EXPECT_EQ(std::string_view(buffer, write_unix_time(buffer, c.time, c.unit)), c.text);
  }
}

// Fields are inserted as n, u, ok, value but come out as n, ok, u, value, so the rendered line
// shows the key order.
PointData example_point() {
  PointData p;
  p.measurement = "cpu load";
  p.tags["host"] = "a,b";
  p.fields.insert_or_assign("n", PointFieldValue(std::in_place_index<kIntegerField>, int64_t{-3}));
  p.fields.insert_or_assign("u", PointFieldValue(std::in_place_index<kUIntegerField>, uint32_t{7}));
  p.fields.insert_or_assign("ok", PointFieldValue(std::in_place_index<kBooleanField>, true));
  p.fields.insert_or_assign("value", PointFieldValue(std::in_place_index<kFloatField>, 1.0));
  p.timestamp = 42;
  return p;
}

TEST(LineProtocolTest, RendersTheFullExampleLine) {
  // Each default tag meets another rule: "region" is added, "host" loses to the point's own value,
  // and the empty name is dropped.
  const DefaultTags defaults{{"region", "eu west"}, {"host", "x"}, {"", "y"}};
  // The timestamp 42 is a plain number, so the millisecond precision leaves it as it is.
  EXPECT_EQ(to_line_protocol(example_point(), TimeUnit::Millisecond, &defaults),
            "cpu\\ load,region=eu\\ west,host=a\\,b n=-3i,ok=true,u=7u,value=1 42");
}

TEST(LineProtocolTest, NoLineWithoutMeasurementOrFields) {
  PointData no_fields = example_point();
  no_fields.fields.clear();
  EXPECT_EQ(to_line_protocol(no_fields, std::nullopt, nullptr), std::nullopt);
  // Here the measurement is unset, which gives no line. An empty measurement is a different case
  // and does give one.
  PointData no_measurement = example_point();
  no_measurement.measurement.reset();
  EXPECT_EQ(to_line_protocol(no_measurement, std::nullopt, nullptr), std::nullopt);
}

TEST(LineProtocolTest, EmptyNamesAndValues) {
  PointData p;
  p.measurement = "";
  // A tag with an empty name is left out, whereas a tag with an empty value and a field with an
  // empty name are kept.
  p.tags[""] = "skipped";
  p.tags["e"] = "";
  p.fields.insert_or_assign("", PointFieldValue(std::in_place_index<kFloatField>, 2.0));
  p.timestamp = 0;
  EXPECT_EQ(to_line_protocol(p, std::nullopt, nullptr), ",e= =2 0");
  p.tags.clear();
  EXPECT_EQ(to_line_protocol(p, std::nullopt, nullptr), " =2 0");
}

TEST(LineProtocolTest, KeysOrderByUtf8Bytes) {
  PointData p;
  p.measurement = "m";
  // The names are inserted in reverse order. U+FF61 (EF BD A1) must come before U+1F600 (F0 9F 98
  // 80); comparing UTF-16 units would swap them, because the latter starts with the surrogate
  // D83D.
  for (const char* name : {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", "\xC3\xA9", "z", "ab", "a", "B"}) {
    p.fields.insert_or_assign(name, PointFieldValue(std::in_place_index<kBooleanField>, true));
  }
  std::vector<std::string> names;
  for (const auto& entry : p.fields) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "z", "\xC3\xA9", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80"}));
}

TEST(LineProtocolTest, LineBreaksAndQuotedNames) {
  EXPECT_FALSE(has_line_break("a b\tc"));
  EXPECT_TRUE(has_line_break("a\nb"));
  EXPECT_TRUE(has_line_break("\r"));
  EXPECT_EQ(name_for_message("a\nb\rc"), "a\\nb\\rc");
  // Cut after 64 bytes, never inside a character: 63 ASCII bytes, then a 2-byte character.
  const std::string long_name = std::string(63, 'x') + "\xC3\xA9" + "tail";
  // The character would occupy bytes 64 and 65, so the cut falls back to 63 bytes. The next check
  // shows that exactly 64 bytes are not cut.
  EXPECT_EQ(name_for_message(long_name), std::string(63, 'x') + "...");
  EXPECT_EQ(name_for_message(std::string(64, 'y')), std::string(64, 'y'));
}

}  // namespace
}  // namespace morvex::point
