// The URL parser against tables in the URL Standard's test format: {input, href | failure}.
// The expected values agree with Node.js's URL, except the rows of kStandardNotNodeCases.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "url/url.h"

namespace morvex::url {

void PrintTo(UrlError error, std::ostream* os) { *os << url_error_name(error); }

namespace {

struct UrlCase {
  UrlCase(std::string_view input, std::string_view href) : input(input), expected(href) {}
  UrlCase(std::string_view input, UrlError error) : input(input), expected(error) {}
  std::string_view input;
  std::variant<std::string_view, UrlError> expected;
};

// Parses a copy of `input` in a heap block of exactly its size, so that AddressSanitizer reports a
// read one byte past the end.
Expected<Url, UrlError> parse_exact(std::string_view input) {
  auto buffer = std::make_unique<char[]>(input.size());
  std::memcpy(buffer.get(), input.data(), input.size());
  return parse_url(std::string_view(buffer.get(), input.size()));
}

void expect_cases(std::span<const UrlCase> cases) {
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: \"" << c.input << "\"");
    auto url = parse_exact(c.input);
    if (const auto* href = std::get_if<std::string_view>(&c.expected)) {
      ASSERT_TRUE(url.ok()) << "failed with " << url_error_name(url.error());
      EXPECT_EQ(url->href(), *href);
      // The serialization is a fixed point of the parser.
      auto again = parse_exact(url->href());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->href(), url->href());
    } else {
      ASSERT_FALSE(url.ok()) << "parsed as " << url->href();
      EXPECT_EQ(url.error(), std::get<UrlError>(c.expected));
    }
  }
}

// clang-format off
// Scheme start, scheme and no scheme states; the trimming of C0 controls and spaces and the
// removal of tabs and newlines.
const UrlCase kSchemeCases[] = {
    {"HTTP://EXAMPLE.COM", "http://example.com/"},
    {"a+b-c.d:x", "a+b-c.d:x"},
    {"1a:x", UrlError::RelativeUrlWithoutBase},
    {"", UrlError::RelativeUrlWithoutBase},
    {"example.com/path", UrlError::RelativeUrlWithoutBase},
    {"/api/v3/write_lp", UrlError::RelativeUrlWithoutBase},
    {"http", UrlError::RelativeUrlWithoutBase},
    {"-x:y", UrlError::RelativeUrlWithoutBase},
    {"localhost:8080/api/v3/write_lp", "localhost:8080/api/v3/write_lp"},
    {" \t http://a/ \n", "http://a/"},
    {"ht\ntp://ex\tample.com/p\ra", "http://example.com/pa"},
    {"\x01""http://a/\x1f"" ", "http://a/"},
    {"mailto:User@Example.COM", "mailto:User@Example.COM"},
    {"javascript:alert(1)", "javascript:alert(1)"},
};

// Special authority slashes and special authority ignore slashes states.
const UrlCase kSpecialAuthorityCases[] = {
    {"http:example.com", "http://example.com/"},
    {"http:/example.com", "http://example.com/"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"http:///example.com", "http://example.com/"},
    {"https:////example.com///", "https://example.com///"},
    {"ws:\\/x", "ws://x/"},
    {"http:", UrlError::EmptyHost},
    {"http:/", UrlError::EmptyHost},
    {"http://", UrlError::EmptyHost},
    {"http:///", UrlError::EmptyHost},
    {"https://?x", UrlError::EmptyHost},
    {"http://#x", UrlError::EmptyHost},
    {"http://\\", UrlError::EmptyHost},
};

// Authority state: the userinfo percent-encode set, "@" and ":" in credentials, credentials
// without a host.
const UrlCase kCredentialsCases[] = {
    {"http://user:pass@host/", "http://user:pass@host/"},
    {"http://user@host", "http://user@host/"},
    {"http://user:@host", "http://user@host/"},
    {"http://:pass@host", "http://:pass@host/"},
    {"http://@host", "http://host/"},
    {"http://:@host", "http://host/"},
    {"http://us@er:pa@ss@host", "http://us%40er:pa%40ss@host/"},
    {"http://user:pa:ss@host", "http://user:pa%3Ass@host/"},
    {"http://a b:c d@host", "http://a%20b:c%20d@host/"},
    {"http://ü:ö@host", "http://%C3%BC:%C3%B6@host/"},
    {"http://u;=[]^|`{}\"<>@host", "http://u%3B%3D%5B%5D%5E%7C%60%7B%7D%22%3C%3E@host/"},
    {"http://%41:%zz@host", "http://%41:%zz@host/"},
    {"http://user@", UrlError::EmptyHost},
    {"http://user@/x", UrlError::EmptyHost},
    {"http://user:pass@:80", UrlError::EmptyHost},
    {"foo://user@", UrlError::EmptyHost},
    {"foo://u:p@host/x", "foo://u:p@host/x"},
    {"http://user:pass@host:8086/api", "http://user:pass@host:8086/api"},
};

// Host state with the host parser of special URLs: domains, forbidden domain code points, empty
// hosts.
const UrlCase kHostCases[] = {
    {"http://EXAMPLE.com.", "http://example.com./"},
    {"http://ex%61mple.com", "http://example.com/"},
    {"http://a..b", "http://a..b/"},
    {"http://.", "http://./"},
    {"http://..", "http://../"},
    {"http://a!$&'()*+,;=b", "http://a!$&'()*+,;=b/"},
    {"http://a`b{}\"", "http://a`b{}\"/"},
    {"http://a b", UrlError::InvalidDomainCharacter},
    {"http://a%20b", UrlError::InvalidDomainCharacter},
    {"http://a<b", UrlError::InvalidDomainCharacter},
    {"http://a>b", UrlError::InvalidDomainCharacter},
    {"http://a^b", UrlError::InvalidDomainCharacter},
    {"http://a|b", UrlError::InvalidDomainCharacter},
    {"http://a%25b", UrlError::InvalidDomainCharacter},
    {"http://a%00b", UrlError::InvalidDomainCharacter},
    {"http://a\x7f""b", UrlError::InvalidDomainCharacter},
    {"http://%zz", UrlError::InvalidDomainCharacter},
    {"http://a%b", UrlError::InvalidDomainCharacter},
    {"https://:443", UrlError::EmptyHost},
    {"http://%C2%AD/", UrlError::EmptyHost},
    {"http://%2e", "http://./"},
    {"http://a%2Eb", "http://a.b/"},
};

// The opaque-host parser of non-special URLs.
const UrlCase kOpaqueHostCases[] = {
    {"foo://Example.COM/", "foo://Example.COM/"},
    {"foo://a%20b", "foo://a%20b"},
    {"foo://ñ", "foo://%C3%B1"},
    {"foo://a\"b`{}", "foo://a\"b`{}"},
    {"foo://a b", UrlError::InvalidDomainCharacter},
    {"foo://a<b", UrlError::InvalidDomainCharacter},
    {"foo://a^b", UrlError::InvalidDomainCharacter},
    {"foo://a|b", UrlError::InvalidDomainCharacter},
    {"foo://a\\b", UrlError::InvalidDomainCharacter},
    {"foo://%", "foo://%"},
    {"foo://", "foo://"},
    {"foo://:80", UrlError::EmptyHost},
    {"foo://[::1]:80/x", "foo://[::1]:80/x"},
    {"foo://[::1", UrlError::InvalidIpv6Address},
    {"foo://1.2.3.4.5", "foo://1.2.3.4.5"},
    {"foo://0x7f.1", "foo://0x7f.1"},
    {"foo://a\x01""b", "foo://a%01b"},
};

// The IPv4 parser: decimal, octal and hexadecimal parts, fewer than four parts, range and overflow.
const UrlCase kIpv4Cases[] = {
    {"http://127.0.0.1", "http://127.0.0.1/"},
    {"http://0x7f.1", "http://127.0.0.1/"},
    {"http://0177.0.0.1", "http://127.0.0.1/"},
    {"http://0x7F000001", "http://127.0.0.1/"},
    {"http://2130706433", "http://127.0.0.1/"},
    {"http://127.1", "http://127.0.0.1/"},
    {"http://127.0.1", "http://127.0.0.1/"},
    {"http://1.0x", "http://1.0.0.0/"},
    {"http://0x", "http://0.0.0.0/"},
    {"http://00000000000000000000000001", "http://0.0.0.1/"},
    {"http://4294967295", "http://255.255.255.255/"},
    {"http://4294967296", UrlError::InvalidIpv4Address},
    {"http://0xffffffff", "http://255.255.255.255/"},
    {"http://0x100000000", UrlError::InvalidIpv4Address},
    {"http://1.0xffffff", "http://1.255.255.255/"},
    {"http://1.0x1000000", UrlError::InvalidIpv4Address},
    {"http://1.1.0xffff", "http://1.1.255.255/"},
    {"http://1.1.1.256", UrlError::InvalidIpv4Address},
    {"http://256.1.1.1", UrlError::InvalidIpv4Address},
    {"http://1.2.3.4.", "http://1.2.3.4/"},
    {"http://1.2.3.4..", "http://1.2.3.4../"},
    {"http://1.2.3.4.5", UrlError::InvalidIpv4Address},
    {"http://1..2", UrlError::InvalidIpv4Address},
    {"http://09", UrlError::InvalidIpv4Address},
    {"http://1.2.3.08", UrlError::InvalidIpv4Address},
    {"http://0.0.0.0x100", UrlError::InvalidIpv4Address},
    {"http://1.2.3.a", "http://1.2.3.a/"},
    {"http://a.1", UrlError::InvalidIpv4Address},
    {"http://a.0x", UrlError::InvalidIpv4Address},
    {"http://1.a", "http://1.a/"},
    {"http://999999999999999999999", UrlError::InvalidIpv4Address},
    {"http://%31%32%37.0.0.1", "http://127.0.0.1/"},
    {"http://１２７.０.０.１", "http://127.0.0.1/"},
    {"http://0X7F.00.0.01", "http://127.0.0.1/"},
    {"http://1.2.3.0X", "http://1.2.3.0/"},
    {"http://0x.0x.0", "http://0.0.0.0/"},
    {"http://4.3.2.1:8086/api", "http://4.3.2.1:8086/api"},
};

// The IPv6 parser and serializer: compression, embedded IPv4, failures.
const UrlCase kIpv6Cases[] = {
    {"http://[::1]", "http://[::1]/"},
    {"http://[::]", "http://[::]/"},
    {"http://[0:0:0:0:0:0:0:0]", "http://[::]/"},
    {"http://[1:0:0:1:0:0:0:1]", "http://[1:0:0:1::1]/"},
    {"http://[1:0:0:1:0:0:1:1]", "http://[1::1:0:0:1:1]/"},
    {"http://[1:2:3:4:5:6:0:8]", "http://[1:2:3:4:5:6:0:8]/"},
    {"http://[ABCD:EF01::]", "http://[abcd:ef01::]/"},
    {"http://[0001:02::]", "http://[1:2::]/"},
    {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/"},
    {"http://[::1.2.3.4]", "http://[::102:304]/"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]", UrlError::InvalidIpv6Address},
    {"http://[::1.2.3]", UrlError::InvalidIpv6Address},
    {"http://[::1.2.3.04]", UrlError::InvalidIpv6Address},
    {"http://[::1.2.3.256]", UrlError::InvalidIpv6Address},
    {"http://[::1.2..3]", UrlError::InvalidIpv6Address},
    {"http://[12345::]", UrlError::InvalidIpv6Address},
    {"http://[1:::2]", UrlError::InvalidIpv6Address},
    {"http://[:1]", UrlError::InvalidIpv6Address},
    {"http://[1:]", UrlError::InvalidIpv6Address},
    {"http://[1:2:3:4:5:6:7:8:9]", UrlError::InvalidIpv6Address},
    {"http://[1:2:3:4:5:6:7]", UrlError::InvalidIpv6Address},
    {"http://[::1%25eth0]", UrlError::InvalidIpv6Address},
    {"http://[v1.x]", UrlError::InvalidIpv6Address},
    {"http://[::1", UrlError::InvalidIpv6Address},
    {"http://[]", UrlError::InvalidIpv6Address},
    {"http://[", UrlError::InvalidIpv6Address},
    {"http://[::1]x", UrlError::InvalidIpv6Address},
    {"http://[:]", UrlError::InvalidIpv6Address},
    {"http://[1::2::3]", UrlError::InvalidIpv6Address},
    {"http://[1.2.3.4]", UrlError::InvalidIpv6Address},
    {"http://[::1.]", UrlError::InvalidIpv6Address},
    {"http://[::1]:8086/api", "http://[::1]:8086/api"},
    {"http://[1::]", "http://[1::]/"},
    {"http://[::1:0:0]", "http://[::1:0:0]/"},
    {"http://[::%31]", UrlError::InvalidIpv6Address},
};

// Port state: default ports, leading zeros, range, invalid code points.
const UrlCase kPortCases[] = {
    {"http://a:80", "http://a/"},
    {"http://a:0080", "http://a/"},
    {"https://a:443", "https://a/"},
    {"http://a:443", "http://a:443/"},
    {"ws://a:80", "ws://a/"},
    {"wss://a:443", "wss://a/"},
    {"ftp://a:21", "ftp://a/"},
    {"file://a:80", UrlError::InvalidDomainCharacter},
    {"http://a:", "http://a/"},
    {"http://a:65535", "http://a:65535/"},
    {"http://a:65536", UrlError::InvalidPort},
    {"http://a:99999", UrlError::InvalidPort},
    {"http://a:0", "http://a:0/"},
    {"http://a:08086", "http://a:8086/"},
    {"http://a:000000000000000000000080", "http://a/"},
    {"http://a:99999999999999999999", UrlError::InvalidPort},
    {"http://a:1a", UrlError::InvalidPort},
    {"http://a:-1", UrlError::InvalidPort},
    {"http://a:80:81", UrlError::InvalidPort},
    {"foo://a:80", "foo://a:80"},
    {"http://a: 80", UrlError::InvalidPort},
    {"http://localhost:99999/api/v3/write_lp", UrlError::InvalidPort},
    {"http://a:8086?x", "http://a:8086/?x"},
    {"http://a:8086#f", "http://a:8086/#f"},
    {"http://a:8086\\p", "http://a:8086/p"},
};

// File, file slash and file host states: Windows drive letters, "localhost".
const UrlCase kFileCases[] = {
    {"file:///C:/x", "file:///C:/x"},
    {"file://C:/x", "file:///C:/x"},
    {"file:C|/x", "file:///C:/x"},
    {"file:/C|/x", "file:///C:/x"},
    {"file:///C|/..", "file:///C:/"},
    {"file:C:/../..", "file:///C:/"},
    {"file://a/C:/..", "file://a/C:/"},
    {"file://host/C|/x", "file://host/C:/x"},
    {"file:C|", "file:///C:"},
    {"file:c:\\a", "file:///c:/a"},
    {"file://localhost/x", "file:///x"},
    {"file://LOCALHOST/x", "file:///x"},
    {"file://example.com/x", "file://example.com/x"},
    {"file://[::1]/x", "file://[::1]/x"},
    {"file://127.1/x", "file://127.0.0.1/x"},
    {"file:", "file:///"},
    {"file:?q", "file:///?q"},
    {"file:#f", "file:///#f"},
    {"file:////x", "file:////x"},
    {"file:foo", "file:///foo"},
    {"file:\\\\host\\share", "file://host/share"},
    {"file:///a/../C:/x", "file:///C:/x"},
    {"file:///C:/../../x", "file:///C:/x"},
    {"file://a%2fb/", UrlError::InvalidDomainCharacter},
    {"http://a/C|", "http://a/C|"},
    {"file://C|", "file:///C:"},
};

// Path start, path and opaque path states: dot segments (also percent-encoded), the path
// percent-encode set.
const UrlCase kPathCases[] = {
    {"http://a/b/./c", "http://a/b/c"},
    {"http://a/b/../c", "http://a/c"},
    {"http://a/..", "http://a/"},
    {"http://a/../../x", "http://a/x"},
    {"http://a/b/..", "http://a/"},
    {"http://a/b/.", "http://a/b/"},
    {"http://a/%2e/b", "http://a/b"},
    {"http://a/%2E%2e/b", "http://a/b"},
    {"http://a/.%2E/x", "http://a/x"},
    {"http://a/%2e.", "http://a/"},
    {"http://a/%2e%2", "http://a/%2e%2"},
    {"http://a/...", "http://a/..."},
    {"http://a/.x", "http://a/.x"},
    {"http://a/x y\"<>`{}^|", "http://a/x%20y%22%3C%3E%60%7B%7D^|"},
    {"http://a/ü", "http://a/%C3%BC"},
    {"http://a/%7e", "http://a/%7e"},
    {"http://a/\x01""\x7f""", "http://a/%01%7F"},
    {"http://a//b//", "http://a//b//"},
    {"http://a\\b\\c", "http://a/b/c"},
    {"foo://a/b\\c", "foo://a/b\\c"},
    {"foo:/a/./b/../c", "foo:/a/c"},
    {"foo:/..//p", "foo:/.//p"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    {"foo://h/a/..", "foo://h/"},
    {"foo://h/./x", "foo://h/x"},
    {"sc:a/./b", "sc:a/./b"},
    {"data:text/plain,a b", "data:text/plain,a b"},
    {"data:a\x01""b\x7f""ü", "data:a%01b%7F%C3%BC"},
    {"http://a/;x=1/?", "http://a/;x=1/?"},
};

// Query state: the query and special-query percent-encode sets.
const UrlCase kQueryCases[] = {
    {"http://a/?x y\"<>'", "http://a/?x%20y%22%3C%3E%27"},
    {"foo://a/?x y\"<>'", "foo://a/?x%20y%22%3C%3E'"},
    {"http://a?ü", "http://a/?%C3%BC"},
    {"http://a/?`{}^|\\", "http://a/?`{}^|\\"},
    {"http://a/?", "http://a/?"},
    {"http://a/??", "http://a/??"},
    {"http://a/?%zz", "http://a/?%zz"},
    {"http://a/?a=1&b=2", "http://a/?a=1&b=2"},
    {"mailto:x?subject=a b", "mailto:x?subject=a%20b"},
};

// Fragment state: the fragment percent-encode set.
const UrlCase kFragmentCases[] = {
    {"http://a/#x y\"<>`", "http://a/#x%20y%22%3C%3E%60"},
    {"http://a/#", "http://a/#"},
    {"http://a/#a#b", "http://a/#a#b"},
    {"http://a/#ü", "http://a/#%C3%BC"},
    {"http://a/#{}'?", "http://a/#{}'?"},
    {"mailto:x#f g", "mailto:x#f%20g"},
    {"http://a/#\x01""", "http://a/#"},
};

// Domain to ASCII: UTS #46 mapping, deviations kept, CheckHyphens and VerifyDnsLength off,
// ContextJ, Bidi, Punycode labels.
const UrlCase kIdnaCases[] = {
    {"http://Bücher.de", "http://xn--bcher-kva.de/"},
    {"http://faß.de", "http://xn--fa-hia.de/"},
    {"http://ß", "http://xn--zca/"},
    {"http://ς", "http://xn--3xa/"},
    {"http://☃.net", "http://xn--n3h.net/"},
    {"http://💩.la", "http://xn--ls8h.la/"},
    {"http://ＡＢＣ", "http://abc/"},
    {"http://a。b", "http://a.b/"},
    {"http://a．b｡c", "http://a.b.c/"},
    {"http://Ⅻ", "http://xii/"},
    {"http://XN--ZCA.de", "http://xn--zca.de/"},
    {"http://xn--ls8h", "http://xn--ls8h/"},
    {"http://ab--c", "http://ab--c/"},
    {"http://-x", "http://-x/"},
    {"http://x-", "http://x-/"},
    {"http://xn--ab--", "http://xn--ab--/"},
    {"http://xn--a", UrlError::IdnaError},
    {"http://xn--", UrlError::IdnaError},
    {"http://xn--zca.xn--", UrlError::IdnaError},
    {"http://a\u200cb", UrlError::IdnaError},
    {"http://\u0301x", UrlError::IdnaError},
    {"http://x\u200d", UrlError::IdnaError},
    {"http://\u0600", UrlError::IdnaError},
    {"http://a\u0301", "http://xn--1ca/"},
    {"http://क्\u200dष", "http://xn--11b2ezcw70k/"},
    {"http://ශ්\u200dරී", "http://xn--10cl1a0b660p/"},
    {"http://ب\u200cب", "http://xn--ngba799q/"},
    {"http://عربي.com", "http://xn--ngbrx4e.com/"},
    {"http://a.ع", "http://a.xn--4gb/"},
    {"http://عa", UrlError::IdnaError},
    {"http://ع1١", UrlError::IdnaError},
    {"http://%E2%98%83", "http://xn--n3h/"},
    {"http://㈀", "http://xn--()-dmk/"},
    {"http://\u00ad", UrlError::EmptyHost},
    {"http://ﷺ", UrlError::IdnaError},
    {"http://a\u00adb", "http://ab/"},
    {"http://İ", "http://xn--i-9bb/"},
    {"http://\ufeffa", "http://a/"},
    {"http://xn--bcher-kva.de", "http://xn--bcher-kva.de/"},
    {"http://xn--BCHER-KVA.de", "http://xn--bcher-kva.de/"},
    {"http://xn--u-ccb", UrlError::IdnaError},
    {"http://⑴", "http://(1)/"},
};
// Where Node.js 20's parser departs from the standard (see test/url_differential.test.mjs).
const UrlCase kStandardNotNodeCases[] = {
    // Path state 1.2: a double-dot segment shortens the path and, at its end, appends an empty
    // segment. Node.js drops that segment when the path was left empty.
    {"foo://h/..", "foo://h/"},
    {"foo:/..", "foo:/"},
    {"foo://h/..?q#f", "foo://h/?q#f"},
    // Shortening keeps only a first segment that is exactly a normalized drive letter; Node.js
    // keeps one that starts with one.
    {"file:///c:x/..", "file:///"},
    // The Bidi rule holds for every label of a Bidi domain name; Node.js checks less.
    {"http://1\u0639\u0631\u0628\u064a", UrlError::IdnaError},  // starts with an EN character
    {"http://a\u0639", UrlError::IdnaError},                    // an AL character in an LTR label
    {"http://\u0661\u0662", UrlError::IdnaError},               // starts with an AN character
    {"http://1.\u05d0", UrlError::IdnaError},                   // label "1" of a Bidi domain name
    // Validity criterion 6: no label begins with a combining mark (U+0C3C, Unicode 14).
    {"http://\u0c3c", UrlError::IdnaError},
    // UTF-8 decoding of the percent-decoded host gives U+FFFD, which IDNA disallows (Node.js
    // gives "http://NaNf/" and "http://3/").
    {"http://%ff", UrlError::IdnaError},
    {"http://%c3/", UrlError::IdnaError},
};
// clang-format on

TEST(UrlParser, SchemeStates) { expect_cases(kSchemeCases); }
TEST(UrlParser, SpecialAuthorityStates) { expect_cases(kSpecialAuthorityCases); }
TEST(UrlParser, Credentials) { expect_cases(kCredentialsCases); }
TEST(UrlParser, Hosts) { expect_cases(kHostCases); }
TEST(UrlParser, OpaqueHosts) { expect_cases(kOpaqueHostCases); }
TEST(UrlParser, Ipv4Addresses) { expect_cases(kIpv4Cases); }
TEST(UrlParser, Ipv6Addresses) { expect_cases(kIpv6Cases); }
TEST(UrlParser, Ports) { expect_cases(kPortCases); }
TEST(UrlParser, FileUrls) { expect_cases(kFileCases); }
TEST(UrlParser, Paths) { expect_cases(kPathCases); }
TEST(UrlParser, Queries) { expect_cases(kQueryCases); }
TEST(UrlParser, Fragments) { expect_cases(kFragmentCases); }
TEST(UrlParser, DomainToAscii) { expect_cases(kIdnaCases); }
TEST(UrlParser, StandardWhereNodeDiffers) { expect_cases(kStandardNotNodeCases); }

TEST(UrlParser, LabelsHaveNoLengthLimit) {
  const std::string ascii(100, 'a');
  auto url = parse_exact("http://" + ascii + ".com");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://" + ascii + ".com/");

  // A 64-byte Punycode label, longer than DNS allows.
  auto unicode = parse_exact("http://\xc3\xa4" + std::string(70, 'a'));
  ASSERT_TRUE(unicode.ok());
  EXPECT_EQ(unicode->href(), "http://xn--" + std::string(70, 'a') + "-41f/");
}

// One targeted case per failure kind, with its printed name.
TEST(UrlParser, EachFailureKindHasItsName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://", "EmptyHost"},
      {"http://xn--a", "IdnaError"},
      {"http://localhost:99999/api/v3/write_lp", "InvalidPort"},
      {"http://1.2.3.256", "InvalidIpv4Address"},
      {"http://[::1", "InvalidIpv6Address"},
      {"http://a b", "InvalidDomainCharacter"},
      {"/api/v3/write_lp", "RelativeUrlWithoutBase"},
  };
  for (const auto& [input, name] : cases) {
    auto url = parse_exact(input);
    ASSERT_FALSE(url.ok()) << input;
    EXPECT_EQ(url_error_name(url.error()), name) << input;
  }
}

// A text over 4 GiB: mapped, never touched, so it costs no memory.
TEST(UrlParser, TextOverFourGibibytesIsOverflow) {
  const size_t size = (size_t{1} << 32) + 1;
  void* block = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  auto url = parse_url(std::string_view(static_cast<const char*>(block), size));
  munmap(block, size);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), UrlError::Overflow);
  EXPECT_EQ(url_error_name(url.error()), "Overflow");
}

TEST(UrlParser, ComponentsOfASpecialUrl) {
  auto url = parse_exact("HTTPS://us%40er:p%3Ass@Example.COM:8443/a/b?q=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "https://us%40er:p%3Ass@example.com:8443/a/b?q=1#f");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->username(), "us%40er");
  EXPECT_EQ(url->password(), "p%3Ass");
  EXPECT_EQ(url->host_kind(), HostKind::Domain);
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
}

TEST(UrlParser, ComponentsThatAreAbsentOrEmpty) {
  auto url = parse_exact("http://h:80/");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->has_credentials());
  EXPECT_EQ(url->username(), "");
  EXPECT_EQ(url->password(), "");
  EXPECT_EQ(url->port(), std::nullopt);  // the default port
  EXPECT_EQ(url->path_segments(), (std::vector<std::string_view>{""}));
  EXPECT_EQ(url->query(), std::nullopt);
  EXPECT_EQ(url->fragment(), std::nullopt);

  auto empty = parse_exact("http://:pw@h/?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->has_credentials());
  EXPECT_EQ(empty->username(), "");
  EXPECT_EQ(empty->password(), "pw");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
}

TEST(UrlParser, HostKinds) {
  const std::tuple<std::string_view, HostKind, std::optional<std::string_view>> cases[] = {
      {"http://example.com", HostKind::Domain, "example.com"},
      {"http://0x7f.1", HostKind::Ipv4, "127.0.0.1"},
      {"http://[::1]:8086", HostKind::Ipv6, "[::1]"},
      {"foo://Host", HostKind::Opaque, "Host"},
      {"file:///x", HostKind::Empty, ""},
      {"file://localhost/x", HostKind::Empty, ""},
      {"foo://", HostKind::Empty, ""},
      {"mailto:x", HostKind::None, std::nullopt},
      // No scheme written: "localhost" is the scheme and "8080/api" an opaque path.
      {"localhost:8080/api", HostKind::None, std::nullopt},
  };
  for (const auto& [input, kind, host] : cases) {
    auto url = parse_exact(input);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->host_kind(), kind) << input;
    EXPECT_EQ(url->host(), host) << input;
  }
  auto opaque = parse_exact("localhost:8080/api");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->scheme(), "localhost");
  EXPECT_EQ(opaque->path(), "8080/api");
  EXPECT_TRUE(opaque->path_segments().empty());
}

// A host-less URL whose path starts with an empty segment: "/." keeps the path from reading as an
// authority, and is no part of the path.
TEST(UrlParser, PathOfAHostlessUrlBehindDotSlash) {
  auto url = parse_exact("web+demo:/.//not-a-host/?q");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "web+demo:/.//not-a-host/?q");
  EXPECT_EQ(url->path(), "//not-a-host/");
  EXPECT_EQ(url->host(), std::nullopt);
  EXPECT_EQ(url->query(), "q");
}

}  // namespace
}  // namespace morvex::url
