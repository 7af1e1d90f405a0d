// The golden streams (written by another Arrow implementation) through the library and unsafe
// serializers: every cell of every batch is compared with the value that the conversion rules
// give for the stream's integration JSON, worked out here from the JSON alone.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "arrow/ipc_reader.h"
#include "arrow_test_support.h"
#include "runtime/runtime.h"
#include "serializer/library_serializer.h"
#include "serializer/unsafe_serializer.h"
#include "serializer_fixtures.h"

namespace morvex::serializer {
namespace {

using nlohmann::json;

// --- Reading the integration JSON ---------------------------------------------------------------

__int128 int_of(const json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned numbers, and
  // a value above the int64_t maximum would not survive the second line. Wide integers given as
  // strings are parsed digit by digit below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  const std::string text = v.get<std::string>();
  const bool negative = !text.empty() && text[0] == '-';
  unsigned __int128 magnitude = 0;
  // Skips the sign and expects only digits after it: "-12" builds 1, then 12, and is negated at
  // the end.
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i)
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
  return negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
}

std::string int_text(__int128 v) {
  const bool negative = v < 0;
  // Negated as an unsigned number, so that even the smallest __int128 has a magnitude that fits.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return (negative ? "-" : "") + digits;
}

bool is_valid(const json& column, int64_t i) {
  // A column without a VALIDITY list has only valid slots.
  auto it = column.find("VALIDITY");
  return it == column.end() || it->at(i).get<int>() != 0;
}

// Text slot i of a Utf8, LargeUtf8 or Utf8View column (views inline their text or point into a
// variadic buffer given in hex).
std::string text_of(const json& column, int64_t i) {
  if (column.contains("DATA")) return column.at("DATA").at(i).get<std::string>();
  const json& view = column.at("VIEWS").at(i);
  if (view.contains("INLINED")) return view.at("INLINED").get<std::string>();
  // The buffer is hex with two characters for each byte, so byte offset 3 starts at character 6.
  // The loop below turns each pair back into one byte.
  const std::string hex = column.at("VARIADIC_DATA_BUFFERS").at(view.at("BUFFER_INDEX").get<size_t>());
  std::string out;
  const size_t offset = view.at("OFFSET").get<size_t>();
  for (size_t k = 0; k < view.at("SIZE").get<size_t>(); ++k)
    out.push_back(static_cast<char>(std::stoi(hex.substr((offset + k) * 2, 2), nullptr, 16)));
  return out;
}

std::string type_name(const json& field) { return field.at("type").at("name").get<std::string>(); }

// Holds pointers into the parsed JSON document, which therefore has to outlive this object.
struct Stream {
  std::map<int64_t, const json*> dictionaries;  // the values column of each dictionary id
};

// A field's value type without its dictionary encoding.
json value_field(const json& field) {
  json out = field;
  // With the key gone, unsafe_cell treats the field as plain values. If it stayed, the lookup in
  // the dictionary column would be taken for another dictionary index.
  out.erase("dictionary");
  return out;
}

// Slot ranges of list-like columns.
std::pair<int64_t, int64_t> range_of(const json& field, const json& column, int64_t i) {
  if (type_name(field) == "fixedsizelist") {
    const int64_t size = field.at("type").at("listSize").get<int64_t>();
    // No offsets are stored: with a list size of 3, slot 2 covers elements 6 to 8. The end of the
    // range is exclusive.
    return {i * size, (i + 1) * size};
  }
  const json& offsets = column.at("OFFSET");
  // Read through int_of because offsets may be given as numbers or as strings.
  return {static_cast<int64_t>(int_of(offsets.at(i))), static_cast<int64_t>(int_of(offsets.at(i + 1)))};
}

// --- The unsafe rules over the JSON -------------------------------------------------------------

bool is_utc(std::string zone) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : zone) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the name "UTC", in upper or lower case, is accepted; an offset such as "+00:00" is not.
  return zone == "utc";
}

// Views are left out: a dictionary of utf8view values does not convert, although a plain utf8view
// column does.
bool is_text_type(const std::string& name) { return name == "utf8" || name == "largeutf8"; }

// Whether a field's type (and every type nested in it) converts, before any value is read.
bool type_converts(const json& field) {
  const std::string name = type_name(field);
  // Comes first because a dictionary field carries the type name of its values. Without this line
  // a dictionary of integers would be judged as a plain integer column.
  if (field.contains("dictionary")) return is_text_type(name);
  if (name == "decimal") return field.at("type").value("bitWidth", 128) == 128;
  // A timestamp without a timezone converts; one with a timezone does so only when it is UTC.
  if (name == "timestamp") return !field.at("type").contains("timezone") || is_utc(field.at("type").at("timezone"));
  if (name == "interval" || name == "union" || name == "runendencoded" || name == "listview" ||
      name == "largelistview") {
    return false;
  }
  if (name == "map") {
    const json& entries = field.at("children").at(0);
    const json& key = entries.at("children").at(0);
    const std::string k = type_name(key);
    // Keys have a shorter list than values: texts, dates, times, durations, 128-bit decimals and
    // timestamps that convert. Integer, boolean and float keys refuse the whole type.
    const bool key_ok = key.contains("dictionary")
                            ? is_text_type(k)
                            : k == "utf8" || k == "largeutf8" || k == "utf8view" || k == "date" || k == "time" ||
                                  k == "duration" || (k == "decimal" && key.at("type").value("bitWidth", 128) == 128) ||
                                  (k == "timestamp" && type_converts(key));
    if (!key_ok) return false;
  }
  // Goes down through lists, structs and map entries, so one refused type deep inside refuses the
  // field.
  for (const json& child : field.value("children", json::array())) {
    if (!type_converts(child)) return false;
  }
  // Binary types also get here. They are refused in unsafe_cell, when a valid value is met, so a
  // binary column that holds only nulls still converts.
  return true;
}

std::string decimal_text(__int128 v, int32_t scale) {
  std::string digits = int_text(v < 0 ? -v : v);
  std::string sign = v < 0 ? "-" : "";
  if (scale == 0) return sign + digits;
  // A negative scale appends zeros: 7 with scale -2 gives "700". Zero stays "0" and does not
  // become "000".
  if (scale < 0) return digits == "0" ? "0" : sign + digits + std::string(static_cast<size_t>(-scale), '0');
  // Pads with zeros so that at least one digit stands before the point. For -5 with scale 2, "5"
  // becomes "005", which is split into "-0.05".
  if (digits.size() <= static_cast<size_t>(scale))
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  return sign + digits.substr(0, digits.size() - static_cast<size_t>(scale)) + "." +
         digits.substr(digits.size() - static_cast<size_t>(scale));
}

// The JSON value of cell i, or nullopt when the value is refused.
std::optional<json> unsafe_cell(const json& field, const json& column, int64_t i, const Stream& stream) {
  // Nulls are answered before the type is looked at, so a null binary cell is fine and the
  // children of a null struct or list are not visited. A JSON null is a result here; only nullopt
  // means refused.
  if (!is_valid(column, i)) return json(nullptr);
  const std::string name = type_name(field);
  if (field.contains("dictionary")) {
    const json& values = *stream.dictionaries.at(field.at("dictionary").at("id").get<int64_t>());
    // The cell's DATA entry is an index into the dictionary's value column. The recursive call
    // checks validity again, so an index that points at a null dictionary value also gives null.
    return unsafe_cell(value_field(field), values, static_cast<int64_t>(int_of(column.at("DATA").at(i))), stream);
  }
  // Stands in for DATA in columns that have none, such as structs and lists, so that `data` can be
  // a reference in all cases.
  static const json kNone;
  const json& data = column.contains("DATA") ? column.at("DATA") : kNone;
  if (name == "null") return json(nullptr);
  if (name == "bool") return data.at(i);
  if (name == "int" || name == "date" || name == "time" || name == "timestamp" || name == "duration") {
    const __int128 v = int_of(data.at(i));
    // Splits by sign as to_json does, which maps UInt and NegInt to the unsigned and signed JSON
    // numbers.
    return v < 0 ? json(static_cast<int64_t>(v)) : json(static_cast<uint64_t>(v));
  }
  if (name == "floatingpoint") {
    const std::string precision = field.at("type").at("precision");
    double v = data.at(i).get<double>();
    // The JSON holds a decimal text read as a double. Narrowing it gives the float that the column
    // stores, so the comparison can be exact.
    if (precision == "SINGLE") v = static_cast<float>(v);
    // JSON has no number for infinity or NaN, so these become null.
    return std::isfinite(v) ? json(v) : json(nullptr);
  }
  if (name == "decimal") return json(decimal_text(int_of(data.at(i)), field.at("type").at("scale").get<int32_t>()));
  if (name == "utf8" || name == "largeutf8" || name == "utf8view") return json(text_of(column, i));
  if (name == "binary" || name == "largebinary" || name == "binaryview" || name == "fixedsizebinary")
    return std::nullopt;
  if (name == "list" || name == "largelist" || name == "fixedsizelist") {
    auto [begin, end] = range_of(field, column, i);
    json out = json::array();
    for (int64_t e = begin; e < end; ++e) {
      auto item = unsafe_cell(field.at("children").at(0), column.at("children").at(0), e, stream);
      // One refused element refuses the list and, through the callers, the whole batch.
      if (!item) return std::nullopt;
      out.push_back(*item);
    }
    return out;
  }
  if (name == "struct") {
    json out = json::object();  // ordered by key bytes; a later member replaces an earlier one
    for (size_t k = 0; k < field.at("children").size(); ++k) {
      // Members share the struct's slot number, so `i` is passed on unchanged.
      auto member = unsafe_cell(field.at("children").at(k), column.at("children").at(k), i, stream);
      if (!member) return std::nullopt;
      out[field.at("children").at(k).at("name").get<std::string>()] = *member;
    }
    return out;
  }
  if (name == "map") {
    const json& entries_field = field.at("children").at(0);
    const json& entries = column.at("children").at(0);
    auto [begin, end] = range_of(field, column, i);
    json out = json::object();
    for (int64_t e = begin; e < end; ++e) {
      auto key = unsafe_cell(entries_field.at("children").at(0), entries.at("children").at(0), e, stream);
      auto value = unsafe_cell(entries_field.at("children").at(1), entries.at("children").at(1), e, stream);
      // A null value is kept as JSON null, but a null key refuses the cell, since an object member
      // needs a name.
      if (!key || !value || key->is_null()) return std::nullopt;
      // Text keys are used as they are, and numeric ones by their JSON text, so a date key 19000
      // becomes "19000". When a key occurs twice, the later value replaces the earlier one.
      out[key->is_string() ? key->get<std::string>() : key->dump()] = *value;
    }
    return out;
  }
  // Reports a type that type_converts let through but that has no rule above, so that the gap
  // shows up as a failure of the test.
  ADD_FAILURE() << "no rule for " << name;
  return std::nullopt;
}

// Brings the serializer's own value tree into the same JSON type as the expected rows, so that
// whole rows can be compared with ==.
json to_json(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return nullptr;
    case JsonValue::Kind::Boolean:
      return value.as_bool();
    case JsonValue::Kind::UInt:
      return value.as_uint();
    case JsonValue::Kind::NegInt:
      return value.as_negative();
    case JsonValue::Kind::Float:
      return value.as_double();
    case JsonValue::Kind::Text:
      return value.as_text();
    case JsonValue::Kind::Array: {
      json out = json::array();
      for (const JsonValue& item : value.as_array()) out.push_back(to_json(item));
      return out;
    }
    case JsonValue::Kind::Object: {
      json out = json::object();
      const JsonObject& object = value.as_object();
      // Names and values are kept in separate lists and belong together by position.
      for (size_t k = 0; k < object.values.size(); ++k) out[object.keys->names[k]] = to_json(object.values[k]);
      return out;
    }
  }
  return nullptr;
}

// --- The library rules over the JSON ------------------------------------------------------------

std::string unit_suffix(const json& type) {
  const std::string unit = type.at("unit");
  if (unit == "SECOND") return "_s";
  // C2 B5 is the micro sign in UTF-8, so microseconds read as "_µs".
  if (unit == "MILLISECOND") return "_ms";
  if (unit == "MICROSECOND") return "_\xC2\xB5s";
  return "_ns";
}

std::string float_text(const char* kind, double v) {
  char text[64];
  // Must use the same format as fixtures::describe, because the two texts are compared as strings.
  std::snprintf(text, sizeof text, "%s(%.17g)", kind, v);
  return text;
}

// The rule for elements inside a list, which is narrower than the one for columns in library_cell.
// A null element is written as "Null", where a null cell in a column is "absent". The null check
// comes before the dictionary check, so a null dictionary element is also "Null".
std::string library_element(const json& field, const json& column, int64_t i) {
  if (!is_valid(column, i) || type_name(field) == "null") return "Null";
  if (field.contains("dictionary")) return "Unsupported";
  const std::string name = type_name(field);
  const json& type = field.at("type");
  static const json kNone;
  const json& data = column.contains("DATA") ? column.at("DATA") : kNone;
  if (name == "bool") return data.at(i).get<bool>() ? "Boolean(true)" : "Boolean(false)";
  // Of the integers, only signed 32 and 64 bit and unsigned 16 bit convert as list elements. An
  // int8 column converts, but a list of int8 gives "Unsupported" for each valid element.
  if (name == "int" && type.at("isSigned").get<bool>() && type.at("bitWidth") == 32)
    return "Int32(" + int_text(int_of(data.at(i))) + ")";
  if (name == "int" && type.at("isSigned").get<bool>() && type.at("bitWidth") == 64)
    return "Int64(" + int_text(int_of(data.at(i))) + ")";
  if (name == "int" && !type.at("isSigned").get<bool>() && type.at("bitWidth") == 16)
    return "UInt16(" + int_text(int_of(data.at(i))) + ")";
  if (name == "floatingpoint" && type.at("precision") == "SINGLE")
    return float_text("Float32", static_cast<float>(data.at(i).get<double>()));
  if (name == "floatingpoint" && type.at("precision") == "DOUBLE")
    return float_text("Float64", data.at(i).get<double>());
  if (name == "utf8" || name == "largeutf8") return "Utf8(" + text_of(column, i) + ")";
  if (name == "utf8view") return "Utf8View(" + text_of(column, i) + ")";
  // Dates, times, half floats, nested lists and the remaining integer widths end here.
  return "Unsupported";
}

std::string library_cell(const json& field, const json& column, int64_t i) {
  const std::string name = type_name(field);
  const json& type = field.at("type");
  // A null column gives the value "Null" in each row, not an absent cell.
  if (name == "null") return "Null";
  if (name == "time") {
    const std::string unit = type.at("unit");
    // 32-bit times go with seconds and milliseconds, 64-bit times with microseconds and
    // nanoseconds. Other pairs give a fixed text, even for null cells, because validity is checked
    // only later.
    const bool allowed = type.at("bitWidth") == 32 ? unit == "SECOND" || unit == "MILLISECOND"
                                                   : unit == "MICROSECOND" || unit == "NANOSECOND";
    if (!allowed) return "Utf8(<unsupported type>)";
  }
  const bool converts =
      !field.contains("dictionary") &&
      (name == "bool" || name == "int" || name == "floatingpoint" || name == "date" || name == "time" ||
       name == "timestamp" || name == "duration" || name == "utf8" || name == "largeutf8" || name == "utf8view" ||
       name == "list" || name == "largelist" || name == "fixedsizelist");
  // Stands before the validity check on purpose: a column that does not convert gives
  // "Unsupported" for its null cells too.
  if (!converts) return "Unsupported";
  if (!is_valid(column, i)) return "absent";
  static const json kNone;
  const json& data = column.contains("DATA") ? column.at("DATA") : kNone;
  if (name == "bool") return data.at(i).get<bool>() ? "Boolean(true)" : "Boolean(false)";
  if (name == "int") {
    static const std::map<std::pair<bool, int>, std::string> kinds = {
        {{true, 8}, "Int8"},   {{true, 16}, "Int16"},   {{true, 32}, "Int32"},   {{true, 64}, "Int64"},
        {{false, 8}, "UInt8"}, {{false, 16}, "UInt16"}, {{false, 32}, "UInt32"}, {{false, 64}, "UInt64"}};
    // Looks the kind name up by sign and width; at() throws for a width outside the table, which
    // ends the test with an error.
    return kinds.at({type.at("isSigned").get<bool>(), type.at("bitWidth").get<int>()}) + "(" +
           int_text(int_of(data.at(i))) + ")";
  }
  if (name == "floatingpoint") {
    const std::string precision = type.at("precision");
    const double v = data.at(i).get<double>();
    if (precision == "DOUBLE") return float_text("Float64", v);
    // Half and single precision both go through float and differ only in the kind name, as in
    // fixtures::describe.
    return float_text(precision == "HALF" ? "Float16" : "Float32", static_cast<float>(v));
  }
  if (name == "date") return (type.at("unit") == "DAY" ? "Date32(" : "Date64(") + int_text(int_of(data.at(i))) + ")";
  if (name == "time") {
    return (type.at("bitWidth") == 32 ? "Int32WithUnit(" : "Int64WithUnit(") + int_text(int_of(data.at(i))) +
           unit_suffix(type) + ")";
  }
  // The timezone plays no part here, unlike in the unsafe rules: a timestamp in a zone other than
  // UTC still gives its number and unit.
  if (name == "timestamp" || name == "duration")
    return "Int64WithUnit(" + int_text(int_of(data.at(i))) + unit_suffix(type) + ")";
  if (name == "utf8view") return "Utf8View(" + text_of(column, i) + ")";
  if (name == "utf8" || name == "largeutf8") return "Utf8(" + text_of(column, i) + ")";
  auto [begin, end] = range_of(field, column, i);
  // Large lists are also labelled "List"; only the fixed-size kind has a name of its own.
  std::string out = name == "fixedsizelist" ? "FixedSizeList[" : "List[";
  for (int64_t e = begin; e < end; ++e) {
    if (e != begin) out += ",";
    out += library_element(field.at("children").at(0), column.at("children").at(0), e);
  }
  return out + "]";
}

// --- The test -----------------------------------------------------------------------------------

class SerializerGoldenTest : public ::testing::TestWithParam<std::string> {
 protected:
  // gtest builds a new fixture object for each test, so each golden stream gets its own runtime.
  runtime::Runtime runtime_{1, 4};
};

TEST_P(SerializerGoldenTest, CellsFollowTheConversionRules) {
  const auto dir = arrow::testing::arrow_testdata_dir() / "golden";
  // Checked before a file is opened, since "missing" is the name that golden_names gives when it
  // finds no streams.
  if (GetParam() == "missing") GTEST_SKIP() << "no test data in " << dir;
  auto decoded = arrow::read_ipc_stream(arrow::testing::read_file(dir / (GetParam() + ".stream")));
  // Fatal on purpose, because the code below dereferences `decoded`.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const json expected = json::parse(arrow::testing::gunzip_file(dir / (GetParam() + ".json.gz")));
  const json& fields = expected.at("schema").at("fields");
  Stream stream;
  if (expected.contains("dictionaries")) {
    for (const json& d : expected.at("dictionaries")) {
      // Stores the address of a column inside `expected`, which stays alive and unchanged until
      // the test ends.
      stream.dictionaries.emplace(d.at("id").get<int64_t>(), &d.at("data").at("columns").at(0));
    }
  }
  bool stream_converts = true;
  // Decided once from the schema, so a refused type refuses each batch of the stream, even one
  // without rows.
  for (const json& field : fields) stream_converts = stream_converts && type_converts(field);

  // A mismatch stops the test here, as the loop uses the same index for both lists.
  ASSERT_EQ(decoded->batches.size(), expected.at("batches").size());
  for (size_t b = 0; b < decoded->batches.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    const arrow::RecordBatch& batch = decoded->batches[b];
    const json& columns = expected.at("batches").at(b).at("columns");
    const int64_t rows = batch.num_rows;

    // Library: one row per row; each name once, in column order, holding the last column's cell.
    auto library = rows_from_batch(runtime_, batch);
    ASSERT_TRUE(library.ok());
    ASSERT_EQ(library->size(), static_cast<size_t>(rows));
    for (int64_t m = 0; m < rows; ++m) {
      std::map<std::string, std::string> want;
      // Assigning by name keeps the last of several columns with the same name, which is the rule
      // being tested. A plain emplace would keep the first one.
      for (size_t c = 0; c < fields.size(); ++c) want[fields[c].at("name")] = library_cell(fields[c], columns.at(c), m);
      const ValueRow& row = (*library)[static_cast<size_t>(m)];
      // The sizes are compared first; after that, at() below finds each name in `want` unless the
      // serializer gave an unknown one.
      ASSERT_EQ(row.cells.size(), want.size());
      for (size_t k = 0; k < row.cells.size(); ++k) {
        // An empty cell stands for a null, and "absent" is the word library_cell uses for it.
        const std::string got = row.cells[k] ? fixtures::describe(*row.cells[k]) : "absent";
        EXPECT_EQ(got, want.at(row.names->names[k])) << "row " << m << " column " << row.names->names[k];
      }
    }

    // Unsafe: the whole batch, or nothing when a type or a value is refused.
    std::vector<json> want_rows;
    bool refused = !stream_converts;
    // Both loops stop at the first refused cell. The rows gathered by then are incomplete, but
    // they are not used when `refused` is set.
    for (int64_t m = 0; m < rows && !refused; ++m) {
      json row = json::object();
      for (size_t c = 0; c < fields.size() && !refused; ++c) {
        auto cell = unsafe_cell(fields[c], columns.at(c), m, stream);
        if (!cell) refused = true;
        if (cell) row[fields[c].at("name").get<std::string>()] = *cell;
      }
      want_rows.push_back(std::move(row));
    }
    auto unsafe = json_rows_from_batch(batch);
    ASSERT_EQ(unsafe.ok(), !refused) << (unsafe.ok() ? "converted" : unsafe.error().reason);
    // The check without conversion must reach the same verdict as the conversion itself.
    EXPECT_EQ(check_json_rows(batch).ok(), !refused);
    // Goes on to the next batch, as a refused value in one batch says nothing about the others.
    if (refused) continue;
    ASSERT_EQ(unsafe->size(), want_rows.size());
    for (size_t m = 0; m < want_rows.size(); ++m) {
      // Moves the object out of the result, so each row can be read only once.
      EXPECT_EQ(to_json(JsonValue::object(std::move((*unsafe)[m].object))), want_rows[m]) << "row " << m;
    }
  }
}

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& path : arrow::testing::files_in(arrow::testing::arrow_testdata_dir() / "golden", ".stream")) {
    // Keeps the name without its extension; the test adds ".stream" and ".json.gz" to find the
    // pair of files.
    names.push_back(path.stem().string());
  }
  // Without test data, one placeholder name keeps a test in the suite that reports itself as
  // skipped.
  if (names.empty()) names.push_back("missing");
  return names;
}

// The file names become the test names, so they must be unique and consist of letters, digits and
// underscores, as gtest demands of parameter names.
INSTANTIATE_TEST_SUITE_P(Golden, SerializerGoldenTest, ::testing::ValuesIn(golden_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace morvex::serializer
