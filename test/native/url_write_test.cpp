// What the write request needs of a URL: the form-urlencoded query pairs appended to the address's
// query, the credentials taken out percent-decoded, and the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/percent_encoding.h"
#include "url/url.h"

namespace morvex::url {
namespace {

// ASCII letters, digits and the four marks * - . _ pass through unchanged, a space becomes +, and
// other bytes become % with two uppercase hex digits. A literal + therefore has to come out as
// %2B, or a reader would take it for a space.
TEST(FormUrlencoded, ByteSerializer) {
  // The row that starts with a NUL byte passes its length, 3, because a view built from the bare
  // literal would stop at the NUL and be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a b&c/d", "a+b%26c%2Fd"},
      {"metrics", "metrics"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()+=,;:@?#[]%", "%7E%21%27%28%29%2B%3D%2C%3B%3A%40%3F%23%5B%5D%25"},
      {"\xc3\xbc", "%C3%BC"},  // each byte of the UTF-8 form
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& [bytes, encoded] : cases) {
    // A new string for each row keeps the output of one row out of the next comparison.
    std::string out;
    append_form_urlencoded(out, bytes);
    EXPECT_EQ(out, encoded);
  }
}

TEST(FormUrlencoded, PairsJoinedByAmpersand) {
  // An empty value keeps its equals sign, so org still appears as "org=", while an empty list
  // gives no text at all.
  const QueryPair pairs[] = {{"db", "a b&c/d"}, {"precision", "nanosecond"}, {"org", ""}};
  EXPECT_EQ(form_urlencoded_serialize(pairs), "db=a+b%26c%2Fd&precision=nanosecond&org=");
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

struct AppendCase {
  std::string_view address;
  std::string_view href;
};

TEST(AppendQueryPairs, AfterTheAddressQueryAndBeforeItsFragment) {
  const QueryPair pairs[] = {{"db", "metrics"}, {"precision", "nanosecond"}};
  const AppendCase cases[] = {
      {"http://localhost:8086/api/v3/write_lp",
       "http://localhost:8086/api/v3/write_lp?db=metrics&precision=nanosecond"},
      // "?" only when there is no query; "&" only after a query that is not empty.
      {"http://h/api?x=1", "http://h/api?x=1&db=metrics&precision=nanosecond"},
      {"http://h/api?", "http://h/api?db=metrics&precision=nanosecond"},
      {"http://h/api#frag", "http://h/api?db=metrics&precision=nanosecond#frag"},
      {"http://h/api?x#frag", "http://h/api?x&db=metrics&precision=nanosecond#frag"},
      {"http://h/api?#", "http://h/api?db=metrics&precision=nanosecond#"},
      {"localhost:8080/api/v3/write_lp", "localhost:8080/api/v3/write_lp?db=metrics&precision=nanosecond"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.address);
    // A failed parse has to end the test here, because the lines below use the parsed URL.
    ASSERT_TRUE(url.ok()) << c.address;
    url->append_query_pairs(pairs);
    EXPECT_EQ(url->href(), c.href);
    // The text could be right while query() or fragment() still described the URL before the
    // append, so a fresh parse of the same text serves as the reference.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), c.href);
    EXPECT_EQ(url->query(), again->query());
    EXPECT_EQ(url->fragment(), again->fragment());
  }
}

TEST(AppendQueryPairs, TwiceAndNothing) {
  auto url = parse_url("http://h/w#f");
  ASSERT_TRUE(url.ok());
  // No pairs means no change: not even a bare "?" may appear before the fragment.
  url->append_query_pairs({});
  EXPECT_EQ(url->href(), "http://h/w#f");
  const QueryPair first[] = {{"bucket", "a b&c/d"}};
  const QueryPair second[] = {{"org", ""}};
  url->append_query_pairs(first);
  // The first call has left a query that is not empty, so this one has to join with "&" and still
  // insert ahead of "#f".
  url->append_query_pairs(second);
  EXPECT_EQ(url->href(), "http://h/w?bucket=a+b%26c%2Fd&org=#f");
  EXPECT_EQ(url->query(), "bucket=a+b%26c%2Fd&org=");
  EXPECT_EQ(url->fragment(), "f");
}

// The write URL: the address text directly followed by the path, nothing merged at the seam.
TEST(AppendQueryPairs, WriteUrlExamples) {
  const QueryPair v3[] = {{"db", "metrics"}, {"precision", "second"}, {"org", "acme"}};
  // The address ends in a slash and the path starts with one, so the parsed path keeps both.
  auto url = parse_url(std::string("http://localhost:8086/") + "/api/v3/write_lp");
  ASSERT_TRUE(url.ok());
  url->append_query_pairs(v3);
  EXPECT_EQ(url->href(), "http://localhost:8086//api/v3/write_lp?db=metrics&precision=second&org=acme");
  EXPECT_EQ(url->path(), "//api/v3/write_lp");

  // Parsing lower-cases the scheme, turns the host into its ASCII form and drops 443, the default
  // port for https.
  auto idn = parse_url(std::string("HTTPS://Bücher.example:443") + "/api/v2/write");
  ASSERT_TRUE(idn.ok());
  EXPECT_EQ(idn->href(), "https://xn--bcher-kva.example/api/v2/write");

  // With an empty address only a path is left, and without a scheme it cannot be parsed on its
  // own.
  auto empty = parse_url(std::string("") + "/api/v3/write_lp");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(url_error_name(empty.error()), "RelativeUrlWithoutBase");
  // Ports end at 65535.
  auto port = parse_url(std::string("http://localhost:99999") + "/api/v3/write_lp");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(url_error_name(port.error()), "InvalidPort");
}

TEST(TakeCredentials, DecodedAndRemovedFromTheUrl) {
  // The escaped "@" and ":" must not act as separators, so the parts are split first and decoded
  // afterwards: "p%3As%20s" gives "p:s s".
  auto url = parse_url("http://us%40er:p%3As%20s@h:8086/p?q#f");
  ASSERT_TRUE(url.ok());
  Credentials credentials = url->take_credentials();
  EXPECT_EQ(credentials.username, "us@er");
  EXPECT_EQ(credentials.password, "p:s s");
  EXPECT_EQ(url->href(), "http://h:8086/p?q#f");
  // Cutting text out ahead of the host shifts everything behind it, so each later part is read
  // back as well as the whole href.
  EXPECT_FALSE(url->has_credentials());
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->port(), 8086);
  EXPECT_EQ(url->path(), "/p");
  EXPECT_EQ(url->query(), "q");
  EXPECT_EQ(url->fragment(), "f");
  // The pairs still go to the right place afterwards.
  const QueryPair pairs[] = {{"db", "x"}};
  url->append_query_pairs(pairs);
  EXPECT_EQ(url->href(), "http://h:8086/p?q&db=x#f");
}

TEST(TakeCredentials, EachPartAlone) {
  // The ":" and "@" must go along with the name or password, even when just one of them is
  // present. The foo row shows that this also holds for a scheme other than http, whose empty path
  // gains no slash.
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
      {"http://user@h/", "user", "", "http://h/"},
      {"http://:pw@h/", "", "pw", "http://h/"},
      {"http://h/", "", "", "http://h/"},
      {"http://%C3%BC:%FF@[::1]/", "\xc3\xbc", "\xff", "http://[::1]/"},  // bytes, not checked as UTF-8
      {"foo://u:p@host", "u", "p", "foo://host"},
  };
  for (const auto& [input, username, password, href] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.ok()) << input;
    Credentials credentials = url->take_credentials();
    EXPECT_EQ(credentials.username, username) << input;
    EXPECT_EQ(credentials.password, password) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

// A "%" without two hex digits after it is copied as it is, and scanning resumes at the very next
// byte: in "%%41" the first "%" stays and "%41" becomes "A". A "+" is not turned into a space, so
// this does not undo the form encoding.
TEST(PercentDecode, OnlyTwoHexDigitsDecode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%41%zz%4", "A%zz%4"}, {"%%41", "%A"}, {"%c3%bc", "\xc3\xbc"}, {"%", "%"}, {"a+b", "a+b"}, {"", ""},
  };
  for (const auto& [input, decoded] : cases) EXPECT_EQ(percent_decode(input), decoded) << input;
}

}  // namespace
}  // namespace morvex::url
