// What a cell-by-cell reading of a record batch makes, counted from the batch before it is read.
//
// A batch's size bounds neither: a Null column declares rows that hold no bytes, a fixed-size list
// of Null or a list of Null elements declares elements without bytes, and the views of Utf8View,
// the indices of a dictionary or a fixed-size list name the same long value any number of times.
// A consumer that turns rows into values of its own (one object per row, one string per text)
// sizes its work with this first, so that a few hundred bytes from a server cannot ask for
// gigabytes.
//
//   BatchFootprint footprint(batch);
//   if (!footprint.each_row_within(row_limit)) refuse the batch;
//   for (int64_t begin = 0; begin < batch.num_rows; begin += length) {
//     length = footprint.slice_length(begin, max_rows, budget);
//     convert rows [begin, begin + length)
//   }
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/record_batch.h"

namespace morvex::arrow {

// Counted: one value for every cell, every element of a list (lists inside lists too), every
// member of a struct and every key and value of a map; and the bytes of every text and binary
// value, once for each cell that reads it (a dictionary entry that 1,000 rows select counts 1,000
// times). A dictionary cell counts its entry's values and bytes; a cell of a union, a list view or
// a run-end encoded array counts as one value (nothing of the module reads into them). It is an
// upper bound: elements that a null list slot or a null struct spans are counted too, null text
// cells are not (their views and indices are not checked and may be anything).
struct Footprint {
  int64_t values = 0;
  int64_t bytes = 0;

  bool within(const Footprint& limit) const { return values <= limit.values && bytes <= limit.bytes; }
};

class BatchFootprint {
 public:
  // Sorts the columns once: those that count the same in every row are summed into one figure per
  // row, the others are counted range by range. Keeps the columns alive.
  explicit BatchFootprint(const RecordBatch& batch);
  BatchFootprint(BatchFootprint&&) noexcept;
  BatchFootprint& operator=(BatchFootprint&&) noexcept;
  ~BatchFootprint();

  // The footprint of rows [begin, begin + length). Counting stops once it passes `limit`; the
  // result then passes `limit` too, by an undefined amount.
  Footprint rows(int64_t begin, int64_t length, const Footprint& limit) const;

  // True when every row on its own stays within `limit`. Costs one step per row of the columns
  // that vary (each of which holds bytes for every row) and nothing for the others.
  bool each_row_within(const Footprint& limit) const;

  // The rows that a slice starting at `begin` takes: the most, up to `max_rows` and the rows left,
  // whose footprint stays within `budget`; at least one.
  int64_t slice_length(int64_t begin, int64_t max_rows, const Footprint& budget) const;

 private:
  struct Node;

  int64_t num_rows_ = 0;
  std::vector<ArrayPtr> columns_;  // kept alive: the nodes point into them
  Footprint per_row_;              // of the columns that count the same in every row
  std::vector<Node> varying_;      // the other columns
};

}  // namespace morvex::arrow
