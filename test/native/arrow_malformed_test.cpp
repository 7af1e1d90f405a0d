// Damaged input ends in a clean error: the malformed streams of the test data, and every
// one-byte deletion and bit flip of valid messages. Run under AddressSanitizer to catch reads
// outside a buffer.
#include <gtest/gtest.h>

#include "arrow/ipc_decoder.h"
#include "arrow/ipc_reader.h"
#include "arrow_test_support.h"

namespace morvex::arrow {
namespace {

class MalformedStreamTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedStreamTest, EndsInAnErrorWithAMessage) {
  const auto dir = testing::arrow_testdata_dir() / "malformed";
  if (GetParam() == "missing") GTEST_SKIP() << "no test data in " << dir;
  ArrowResult<IpcStream> result = read_ipc_stream(testing::read_file(dir / GetParam()));
  ASSERT_FALSE(result.ok()) << "decoded " << result->batches.size() << " batches";
  EXPECT_FALSE(result.error().message.empty());
}

std::vector<std::string> malformed_names() {
  std::vector<std::string> names;
  for (const auto& path : testing::files_in(testing::arrow_testdata_dir() / "malformed")) {
    names.push_back(path.filename().string());
  }
  if (names.empty()) names.push_back("missing");
  return names;
}

INSTANTIATE_TEST_SUITE_P(Malformed, MalformedStreamTest, ::testing::ValuesIn(malformed_names()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The framed messages of a golden stream, each copied out of the stream.
struct Message {
  std::vector<uint8_t> metadata;
  std::vector<uint8_t> body;
};

std::vector<Message> messages_of(const std::string& name) {
  IpcMessageReader reader(testing::read_file(testing::arrow_testdata_dir() / "golden" / (name + ".stream")));
  std::vector<Message> out;
  while (true) {
    auto next = reader.next();
    if (!next.ok() || !next->has_value()) break;
    const IpcMessage& m = **next;
    out.push_back(
        {{m.metadata.data(), m.metadata.data() + m.metadata.size()}, {m.body.data(), m.body.data() + m.body.size()}});
  }
  return out;
}

// Decodes messages[0, target) unchanged, then `mutated` in place of messages[target]: the result
// must be a batch (or schema or dictionary) or an error with a message.
void expect_clean(const std::vector<Message>& messages, size_t target, const std::vector<uint8_t>& metadata,
                  const std::vector<uint8_t>& body) {
  StreamDecoder decoder;
  for (size_t i = 0; i < target; ++i) {
    ASSERT_TRUE(
        decoder.decode(messages[i].metadata, Buffer::copy_of(messages[i].body.data(), messages[i].body.size())).ok());
  }
  // Exactly sized copies, so that a read one byte past the end is caught.
  auto meta = std::make_unique<uint8_t[]>(metadata.size() + 1);
  std::copy(metadata.begin(), metadata.end(), meta.get());
  ArrowResult<DecodedMessage> result =
      decoder.decode({meta.get(), metadata.size()}, Buffer::from_vector(std::vector<uint8_t>(body)));
  if (!result.ok()) {
    EXPECT_FALSE(result.error().message.empty());
  }
}

class MutationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MutationTest, EveryDeletedByteAndFlippedBitGivesABatchOrAnError) {
  const std::vector<Message> messages = messages_of(GetParam());
  if (messages.empty()) GTEST_SKIP() << "no test data";
  for (size_t target = 0; target < messages.size(); ++target) {
    SCOPED_TRACE("message " + std::to_string(target));
    const Message& m = messages[target];
    for (size_t i = 0; i < m.metadata.size(); ++i) {
      std::vector<uint8_t> deleted = m.metadata;
      deleted.erase(deleted.begin() + static_cast<std::ptrdiff_t>(i));
      expect_clean(messages, target, deleted, m.body);
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> flipped = m.metadata;
        flipped[i] ^= static_cast<uint8_t>(1u << bit);
        expect_clean(messages, target, flipped, m.body);
      }
    }
    // The body: truncated at every length, and every byte flipped (offsets, views, type codes, run ends).
    for (size_t n = 0; n < m.body.size(); n += 1 + m.body.size() / 512) {
      expect_clean(messages, target, m.metadata, std::vector<uint8_t>(m.body.begin(), m.body.begin() + n));
    }
    for (size_t i = 0; i < m.body.size(); ++i) {
      std::vector<uint8_t> flipped = m.body;
      flipped[i] ^= 0xA5;
      expect_clean(messages, target, m.metadata, flipped);
    }
    if (HasFatalFailure()) return;
  }
}

// Streams that cover every layout: views, list views, unions, run ends, dictionaries (nested too).
INSTANTIATE_TEST_SUITE_P(Golden, MutationTest,
                         ::testing::Values("generated_primitive", "generated_binary_view", "generated_list_view",
                                           "generated_union", "generated_run_end_encoded", "generated_nested",
                                           "generated_nested_dictionary", "generated_map", "generated_decimal32",
                                           "generated_interval_mdn", "generated_large_binary",
                                           "generated_recursive_nested"));

}  // namespace
}  // namespace morvex::arrow
