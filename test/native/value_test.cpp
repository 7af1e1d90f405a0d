/*
 * Compares the widening of half floats to single precision with a second calculation over all
 * 65536 bit patterns, then checks the text of time values with their unit suffix and the cloning
 * of a list. half_value supplies the expected numbers, while signs and NaN payloads are compared
 * as raw bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "serializer/value.h"

namespace morvex::serializer {
namespace {

// An independent widening: the half's value computed with ldexp.
double half_value(uint16_t bits) {
  const int sign = (bits & 0x8000) ? -1 : 1;
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  // Exponent 0 means zero or a subnormal, which has no implicit leading 1.
  if (exponent == 0) return sign * std::ldexp(fraction, -24);
  if (exponent == 0x1F) return fraction ? std::nan("") : sign * INFINITY;
  // Adding 1024 restores the implicit leading 1, and 25 is the bias 15 plus 10 fraction bits. For
  // 0x3C00 this gives 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + fraction, exponent - 25);
}

TEST(Float16Test, WideningIsExactForEveryInput) {
  // A 16-bit counter would wrap to 0 after 0xFFFF and the loop would never end.
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const float widened = widen_float16(static_cast<uint16_t>(bits));
    const double expected = half_value(static_cast<uint16_t>(bits));
    const uint32_t out = std::bit_cast<uint32_t>(widened);
    EXPECT_EQ(out >> 31, bits >> 15) << std::hex << bits;  // the sign always moves to bit 31
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(widened)) << std::hex << bits;
      // NaN never equals itself, so the bits are compared: the payload moves up 13 places and the
      // quiet bit is set, as in 0x7D01 to 0x7FE02000.
      EXPECT_EQ(out, (bits & 0x8000u) << 16 | 0x7FC00000u | (bits & 0x3FFu) << 13) << std::hex << bits;
    } else {
      ASSERT_EQ(static_cast<double>(widened), expected) << std::hex << bits;
    }
  }
  EXPECT_EQ(widen_float16(0x3555), 0.333251953125f);
  EXPECT_EQ(widen_float16(0x3C00), 1.0f);
  EXPECT_EQ(widen_float16(0x7BFF), 65504.0f);
  EXPECT_EQ(static_cast<double>(widen_float16(0x0001)), 5.960464477539063e-8);
  EXPECT_TRUE(std::signbit(widen_float16(0x8000)));
}

TEST(ValueTest, UnitTextsAndClones) {
  EXPECT_EQ(unit_value_text(-5, TimeUnitText::Second), "-5_s");
  EXPECT_EQ(unit_value_text(1700000000000, TimeUnitText::Millisecond), "1700000000000_ms");
  EXPECT_EQ(unit_value_text(1, TimeUnitText::Microsecond), "1_\xC2\xB5s");
  EXPECT_EQ(unit_value_text(0, TimeUnitText::Nanosecond), "0_ns");
  // The magnitude of INT64_MIN does not fit in int64_t, so formatting by negating first would
  // overflow.
  EXPECT_EQ(unit_value_text(INT64_MIN, TimeUnitText::Nanosecond), "-9223372036854775808_ns");

  std::vector<Value> items;
  items.push_back(Value::int32(1));
  items.push_back(Value::null());
  items.push_back(Value::utf8("a"));
  Value list = Value::list(std::move(items));
  Value copy = clone_value(list);
  EXPECT_EQ(copy.kind(), Value::Kind::List);
  ASSERT_EQ(copy.items().size(), 3u);
  EXPECT_EQ(copy.items()[2].text(), "a");
  // The source list must still hold its text after cloning.
  EXPECT_EQ(list.items()[2].text(), "a");
}

}  // namespace
}  // namespace morvex::serializer
