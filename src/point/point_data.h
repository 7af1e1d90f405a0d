// PointData: the record behind Point and PointValues, and PointFieldValue, the value of a field.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvex::point {

// A field's value; the alternatives are numbered as the kinds of PointFieldType:
// Float, Integer, UInteger, String, Boolean.
using PointFieldValue = std::variant<double, int64_t, uint32_t, std::string, bool>;
inline constexpr size_t kFloatField = 0;
inline constexpr size_t kIntegerField = 1;
inline constexpr size_t kUIntegerField = 2;
inline constexpr size_t kStringField = 3;
inline constexpr size_t kBooleanField = 4;

// A map from texts ordered by the keys' UTF-8 bytes, compared as unsigned values
// (std::char_traits<char> compares that way), which is code-point order; the part of std::map that
// the point model uses, lookups by string_view. A point holds a few tags and fields and lives for a
// few microseconds (made, filled, rendered, dropped), so up to kFlatLimit entries are one sorted
// array, one allocation; a map that grows past it moves into a tree, so that many keys cost
// O(log n) each to set and remove, whatever their order.
template <class V>
class SortedMap {
  using Entry = std::pair<std::string, V>;
  using Tree = std::map<std::string, V, std::less<>>;

  // Iterates either form. Dereferencing gives the pair of references {first, second}.
  template <class EntryPtr, class TreeIt, class VRef>
  class Iterator {
   public:
    struct Ref {
      const std::string& first;
      VRef second;
    };
    struct Arrow {
      Ref ref;
      const Ref* operator->() const { return &ref; }
    };

    explicit Iterator(EntryPtr flat) : flat_(flat) {}
    explicit Iterator(TreeIt tree) : tree_(tree), in_tree_(true) {}
    Ref operator*() const { return in_tree_ ? Ref{tree_->first, tree_->second} : Ref{flat_->first, flat_->second}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() {
      if (in_tree_) {
        ++tree_;
      } else {
        ++flat_;
      }
      return *this;
    }
    bool operator==(const Iterator& other) const { return in_tree_ ? tree_ == other.tree_ : flat_ == other.flat_; }

   private:
    friend class SortedMap;
    EntryPtr flat_ = nullptr;
    TreeIt tree_{};
    bool in_tree_ = false;
  };

 public:
  using iterator = Iterator<Entry*, typename Tree::iterator, V&>;
  using const_iterator = Iterator<const Entry*, typename Tree::const_iterator, const V&>;
  static constexpr size_t kFlatLimit = 32;

  iterator begin() { return in_tree() ? iterator(tree_.begin()) : iterator(flat_.data()); }
  iterator end() { return in_tree() ? iterator(tree_.end()) : iterator(flat_.data() + flat_.size()); }
  const_iterator begin() const { return in_tree() ? const_iterator(tree_.begin()) : const_iterator(flat_.data()); }
  const_iterator end() const {
    return in_tree() ? const_iterator(tree_.end()) : const_iterator(flat_.data() + flat_.size());
  }
  size_t size() const { return in_tree() ? tree_.size() : flat_.size(); }
  bool empty() const { return size() == 0; }

  iterator find(std::string_view key) {
    if (in_tree()) return iterator(tree_.find(key));
    return iterator(flat_.data() + flat_index(key));
  }
  const_iterator find(std::string_view key) const {
    if (in_tree()) return const_iterator(tree_.find(key));
    return const_iterator(flat_.data() + flat_index(key));
  }

  void clear() {
    flat_.clear();
    tree_.clear();
  }

  template <class Value>
  void insert_or_assign(std::string key, Value&& value) {
    if (in_tree()) {
      tree_.insert_or_assign(std::move(key), std::forward<Value>(value));
      return;
    }
    auto it = lower_bound(key);
    if (it != flat_.end() && it->first == key) {
      it->second = std::forward<Value>(value);
      return;
    }
    if (flat_.size() == kFlatLimit) {
      for (Entry& entry : flat_) tree_.emplace_hint(tree_.end(), std::move(entry.first), std::move(entry.second));
      flat_ = {};
      tree_.insert_or_assign(std::move(key), std::forward<Value>(value));
      return;
    }
    if (flat_.capacity() == 0) {
      const auto at = it - flat_.begin();
      flat_.reserve(kFirstCapacity);
      it = flat_.begin() + at;
    }
    flat_.emplace(it, std::move(key), std::forward<Value>(value));
  }

  V& operator[](std::string_view key) {
    auto it = find(key);
    if (it == end()) {
      insert_or_assign(std::string(key), V());
      it = find(key);
    }
    return (*it).second;
  }

  void erase(iterator it) {
    if (it.in_tree_) {
      tree_.erase(it.tree_);
    } else {
      flat_.erase(flat_.begin() + (it.flat_ - flat_.data()));
    }
  }

 private:
  static constexpr size_t kFirstCapacity = 4;

  // The tree holds the entries once the map has grown past kFlatLimit, until it is empty again.
  bool in_tree() const { return !tree_.empty(); }

  typename std::vector<Entry>::iterator lower_bound(std::string_view key) {
    return std::lower_bound(flat_.begin(), flat_.end(), key,
                            [](const Entry& entry, std::string_view k) { return std::string_view(entry.first) < k; });
  }

  // The index of `key` in the sorted array, or its size when the key is absent.
  size_t flat_index(std::string_view key) const {
    auto it = std::lower_bound(flat_.begin(), flat_.end(), key,
                               [](const Entry& entry, std::string_view k) { return std::string_view(entry.first) < k; });
    return static_cast<size_t>((it != flat_.end() && it->first == key ? it : flat_.end()) - flat_.begin());
  }

  std::vector<Entry> flat_;
  Tree tree_;
};

using TagMap = SortedMap<std::string>;
using FieldMap = SortedMap<PointFieldValue>;

struct PointData {
  std::optional<std::string> measurement;
  std::optional<uint32_t> timestamp;  // as the caller gave it, in the caller's unit
  TagMap tags;
  FieldMap fields;
};

// Numbers that a kind holds exactly; nothing is wrapped or truncated.
inline constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

// The integral doubles from -(2^63) up to 2^63 - 1 (the largest double below 2^63 is 2^63 - 1024).
inline std::optional<int64_t> exact_int64(double value) {
  if (!(value >= -kInt64Bound && value < kInt64Bound) || value != std::trunc(value)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The integral doubles from 0 to 4294967295.
inline std::optional<uint32_t> exact_uint32(double value) {
  if (!(value >= 0 && value <= 4294967295.0) || value != std::trunc(value)) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace morvex::point
