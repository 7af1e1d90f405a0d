// The options of `MorvexDbClient.write`: `WriteOptions` and its `Precision`.
#pragma once

#include <node_api.h>

#include <optional>
#include <string_view>
#include <variant>

#include "binding/js.h"
#include "client/enums.h"

namespace morvex::write {

// V2 carries a TimeUnitV2, V3 a TimeUnitV3.
using Precision = std::variant<client::TimeUnitV2, client::TimeUnitV3>;

struct WriteOptions {
  std::optional<Precision> precision;
  std::optional<binding::TextMap> headers;
  bool gzip = true;  // accepted; the body is always sent uncompressed
  std::optional<bool> no_sync;
  std::optional<binding::TextMap> default_tags;  // accepted; the lines are sent unchanged
};

// The settings of a write without an options object: the v3 path with nanoseconds.
WriteOptions default_write_options();

// Reads `precision`, `headers`, `gzip`, `noSync` and `defaultTags`, in that order.
binding::Result<WriteOptions> write_options_from_js(napi_env env, napi_value value);

// Reads `type` ("V2" or "V3"), then `field0` as a unit of that vocabulary.
binding::Result<Precision> precision_from_js(napi_env env, napi_value value);

// The "precision" query value: the unit's text, "nanosecond" when there is no precision.
std::string_view precision_text(const std::optional<Precision>& precision);

}  // namespace morvex::write
