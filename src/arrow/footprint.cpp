#include "arrow/footprint.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace morvex::arrow {

namespace {

constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

// Saturating arithmetic on counts (never negative).
int64_t add(int64_t a, int64_t b) {
  b = std::max<int64_t>(b, 0);
  return b > kSaturated - a ? kSaturated : a + b;
}
int64_t mul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

}  // namespace

// One array of a varying column: how its cells count. A node whose cells all count alike is
// `fixed` and has no children; a varying node keeps the children that vary (and a Struct the sum
// of its members that do not).
struct BatchFootprint::Node {
  const ArrayData* array = nullptr;
  bool fixed = false;
  Footprint per_cell;            // fixed: each cell; varying Struct: its fixed members, per cell
  std::vector<Node> children;    // varying: the list child, or the varying struct members
  std::unique_ptr<Node> values;  // Dictionary: its dictionary

  static Node of(const ArrayData& array) {
    Node node;
    node.array = &array;
    const DataType& type = *array.type;
    switch (type.id) {
      case TypeId::Binary:
      case TypeId::LargeBinary:
      case TypeId::Utf8:
      case TypeId::LargeUtf8:
      case TypeId::BinaryView:
      case TypeId::Utf8View:
        return node;
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map:
        if (!array.children.empty() && array.children[0]) node.children.push_back(of(*array.children[0]));
        return node;
      case TypeId::Dictionary:
        if (array.dictionary) node.values = std::make_unique<Node>(of(*array.dictionary));
        return node;
      case TypeId::FixedSizeList: {
        // Without elements (a list size of 0) its rows hold no bytes at all: count them as one.
        if (type.list_size <= 0 || array.children.empty() || !array.children[0]) break;
        Node child = of(*array.children[0]);
        if (child.fixed) {
          node.fixed = true;
          node.per_cell = {add(1, mul(type.list_size, child.per_cell.values)),
                           mul(type.list_size, child.per_cell.bytes)};
        } else {
          node.children.push_back(std::move(child));
        }
        return node;
      }
      case TypeId::Struct: {
        node.per_cell = {1, 0};
        for (const ArrayPtr& member : array.children) {
          if (!member) continue;
          Node child = of(*member);
          if (child.fixed) {
            node.per_cell = {add(node.per_cell.values, child.per_cell.values),
                             add(node.per_cell.bytes, child.per_cell.bytes)};
          } else {
            node.children.push_back(std::move(child));
          }
        }
        node.fixed = node.children.empty();
        return node;
      }
      case TypeId::FixedSizeBinary:
        node.fixed = true;
        node.per_cell = {1, std::max<int64_t>(type.byte_width, 0)};
        return node;
      default:
        break;
    }
    // Everything else counts one value per cell: fixed-width values, Null, and the kinds that
    // nothing reads into (unions, list views, run-end encoded arrays).
    node.fixed = true;
    node.per_cell = {1, 0};
    return node;
  }
};

namespace {

// Adds up footprints until the total passes its limit.
class Counter {
 public:
  Counter(const Footprint& start, const Footprint& limit) : total_(start), limit_(limit) {}

  bool over() const { return !total_.within(limit_); }
  const Footprint& total() const { return total_; }

  void add_values(int64_t n) { total_.values = add(total_.values, n); }
  void add_bytes(int64_t n) { total_.bytes = add(total_.bytes, n); }

  template <class Node>
  void count(const Node& node, int64_t begin, int64_t end) {
    if (end <= begin || over()) return;
    const ArrayData& array = *node.array;
    const int64_t n = end - begin;
    if (node.fixed) {
      add_values(mul(n, node.per_cell.values));
      add_bytes(mul(n, node.per_cell.bytes));
      return;
    }
    switch (array.type->id) {
      case TypeId::Binary:
      case TypeId::Utf8:
        add_values(n);
        return count_offsets<int32_t>(array, begin, end);
      case TypeId::LargeBinary:
      case TypeId::LargeUtf8:
        add_values(n);
        return count_offsets<int64_t>(array, begin, end);
      case TypeId::BinaryView:
      case TypeId::Utf8View: {
        add_values(n);
        const BinaryViewSlot* views = array.buffers[1].data_as<BinaryViewSlot>() + array.offset;
        for (int64_t i = begin; i < end && !over(); ++i) {
          if (array.is_valid(i)) add_bytes(views[i].size);
        }
        return;
      }
      case TypeId::List:
      case TypeId::Map: {
        add_values(n);
        const ListReader<int32_t> lists(array);
        if (!node.children.empty()) count(node.children[0], lists.begin(begin), lists.end(end - 1));
        return;
      }
      case TypeId::LargeList: {
        add_values(n);
        const ListReader<int64_t> lists(array);
        if (!node.children.empty()) count(node.children[0], lists.begin(begin), lists.end(end - 1));
        return;
      }
      case TypeId::FixedSizeList: {
        add_values(n);
        const FixedSizeListReader lists(array);
        if (!node.children.empty()) count(node.children[0], lists.begin(begin), lists.end(end - 1));
        return;
      }
      case TypeId::Struct:
        add_values(mul(n, node.per_cell.values));
        add_bytes(mul(n, node.per_cell.bytes));
        // Members are indexed like the struct: its offset shifts them.
        for (const Node& member : node.children) count(member, array.offset + begin, array.offset + end);
        return;
      case TypeId::Dictionary: {
        const IndexReader indices(array);
        const int64_t entries = node.values ? node.values->array->length : 0;
        for (int64_t i = begin; i < end && !over(); ++i) {
          const int64_t index = array.is_valid(i) ? indices[i] : -1;
          if (index >= 0 && index < entries) {
            count(*node.values, index, index + 1);
          } else {
            add_values(1);
          }
        }
        return;
      }
      default:
        add_values(n);
        return;
    }
  }

 private:
  template <class Offset>
  void count_offsets(const ArrayData& array, int64_t begin, int64_t end) {
    const Offset* offsets = array.buffers[1].data_as<Offset>() + array.offset;
    add_bytes(int64_t{offsets[end]} - int64_t{offsets[begin]});
  }

  Footprint total_;
  Footprint limit_;
};

}  // namespace

BatchFootprint::BatchFootprint(const RecordBatch& batch) : num_rows_(std::max<int64_t>(batch.num_rows, 0)) {
  columns_.reserve(batch.columns.size());
  for (const ArrayPtr& column : batch.columns) {
    if (!column) continue;
    columns_.push_back(column);
    Node node = Node::of(*column);
    if (node.fixed) {
      per_row_ = {add(per_row_.values, node.per_cell.values), add(per_row_.bytes, node.per_cell.bytes)};
    } else {
      varying_.push_back(std::move(node));
    }
  }
}

BatchFootprint::BatchFootprint(BatchFootprint&&) noexcept = default;
BatchFootprint& BatchFootprint::operator=(BatchFootprint&&) noexcept = default;
BatchFootprint::~BatchFootprint() = default;

Footprint BatchFootprint::rows(int64_t begin, int64_t length, const Footprint& limit) const {
  begin = std::clamp<int64_t>(begin, 0, num_rows_);
  const int64_t end = begin + std::clamp<int64_t>(length, 0, num_rows_ - begin);
  Counter counter({mul(end - begin, per_row_.values), mul(end - begin, per_row_.bytes)}, limit);
  for (const Node& column : varying_) {
    // A column shorter than the batch counts the rows it has.
    counter.count(column, std::min(begin, column.array->length), std::min(end, column.array->length));
  }
  return counter.total();
}

bool BatchFootprint::each_row_within(const Footprint& limit) const {
  if (num_rows_ > 0 && !per_row_.within(limit)) return false;
  if (varying_.empty()) return true;
  for (int64_t row = 0; row < num_rows_; ++row) {
    if (!rows(row, 1, limit).within(limit)) return false;
  }
  return true;
}

int64_t BatchFootprint::slice_length(int64_t begin, int64_t max_rows, const Footprint& budget) const {
  const int64_t left = std::max<int64_t>(num_rows_ - begin, 0);
  const int64_t most = std::min(std::max<int64_t>(max_rows, 1), left);
  if (most <= 1 || rows(begin, most, budget).within(budget)) return std::max<int64_t>(most, 1);
  // The footprint grows with the length: the longest slice within the budget, by bisection.
  int64_t fits = 0;         // a length known to fit (0 trivially)
  int64_t too_long = most;  // a length known not to
  while (too_long - fits > 1) {
    const int64_t mid = fits + (too_long - fits) / 2;
    if (rows(begin, mid, budget).within(budget)) {
      fits = mid;
    } else {
      too_long = mid;
    }
  }
  return std::max<int64_t>(fits, 1);
}

}  // namespace morvex::arrow
