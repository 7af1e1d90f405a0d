// Decode throughput of the IPC stream decoder (verification and full validation included) for a
// set of 1,000,000 rows of mixed columns (timestamp, two utf8 tags, two float64, int64, bool) in
// 8 record batches, beside a plain memcpy of the same bytes as the physical reference.
//
//   build/bench/arrow_decode [--write FILE]
// prints the table; --write also saves the stream as one IPC stream file (read by the
// apache-arrow peer of bench/arrow_decode.mjs, which `npm run bench` runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arrow/ipc_decoder.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"

using namespace morvex::arrow;

namespace {

// Has to be a multiple of kBatches: each batch gets kRows / kBatches = 125,000 rows, and the row
// count checked near the end of main must come back to exactly kRows.
constexpr int64_t kRows = 1'000'000;
constexpr int64_t kBatches = 8;

template <class T>
Buffer buffer_of(const std::vector<T>& values) {
  // Takes the object bytes as they lie in memory, so T must be trivially copyable, and the result
  // has the host's byte order.
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return Buffer::from_vector(std::move(bytes));
}

// A xorshift step that updates the caller's state in place, so equal seeds give equal data from
// run to run. A state of zero would stay zero, so the seed must be nonzero.
uint64_t next_random(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The order of the fields is a contract: make_batch fills columns by these positions, and the
// reading loop in main picks its typed readers by the same indices.
std::shared_ptr<const Schema> bench_schema() {
  auto schema = std::make_shared<Schema>();
  schema->fields = {
      Field{.name = "time",
            .type = DataType{.id = TypeId::Timestamp, .unit = TimeUnit::Nanosecond, .timezone = "UTC"},
            .nullable = false},
      Field{.name = "host", .type = DataType{.id = TypeId::Utf8}},
      Field{.name = "region", .type = DataType{.id = TypeId::Utf8}},
      Field{.name = "usage_user", .type = DataType{.id = TypeId::Float64}},
      Field{.name = "usage_system", .type = DataType{.id = TypeId::Float64}},
      Field{.name = "requests", .type = DataType{.id = TypeId::Int64}},
      Field{.name = "healthy", .type = DataType{.id = TypeId::Boolean}},
  };
  schema->metadata = {{"iox::series::key", "host,region"}};
  return schema;
}

// The seed is taken by reference so that successive batches continue one random sequence, and
// first_row keeps the timestamps running on across batches.
RecordBatch make_batch(const std::shared_ptr<const Schema>& schema, int64_t first_row, int64_t rows, uint64_t& seed) {
  static const char* const kHosts[] = {"server-alpha-01", "server-alpha-02", "server-beta-01", "edge-gateway-7",
                                       "db-primary",      "db-replica-3",    "cache-node-12",  "worker-pool-9"};
  static const char* const kRegions[] = {"us-east-1", "us-west-2", "eu-central-1", "ap-southeast-2"};
  std::vector<int64_t> time(rows), requests(rows);
  std::vector<double> user(rows), system(rows);
  // One bit per row, rounded up to whole bytes, and all zero at first because the loop only ever
  // sets bits.
  std::vector<uint8_t> healthy((rows + 7) / 8, 0), system_valid((rows + 7) / 8, 0);
  // Offsets start with 0 and gain one entry per row, giving rows + 1 in all; value i spans
  // offsets[i] to offsets[i + 1].
  std::vector<int32_t> host_offsets{0}, region_offsets{0};
  std::string host_data, region_data;
  int64_t system_nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = next_random(seed);
    // The unit is nanoseconds, so consecutive rows lie one second apart.
    time[i] = 1'700'000'000'000'000'000 + (first_row + i) * 1'000'000'000;
    requests[i] = static_cast<int64_t>(r % 100'000);
    // Gives 0.00 to 99.99 in steps of 0.01; a remainder of 4217 becomes 42.17. The shifts on the
    // other columns draw on different bits of the same r.
    user[i] = static_cast<double>(r % 10'000) / 100.0;
    // Written even when the row turns out null: the slot still exists in the values buffer, and
    // the validity bit alone decides whether it counts.
    system[i] = static_cast<double>((r >> 20) % 10'000) / 100.0;
    // About one row in a hundred becomes null. A set bit means valid, least significant bit first,
    // so row 10 is bit 2 of byte 1.
    if ((r >> 40) % 100 != 0) {
      system_valid[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    } else {
      ++system_nulls;
    }
    if ((r >> 50) % 10 != 0) healthy[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    host_data += kHosts[(r >> 8) % 8];
    // The longest host name has 15 characters, so 125,000 rows need at most 1,875,000 bytes, well
    // within a 32-bit offset.
    host_offsets.push_back(static_cast<int32_t>(host_data.size()));
    region_data += kRegions[(r >> 16) % 4];
    region_offsets.push_back(static_cast<int32_t>(region_data.size()));
  }
  auto column = [&](size_t field, int64_t nulls, std::vector<Buffer> buffers) {
    // The type pointer aliases the schema: it points at the field's own DataType while sharing
    // ownership of the whole schema, so no type is copied and the schema outlives the column.
    return std::make_shared<const ArrayData>(
        ArrayData{.type = std::shared_ptr<const DataType>(schema, &schema->fields[field].type),
                  .length = rows,
                  .null_count = nulls,
                  .buffers = std::move(buffers)});
  };
  auto text = [](const std::string& s) { return Buffer::from_vector({s.begin(), s.end()}); };
  // Columns must follow the schema's field order. Slot 0 stays an empty Buffer where there are no
  // nulls; usage_system alone brings a bitmap, together with the null count that matches it.
  return RecordBatch{
      .schema = schema,
      .num_rows = rows,
      .columns = {column(0, 0, {Buffer{}, buffer_of(time)}),
                  column(1, 0, {Buffer{}, buffer_of(host_offsets), text(host_data)}),
                  column(2, 0, {Buffer{}, buffer_of(region_offsets), text(region_data)}),
                  column(3, 0, {Buffer{}, buffer_of(user)}),
                  column(4, system_nulls, {buffer_of(system_valid), buffer_of(system)}),
                  column(5, 0, {Buffer{}, buffer_of(requests)}), column(6, 0, {Buffer{}, buffer_of(healthy)})}};
}

using Message = IpcMessage;

// Seconds of the fastest of `runs` calls of `f`.
template <class F>
double best_of(int runs, F&& f) {
  // Larger than any real duration, so the first run replaces it. Taking the minimum filters out
  // runs slowed by other activity on the machine.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Writes the encapsulated message framing of the IPC stream format: continuation marker, metadata
// length, metadata, body. The length covers the metadata alone; a reader learns the body's size
// from the metadata itself.
void append_framed(std::vector<uint8_t>& out, const Message& m) {
  const uint32_t marker = 0xFFFFFFFF, length = static_cast<uint32_t>(m.metadata.size());
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&marker), reinterpret_cast<const uint8_t*>(&marker) + 4);
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
  out.insert(out.end(), m.metadata.data(), m.metadata.data() + m.metadata.size());
  out.insert(out.end(), m.body.data(), m.body.data() + m.body.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Stays null for anything but the exact form `--write FILE`, so the next check can tell a bad
  // command line from a plain run without arguments.
  const char* write_path = argc == 3 && std::string(argv[1]) == "--write" ? argv[2] : nullptr;
  if (argc != 1 && write_path == nullptr) {
    std::fprintf(stderr, "usage: %s [--write FILE]\n", argv[0]);
    return 2;
  }

  // The messages as Flight delivers them: the schema, then one record batch message per batch.
  const auto schema = bench_schema();
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  Message schema_message;
  std::vector<Message> batches;
  for (int64_t b = 0; b < kBatches; ++b) {
    // Each batch is encoded as a complete stream of its own, which therefore starts with a schema
    // message.
    auto bytes = encode_batch_as_ipc_stream(make_batch(schema, b * (kRows / kBatches), kRows / kBatches, seed));
    if (!bytes.ok()) {
      std::fprintf(stderr, "encoding failed: %s\n", bytes.error().message.c_str());
      return 1;
    }
    IpcMessageReader reader(Buffer::from_vector(std::move(*bytes)));
    // The order of the two reads matters: the schema message comes first, then the batch. Every
    // pass overwrites schema_message, which is harmless because all batches share one schema.
    schema_message = **reader.next();
    batches.push_back(**reader.next());
  }
  // Counts the batch messages without the schema message. This total sizes the memcpy target and
  // is the basis of every MB/s figure.
  size_t bytes = 0;
  for (const Message& m : batches) bytes += m.metadata.size() + m.body.size();

  if (write_path != nullptr) {
    std::vector<uint8_t> stream;
    append_framed(stream, schema_message);
    for (const Message& m : batches) append_framed(stream, m);
    // The end-of-stream mark: a continuation marker followed by a metadata length of zero.
    stream.insert(stream.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    std::ofstream(write_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }

  int64_t rows = 0;
  const double decode = best_of(15, [&] {
    // A fresh decoder per run makes each run pay for the schema too. The schema has to be decoded
    // before the batches, which are laid out according to it.
    StreamDecoder decoder;
    if (!decoder.decode(schema_message.metadata.span(), schema_message.body).ok()) std::abort();
    // Reset inside the timed call, so that after the last run it holds the rows of one run and not
    // of all fifteen.
    rows = 0;
    for (const Message& m : batches) {
      auto decoded = decoder.decode(m.metadata.span(), m.body);
      if (!decoded.ok()) {
        std::fprintf(stderr, "decoding failed: %s\n", decoded.error().message.c_str());
        std::abort();
      }
      rows += decoded->batch.num_rows;
    }
  });
  // What any consumer adds: one pass over every value through the typed readers.
  double checksum = 0;
  const double decode_and_read = best_of(15, [&] {
    StreamDecoder decoder;
    if (!decoder.decode(schema_message.metadata.span(), schema_message.body).ok()) std::abort();
    checksum = 0;
    for (const Message& m : batches) {
      auto decoded = decoder.decode(m.metadata.span(), m.body);
      if (!decoded.ok()) std::abort();
      const RecordBatch& batch = decoded->batch;
      const auto time = values<int64_t>(*batch.columns[0]);
      const BinaryReader<int32_t> host(*batch.columns[1]), region(*batch.columns[2]);
      const auto user = values<double>(*batch.columns[3]);
      const ArrayData& system_column = *batch.columns[4];
      const auto system = values<double>(system_column);
      const auto requests = values<int64_t>(*batch.columns[5]);
      const BooleanReader healthy(*batch.columns[6]);
      for (int64_t i = 0; i < batch.num_rows; ++i) {
        // Every column feeds the sum, so the compiler cannot drop a read. A null usage_system slot
        // adds 0.0, since its stored value has no meaning.
        checksum += static_cast<double>(time[i] & 0xFF) + static_cast<double>(host[i].size() + region[i].size()) +
                    user[i] + (system_column.is_null(i) ? 0.0 : system[i]) + static_cast<double>(requests[i]) +
                    (healthy[i] ? 1.0 : 0.0);
      }
    }
  });
  // Uses the sum after the timing, which keeps the reads above observable.
  if (checksum == 0) std::abort();
  // Filling the target touches its pages up front, so the timed copies do not pay for first
  // access.
  std::vector<uint8_t> target(bytes, 1);
  const double copy = best_of(15, [&] {
    size_t at = 0;
    for (const Message& m : batches) {
      std::memcpy(target.data() + at, m.metadata.data(), m.metadata.size());
      at += m.metadata.size();
      std::memcpy(target.data() + at, m.body.data(), m.body.size());
      at += m.body.size();
    }
    // Tells the compiler that the target memory may be read here; otherwise it could remove copies
    // whose result is unused.
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  if (rows != kRows) std::abort();

  std::printf("Arrow IPC decode: %lld rows in %lld batches, %.1f MB of messages (best of 15 runs)\n",
              static_cast<long long>(kRows), static_cast<long long>(kBatches), bytes / 1e6);
  std::printf("%-44s %12s %12s %14s\n", "", "ms", "MB/s", "rows/s");
  // Times are in seconds: 0.002 s prints as 2.000 ms and, for a million rows, as 5.000e+08 rows/s.
  std::printf("%-44s %12.3f %12.0f %14.3e\n", "StreamDecoder (verify, validate, zero copy)", decode * 1e3,
              bytes / decode / 1e6, kRows / decode);
  std::printf("%-44s %12.3f %12.0f %14.3e\n", "StreamDecoder, then every value read once", decode_and_read * 1e3,
              bytes / decode_and_read / 1e6, kRows / decode_and_read);
  std::printf("%-44s %12.3f %12.0f %14.3e\n", "memcpy of the same bytes", copy * 1e3, bytes / copy / 1e6, kRows / copy);
  return 0;
}
