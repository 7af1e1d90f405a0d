// The URL Standard's host parser and host serializer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "url/url.h"

namespace morvex::url {

using Ipv6Address = std::array<uint16_t, 8>;

// Parses `input` as a host and appends its serialization to `out`; `is_opaque` for the hosts of
// non-special URLs. `input` is the text between the authority's delimiters, percent-encoded.
Expected<HostKind, UrlError> parse_host(std::string_view input, bool is_opaque, std::string& out);

// The IPv4 parser: a host that "ends in a number" must be one of these.
Expected<uint32_t, UrlError> parse_ipv4(std::string_view input);
bool ends_in_a_number(std::string_view input);

// The IPv6 parser, on the text between the brackets.
Expected<Ipv6Address, UrlError> parse_ipv6(std::string_view input);

void serialize_ipv4(uint32_t address, std::string& out);
// Without the brackets.
void serialize_ipv6(const Ipv6Address& address, std::string& out);

}  // namespace morvex::url
