// Every golden stream decodes, and every type, value, null and child matches its integration JSON.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "arrow/ipc_reader.h"
#include "arrow_test_support.h"

namespace morvex::arrow {
namespace {

using nlohmann::json;
using testing::hex;

// Decodes golden streams and holds the result against the integration JSON stored beside them, one
// test per stream name found on disk. The schema comes first: expect_field walks the fields
// recursively and fills an IdMap from stream dictionary ids to JSON ids. expect_array then walks
// the columns of the batches, picks a comparison by type id and recurses into children and
// dictionaries. It finds dictionary values through that map, so the schema pass has to finish
// before the first batch. Paths joined here only label failures through SCOPED_TRACE.
std::string join_path(const std::string& path, const std::string& name) { return path + "/" + name; }

// --- Schema -------------------------------------------------------------------------------------

std::string unit_name(TimeUnit unit) {
  // There is no default case, so a value outside the four enumerators leaves the switch and
  // reaches the return below it.
  switch (unit) {
    case TimeUnit::Second:
      return "SECOND";
    case TimeUnit::Millisecond:
      return "MILLISECOND";
    case TimeUnit::Microsecond:
      return "MICROSECOND";
    case TimeUnit::Nanosecond:
      return "NANOSECOND";
  }
  return "";
}

// The integration JSON "type" object of a (non-dictionary) type.
json json_type(const DataType& t) {
  // Sign and width follow from the type id alone, so a DataType with nothing but its id set is
  // enough. UInt16, for example, gives isSigned false and bitWidth 16.
  auto integer = [](const char* name, TypeId id) {
    return json{{"name", name}, {"isSigned", is_signed_integer(id)}, {"bitWidth", bit_width(DataType{.id = id})}};
  };
  switch (t.id) {
    case TypeId::Null:
      return {{"name", "null"}};
    case TypeId::Boolean:
      return {{"name", "bool"}};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return integer("int", t.id);
    case TypeId::Float16:
      return {{"name", "floatingpoint"}, {"precision", "HALF"}};
    case TypeId::Float32:
      return {{"name", "floatingpoint"}, {"precision", "SINGLE"}};
    case TypeId::Float64:
      return {{"name", "floatingpoint"}, {"precision", "DOUBLE"}};
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // The width is written for decimals of every size, which is why expect_field has to add one
      // to JSON that leaves it out.
      return {{"name", "decimal"}, {"precision", t.precision}, {"scale", t.scale}, {"bitWidth", bit_width(t)}};
    case TypeId::Date32:
      return {{"name", "date"}, {"unit", "DAY"}};
    case TypeId::Date64:
      return {{"name", "date"}, {"unit", "MILLISECOND"}};
    case TypeId::Time32:
    case TypeId::Time64:
      return {{"name", "time"}, {"unit", unit_name(t.unit)}, {"bitWidth", t.id == TypeId::Time32 ? 32 : 64}};
    case TypeId::Timestamp: {
      json out{{"name", "timestamp"}, {"unit", unit_name(t.unit)}};
      // The key is left out when there is no timezone, because json equality treats a missing key
      // and an empty value as different objects.
      if (!t.timezone.empty()) out["timezone"] = t.timezone;
      return out;
    }
    case TypeId::Duration:
      return {{"name", "duration"}, {"unit", unit_name(t.unit)}};
    case TypeId::IntervalMonths:
      return {{"name", "interval"}, {"unit", "YEAR_MONTH"}};
    case TypeId::IntervalDayTime:
      return {{"name", "interval"}, {"unit", "DAY_TIME"}};
    case TypeId::IntervalMonthDayNano:
      return {{"name", "interval"}, {"unit", "MONTH_DAY_NANO"}};
    case TypeId::Binary:
      return {{"name", "binary"}};
    case TypeId::LargeBinary:
      return {{"name", "largebinary"}};
    case TypeId::FixedSizeBinary:
      return {{"name", "fixedsizebinary"}, {"byteWidth", t.byte_width}};
    case TypeId::BinaryView:
      return {{"name", "binaryview"}};
    case TypeId::Utf8:
      return {{"name", "utf8"}};
    case TypeId::LargeUtf8:
      return {{"name", "largeutf8"}};
    case TypeId::Utf8View:
      return {{"name", "utf8view"}};
    case TypeId::List:
      return {{"name", "list"}};
    case TypeId::LargeList:
      return {{"name", "largelist"}};
    case TypeId::FixedSizeList:
      return {{"name", "fixedsizelist"}, {"listSize", t.list_size}};
    case TypeId::ListView:
      return {{"name", "listview"}};
    case TypeId::LargeListView:
      return {{"name", "largelistview"}};
    case TypeId::Struct:
      return {{"name", "struct"}};
    case TypeId::Map:
      return {{"name", "map"}, {"keysSorted", t.keys_sorted}};
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // Arrays compare in order, so this checks the order of the type codes as well as their
      // values.
      std::vector<int> ids(t.type_codes.begin(), t.type_codes.end());
      return {{"name", "union"}, {"mode", t.id == TypeId::SparseUnion ? "SPARSE" : "DENSE"}, {"typeIds", ids}};
    }
    case TypeId::RunEndEncoded:
      return {{"name", "runendencoded"}};
    case TypeId::Dictionary:
      // A dictionary has no type object of its own and yields a null json. expect_field steps to
      // the value type before it calls this function.
      break;
  }
  return {};
}

json json_metadata(const KeyValueMetadata& md) {
  // Starting from an explicit array matters when there is no metadata: a default json is null and
  // would not equal the empty array that the callers use for a missing key.
  json out = json::array();
  for (const auto& [k, v] : md) out.push_back({{"key", k}, {"value", v}});
  return out;
}

// Custom metadata is a map: compared without regard to order.
json sorted_metadata(json md) {
  // The argument is a copy, so the caller's order is kept. Sorting leaves duplicate pairs in
  // place, so a pair stored twice must also appear twice on the other side.
  std::sort(md.begin(), md.end());
  return md;
}

// Dictionary ids of the stream against those of the JSON: a writer may number dictionaries anew,
// so ids are matched by field position (several stream ids may share one JSON id).
using IdMap = std::map<int64_t, int64_t>;

// `canonical_name`: the name a writer may give a map's entries, key or value field instead.
void expect_field(const Field& field, const json& expected, const std::string& path, IdMap& ids,
                  const char* canonical_name = nullptr) {
  SCOPED_TRACE(path);
  const std::string name = expected.at("name").get<std::string>();
  // Either name passes when a canonical one is given: a field called "entries" is accepted
  // whatever the JSON calls it, and so is a field that repeats the JSON name.
  if (canonical_name == nullptr || field.name != canonical_name) {
    EXPECT_EQ(field.name, name);
  }
  EXPECT_EQ(field.nullable, expected.at("nullable").get<bool>());
  EXPECT_EQ(sorted_metadata(json_metadata(field.metadata)), sorted_metadata(expected.value("metadata", json::array())));
  // This points at the type that the JSON "type" and "children" describe. For a dictionary field
  // that is the value type, so the pointer moves to child 0 below.
  const DataType* type = &field.type;
  if (expected.contains("dictionary")) {
    const json& d = expected["dictionary"];
    // A failed assertion leaves only this call, before the index type and children[0] are read
    // from a type that is no dictionary. The caller goes on with the next field.
    ASSERT_EQ(type->id, TypeId::Dictionary);
    // emplace keeps the first pairing it is given. If stream id 0 was first seen with JSON id 5, a
    // later field with stream id 0 and JSON id 6 keeps the 5 and fails the check below.
    auto [it, inserted] = ids.emplace(type->dictionary_id, d.at("id").get<int64_t>());
    EXPECT_EQ(it->second, d.at("id").get<int64_t>()) << "dictionary id " << type->dictionary_id;
    EXPECT_EQ(type->ordered, d.at("isOrdered").get<bool>());
    EXPECT_EQ(json_type(DataType{.id = type->index_type}), d.at("indexType"));
    type = &type->children[0].type;
  } else {
    EXPECT_NE(type->id, TypeId::Dictionary);
  }
  json actual = json_type(*type);
  json wanted = expected.at("type");
  // JSON without a bitWidth means a 128-bit decimal. The default goes into a copy, since the
  // parsed document is const.
  if (wanted.value("name", "") == "decimal" && !wanted.contains("bitWidth")) wanted["bitWidth"] = 128;
  EXPECT_EQ(actual, wanted);
  const json& children = expected.at("children");
  ASSERT_EQ(type->children.size(), children.size());
  // The text is compared, not the pointer. The name "entries" is handed down only by a map, so
  // this field is then the struct that holds the keys and values.
  const bool entries = canonical_name != nullptr && std::string_view(canonical_name) == "entries";
  for (size_t i = 0; i < children.size(); ++i) {
    // The leniency reaches two levels below a map: its child may be called "entries", and that
    // child's children "key" at index 0 and "value" after it. Fields deeper down get nullptr and
    // must match the JSON name, unless they belong to another map.
    const char* canonical = type->id == TypeId::Map ? "entries" : entries ? (i == 0 ? "key" : "value") : nullptr;
    expect_field(type->children[i], children[i], join_path(path, children[i]["name"]), ids, canonical);
  }
}

// --- Values -------------------------------------------------------------------------------------

int64_t json_int(const json& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>(); }
// Integers may come as JSON numbers or as strings, which keep 64-bit values exact in readers that
// store numbers as doubles. The unsigned variant is needed for values above 9223372036854775807,
// where stoll throws.
uint64_t json_uint(const json& v) { return v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>(); }

// Turns two hex digits into one byte, so "7f00" becomes the bytes 0x7F and 0x00. An odd last digit
// is ignored, and an empty text gives an empty result.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Decimal text of a little-endian two's complement integer.
std::string decimal_text(std::string_view bytes) {
  // The size must be a nonzero multiple of four: back() needs a word to read, and memcpy copies
  // the full byte count into size / 4 words. Copying bytes straight into words also relies on a
  // little-endian host.
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const bool negative = (words.back() >> 31) != 0;
  if (negative) {  // magnitude: invert and add one
    // The carry runs from the lowest word up. For -4294967296 the words are 0 and 0xFFFFFFFF: the
    // first inverts to 0xFFFFFFFF and wraps to 0 with carry 1, the second inverts to 0 and becomes
    // 1, giving the magnitude 2^32.
    uint64_t carry = 1;
    for (uint32_t& w : words) {
      const uint64_t v = uint64_t{static_cast<uint32_t>(~w)} + carry;
      w = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
  }
  std::string digits;
  auto nonzero = [&] { return std::any_of(words.begin(), words.end(), [](uint32_t w) { return w != 0; }); };
  // Long division by ten, from the highest word down, yields one digit per pass, lowest first: 123
  // gives "321". The remainder stays below 10, so each partial quotient fits in 32 bits.
  while (nonzero()) {
    uint64_t rem = 0;
    for (size_t k = words.size(); k-- > 0;) {
      const uint64_t cur = (rem << 32) | words[k];
      words[k] = static_cast<uint32_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
  }
  // Zero skips the loop above and needs its digit here. The sign is appended last so that the
  // reversal puts it in front: -12 is "21-" before it and "-12" after. The decimal's scale plays
  // no part in this text.
  if (digits.empty()) digits = "0";
  if (negative) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The integers of `key` in `column` against `count` stored values; with `nulls_of`, only at the
// valid slots of that array.
template <class T>
void expect_ints(const T* stored, size_t count, const json& column, const std::string& key,
                 const ArrayData* nulls_of = nullptr) {
  const json& data = column.at(key);
  ASSERT_EQ(data.size(), count) << key;
  for (size_t i = 0; i < count; ++i) {
    // The bytes under a null slot carry no meaning, so they may differ from the JSON. Without
    // nulls_of all slots are compared.
    if (nulls_of != nullptr && nulls_of->is_null(static_cast<int64_t>(i))) continue;
    // The split keeps the braced widening free of narrowing, and sends unsigned values through
    // json_uint so that the upper half of the uint64 range can be parsed.
    if constexpr (std::is_signed_v<T>) {
      EXPECT_EQ(int64_t{stored[i]}, json_int(data[i])) << key << " " << i;
    } else {
      EXPECT_EQ(uint64_t{stored[i]}, json_uint(data[i])) << key << " " << i;
    }
  }
}

// Compares the DATA of a fixed-width column. The array is passed on as nulls_of, so its null slots
// are skipped.
template <class T>
void expect_values(const ArrayData& a, const json& column) {
  expect_ints(values<T>(a).data(), static_cast<size_t>(a.length), column, "DATA", &a);
}

// Offsets as stored: length + 1 of them (none for an empty array without an offsets buffer).
template <class O>
void expect_offsets(const ArrayData& a, const json& column) {
  const size_t count = a.buffers[1].empty() ? 0 : static_cast<size_t>(a.length + 1);
  // The JSON may list a single 0 where the stream has no offsets buffer. An array with rows but no
  // buffer still fails, because its count of 0 does not match the longer OFFSET list.
  if (count == 0 && column.at("OFFSET").size() == 1) return;  // [0] for an empty array
  // No array is passed for nulls, so the offsets at null slots are compared too.
  expect_ints(a.buffers[1].data_as<O>() + a.offset, count, column, "OFFSET");
}

// Compares one entry per slot, without the extra closing entry that expect_offsets reads. This
// fits type ids, view offsets and sizes, and it includes the slots that are null.
template <class O>
void expect_buffer_ints(const ArrayData& a, size_t buffer, const json& column, const std::string& key) {
  expect_ints(a.buffers[buffer].data_as<O>() + a.offset, static_cast<size_t>(a.length), column, key);
}

// Declared ahead because expect_children and expect_array call each other.
void expect_array(const ArrayData& a, const json& column, const json& dictionaries, const std::string& path,
                  const IdMap& ids);

// The counts are asserted before indexing. A child's length is checked against its own JSON count
// inside expect_array, since it can differ from the parent's, as with lists.
void expect_children(const ArrayData& a, const json& column, const json& dictionaries, const std::string& path,
                     const IdMap& ids) {
  const json& children = column.at("children");
  ASSERT_EQ(a.children.size(), children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    expect_array(*a.children[i], children[i], dictionaries, join_path(path, children[i].value("name", "")), ids);
  }
}

// Length and validity are checked before the values, as the value checks index by slot and skip
// nulls. A failed assertion ends this array alone, so its siblings are still compared.
void expect_array(const ArrayData& a, const json& column, const json& dictionaries, const std::string& path,
                  const IdMap& ids) {
  SCOPED_TRACE(path + " (" + to_string(*a.type) + ")");
  ASSERT_EQ(a.length, column.at("count").get<int64_t>());
  if (column.contains("VALIDITY")) {
    const json& validity = column["VALIDITY"];
    ASSERT_EQ(static_cast<int64_t>(validity.size()), a.length);
    int64_t nulls = 0;
    for (int64_t i = 0; i < a.length; ++i) {
      EXPECT_EQ(a.is_valid(i), validity[i].get<int>() == 1) << "slot " << i;
      nulls += validity[i].get<int>() == 0;
    }
    // The stored count is compared with the nulls counted in the JSON, which catches a count that
    // disagrees with the bitmap.
    EXPECT_EQ(a.null_count, nulls);
  } else if (a.type->id == TypeId::Null) {
    for (int64_t i = 0; i < a.length; ++i) EXPECT_TRUE(a.is_null(i));
  }
  // A layout without DATA gets a null json of size 0. The conditional yields a temporary, and
  // binding it to this reference keeps it alive for the lambdas below.
  const json& data = column.contains("DATA") ? column["DATA"] : json();
  auto each_valid = [&](auto&& check) {
    ASSERT_EQ(static_cast<int64_t>(data.size()), a.length);
    for (int64_t i = 0; i < a.length; ++i) {
      if (a.is_valid(i)) check(i, data[i]);
    }
  };
  switch (a.type->id) {
    case TypeId::Null:
      break;
    case TypeId::Boolean: {
      // Booleans are packed eight to a byte, so they are read through a bit reader and not through
      // values<T>.
      const BooleanReader r(a);
      each_valid([&](int64_t i, const json& v) { EXPECT_EQ(r[i], v.get<bool>()) << i; });
      break;
    }
    case TypeId::Int8:
      expect_values<int8_t>(a, column);
      break;
    case TypeId::Int16:
      expect_values<int16_t>(a, column);
      break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::IntervalMonths:
      expect_values<int32_t>(a, column);
      break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      expect_values<int64_t>(a, column);
      break;
    case TypeId::UInt8:
      expect_values<uint8_t>(a, column);
      break;
    case TypeId::UInt16:
      expect_values<uint16_t>(a, column);
      break;
    case TypeId::UInt32:
      expect_values<uint32_t>(a, column);
      break;
    case TypeId::UInt64:
      expect_values<uint64_t>(a, column);
      break;
    case TypeId::Float32: {
      const auto v = values<float>(a);
      // The JSON number is parsed as a double and must be narrowed first: 0.1 as a double is not
      // equal to 0.1 as a float. The comparison is exact, with no tolerance.
      each_valid([&](int64_t i, const json& x) { EXPECT_EQ(v[i], static_cast<float>(x.get<double>())) << i; });
      break;
    }
    case TypeId::Float64: {
      const auto v = values<double>(a);
      each_valid([&](int64_t i, const json& x) { EXPECT_EQ(v[i], x.get<double>()) << i; });
      break;
    }
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      const FixedSizeBinaryReader r(a);
      each_valid([&](int64_t i, const json& x) { EXPECT_EQ(decimal_text(r[i]), x.get<std::string>()) << i; });
      break;
    }
    case TypeId::IntervalDayTime: {
      const auto v = values<IntervalDayTime>(a);
      each_valid([&](int64_t i, const json& x) {
        EXPECT_EQ(v[i].days, x.at("days").get<int32_t>()) << i;
        EXPECT_EQ(v[i].milliseconds, x.at("milliseconds").get<int32_t>()) << i;
      });
      break;
    }
    case TypeId::IntervalMonthDayNano: {
      const auto v = values<IntervalMonthDayNano>(a);
      each_valid([&](int64_t i, const json& x) {
        EXPECT_EQ(v[i].months, x.at("months").get<int32_t>()) << i;
        EXPECT_EQ(v[i].days, x.at("days").get<int32_t>()) << i;
        // Nanoseconds are 64 bits wide and may be written as a string, unlike the two 32-bit
        // parts.
        EXPECT_EQ(v[i].nanoseconds, json_int(x.at("nanoseconds"))) << i;
      });
      break;
    }
    case TypeId::FixedSizeBinary: {
      const FixedSizeBinaryReader r(a);
      each_valid([&](int64_t i, const json& x) { EXPECT_EQ(hex(r[i]), x.get<std::string>()) << i; });
      break;
    }
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      const bool large = a.type->id == TypeId::LargeBinary || a.type->id == TypeId::LargeUtf8;
      if (large) {
        expect_offsets<int64_t>(a, column);
      } else {
        expect_offsets<int32_t>(a, column);
      }
      // The JSON holds utf8 values as plain text and binary values as hex, so only the latter are
      // converted back to bytes.
      const bool text = a.type->id == TypeId::Utf8 || a.type->id == TypeId::LargeUtf8;
      const StringReader r(a);
      each_valid([&](int64_t i, const json& x) {
        EXPECT_EQ(std::string(r[i]), text ? x.get<std::string>() : unhex(x.get<std::string>())) << i;
      });
      break;
    }
    case TypeId::BinaryView:
    case TypeId::Utf8View: {
      const bool text = a.type->id == TypeId::Utf8View;
      const json& views = column.at("VIEWS");
      const json& buffers = column.at("VARIADIC_DATA_BUFFERS");
      // Buffers 0 and 1 are the validity bitmap and the views, and the data buffers follow. With
      // fewer than two buffers the unsigned subtraction wraps to a huge number and the assertion
      // fails.
      ASSERT_EQ(a.buffers.size() - 2, buffers.size());
      for (size_t k = 0; k < buffers.size(); ++k)
        EXPECT_EQ(hex(a.buffers[2 + k].view()), buffers[k].get<std::string>());
      ASSERT_EQ(static_cast<int64_t>(views.size()), a.length);
      const StringReader r(a);
      for (int64_t i = 0; i < a.length; ++i) {
        if (a.is_null(i)) continue;
        const json& v = views[i];
        std::string expected;
        // Short values sit in the view itself. Longer ones are cut out of a data buffer, which is
        // hex for text as well. OFFSET and SIZE count bytes, so the buffer is converted before the
        // cut: "61626364" with offset 1 and size 2 gives "bc".
        if (v.contains("INLINED")) {
          expected = text ? v["INLINED"].get<std::string>() : unhex(v["INLINED"].get<std::string>());
        } else {
          expected = unhex(buffers.at(v.at("BUFFER_INDEX").get<size_t>()).get<std::string>())
                         .substr(v.at("OFFSET").get<size_t>(), v.at("SIZE").get<size_t>());
        }
        EXPECT_EQ(std::string(r[i]), expected) << i;
      }
      break;
    }
    case TypeId::List:
    case TypeId::Map:
    case TypeId::LargeList: {
      if (a.type->id == TypeId::LargeList) {
        expect_offsets<int64_t>(a, column);
      } else {
        expect_offsets<int32_t>(a, column);
      }
      expect_children(a, column, dictionaries, path, ids);
      break;
    }
    case TypeId::ListView:
    case TypeId::LargeListView: {
      const bool large = a.type->id == TypeId::LargeListView;
      if (large) {
        expect_buffer_ints<int64_t>(a, 1, column, "OFFSET");
        expect_buffer_ints<int64_t>(a, 2, column, "SIZE");
      } else {
        expect_buffer_ints<int32_t>(a, 1, column, "OFFSET");
        expect_buffer_ints<int32_t>(a, 2, column, "SIZE");
      }
      expect_children(a, column, dictionaries, path, ids);
      break;
    }
    case TypeId::FixedSizeList:
    case TypeId::Struct:
    case TypeId::RunEndEncoded:
      // These layouts have no offsets or sizes to compare here. The run ends and values of a
      // run-end encoded array are its two children.
      expect_children(a, column, dictionaries, path, ids);
      break;
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      expect_buffer_ints<int8_t>(a, 1, column, "TYPE_ID");
      // Only a dense union stores an offset per slot. In a sparse one the slot number itself is
      // the position in the child.
      if (a.type->id == TypeId::DenseUnion) expect_buffer_ints<int32_t>(a, 2, column, "OFFSET");
      expect_children(a, column, dictionaries, path, ids);
      break;
    }
    case TypeId::Dictionary: {
      const IndexReader r(a);
      each_valid([&](int64_t i, const json& x) { EXPECT_EQ(r[i], json_int(x)) << i; });
      const json* dictionary = nullptr;
      // The array knows the stream's id while the JSON lists its own, so the lookup goes through
      // the map filled by expect_field.
      const auto id = ids.find(a.type->dictionary_id);
      ASSERT_NE(id, ids.end()) << "dictionary " << a.type->dictionary_id;
      for (const json& d : dictionaries) {
        if (d.at("id").get<int64_t>() == id->second) dictionary = &d;
      }
      ASSERT_NE(dictionary, nullptr) << "dictionary " << a.type->dictionary_id;
      const json& values = dictionary->at("data").at("columns").at(0);
      // The dictionary's values are an ordinary column, so the same function checks them,
      // including dictionaries nested inside.
      expect_array(*a.dictionary, values, dictionaries, path + "/dictionary", ids);
      break;
    }
    // A type without a case fails here and does not pass unchecked. Float16 is one: json_type can
    // describe it, but its values have no comparison.
    default:
      ADD_FAILURE() << "no JSON comparison for " << to_string(*a.type);
  }
}

class GoldenStreamTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenStreamTest, DecodesAndMatchesItsJson) {
  const auto dir = testing::arrow_testdata_dir() / "golden";
  if (GetParam() == "missing") GTEST_SKIP() << "no test data in " << dir;
  const auto stream = dir / (GetParam() + ".stream");
  ArrowResult<IpcStream> decoded = read_ipc_stream(testing::read_file(stream));
  // This must hold before decoded is dereferenced below.
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const json expected = json::parse(testing::gunzip_file(dir / (GetParam() + ".json.gz")));

  const Schema& schema = *decoded->schema;
  const json& fields = expected.at("schema").at("fields");
  ASSERT_EQ(schema.fields.size(), fields.size());
  IdMap ids;
  for (size_t i = 0; i < fields.size(); ++i) expect_field(schema.fields[i], fields[i], fields[i]["name"], ids);
  // Schema metadata is compared in stored order, unlike field metadata, which is sorted first.
  EXPECT_EQ(json_metadata(schema.metadata), expected["schema"].value("metadata", json::array()));

  const json& batches = expected.at("batches");
  const json dictionaries = expected.value("dictionaries", json::array());
  ASSERT_EQ(decoded->batches.size(), batches.size());
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    const RecordBatch& batch = decoded->batches[b];
    EXPECT_EQ(batch.num_rows, batches[b].at("count").get<int64_t>());
    const json& columns = batches[b].at("columns");
    ASSERT_EQ(batch.columns.size(), columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      expect_array(*batch.columns[c], columns[c], dictionaries, columns[c].at("name").get<std::string>(), ids);
    }
  }
}

std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  for (const auto& path : testing::files_in(testing::arrow_testdata_dir() / "golden", ".stream")) {
    names.push_back(path.stem().string());
  }
  // One placeholder keeps a test in the suite, so absent data shows up as a skip.
  if (names.empty()) names.push_back("missing");
  return names;
}

// File stems serve directly as test names. GoogleTest takes only letters, digits and underscores
// there, so a golden file name has to keep to them.
INSTANTIATE_TEST_SUITE_P(Golden, GoldenStreamTest, ::testing::ValuesIn(golden_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace morvex::arrow
