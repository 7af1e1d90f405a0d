// UTS #46 processing for the URL Standard's "domain to ASCII".
//
// The IDNA mapping table comes from libidn2. libidn2's own processing cannot be used whole: it
// adds IDNA2008's rules (symbols such as U+2603 are disallowed there, valid in UTS #46), always
// checks hyphens and DNS lengths, and has no switch for them. So the steps of UTS #46 are done
// here, with libidn2 answering "what does the table map this code point to" and libunistring
// (libidn2's own Unicode library) giving NFC and the character properties that the validity
// criteria read. Domains that are ASCII without "xn--" labels never reach either library.
#include "url/idna.h"

#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "url/percent_encoding.h"

namespace morvex::url {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

template <class Text>
bool starts_with_xn(const Text& label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool has_xn_label(std::string_view domain) {
  for (size_t begin = 0;;) {
    size_t dot = domain.find('.', begin);
    if (starts_with_xn(domain.substr(begin, dot == std::string_view::npos ? dot : dot - begin))) return true;
    if (dot == std::string_view::npos) return false;
    begin = dot + 1;
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decode_utf8(std::string_view in, std::u32string& out) {
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t n;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (in.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

void encode_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The deviation characters: valid under nontransitional processing, which keeps them.
bool is_deviation(char32_t c) { return c == 0x00DF || c == 0x03C2 || c == 0x200C || c == 0x200D; }

// The IDNA mapping table's entry for one code point above U+007F that is no deviation character:
// appends what it maps to (nothing for an ignored one), or returns false for a disallowed one.
//
// libidn2 answers through its transitional processing of "q<c>q", which maps <c> by the table,
// normalizes and checks each code point's status; transitional processing alone skips
// IDNA2008's extra rules, and it differs from nontransitional only for the deviation
// characters, which never come here. The "q" around <c> keeps the label's start, end and third
// and fourth places away from <c>, so the hyphen and leading-mark checks never fire, and "q"
// composes with no combining mark. The answer is the ASCII label back: "q...q", in Punycode.
// No round trip: libidn2 would check its own answer by IDNA2008's rules, which refuse mappings
// such as U+3200 to "(\u1100)" that UTS #46 has.
bool map_code_point(char32_t c, std::u32string& out) {
  std::string input = "q";
  encode_utf8(c, input);
  input.push_back('q');
  uint8_t* output = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output,
                          IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owner(output, idn2_free);
  if (rc != IDN2_OK || output == nullptr) return false;

  // Back to code points, label by label (the mapping may hold a full stop: U+3002 maps to ".").
  std::string_view ascii(reinterpret_cast<const char*>(output));
  std::u32string mapped;
  for (size_t begin = 0;;) {
    size_t dot = ascii.find('.', begin);
    std::string_view label = ascii.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (starts_with_xn(label)) {
      if (!punycode_decode(label.substr(4), mapped)) return false;
    } else {
      mapped.append(label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    mapped.push_back('.');
    begin = dot + 1;
  }
  if (mapped.size() < 2 || mapped.front() != 'q' || mapped.back() != 'q') return false;
  out.append(mapped, 1, mapped.size() - 2);
  return true;
}

std::u32string to_nfc(std::u32string_view text) {
  size_t length = 0;
  uint32_t* normalized =
      u32_normalize(UNINORM_NFC, reinterpret_cast<const uint32_t*>(text.data()), text.size(), nullptr, &length);
  if (normalized == nullptr) return std::u32string(text);  // out of memory: the NFC check then fails
  std::u32string result(reinterpret_cast<const char32_t*>(normalized), length);
  std::free(normalized);
  return result;
}

bool is_combining_mark(char32_t c) { return uc_is_general_category(c, UC_CATEGORY_M); }

// CheckJoiners: the ContextJ rules of RFC 5892, Appendix A.
bool satisfies_context_j(std::u32string_view label) {
  auto joining = [](char32_t c) { return uc_joining_type(c); };
  for (size_t i = 0; i < label.size(); ++i) {
    char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    // Both: If Canonical_Combining_Class(Before(cp)) .eq. Virama Then True.
    if (i > 0 && uc_combining_class(label[i - 1]) == UC_CCC_VR) continue;
    // U+200D ZERO WIDTH JOINER: otherwise False.
    if (c == 0x200D) return false;
    // U+200C ZERO WIDTH NON-JOINER:
    // (Joining_Type:{L,D})(Joining_Type:T)*\u200C(Joining_Type:T)*(Joining_Type:{R,D}).
    size_t before = i;
    while (before > 0 && joining(label[before - 1]) == UC_JOINING_TYPE_T) --before;
    if (before == 0) return false;
    int left = joining(label[before - 1]);
    if (left != UC_JOINING_TYPE_L && left != UC_JOINING_TYPE_D) return false;
    size_t after = i + 1;
    while (after < label.size() && joining(label[after]) == UC_JOINING_TYPE_T) ++after;
    if (after == label.size()) return false;
    int right = joining(label[after]);
    if (right != UC_JOINING_TYPE_R && right != UC_JOINING_TYPE_D) return false;
  }
  return true;
}

bool is_rtl_or_arabic_number(char32_t c) {
  int bidi = uc_bidi_class(c);
  return bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN;
}

// CheckBidi, for a label of a Bidi domain name: the six conditions of RFC 5893, Section 2.
bool satisfies_bidi_rule(std::u32string_view label) {
  if (label.empty()) return true;  // an empty label (the root after a trailing ".") has nothing to check
  // 1. The first character must be a character with Bidi property L, R, or AL.
  int first = uc_bidi_class(label[0]);
  if (first != UC_BIDI_L && first != UC_BIDI_R && first != UC_BIDI_AL) return false;
  const bool rtl = first != UC_BIDI_L;
  size_t end = label.size();
  while (end > 0 && uc_bidi_class(label[end - 1]) == UC_BIDI_NSM) --end;
  int last = uc_bidi_class(label[end - 1]);
  bool has_en = false;
  bool has_an = false;
  for (char32_t c : label) {
    int bidi = uc_bidi_class(c);
    has_en |= bidi == UC_BIDI_EN;
    has_an |= bidi == UC_BIDI_AN;
    bool common = bidi == UC_BIDI_EN || bidi == UC_BIDI_ES || bidi == UC_BIDI_CS || bidi == UC_BIDI_ET ||
                  bidi == UC_BIDI_ON || bidi == UC_BIDI_BN || bidi == UC_BIDI_NSM;
    // 2. In an RTL label, only characters with the Bidi properties R, AL, AN, EN, ES, CS, ET, ON,
    //    BN, or NSM are allowed.
    // 5. In an LTR label, only characters with the Bidi properties L, EN, ES, CS, ET, ON, BN, or
    //    NSM are allowed.
    bool allowed = common || (rtl ? bidi == UC_BIDI_R || bidi == UC_BIDI_AL || bidi == UC_BIDI_AN : bidi == UC_BIDI_L);
    if (!allowed) return false;
  }
  if (rtl) {
    // 3. In an RTL label, the end of the label must be a character with Bidi property R, AL, EN,
    //    or AN, followed by zero or more characters with Bidi property NSM.
    if (last != UC_BIDI_R && last != UC_BIDI_AL && last != UC_BIDI_EN && last != UC_BIDI_AN) return false;
    // 4. In an RTL label, if an EN is present, no AN may be present, and vice versa.
    if (has_en && has_an) return false;
  } else if (last != UC_BIDI_L && last != UC_BIDI_EN) {
    // 6. In an LTR label, the end of the label must be a character with Bidi property L or EN,
    //    followed by zero or more characters with Bidi property NSM.
    return false;
  }
  return true;
}

// The validity criteria of UTS #46, section 4.1, for nontransitional processing and the URL
// Standard's flags, except CheckBidi (it needs the whole domain). `decoded` for a label that came
// from Punycode: the mapping and normalization steps did not pass over it, so it must be in NFC
// and hold only code points whose status is valid or deviation.
bool is_valid_label(std::u32string_view label, bool decoded) {
  if (label.empty()) return true;
  if (decoded) {
    // 1. The label must be in Unicode Normalization Form NFC.
    if (to_nfc(label) != label) return false;
    // 4. If not CheckHyphens, the label must not begin with "xn--".
    if (starts_with_xn(label)) return false;
    // 5. The label must not contain a U+002E ( . ) FULL STOP.
    // 7. Each code point must have the status valid or deviation (UseSTD3ASCIIRules false: every
    //    ASCII code point is valid, except the upper-case letters, which are mapped).
    std::u32string mapped;
    for (char32_t c : label) {
      if (c < 0x80) {
        if (c == '.' || (c >= 'A' && c <= 'Z')) return false;
        continue;
      }
      if (is_deviation(c)) continue;
      mapped.clear();
      if (!map_code_point(c, mapped) || mapped.size() != 1 || mapped[0] != c) return false;
    }
  }
  // 2.-3. CheckHyphens is false.
  // 6. The label must not begin with a combining mark, that is: General_Category=Mark.
  if (is_combining_mark(label[0])) return false;
  // 8. If CheckJoiners, the label must satisify the ContextJ rules.
  return satisfies_context_j(label);
}

// Processing (UTS #46, section 4) and ToASCII (section 4.2), appending to `out`.
Expected<void, UrlError> uts46_to_ascii(std::string_view domain, std::string& out) {
  std::u32string input;
  if (!decode_utf8(domain, input)) return UrlError::IdnaError;
  // Processing 1. Map each code point by the IDNA mapping table. Nontransitional processing keeps
  // the deviation characters; UseSTD3ASCIIRules false keeps every ASCII code point but the
  // upper-case letters, which map to lower case.
  std::u32string mapped;
  mapped.reserve(input.size());
  bool all_ascii = true;
  for (char32_t c : input) {
    if (c < 0x80) {
      mapped.push_back(static_cast<char32_t>(ascii_lower(static_cast<char>(c))));
    } else if (is_deviation(c)) {
      mapped.push_back(c);
      all_ascii = false;
    } else {
      all_ascii = false;
      if (!map_code_point(c, mapped)) return UrlError::IdnaError;  // disallowed
    }
  }
  // Processing 2. Normalize the domain name string to Unicode Normalization Form C.
  std::u32string normalized = all_ascii ? std::move(mapped) : to_nfc(mapped);

  // Processing 3. Break the string into labels at U+002E ( . ) FULL STOP.
  struct Label {
    std::u32string text;     // after processing: a Punycode label decoded
    std::u32string_view xn;  // the "xn--" label as it stood, kept for the output
  };
  std::vector<Label> labels;
  bool bidi_domain = false;
  for (size_t begin = 0;;) {
    size_t dot = normalized.find(U'.', begin);
    std::u32string_view text =
        std::u32string_view(normalized).substr(begin, dot == std::u32string::npos ? std::u32string::npos : dot - begin);
    Label label;
    // Processing 4. If the label starts with "xn--": decode the rest with Punycode (a failure, or
    // an empty result, is an error) and check the result by the nontransitional criteria.
    if (starts_with_xn(text)) {
      std::string ascii;
      for (char32_t c : text.substr(4)) {
        if (c >= 0x80) return UrlError::IdnaError;
        ascii.push_back(static_cast<char>(c));
      }
      if (!punycode_decode(ascii, label.text) || label.text.empty()) return UrlError::IdnaError;
      if (!is_valid_label(label.text, /*decoded=*/true)) return UrlError::IdnaError;
      label.xn = text;
    } else {
      label.text = text;
      if (!is_valid_label(label.text, /*decoded=*/false)) return UrlError::IdnaError;
    }
    // A Bidi domain name holds at least one character of Bidi_Class R, AL or AN.
    bidi_domain = bidi_domain || std::any_of(label.text.begin(), label.text.end(), is_rtl_or_arabic_number);
    labels.push_back(std::move(label));
    if (dot == std::u32string::npos) break;
    begin = dot + 1;
  }
  // Validity 9. If CheckBidi, and if the domain name is a Bidi domain name, every label must
  // satisfy the Bidi rule.
  if (bidi_domain) {
    for (const Label& label : labels) {
      if (!satisfies_bidi_rule(label.text)) return UrlError::IdnaError;
    }
  }
  // ToASCII 2. Convert each label with non-ASCII characters into Punycode, prefixed by "xn--".
  // A label that came as "xn--" is written as it came, as Node.js's parser keeps it: encoding it
  // again could give another text (a decoded label that is all ASCII; a delimiter before no basic
  // code point, "xn---k...").
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back('.');
    const Label& label = labels[i];
    if (!label.xn.empty()) {
      for (char32_t c : label.xn) out.push_back(static_cast<char>(c));
    } else if (std::all_of(label.text.begin(), label.text.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : label.text) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      if (!punycode_encode(label.text, out)) return UrlError::IdnaError;
    }
  }
  return {};
}

// Punycode parameters (RFC 3492, section 5).
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxInt = UINT32_MAX;

uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

uint32_t threshold(uint32_t k, uint32_t bias) { return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias; }

}  // namespace

bool punycode_decode(std::string_view input, std::u32string& out) {
  const size_t origin = out.size();
  // The basic code points are those before the last delimiter.
  size_t delimiter = input.rfind('-');
  size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t j = 0; j < delimiter; ++j) {
      auto c = static_cast<unsigned char>(input[j]);
      if (c >= 0x80) return false;
      out.push_back(c);
    }
    in = delimiter + 1;
  }
  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  while (in < input.size()) {
    uint32_t old_i = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return false;
      auto c = static_cast<unsigned char>(input[in++]);
      uint32_t digit = c >= '0' && c <= '9'   ? c - '0' + 26
                       : c >= 'a' && c <= 'z' ? c - 'a'
                       : c >= 'A' && c <= 'Z' ? c - 'A'
                                              : kBase;
      if (digit >= kBase) return false;
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const size_t decoded = out.size() - origin;
    if (decoded >= kMaxInt) return false;
    const auto length = static_cast<uint32_t>(decoded + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMaxInt - n) return false;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || n < 0x80) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(origin + i), static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

bool punycode_encode(std::u32string_view input, std::string& out) {
  if (input.size() >= kMaxInt) return false;
  uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  if (basic > 0) out.push_back('-');
  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  for (uint32_t handled = basic; handled < input.size();) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return false;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = threshold(k, bias);
        if (q < t) break;
        uint32_t digit = t + (q - t) % (kBase - t);
        out.push_back(static_cast<char>(digit < 26 ? 'a' + digit : '0' + digit - 26));
        q = (q - t) / (kBase - t);
      }
      out.push_back(static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

Expected<void, UrlError> domain_to_ascii(std::string_view domain, std::string& out) {
  const size_t start = out.size();
  // 1. Unicode ToASCII. An ASCII domain without "xn--" labels only has its upper-case letters
  //    mapped: every other ASCII code point is valid, and nothing else applies to it.
  if (is_ascii(domain) && !has_xn_label(domain)) {
    out.append(domain);
    for (size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
  } else {
    // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
    MORVEX_RETURN_IF_ERROR(uts46_to_ascii(domain, out));
  }
  std::string_view result = std::string_view(out).substr(start);
  // 3.1. If result is the empty string, domain-to-ASCII validation error, return failure.
  if (result.empty()) return UrlError::EmptyHost;
  // 3.2. If result contains a forbidden domain code point, domain-invalid-code-point validation
  //      error, return failure.
  for (char c : result) {
    if (kForbiddenDomainSet.contains(static_cast<unsigned char>(c))) return UrlError::InvalidDomainCharacter;
  }
  return {};
}

}  // namespace morvex::url
