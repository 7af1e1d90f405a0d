// One point as one line of line protocol: escaping, value texts, timestamps and the line itself.
// Pure code without Node-API, shared by Point.toLineProtocol and the native tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "point/point_data.h"

namespace morvex::point {

// The unit of a timestamp read from the clock, numbered as the members of TimeUnitV2.
enum class TimeUnit : uint8_t { Second = 0, Millisecond = 1, Microsecond = 2, Nanosecond = 3 };

// Default tags of a rendering: unordered, as they come from a JavaScript object.
using DefaultTags = std::unordered_map<std::string, std::string>;

// Each escaper appends `text` with a backslash before every backslash and before each of its
// characters: MeasurementEscape comma and space; KeyEscape comma, equals sign and space;
// StringFieldEscape double quote.
void append_measurement_escaped(std::string& out, std::string_view text);
void append_key_escaped(std::string& out, std::string_view text);
void append_string_field_escaped(std::string& out, std::string_view text);

// The value text of a field: "1.5", "-3i", "7u", "\"text\"", "true".
void format_field_value(std::string& out, const PointFieldValue& value);

// A time since the Unix epoch; nanoseconds from 0 to 999,999,999.
struct UnixTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

UnixTime read_real_time_clock();

// The longest text of write_unix_time: (2^63 - 1) s in nanoseconds has 28 digits.
inline constexpr size_t kMaxUnixTimeLength = 28;

// Writes the decimal digits of `time` counted in `unit` (nanoseconds when absent), computed in
// 128-bit arithmetic; a time before the epoch counts as 0. Returns the end of the text.
char* write_unix_time(char* out, UnixTime time, std::optional<TimeUnit> unit);

// Renders the point into `out` (cleared first). False, with `out` unspecified, when the point
// forms no line: no measurement or no field. A stored timestamp is written as it is; otherwise
// the real-time clock is read and counted in `unit`. A default tag whose name is one of the
// point's own tags, or empty, is not written; the point's own tags follow the defaults.
bool render_line(const PointData& point, std::optional<TimeUnit> unit, const DefaultTags* default_tags,
                 std::string& out);

std::optional<std::string> to_line_protocol(const PointData& point, std::optional<TimeUnit> unit,
                                            const DefaultTags* default_tags);

// True when `text` holds a line feed or a carriage return: either would end the line early and
// let the rest of the text pass as lines of its own.
bool has_line_break(std::string_view text);

// A name as messages quote it: line feed and carriage return shown as \n and \r, cut after 64 bytes.
std::string name_for_message(std::string_view name);

}  // namespace morvex::point
