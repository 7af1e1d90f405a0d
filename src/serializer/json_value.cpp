/*
 * Writes a JsonValue tree as compact JSON text and looks up members of an object by key. The
 * writer walks the tree depth first and appends to one string, choosing the form by kind; arrays
 * and objects call it again for their children, so deep nesting uses call stack. Keys and text
 * values go through the same escaping.
 */
#include "serializer/json_value.h"

#include <charconv>

namespace morvex::serializer {

namespace {

void append_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the `< 0x20` test
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

template <class T>
void append_number(std::string& out, T value) {
  // 32 characters hold the longest results: 20 for a 64-bit integer, 24 for a shortest double.
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_value(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out.append("null");
      return;
    case JsonValue::Kind::Boolean:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonValue::Kind::UInt:
      return append_number(out, value.as_uint());
    case JsonValue::Kind::NegInt:
      return append_number(out, value.as_negative());
    case JsonValue::Kind::Float: {
      // Marks where this number begins, so that a '.' or 'e' written earlier is not taken for its
      // own.
      const size_t start = out.size();
      append_number(out, value.as_double());
      // Keep the kind visible: an integral float is written as "1.0".
      if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
      return;
    }
    case JsonValue::Kind::Text:
      return append_text(out, value.as_text());
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& object = value.as_object();
      out.push_back('{');
      for (size_t i = 0; i < object.values.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_text(out, object.keys->names[i]);
        out.push_back(':');
        append_value(out, object.values[i]);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// A member whose value is JSON null still gives a non-null pointer.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const JsonObject& object = as_object();
  for (size_t i = 0; i < object.values.size(); ++i) {
    if (object.keys->names[i] == key) return &object.values[i];
  }
  return nullptr;
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace morvex::serializer
