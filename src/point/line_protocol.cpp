/*
 * Renders a point as one line of text: measurement, tags, fields, then a timestamp. render_line
 * drives the work, appending each part to the caller's string through the escaping helpers,
 * format_field_value and, for a point without a timestamp, write_unix_time on the real-time clock.
 * Which characters get a backslash depends on the position in the line, so each position has its
 * own lookup table. to_line_protocol wraps the same path for callers that want a new string.
 */
#include "point/line_protocol.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "point/float_text.h"

namespace morvex::point {

namespace {

using EscapeTable = std::array<bool, 256>;

// The backslash is in every table, so one in the text is doubled and cannot be mistaken for the
// start of an escape.
constexpr EscapeTable escape_table(std::string_view characters) {
  EscapeTable table{};
  table['\\'] = true;
  for (char c : characters) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr EscapeTable kMeasurementEscape = escape_table(", ");
constexpr EscapeTable kKeyEscape = escape_table(",= ");
constexpr EscapeTable kStringFieldEscape = escape_table("\"");

// Every escaped character is ASCII, so walking bytes walks characters: no byte of a multi-byte
// UTF-8 sequence is below 0x80.
void append_escaped(std::string& out, std::string_view text, const EscapeTable& table) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    if (table[static_cast<unsigned char>(*p)]) {
      out.append(run, p);
      out.push_back('\\');
      // The escaped character opens the next run instead of being written here, which puts the
      // backslash before it: "a b" is appended as "a", a backslash, then " b".
      run = p;
    }
  }
  out.append(run, end);
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars has room to spare.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_tag(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  append_key_escaped(out, name);
  out.push_back('=');
  append_key_escaped(out, value);
}

}  // namespace

void append_measurement_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, kMeasurementEscape);
}
void append_key_escaped(std::string& out, std::string_view text) { append_escaped(out, text, kKeyEscape); }
void append_string_field_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, kStringFieldEscape);
}

// The suffix keeps the numeric kinds apart: the value 5 is written as 5 for a float, 5i for an
// integer and 5u for an unsigned integer.
void format_field_value(std::string& out, const PointFieldValue& value) {
  switch (value.index()) {
    case kFloatField:
      append_float_text(out, std::get<kFloatField>(value));
      break;
    case kIntegerField:
      append_integer(out, std::get<kIntegerField>(value));
      out.push_back('i');
      break;
    case kUIntegerField:
      append_integer(out, std::get<kUIntegerField>(value));
      out.push_back('u');
      break;
    case kStringField:
      out.push_back('"');
      append_string_field_escaped(out, std::get<kStringField>(value));
      out.push_back('"');
      break;
    case kBooleanField:
      out.append(std::get<kBooleanField>(value) ? "true" : "false");
      break;
  }
}

UnixTime read_real_time_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

char* write_unix_time(char* out, UnixTime time, std::optional<TimeUnit> unit) {
  using u128 = unsigned __int128;
  // A time before the epoch is written as 0, since the count is unsigned.
  const bool before_epoch = time.seconds < 0 || time.nanoseconds < 0;
  const u128 seconds = before_epoch ? 0 : static_cast<u128>(time.seconds);
  const u128 nanoseconds = before_epoch ? 0 : static_cast<u128>(time.nanoseconds % 1'000'000'000);
  // The largest 64-bit seconds times 10^9 is about 9.2 x 10^27, beyond 64 bits but within 128; its
  // 28 digits fit the buffer below.
  u128 count = 0;
  // Finer digits are cut off, not rounded: 1 s and 999'999'999 ns give 1 in seconds and 1999 in
  // milliseconds.
  switch (unit.value_or(TimeUnit::Nanosecond)) {
    case TimeUnit::Second:
      count = seconds;
      break;
    case TimeUnit::Millisecond:
      count = seconds * 1'000 + nanoseconds / 1'000'000;
      break;
    case TimeUnit::Microsecond:
      count = seconds * 1'000'000 + nanoseconds / 1'000;
      break;
    case TimeUnit::Nanosecond:
      count = seconds * 1'000'000'000 + nanoseconds;
      break;
  }
  // std::to_chars has no 128-bit overload: write the digits from the right.
  char digits[40];
  char* p = digits + sizeof digits;
  // The test comes last so that a count of zero still writes one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(count % 10));
    count /= 10;
  } while (count != 0);
  const size_t length = static_cast<size_t>(digits + sizeof digits - p);
  std::memcpy(out, p, length);
  return out + length;
}

bool render_line(const PointData& point, std::optional<TimeUnit> unit, const DefaultTags* default_tags,
                 std::string& out) {
  // Cleared before the check, so a false return leaves an empty string and not the previous line
  // of a reused buffer.
  out.clear();
  if (!point.measurement || point.fields.empty()) return false;

  append_measurement_escaped(out, *point.measurement);
  if (default_tags != nullptr) {
    for (const auto& [name, value] : *default_tags) {
      // A tag of the point replaces the default of the same name; writing both would repeat the
      // key in the line.
      if (name.empty() || point.tags.find(name) != point.tags.end()) continue;
      append_tag(out, name, value);
    }
  }
  for (const auto& [name, value] : point.tags) {
    if (!name.empty()) append_tag(out, name, value);
  }

  // The first field gets the space that ends the tag section, later ones a comma. The check above
  // ensures at least one field.
  char separator = ' ';
  for (const auto& [name, value] : point.fields) {
    out.push_back(separator);
    separator = ',';
    append_key_escaped(out, name);
    out.push_back('=');
    format_field_value(out, value);
  }

  out.push_back(' ');
  // A timestamp of the point's own is written unchanged, whatever the unit; the unit scales only
  // the clock's time.
  if (point.timestamp) {
    append_integer(out, *point.timestamp);
  } else {
    char buffer[kMaxUnixTimeLength];
    out.append(buffer, write_unix_time(buffer, read_real_time_clock(), unit));
  }
  return true;
}

std::optional<std::string> to_line_protocol(const PointData& point, std::optional<TimeUnit> unit,
                                            const DefaultTags* default_tags) {
  std::string line;
  if (!render_line(point, unit, default_tags, line)) return std::nullopt;
  return line;
}

// The escape tables leave line breaks as they are, so finding them takes this separate check.
bool has_line_break(std::string_view text) {
  for (char c : text) {
    if (c == '\n' || c == '\r') return true;
  }
  return false;
}

std::string name_for_message(std::string_view name) {
  constexpr size_t kMaxQuoted = 64;
  std::string out;
  // The limit counts bytes of the name, before line breaks grow to two characters. If a two-byte
  // character lies at bytes 63 and 64, the cut moves back to 63 and drops it whole.
  size_t shown = name.size();
  if (shown > kMaxQuoted) {
    // Cut before a character, not inside the bytes of one.
    shown = kMaxQuoted;
    while (shown > 0 && (static_cast<unsigned char>(name[shown]) & 0xC0) == 0x80) --shown;
  }
  for (size_t i = 0; i < shown; ++i) {
    const char c = name[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  if (shown < name.size()) out += "...";
  return out;
}

}  // namespace morvex::point
