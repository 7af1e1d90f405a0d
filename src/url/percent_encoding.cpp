/*
 * Both encoders scan for bytes that need rewriting, copy the untouched run before each one and
 * append its replacement; percent_decode goes the other way, byte by byte. The form functions
 * build on each other: the pair writer calls the byte serializer for names and values, and
 * form_urlencoded_serialize collects its output in a new string. Encoders append to `out` and
 * leave what it already holds.
 */
#include "url/percent_encoding.h"

namespace morvex::url {

void append_percent_encoded(std::string& out, std::string_view input, const ByteSet& set) {
  // Copy runs of bytes that stay as they are in one step.
  size_t run = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    if (!set.contains(c)) continue;
    out.append(input.data() + run, i - run);
    append_percent_encoded_byte(out, c);
    run = i + 1;
  }
  out.append(input.data() + run, input.size() - run);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    // The size test comes first so that both digit reads stay inside the input; a cut-off "%4" is
    // copied as it is.
    if (c == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      // Skipping both digits keeps decoding to one pass: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// "+", "&", "=" and "%" are outside this set, so in names and values they are escaped and can't be
// taken for separators or an encoded space.
constexpr ByteSet kFormKeep = ByteSet().with_range('0', '9').with_range('A', 'Z').with_range('a', 'z').with("*-._");

}  // namespace

void append_form_urlencoded(std::string& out, std::string_view bytes) {
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (kFormKeep.contains(c)) continue;
    out.append(bytes.data() + run, i - run);
    if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded_byte(out, c);
    }
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

void append_form_urlencoded_pairs(std::string& out, std::span<const QueryPair> pairs) {
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_form_urlencoded(out, name);
    out.push_back('=');
    append_form_urlencoded(out, value);
  }
}

std::string form_urlencoded_serialize(std::span<const QueryPair> pairs) {
  std::string out;
  append_form_urlencoded_pairs(out, pairs);
  return out;
}

}  // namespace morvex::url
