// The URL Standard's "domain to ASCII": UTS #46 ToASCII with CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false and VerifyDnsLength
// false, then the forbidden domain code point check.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "url/url.h"

namespace morvex::url {

// Appends the ASCII form of `domain` (UTF-8, already percent-decoded) to `out`. Fails with
// IdnaError, EmptyHost (the result is empty) or InvalidDomainCharacter.
Expected<void, UrlError> domain_to_ascii(std::string_view domain, std::string& out);

// RFC 3492 Punycode, without the "xn--" prefix. False on invalid input or overflow.
bool punycode_decode(std::string_view input, std::u32string& out);
bool punycode_encode(std::u32string_view input, std::string& out);

}  // namespace morvex::url
