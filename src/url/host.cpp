#include "url/host.h"

#include <algorithm>
#include <charconv>

#include "url/idna.h"
#include "url/percent_encoding.h"

namespace morvex::url {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The IPv4 number parser. Values above 2^32 - 1 come back as 2^32: every such number fails the
// IPv4 parser's range checks, so the exact value does not matter.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  constexpr uint64_t kCap = uint64_t{1} << 32;
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 2.-4. The radix: "0x" or "0X" for 16, a leading "0" for 8, otherwise 10.
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] | 0x20) == 'x') {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 5. If input is the empty string, then return (0, true).
  if (input.empty()) return 0;
  // 6. If input contains a code point that is not a radix-R digit, then return failure.
  // 7. Let output be the mathematical integer value that is represented by input in radix-R.
  uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

}  // namespace

bool ends_in_a_number(std::string_view input) {
  // 1.-2. Split on "."; an empty last part is removed unless it is the only one.
  if (input.empty()) return false;
  if (input.back() == '.') input.remove_suffix(1);
  // 3. Let last be the last item in parts.
  size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // 5. If parsing last as an IPv4 number does not return failure, then return true.
  return parse_ipv4_number(last).has_value();
}

Expected<uint32_t, UrlError> parse_ipv4(std::string_view input) {
  // 1.-2. Split on "."; an empty last part is removed when there are others.
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  size_t begin = 0;
  for (;;) {
    size_t dot = input.find('.', begin);
    std::string_view part = input.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error, return failure.
    if (count == 4) return UrlError::InvalidIpv4Address;
    // 5. Each part must be an IPv4 number.
    auto number = parse_ipv4_number(part);
    if (!number) return UrlError::InvalidIpv4Address;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  // 7. If any but the last item in numbers is greater than 255, then return failure.
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return UrlError::InvalidIpv4Address;
  }
  // 8. If the last item in numbers is greater than or equal to 256^(5 - numbers's size), then
  //    return failure.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return UrlError::InvalidIpv4Address;
  // 9.-11. The last number fills the remaining bytes; each one before it is one byte.
  uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

Expected<Ipv6Address, UrlError> parse_ipv6(std::string_view input) {
  constexpr int kEof = -1;
  auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  // 1.-4. address, pieceIndex, compress, pointer.
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t pointer = 0;
  // 5. If c is ":": it must start "::".
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return UrlError::InvalidIpv6Address;
    pointer += 2;
    compress = ++piece_index;
  }
  // 6. While c is not the EOF code point:
  while (at(pointer) != kEof) {
    // 6.1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
    if (piece_index == 8) return UrlError::InvalidIpv6Address;
    // 6.2. If c is ":": a second compression fails; otherwise this is the compression.
    if (at(pointer) == ':') {
      if (compress) return UrlError::InvalidIpv6Address;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    // 6.3.-6.4. Up to four hexadecimal digits.
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(pointer) != kEof && is_ascii_hex_digit(static_cast<unsigned char>(at(pointer)))) {
      value = value * 0x10 + hex_value(static_cast<unsigned char>(at(pointer)));
      ++pointer;
      ++length;
    }
    // 6.5. If c is ".": an embedded IPv4 address fills the last two pieces.
    if (at(pointer) == '.') {
      if (length == 0) return UrlError::InvalidIpv6Address;
      pointer -= length;
      if (piece_index > 6) return UrlError::InvalidIpv6Address;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return UrlError::InvalidIpv6Address;
          }
        }
        if (!is_ascii_digit(static_cast<char>(at(pointer)))) return UrlError::InvalidIpv6Address;
        while (at(pointer) != kEof && is_ascii_digit(static_cast<char>(at(pointer)))) {
          unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return UrlError::InvalidIpv6Address;  // a leading zero
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return UrlError::InvalidIpv6Address;
          ++pointer;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return UrlError::InvalidIpv6Address;
      break;
    }
    // 6.6. If c is ":", it must be followed by another piece.
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return UrlError::InvalidIpv6Address;
    } else if (at(pointer) != kEof) {
      // 6.7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point, return failure.
      return UrlError::InvalidIpv6Address;
    }
    // 6.8.-6.9.
    address[piece_index++] = static_cast<uint16_t>(value);
  }
  // 7. If compress is non-null, move the pieces after it to the end.
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces, failure.
    return UrlError::InvalidIpv6Address;
  }
  return address;
}

void serialize_ipv4(uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    char text[3];
    auto end = std::to_chars(text, text + sizeof text, (address >> shift) & 0xFF).ptr;
    out.append(text, end);
    if (shift) out.push_back('.');
  }
}

void serialize_ipv6(const Ipv6Address& address, std::string& out) {
  // 2. compress: the first of the longest runs of two or more zero pieces.
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  // 3.-4. Each piece in lower-case hexadecimal, the compressed run as "::".
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char text[4];
    auto end = std::to_chars(text, text + 4, address[i], 16).ptr;
    out.append(text, end);
    if (i != 7) out.push_back(':');
  }
}

Expected<HostKind, UrlError> parse_host(std::string_view input, bool is_opaque, std::string& out) {
  // 1. If input starts with "[": it must end with "]", and holds an IPv6 address.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return UrlError::InvalidIpv6Address;
    MORVEX_TRY(Ipv6Address address, parse_ipv6(input.substr(1, input.size() - 2)));
    out.push_back('[');
    serialize_ipv6(address, out);
    out.push_back(']');
    return HostKind::Ipv6;
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) {
    // Opaque-host parser 1.: a forbidden host code point fails.
    for (char c : input) {
      if (kForbiddenHostSet.contains(static_cast<unsigned char>(c))) return UrlError::InvalidDomainCharacter;
    }
    // Opaque-host parser 3.: UTF-8 percent-encode input using the C0 control percent-encode set.
    append_percent_encoded(out, input, kC0ControlSet);
    return input.empty() ? HostKind::Empty : HostKind::Opaque;
  }
  // 3.-4. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding
  //       of input (domain_to_ascii decodes the UTF-8).
  // 5.-6. Let asciiDomain be the result of running domain to ASCII with domain and false.
  const size_t start = out.size();
  if (input.find('%') == std::string_view::npos) {
    MORVEX_RETURN_IF_ERROR(domain_to_ascii(input, out));
  } else {
    MORVEX_RETURN_IF_ERROR(domain_to_ascii(percent_decode(input), out));
  }
  // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  std::string_view ascii_domain = std::string_view(out).substr(start);
  if (ends_in_a_number(ascii_domain)) {
    MORVEX_TRY(uint32_t address, parse_ipv4(ascii_domain));
    out.resize(start);
    serialize_ipv4(address, out);
    return HostKind::Ipv4;
  }
  // 8. Return asciiDomain.
  return HostKind::Domain;
}

}  // namespace morvex::url
