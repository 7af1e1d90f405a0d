// The URL Standard's percent-encode sets, percent-encoding and -decoding, and the
// application/x-www-form-urlencoded byte serializer.
//
// Input is UTF-8. Every byte of a code point above U+007E lies in every set, so encoding byte by
// byte gives what the standard's "UTF-8 percent-encode" gives code point by code point.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace morvex::url {

// A set of bytes, one bit each.
class ByteSet {
 public:
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
  constexpr ByteSet with(std::string_view chars) const {
    ByteSet s = *this;
    for (char c : chars) s.add(static_cast<unsigned char>(c));
    return s;
  }
  constexpr ByteSet with_range(unsigned char first, unsigned char last) const {
    ByteSet s = *this;
    for (unsigned c = first; c <= last; ++c) s.add(static_cast<unsigned char>(c));
    return s;
  }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
  std::array<uint64_t, 4> bits_{};
};

// C0 controls and every byte above 0x7E.
inline constexpr ByteSet kC0ControlSet = ByteSet().with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
inline constexpr ByteSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr ByteSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr ByteSet kSpecialQuerySet = kQuerySet.with("'");
// As Node.js 20's parser has it: "^" is not in the path set (a later revision of the standard adds it).
inline constexpr ByteSet kPathSet = kQuerySet.with("?`{}");
inline constexpr ByteSet kUserinfoSet = kPathSet.with("/:;=@|").with_range('[', '^');

// The forbidden host code points: U+0000, tab, LF, CR, space, "#", "/", ":", "<", ">", "?", "@",
// "[", "\", "]", "^", "|". The forbidden domain code points add C0 controls, "%" and U+007F.
inline constexpr ByteSet kForbiddenHostSet = ByteSet().with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
inline constexpr ByteSet kForbiddenDomainSet = kForbiddenHostSet.with_range(0x00, 0x1F).with("%\x7F");

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline bool is_ascii_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

inline unsigned hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  const char triple[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
  out.append(triple, 3);
}

// Appends `input` to `out`, each byte of `set` written as "%XX".
void append_percent_encoded(std::string& out, std::string_view input, const ByteSet& set);

// The standard's percent-decode: "%XX" with two hexadecimal digits becomes the byte; any other
// "%" stays as it is. The result is bytes (it need not be UTF-8).
std::string percent_decode(std::string_view input);

// The application/x-www-form-urlencoded byte serializer: ASCII alphanumerics and "*-._" stay,
// a space becomes "+", every other byte "%XX".
void append_form_urlencoded(std::string& out, std::string_view bytes);

using QueryPair = std::pair<std::string_view, std::string_view>;

// The application/x-www-form-urlencoded serializer: "name=value" pairs joined by "&".
void append_form_urlencoded_pairs(std::string& out, std::span<const QueryPair> pairs);
std::string form_urlencoded_serialize(std::span<const QueryPair> pairs);

}  // namespace morvex::url
