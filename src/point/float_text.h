// The text of a Float field value: the shortest decimal digits that read back as the same 64-bit
// value, laid out positionally (never with an exponent), or "NaN", "inf", "-inf".
#pragma once

#include <cstddef>
#include <string>

namespace morvex::point {

// The longest text: "-0.", then 323 zeros, then 17 digits (the longest values below 1 are the
// subnormals, whose decimal exponent reaches -323; no shortest form has more than 17 digits).
inline constexpr size_t kMaxFloatTextLength = 3 + 323 + 17;

// Writes the text of `value` at `out`, which must hold kMaxFloatTextLength bytes, and returns
// the end of the text (no terminating NUL).
char* write_float_text(char* out, double value);

void append_float_text(std::string& out, double value);

}  // namespace morvex::point
