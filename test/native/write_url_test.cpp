/*
 * Checks the URL that get_write_path builds from an address, a database, an optional org and
 * options, and what it reports when the address does not parse. In these cases, missing options or
 * a true no_sync lead to the v3 path with "db", while options with no_sync false or unset lead to
 * the v2 path with "bucket".
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "write/write_url.h"

namespace morvex::write {
namespace {

// Options with no_sync unset are not the same as no options: the first gives the v2 path, the
// second v3. An unset precision ends up as nanosecond in both.
WriteOptions given(std::optional<bool> no_sync, std::optional<Precision> precision = std::nullopt) {
  WriteOptions options;
  options.gzip = false;
  options.no_sync = no_sync;
  options.precision = precision;
  return options;
}

TEST(WriteUrlTest, PathsPairsAndUnits) {
  struct Case {
    std::string address;
    std::string database;
    std::optional<std::string> org;
    std::optional<WriteOptions> options;
    std::string href;
  };
  const std::string base = "http://localhost:8086";
  // The unit's spelling follows the path: "second" on v3 but "ms" on v2. An empty org is still
  // sent as "org=", whereas nullopt leaves the pair out.
  const Case cases[] = {
      {base, "metrics", std::nullopt, std::nullopt, base + "/api/v3/write_lp?db=metrics&precision=nanosecond"},
      {base, "metrics", std::nullopt, given(std::nullopt), base + "/api/v2/write?bucket=metrics&precision=nanosecond"},
      {base, "metrics", "acme", given(true, Precision(client::TimeUnitV3::Second)),
       base + "/api/v3/write_lp?db=metrics&precision=second&org=acme"},
      {base, "metrics", std::nullopt, given(false, Precision(client::TimeUnitV2::Millisecond)),
       base + "/api/v2/write?bucket=metrics&precision=ms"},
      {base, "metrics", "", std::nullopt, base + "/api/v3/write_lp?db=metrics&precision=nanosecond&org="},
      {base, "a b&c/d", std::nullopt, std::nullopt, base + "/api/v3/write_lp?db=a+b%26c%2Fd&precision=nanosecond"},
      // Nothing is merged at the seam; the URL rules normalize the result.
      {base + "/", "m", std::nullopt, std::nullopt, base + "//api/v3/write_lp?db=m&precision=nanosecond"},
      {"HTTP://LocalHost:80", "m", std::nullopt, std::nullopt, "http://localhost/api/v3/write_lp?db=m&precision=nanosecond"},
      // No host: the URL parses with the scheme "localhost"; the request fails later.
      {"localhost:8080", "m", std::nullopt, std::nullopt, "localhost:8080/api/v3/write_lp?db=m&precision=nanosecond"},
  };
  for (const Case& c : cases) {
    auto url = get_write_path(c.address, c.database, c.org, c.options);
    ASSERT_TRUE(url.ok()) << c.address;
    EXPECT_EQ(url->url.href(), c.href);
  }
}

TEST(WriteUrlTest, ParseFailuresPrintTheirKind) {
  struct Case {
    std::string address;
    std::string line;
  };
  // The path is added before parsing, so the empty address fails as a relative URL.
  const Case cases[] = {
      {"", "Error occurred in get_write_path: RelativeUrlWithoutBase\n"},
      {"http://localhost:99999", "Error occurred in get_write_path: InvalidPort\n"},
      {"http://[::1", "Error occurred in get_write_path: InvalidIpv6Address\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    auto url = get_write_path(c.address, "m", std::nullopt, std::nullopt);
    // Reading the output also ends the capture, so it comes before the ASSERT, which could leave
    // the test with stdout still captured.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    ASSERT_FALSE(url.ok());
    // Status and reason are the same for each failure here, so just the printed line tells the
    // kinds apart.
    EXPECT_EQ(url.error().status, binding::BindingStatus::GenericFailure);
    EXPECT_EQ(url.error().reason, "Error parsing URL");
  }
}

}  // namespace
}  // namespace morvex::write
