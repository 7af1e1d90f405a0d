#include "serializer/value.h"

#include <bit>
#include <charconv>

namespace morvex::serializer {

std::string_view unit_text(TimeUnitText unit) {
  switch (unit) {
    case TimeUnitText::Second: return "s";
    case TimeUnitText::Millisecond: return "ms";
    case TimeUnitText::Microsecond: return "\xC2\xB5s";
    case TimeUnitText::Nanosecond: return "ns";
  }
  return "s";
}

const std::string& Value::empty_text() {
  static const std::string empty;
  return empty;
}

const std::vector<Value>& Value::empty_items() {
  static const std::vector<Value> empty;
  return empty;
}

std::string unit_value_text(int64_t value, TimeUnitText unit) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  std::string out(digits, end);
  out.push_back('_');
  out.append(unit_text(unit));
  return out;
}

float widen_float16(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  uint32_t fraction = bits & 0x3FFu;
  uint32_t out;
  if (exponent == 0 && fraction == 0) {
    out = sign;  // zero of the same sign
  } else if (exponent == 0x1F) {
    // Infinity, or a quiet NaN keeping the 10 fraction bits at the top of the result's fraction.
    out = fraction == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u | (fraction << 13));
  } else if (exponent == 0) {
    // Subnormal: shift the fraction up until its leading one is the implicit bit.
    int shift = 0;
    while ((fraction & 0x400u) == 0) {
      fraction <<= 1;
      ++shift;
    }
    fraction &= 0x3FFu;
    out = sign | (static_cast<uint32_t>(127 - 15 + 1 - shift) << 23) | (fraction << 13);
  } else {
    out = sign | ((exponent + (127 - 15)) << 23) | (fraction << 13);
  }
  return std::bit_cast<float>(out);
}

}  // namespace morvex::serializer
