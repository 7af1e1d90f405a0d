// libFuzzer target for the Float text of line protocol (point/float_text.h).
//
// Each input gives doubles two ways: its first 8 bytes as a bit pattern, and its bytes read as a
// decimal number. For each double the text must be positional (no exponent), fit the stated
// bound, read back with std::from_chars as the same bits, and be shortest: the value rounded to
// one significant digit fewer (by printf, which rounds exactly) must not read back as it.
//
// Build and run: bash test/fuzz/float_text_fuzz.sh [seconds]
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "point/float_text.h"

namespace {

[[noreturn]] void fail(const char* what, double value, const std::string& text) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::fprintf(stderr, "%s: bits %016llx, %.17g -> \"%s\"\n", what, static_cast<unsigned long long>(bits), value,
               text.c_str());
  std::abort();
}

void check(double value) {
  // Exactly the bound, on the heap, so that AddressSanitizer sees a write past it.
  auto buffer = std::make_unique<char[]>(morvex::point::kMaxFloatTextLength);
  char* end = morvex::point::write_float_text(buffer.get(), value);
  const std::string text(buffer.get(), end);

  if (std::isnan(value)) {
    if (text != "NaN") fail("NaN text", value, text);
    return;
  }
  if (std::isinf(value)) {
    if (text != (value < 0 ? "-inf" : "inf")) fail("infinity text", value, text);
    return;
  }

  size_t i = text[0] == '-' ? 1 : 0;
  if ((text[0] == '-') != std::signbit(value)) fail("sign", value, text);
  int points = 0;
  int significant = 0;
  bool leading = true;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] == '.') {
      ++points;
      continue;
    }
    if (text[j] < '0' || text[j] > '9') fail("character", value, text);
    if (text[j] != '0') leading = false;
    if (!leading) ++significant;
  }
  if (points > 1 || (points == 1 && text.back() == '0')) fail("layout", value, text);

  double back = 0;
  auto [parsed, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc() || parsed != text.data() + text.size()) fail("parse", value, text);
  if (std::memcmp(&back, &value, sizeof value) != 0) fail("round trip", value, text);

  // Trailing zeros of an integer text are no significant digits of the shortest form.
  if (points == 0) {
    for (size_t j = text.size(); j > i + 1 && text[j - 1] == '0'; --j) --significant;
  }
  if (value != 0 && significant > 1) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*e", significant - 2, value);
    double rounded = 0;
    std::from_chars(shorter, shorter + std::strlen(shorter), rounded);
    if (rounded == value) fail("not shortest", value, text);
  }
  if (significant > 17) fail("digits", value, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    check(value);
  }
  double parsed = 0;
  const char* text = reinterpret_cast<const char*>(data);
  auto result = std::from_chars(text, text + size, parsed);
  if (result.ec == std::errc()) check(parsed);
  return 0;
}
