// Helpers of the Arrow tests: test data files, gzip, and a logical comparison of arrays.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/buffer.h"
#include "arrow/record_batch.h"

namespace morvex::arrow::testing {

inline std::filesystem::path arrow_testdata_dir() { return std::filesystem::path(MORVEX_TESTDATA_DIR) / "arrow-ipc"; }

// Files of `dir` whose names end with `suffix`, sorted; empty when the folder is missing.
inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& suffix = "") {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's bytes in an exactly sized heap block, so that AddressSanitizer sees a read past the end.
inline Buffer read_file(const std::filesystem::path& path) { return Buffer::from_vector(read_bytes(path)); }

inline std::string gunzip_file(const std::filesystem::path& path) {
  gzFile file = gzopen(path.string().c_str(), "rb");
  if (file == nullptr) return {};
  std::string out;
  char chunk[65536];
  int n;
  while ((n = gzread(file, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
  gzclose(file);
  return out;
}

// A buffer holding `values` as stored (little-endian).
template <class T>
Buffer buffer_of(std::initializer_list<T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (values.size() != 0) std::memcpy(bytes.data(), std::data(values), bytes.size());
  return Buffer::from_vector(std::move(bytes));
}

inline Buffer text_buffer(std::string_view text) { return Buffer::from_vector({text.begin(), text.end()}); }

inline ArrayPtr make_array(DataType type, int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                           std::vector<ArrayPtr> children = {}, ArrayPtr dictionary = {}) {
  return std::make_shared<ArrayData>(ArrayData{.type = std::make_shared<const DataType>(std::move(type)),
                                               .length = length,
                                               .null_count = null_count,
                                               .buffers = std::move(buffers),
                                               .children = std::move(children),
                                               .dictionary = std::move(dictionary)});
}

// A Utf8 array of `values` without nulls.
inline ArrayPtr utf8_array(const std::vector<std::string>& values) {
  std::vector<int32_t> offsets{0};
  std::string data;
  for (const std::string& v : values) {
    data += v;
    offsets.push_back(static_cast<int32_t>(data.size()));
  }
  std::vector<uint8_t> offset_bytes(offsets.size() * 4);
  std::memcpy(offset_bytes.data(), offsets.data(), offset_bytes.size());
  return make_array(DataType{.id = TypeId::Utf8}, static_cast<int64_t>(values.size()), 0,
                    {Buffer{}, Buffer::from_vector(std::move(offset_bytes)), text_buffer(data)});
}

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace detail {

inline std::string slot_diff(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j, int depth);

inline std::string range_diff(const ArrayData& a, int64_t ab, int64_t ae, const ArrayData& b, int64_t bb, int64_t be,
                              int depth) {
  if (ae - ab != be - bb) {
    return "element counts " + std::to_string(ae - ab) + " and " + std::to_string(be - bb);
  }
  for (int64_t k = 0; k < ae - ab; ++k) {
    std::string d = slot_diff(a, ab + k, b, bb + k, depth + 1);
    if (!d.empty()) return "element " + std::to_string(k) + ": " + d;
  }
  return {};
}

template <class Reader>
std::string list_diff(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j, int depth) {
  const Reader ra(a), rb(b);
  return range_diff(*a.children[0], ra.begin(i), ra.end(i), *b.children[0], rb.begin(j), rb.end(j), depth);
}

// Slot i of a against slot j of b (same type): "" when equal, otherwise what differs.
inline std::string slot_diff(const ArrayData& a, int64_t i, const ArrayData& b, int64_t j, int depth) {
  if (a.is_null(i) != b.is_null(j)) return a.is_null(i) ? "null vs value" : "value vs null";
  if (a.is_null(i)) return {};
  switch (a.type->id) {
    case TypeId::Null:
      return {};
    case TypeId::Boolean:
      return BooleanReader(a)[i] == BooleanReader(b)[j] ? "" : "booleans differ";
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
    case TypeId::BinaryView:
    case TypeId::Utf8View: {
      const std::string_view x = StringReader(a)[i], y = StringReader(b)[j];
      return x == y ? "" : "bytes " + hex(x) + " vs " + hex(y);
    }
    case TypeId::List:
    case TypeId::Map:
      return list_diff<ListReader<int32_t>>(a, i, b, j, depth);
    case TypeId::LargeList:
      return list_diff<ListReader<int64_t>>(a, i, b, j, depth);
    case TypeId::ListView:
      return list_diff<ListViewReader<int32_t>>(a, i, b, j, depth);
    case TypeId::LargeListView:
      return list_diff<ListViewReader<int64_t>>(a, i, b, j, depth);
    case TypeId::FixedSizeList:
      return list_diff<FixedSizeListReader>(a, i, b, j, depth);
    case TypeId::Struct:
      for (size_t c = 0; c < a.children.size(); ++c) {
        std::string d = slot_diff(*a.children[c], a.offset + i, *b.children[c], b.offset + j, depth + 1);
        if (!d.empty()) return "member " + std::to_string(c) + ": " + d;
      }
      return {};
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      const UnionReader ua(a), ub(b);
      if (ua.type_code(i) != ub.type_code(j)) return "union type codes differ";
      return slot_diff(*a.children[ua.child(i)], ua.child_offset(i), *b.children[ub.child(j)], ub.child_offset(j),
                       depth + 1);
    }
    case TypeId::Dictionary:
      return slot_diff(*a.dictionary, IndexReader(a)[i], *b.dictionary, IndexReader(b)[j], depth + 1);
    case TypeId::RunEndEncoded:
      return slot_diff(*a.children[1], RunEndReader(a).physical_index(i), *b.children[1],
                       RunEndReader(b).physical_index(j), depth + 1);
    default: {
      const std::string_view x = FixedSizeBinaryReader(a)[i], y = FixedSizeBinaryReader(b)[j];
      return x == y ? "" : "values " + hex(x) + " vs " + hex(y);
    }
  }
}

}  // namespace detail

// "" when `a` and `b` hold the same type and the same logical values (nulls, values, children;
// offsets and physical layout may differ), otherwise the first difference.
inline std::string array_diff(const ArrayData& a, const ArrayData& b) {
  if (!(*a.type == *b.type)) return "types " + to_string(*a.type) + " and " + to_string(*b.type);
  if (a.length != b.length) return "lengths " + std::to_string(a.length) + " and " + std::to_string(b.length);
  if (a.null_count != b.null_count) {
    return "null counts " + std::to_string(a.null_count) + " and " + std::to_string(b.null_count);
  }
  for (int64_t i = 0; i < a.length; ++i) {
    std::string d = detail::slot_diff(a, i, b, i, 0);
    if (!d.empty()) return "slot " + std::to_string(i) + ": " + d;
  }
  return {};
}

inline std::string batch_diff(const RecordBatch& a, const RecordBatch& b) {
  if (!(*a.schema == *b.schema)) return "schemas differ";
  if (a.num_rows != b.num_rows)
    return "row counts " + std::to_string(a.num_rows) + " and " + std::to_string(b.num_rows);
  if (a.columns.size() != b.columns.size()) return "column counts differ";
  for (size_t c = 0; c < a.columns.size(); ++c) {
    std::string d = array_diff(*a.columns[c], *b.columns[c]);
    if (!d.empty()) return "column " + std::to_string(c) + " (" + a.schema->fields[c].name + "): " + d;
  }
  return {};
}

}  // namespace morvex::arrow::testing
