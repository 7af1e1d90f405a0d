#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "point/float_text.h"

namespace morvex::point {
namespace {

std::string text_of(double value) {
  std::string out;
  append_float_text(out, value);
  return out;
}

double parse(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(ec, std::errc()) << text;
  EXPECT_EQ(end, text.data() + text.size()) << text;
  return value;
}

// Positional notation only: an optional "-", digits, at most one ".", no exponent, no "+", no
// trailing zero after the point, no leading zero before other digits.
void expect_positional(const std::string& text) {
  size_t i = text[0] == '-' ? 1 : 0;
  ASSERT_LT(i, text.size()) << text;
  const size_t point = text.find('.');
  for (size_t j = i; j < text.size(); ++j) {
    if (j == point) continue;
    ASSERT_TRUE(text[j] >= '0' && text[j] <= '9') << text;
  }
  if (point != std::string::npos) {
    EXPECT_EQ(text.find('.', point + 1), std::string::npos) << text;
    EXPECT_NE(text.back(), '0') << text;
    EXPECT_NE(point, i) << text;
    if (point > i + 1) {
      EXPECT_NE(text[i], '0') << text;
    }
  } else if (text.size() > i + 1) {
    EXPECT_NE(text[i], '0') << text;
  }
}

TEST(FloatTextTest, WritesTheShortestDigitsPositionally) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.5e-5, "0.000025"},
      {1e-7, "0.0000001"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {0.5, "0.5"},
      {10, "10"},
      {1e22, "10000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {-1e-300, "-0." + std::string(299, '0') + "1"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::min(), "0." + std::string(307, '0') + "22250738585072014"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

TEST(FloatTextTest, NoTextIsLongerThanTheBound) {
  // The longest texts: negative values just above the subnormals, with 17 digits.
  const double longest = -std::nextafter(std::numeric_limits<double>::min(), 1.0);
  EXPECT_LE(text_of(longest).size(), kMaxFloatTextLength);
  EXPECT_LE(text_of(-std::numeric_limits<double>::max()).size(), kMaxFloatTextLength);
}

// Any bit pattern: the text reads back as the same bits, in positional form, with no more digits
// than the library's own shortest form.
TEST(FloatTextTest, RandomBitPatternsRoundTrip) {
  std::mt19937_64 random(20261221);
  for (int i = 0; i < 2'000'000; ++i) {
    const uint64_t bits = random();
    const double value = std::bit_cast<double>(bits);
    if (std::isnan(value)) continue;
    const std::string text = text_of(value);
    expect_positional(text);
    ASSERT_EQ(std::bit_cast<uint64_t>(parse(text)), bits) << text;

    char shortest[32];
    const char* end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    const size_t digits = static_cast<size_t>(std::string_view(shortest, end).find('e')) -
                          (std::string_view(shortest, end).find('.') == std::string_view::npos ? 0 : 1) -
                          (value < 0 ? 1 : 0);
    size_t ours = 0;
    for (char c : text) ours += c >= '1' && c <= '9' ? 1 : 0;
    ASSERT_LE(ours, digits) << text;
  }
}

// Integral values, where the formatter takes a shorter road below 2^53, give the same text as
// the general one: the integer's digits.
TEST(FloatTextTest, IntegralValuesAroundTwoToThe53) {
  std::mt19937_64 random(53);
  for (int i = 0; i < 200'000; ++i) {
    const int64_t n = static_cast<int64_t>(random() >> (random() % 64));
    for (int64_t m : {n, -n, n + 1, n - 1}) {
      const double value = static_cast<double>(m);
      const std::string text = text_of(value);
      ASSERT_EQ(std::bit_cast<uint64_t>(parse(text)), std::bit_cast<uint64_t>(value)) << text;
      if (value > -9007199254740992.0 && value < 9007199254740992.0) {
        ASSERT_EQ(text, std::to_string(static_cast<int64_t>(value)));
      }
    }
  }
  EXPECT_EQ(text_of(9007199254740991.0), "9007199254740991");
  EXPECT_EQ(text_of(9007199254740992.0), "9007199254740992");
  EXPECT_EQ(text_of(-9007199254740994.0), "-9007199254740994");
  EXPECT_EQ(text_of(1e15), "1000000000000000");
}

// Decimals of up to 15 significant digits survive the trip through a double, so each one's text is
// the decimal itself, written canonically: this checks the layout against an independent source.
TEST(FloatTextTest, ShortDecimalsComeBackAsWritten) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 500'000; ++i) {
    const int k = 1 + static_cast<int>(random() % 15);
    std::string digits;
    digits.push_back(static_cast<char>('1' + random() % 9));
    for (int j = 1; j < k; ++j) digits.push_back(static_cast<char>('0' + random() % 10));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int kk = static_cast<int>(digits.size());
    const int e = static_cast<int>(random() % 600) - 300;  // value = 0.D x 10^e
    std::string expected = random() % 2 ? "-" : "";
    if (e <= 0) {
      expected += "0." + std::string(static_cast<size_t>(-e), '0') + digits;
    } else if (e < kk) {
      expected += digits.substr(0, static_cast<size_t>(e)) + "." + digits.substr(static_cast<size_t>(e));
    } else {
      expected += digits + std::string(static_cast<size_t>(e - kk), '0');
    }
    ASSERT_EQ(text_of(parse(expected)), expected);
  }
}

}  // namespace
}  // namespace morvex::point
