// The URL of a write: the server address followed by the write path, with the query pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/error.h"
#include "url/url.h"
#include "write/options.h"

namespace morvex::write {

inline constexpr std::string_view kV3WritePath = "/api/v3/write_lp";
inline constexpr std::string_view kV2WritePath = "/api/v2/write";

struct WriteUrl {
  url::Url url;
  std::optional<WriteOptions> options;  // handed back: the request still needs their headers
};

// `address` + "/api/v3/write_lp" (noSync true, and without options) or "/api/v2/write", parsed as
// a WHATWG URL, then the pairs ("db" or "bucket", "precision", "org" when given) appended
// form-urlencoded. On a parse failure prints "Error occurred in get_write_path: <kind>" to
// standard output and fails with GenericFailure "Error parsing URL".
binding::Result<WriteUrl> get_write_path(std::string_view address, std::string database, std::optional<std::string> org,
                                         std::optional<WriteOptions> options);

}  // namespace morvex::write
