#include "point/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace morvex::point {

namespace {

char* copy_literal(char* out, const char* text) {
  const size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

char* fill_zeros(char* out, int count) {
  std::memset(out, '0', static_cast<size_t>(count));
  return out + count;
}

}  // namespace

char* write_float_text(char* out, double value) {
  if (std::isnan(value)) return copy_literal(out, "NaN");
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (std::isinf(value)) return copy_literal(out, "inf");
  if (value == 0) {
    *out++ = '0';
    return out;
  }
  // Below 2^53 an integral value's shortest digits are the integer's own: every other text with
  // fewer digits is at least 1 away, and the doubles there are at most 1 apart.
  if (value < 9007199254740992.0 && value == static_cast<double>(static_cast<int64_t>(value))) {
    return std::to_chars(out, out + 16, static_cast<int64_t>(value)).ptr;
  }

  // Shortest round-trip digits in scientific form, "d[.ddd]e±xx"; the library picks the digits
  // nearest to the exact value when two shortest strings qualify.
  char scientific[32];
  const auto [end, ec] =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  if (ec != std::errc()) return copy_literal(out, "NaN");  // cannot happen: the buffer fits any double

  // D: the digits without the point, k of them; the value is 0.D x 10^e.
  char digits[24];
  int k = 0;
  const char* p = scientific;
  digits[k++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[k++] = *p;
  }
  while (k > 1 && digits[k - 1] == '0') --k;
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  const int e = (negative_exponent ? -exponent : exponent) + 1;

  if (e <= 0) {
    out = copy_literal(out, "0.");
    out = fill_zeros(out, -e);
    std::memcpy(out, digits, static_cast<size_t>(k));
    return out + k;
  }
  if (e < k) {
    std::memcpy(out, digits, static_cast<size_t>(e));
    out += e;
    *out++ = '.';
    std::memcpy(out, digits + e, static_cast<size_t>(k - e));
    return out + (k - e);
  }
  std::memcpy(out, digits, static_cast<size_t>(k));
  return fill_zeros(out + k, e - k);
}

void append_float_text(std::string& out, double value) {
  char buffer[kMaxFloatTextLength];
  out.append(buffer, write_float_text(buffer, value));
}

}  // namespace morvex::point
