/*
 * Turns the columns of a record batch into rows of owned cells. rows_from_batch starts one job per
 * column, and each job fills a column of cells through a switch on the Arrow type; list columns
 * pass their slot ranges to convert_list_elements, which has its own switch. Meanwhile the calling
 * thread works out the distinct names and the slot of each column, then joins the jobs in column
 * order and moves their cells into the rows. A null row normally becomes an empty cell, while a
 * null list element becomes a Value::null() that keeps its place.
 */
#include "serializer/library_serializer.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "runtime/runtime.h"

namespace morvex::serializer {

namespace {

using arrow::ArrayData;
using arrow::TypeId;

TimeUnitText unit_of(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second:
      return TimeUnitText::Second;
    case arrow::TimeUnit::Millisecond:
      return TimeUnitText::Millisecond;
    case arrow::TimeUnit::Microsecond:
      return TimeUnitText::Microsecond;
    case arrow::TimeUnit::Nanosecond:
      return TimeUnitText::Nanosecond;
  }
  // Reached only by a value that none of the cases names.
  return TimeUnitText::Second;
}

// The cells of rows [0, rows): `make(m)` for a valid row m, no value for a null one.
template <class Make>
void per_cell(const ArrayData& array, int64_t rows, std::vector<Cell>& out, Make&& make) {
  // A missing bitmap alone does not skip the null checks: with a non-zero null_count each row
  // still asks is_null.
  if (array.validity() == nullptr && array.null_count == 0) {
    for (int64_t m = 0; m < rows; ++m) out.emplace_back(make(m));
    return;
  }
  for (int64_t m = 0; m < rows; ++m) {
    if (array.is_null(m)) {
      out.emplace_back();
    } else {
      out.emplace_back(make(m));
    }
  }
}

// The same cell in every row, null rows included: made once, cloned into the others.
void every_row(Value value, int64_t rows, std::vector<Cell>& out) {
  // Without this return the last line would add a cell for zero rows.
  if (rows <= 0) return;
  // Starts at 1 because the original fills the last place: 3 rows take two clones and the moved
  // value.
  for (int64_t m = 1; m < rows; ++m) out.emplace_back(clone_value(value));
  out.emplace_back(std::move(value));
}

// An ordinary text cell, used for time columns whose unit does not go with their width. Other
// types without a conversion get Value::unsupported() instead.
Value unsupported_text() { return Value::utf8("<unsupported type>"); }

// Reads the elements by their position in the child array, not relative to `begin`. `make` runs
// only for valid elements, and nulls keep their place, so the result has end - begin values; a
// reversed range gives none.
template <class Make>
std::vector<Value> elements_of(const ArrayData& elements, int64_t begin, int64_t end, Make&& make) {
  std::vector<Value> out;
  // A negative length cast to size_t would ask for an enormous reservation, hence the lower bound
  // of 0.
  out.reserve(static_cast<size_t>(std::max<int64_t>(end - begin, 0)));
  for (int64_t i = begin; i < end; ++i) out.push_back(elements.is_null(i) ? Value::null() : make(i));
  return out;
}

// The cells of a list column whose slot ranges `reader` gives; `wrap` makes the list value.
template <class Reader, class Wrap>
void list_cells(const ArrayData& array, int64_t rows, std::vector<Cell>& out, Wrap&& wrap) {
  // Without exactly one child there are no elements to read, so the whole column is marked
  // unsupported, its null rows included.
  if (array.children.size() != 1 || array.children[0] == nullptr) return every_row(Value::unsupported(), rows, out);
  const ArrayData& child = *array.children[0];
  const Reader reader(array);
  // The slot range is read only for valid rows; a null list becomes an empty cell whatever its
  // offsets say.
  per_cell(array, rows, out,
           [&](int64_t m) { return wrap(convert_list_elements(child, reader.begin(m), reader.end(m))); });
}

// Appends exactly `rows` cells whichever case is taken. The caller keeps `rows` within the array's
// length, since the readers are indexed up to rows - 1. The lambdas capture those readers by
// reference, which holds because per_cell finishes before the case returns.
void convert_cells(const ArrayData& array, int64_t rows, std::vector<Cell>& out) {
  const arrow::DataType& type = *array.type;
  switch (type.id) {
    case TypeId::Null:
      // These cells are filled and hold a null value, unlike the empty cells that per_cell leaves
      // for null rows.
      return every_row(Value::null(), rows, out);
    case TypeId::Boolean: {
      const arrow::BooleanReader bits(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::boolean(bits[m]); });
    }
    case TypeId::Int8: {
      auto v = arrow::values<int8_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int8(v[m]); });
    }
    case TypeId::Int16: {
      auto v = arrow::values<int16_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int16(v[m]); });
    }
    case TypeId::Int32: {
      auto v = arrow::values<int32_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int32(v[m]); });
    }
    case TypeId::Int64: {
      auto v = arrow::values<int64_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int64(v[m]); });
    }
    case TypeId::UInt8: {
      auto v = arrow::values<uint8_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::uint8(v[m]); });
    }
    case TypeId::UInt16: {
      auto v = arrow::values<uint16_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::uint16(v[m]); });
    }
    case TypeId::UInt32: {
      auto v = arrow::values<uint32_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::uint32(v[m]); });
    }
    case TypeId::UInt64: {
      auto v = arrow::values<uint64_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::uint64(v[m]); });
    }
    case TypeId::Float16: {
      // Half floats are read as their raw 16 bits and widened one by one.
      auto v = arrow::values<uint16_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::float16(widen_float16(v[m])); });
    }
    case TypeId::Float32: {
      auto v = arrow::values<float>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::float32(v[m]); });
    }
    case TypeId::Float64: {
      auto v = arrow::values<double>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::float64(v[m]); });
    }
    case TypeId::Date32: {
      auto v = arrow::values<int32_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::date32(v[m]); });
    }
    case TypeId::Date64: {
      auto v = arrow::values<int64_t>(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::date64(v[m]); });
    }
    case TypeId::Time32: {
      // A 32-bit time is accepted in seconds or milliseconds. With another unit every row gets the
      // text cell, null rows too, because every_row does not look at validity.
      if (type.unit != arrow::TimeUnit::Second && type.unit != arrow::TimeUnit::Millisecond) {
        return every_row(unsupported_text(), rows, out);
      }
      auto v = arrow::values<int32_t>(array);
      const TimeUnitText unit = unit_of(type.unit);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int32_with_unit(v[m], unit); });
    }
    case TypeId::Time64:
      // This unit check is for Time64 alone; timestamps and durations enter below it and may have
      // any of the four units. All three then share the 64-bit conversion.
      if (type.unit != arrow::TimeUnit::Microsecond && type.unit != arrow::TimeUnit::Nanosecond) {
        return every_row(unsupported_text(), rows, out);
      }
      [[fallthrough]];
    case TypeId::Timestamp:  // the time zone is not used
    case TypeId::Duration: {
      auto v = arrow::values<int64_t>(array);
      const TimeUnitText unit = unit_of(type.unit);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::int64_with_unit(v[m], unit); });
    }
    case TypeId::Utf8: {
      const arrow::BinaryReader<int32_t> text(array);
      // The text is copied into a string of its own, so the cell stays valid after the array is
      // gone.
      return per_cell(array, rows, out, [&](int64_t m) { return Value::utf8(std::string(text[m])); });
    }
    case TypeId::LargeUtf8: {
      const arrow::BinaryReader<int64_t> text(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::utf8(std::string(text[m])); });
    }
    case TypeId::Utf8View: {
      const arrow::BinaryViewReader text(array);
      return per_cell(array, rows, out, [&](int64_t m) { return Value::utf8_view(std::string(text[m])); });
    }
    // List and LargeList differ here only in the width of their offsets and give the same kind of
    // value; fixed-size lists have a kind of their own.
    case TypeId::List:
      return list_cells<arrow::ListReader<int32_t>>(array, rows, out,
                                                    [](auto items) { return Value::list(std::move(items)); });
    case TypeId::LargeList:
      return list_cells<arrow::ListReader<int64_t>>(array, rows, out,
                                                    [](auto items) { return Value::list(std::move(items)); });
    case TypeId::FixedSizeList:
      return list_cells<arrow::FixedSizeListReader>(
          array, rows, out, [](auto items) { return Value::fixed_size_list(std::move(items)); });
    default:
      // Intervals, binaries, list views, structs, maps, unions, dictionaries, decimals, run-end encoded.
      return every_row(Value::unsupported(), rows, out);
  }
}

}  // namespace

// Tells two cases apart: a null pointer means no such name, a pointer to an empty optional means a
// null cell. The index is good for both vectors because rows_from_batch sizes `cells` to the
// number of names.
const Cell* ValueRow::find(std::string_view name) const {
  for (size_t i = 0; i < names->names.size(); ++i) {
    if (names->names[i] == name) return &cells[i];
  }
  return nullptr;
}

std::vector<Value> convert_list_elements(const ArrayData& elements, int64_t begin, int64_t end) {
  switch (elements.type->id) {
    case TypeId::Boolean: {
      const arrow::BooleanReader bits(elements);
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::boolean(bits[i]); });
    }
    case TypeId::Int32: {
      const int32_t* v = arrow::values<int32_t>(elements).data();
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::int32(v[i]); });
    }
    case TypeId::Int64: {
      const int64_t* v = arrow::values<int64_t>(elements).data();
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::int64(v[i]); });
    }
    case TypeId::UInt16: {
      const uint16_t* v = arrow::values<uint16_t>(elements).data();
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::uint16(v[i]); });
    }
    case TypeId::Float32: {
      const float* v = arrow::values<float>(elements).data();
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::float32(v[i]); });
    }
    case TypeId::Float64: {
      const double* v = arrow::values<double>(elements).data();
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::float64(v[i]); });
    }
    case TypeId::Utf8: {
      const arrow::BinaryReader<int32_t> text(elements);
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::utf8(std::string(text[i])); });
    }
    case TypeId::LargeUtf8: {
      const arrow::BinaryReader<int64_t> text(elements);
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::utf8(std::string(text[i])); });
    }
    case TypeId::Utf8View: {
      const arrow::BinaryViewReader text(elements);
      return elements_of(elements, begin, end, [&](int64_t i) { return Value::utf8_view(std::string(text[i])); });
    }
    // Null elements still come out as Value::null() here; only the valid ones become unsupported.
    // The default case for columns differs, as it marks null rows as well.
    default:
      return elements_of(elements, begin, end, [](int64_t) { return Value::unsupported(); });
  }
}

ConvertedColumn convert_column(const ArrayData& array, std::string name, int64_t row_count) {
  ConvertedColumn out{std::move(name), {}};
  // A negative row count becomes 0 before it is cast to size_t.
  const int64_t rows = std::max<int64_t>(row_count, 0);
  out.cells.reserve(static_cast<size_t>(rows));
  // Converts no further than the shorter of batch and array. With 5 rows and an array of 3, three
  // cells are converted and the resize adds two empty ones; with 3 rows and an array of 5, the
  // last two entries are ignored.
  convert_cells(array, std::min(rows, array.length), out.cells);
  out.cells.resize(static_cast<size_t>(rows));  // a column shorter than its batch: null cells after its end
  return out;
}

Expected<std::vector<ValueRow>, runtime::JoinError> rows_from_batch(runtime::Runtime& runtime,
                                                                    arrow::RecordBatch batch) {
  const int64_t rows = std::max<int64_t>(batch.num_rows, 0);
  const std::vector<arrow::Field>& fields = batch.schema->fields;
  // A field without an array, or an array without a field, is left out.
  const size_t columns = std::min(fields.size(), batch.columns.size());

  std::vector<runtime::JoinHandle<ConvertedColumn>> jobs;
  jobs.reserve(columns);
  for (size_t i = 0; i < columns; ++i) {
    // The job captures its own array pointer, name and row count and no reference to this frame,
    // because a failed join returns from here while later jobs may still be running. `mutable`
    // lets the name be moved; in a const lambda the move would become a copy.
    jobs.push_back(runtime.spawn_blocking([array = batch.columns[i], name = fields[i].name, rows]() mutable {
      return convert_column(*array, std::move(name), rows);
    }));
  }

  // While the jobs run: the row shape (each name once, where it first appears) and the place of
  // each column in it.
  auto shape = std::make_shared<PropertyNames>();
  // For columns a, b, a the shape is a, b and the slots are 0, 1, 0.
  std::vector<size_t> slot_of_column(columns);
  {
    // The keys are views of the names in the batch's schema, which outlives this block.
    std::unordered_map<std::string_view, size_t> slots;
    slots.reserve(columns);
    shape->names.reserve(columns);
    for (size_t i = 0; i < columns; ++i) {
      // The size is read before the name is pushed, so a new name gets the next free slot; a
      // repeated name leaves the map as it is and yields its first slot.
      auto [it, added] = slots.try_emplace(fields[i].name, shape->names.size());
      if (added) shape->names.push_back(fields[i].name);
      slot_of_column[i] = it->second;
    }
  }
  PropertyNamesPtr names = std::move(shape);

  std::vector<ValueRow> out(static_cast<size_t>(rows));
  for (ValueRow& row : out) {
    row.names = names;
    // One cell per distinct name, which can be fewer than the columns.
    row.cells.resize(names->names.size());
  }
  for (size_t i = 0; i < columns; ++i) {
    // Joining in column order, not in order of completion, is what makes the last column of a
    // repeated name win every time. A failed join returns at once and drops the rows filled so
    // far.
    MORVEX_TRY(ConvertedColumn column, jobs[i].join());
    // A later column of the same name replaces the cells of the earlier one.
    const size_t slot = slot_of_column[i];
    // Indexing by row relies on convert_column returning exactly `rows` cells, short columns
    // included.
    for (size_t m = 0; m < out.size(); ++m) out[m].cells[slot] = std::move(column.cells[m]);
  }
  return out;
}

Expected<std::vector<ValueRow>, runtime::JoinError> rows_from_batch(arrow::RecordBatch batch) {
  // The local shared_ptr keeps the runtime alive until the jobs are joined.
  std::shared_ptr<runtime::Runtime> runtime = runtime::Runtime::current();
  if (!runtime) return runtime::JoinError::Cancelled;
  return rows_from_batch(*runtime, std::move(batch));
}

}  // namespace morvex::serializer
