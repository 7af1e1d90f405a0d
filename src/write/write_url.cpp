/*
 * Builds the URL of a write as plain text, address then path, and parses it before the query pairs
 * are added, so that their values are encoded apart from the address. Missing options are replaced
 * by one shared default set for choosing path and precision. The caller's own options travel
 * through unchanged, so they come back empty when none were given.
 */
#include "write/write_url.h"

#include <cstdio>
#include <vector>

namespace morvex::write {

WriteOptions default_write_options() {
  WriteOptions options;
  options.precision = Precision(client::TimeUnitV3::Nanosecond);
  options.gzip = true;
  options.no_sync = true;
  return options;
}

std::string_view precision_text(const std::optional<Precision>& precision) {
  if (!precision) return "nanosecond";
  if (const auto* v2 = std::get_if<client::TimeUnitV2>(&*precision)) return client::kTimeUnitV2.text(*v2);
  return client::kTimeUnitV3.text(std::get<client::TimeUnitV3>(*precision));
}

binding::Result<WriteUrl> get_write_path(std::string_view address, std::string database, std::optional<std::string> org,
                                         std::optional<WriteOptions> options) {
  static const WriteOptions kDefaults = default_write_options();
  const WriteOptions& settings = options ? *options : kDefaults;
  // Options given without `no_sync` select the v2 path and "bucket", whereas no options at all
  // select v3 and "db", because the defaults set it to true.
  const bool v3 = settings.no_sync.value_or(false);

  std::string text;
  text.reserve(address.size() + kV3WritePath.size());
  text.append(address);
  text.append(v3 ? kV3WritePath : kV2WritePath);

  url::QueryPair pairs[3] = {{v3 ? "db" : "bucket", database}, {"precision", precision_text(settings.precision)}};
  size_t count = 2;
  if (org) pairs[count++] = {"org", *org};

  auto parsed = url::parse_url(text);
  if (!parsed) {
    std::string line = "Error occurred in get_write_path: ";
    line.append(url::url_error_name(parsed.error()));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return binding::generic_failure("Error parsing URL");
  }
  parsed->append_query_pairs(std::span<const url::QueryPair>(pairs, count));
  return WriteUrl{std::move(parsed).value(), std::move(options)};
}

}  // namespace morvex::write
