// Validation finds each kind of inconsistency that would let a reader index outside a buffer, and
// says what it expected.
#include <gtest/gtest.h>

#include "arrow/validate_internal.h"
#include "arrow_test_support.h"

namespace morvex::arrow {
namespace {

using testing::buffer_of;
using testing::make_array;
using testing::text_buffer;
using testing::utf8_array;

DataType list_of(TypeId list, TypeId item) {
  DataType t{.id = list};
  t.children.push_back(Field{.name = "item", .type = DataType{.id = item}});
  return t;
}

DataType ree_type(TypeId run_ends) {
  DataType t{.id = TypeId::RunEndEncoded};
  t.children.push_back(Field{.name = "run_ends", .type = DataType{.id = run_ends}, .nullable = false});
  t.children.push_back(Field{.name = "values", .type = DataType{.id = TypeId::Int32}});
  return t;
}

ArrayPtr int32_array(std::initializer_list<int32_t> values) {
  return make_array(DataType{.id = TypeId::Int32}, static_cast<int64_t>(values.size()), 0,
                    {Buffer{}, buffer_of<int32_t>(values)});
}

ArrayPtr ree(std::initializer_list<int32_t> ends, int64_t length) {
  return make_array(ree_type(TypeId::Int32), length, 0, {Buffer{}},
                    {make_array(DataType{.id = TypeId::Int32}, static_cast<int64_t>(ends.size()), 0,
                                {Buffer{}, buffer_of<int32_t>(ends)}),
                     int32_array({7, 8, 9})});
}

BinaryViewSlot view(int32_t size, int32_t buffer, int32_t offset, const char* prefix) {
  BinaryViewSlot v{};
  v.size = size;
  std::memcpy(v.ref.prefix, prefix, 4);
  v.ref.buffer_index = buffer;
  v.ref.offset = offset;
  return v;
}

ArrayPtr views(BinaryViewSlot v) {
  return make_array(DataType{.id = TypeId::Utf8View}, 1, 0,
                    {Buffer{}, buffer_of<BinaryViewSlot>({v}), text_buffer("abcdefghijklmnop")});
}

DataType union_type(TypeId id) {
  DataType t{.id = id, .type_codes = {3, 5}};
  t.children.push_back(Field{.name = "a", .type = DataType{.id = TypeId::Int32}});
  t.children.push_back(Field{.name = "b", .type = DataType{.id = TypeId::Int32}});
  return t;
}

DataType dictionary_type() {
  DataType t{.id = TypeId::Dictionary, .index_type = TypeId::Int8};
  t.children.push_back(Field{.type = DataType{.id = TypeId::Utf8}});
  return t;
}

struct Case {
  const char* what;
  ArrayPtr array;
  const char* message;  // expected part of the error; null when the array is valid
};

TEST(ValidateTest, FindsEachInconsistencyAndNamesIt) {
  const Buffer bits_101 = buffer_of<uint8_t>({0b101});
  const Case cases[] = {
      {"valid int32", int32_array({1, 2, 3}), nullptr},
      {"values too short", make_array(DataType{.id = TypeId::Int64}, 3, 0, {Buffer{}, buffer_of<int64_t>({1, 2})}),
       "Expected at least 24 bytes of values for a int64 array of length 3 but found 16"},
      {"null count without a bitmap", make_array(DataType{.id = TypeId::Int32}, 1, 1, {Buffer{}, buffer_of<int32_t>({1})}),
       "Expected a validity bitmap for 1 nulls but found none"},
      {"null count against the bitmap", make_array(DataType{.id = TypeId::Int32}, 3, 2, {bits_101, buffer_of<int32_t>({1, 2, 3})}),
       "Expected null count 2 to match the validity bitmap but found 1 nulls in it"},
      {"bitmap too short", make_array(DataType{.id = TypeId::Int8}, 9, 1, {bits_101, buffer_of<int8_t>({1, 2, 3, 4, 5, 6, 7, 8, 9})}),
       "Expected at least 2 bytes of validity bitmap"},
      {"offsets decreasing",
       make_array(DataType{.id = TypeId::Utf8}, 2, 0, {Buffer{}, buffer_of<int32_t>({0, 3, 2}), text_buffer("abc")}),
       "Expected non-decreasing offsets but found 2 after 3 at slot 2"},
      {"offsets beyond the data",
       make_array(DataType{.id = TypeId::Utf8}, 1, 0, {Buffer{}, buffer_of<int32_t>({0, 4}), text_buffer("abc")}),
       "Expected offsets up to the 3 bytes of data but found 4"},
      {"negative first offset",
       make_array(DataType{.id = TypeId::LargeBinary}, 1, 0, {Buffer{}, buffer_of<int64_t>({-1, 0}), text_buffer("abc")}),
       "Expected offsets from 0 but found -1"},
      {"list offsets beyond the child",
       make_array(list_of(TypeId::List, TypeId::Int32), 1, 0, {Buffer{}, buffer_of<int32_t>({0, 4})}, {int32_array({1, 2, 3})}),
       "Expected offsets up to the 3 child elements but found 4"},
      {"list view beyond the child",
       make_array(list_of(TypeId::ListView, TypeId::Int32), 1, 0,
                  {Buffer{}, buffer_of<int32_t>({2}), buffer_of<int32_t>({2})}, {int32_array({1, 2, 3})}),
       "Expected a list view inside the 3 child elements but found offset 2 and size 2 at slot 0"},
      {"fixed-size list child too short",
       [] {
         DataType t = list_of(TypeId::FixedSizeList, TypeId::Int32);
         t.list_size = 2;
         return make_array(t, 2, 0, {Buffer{}}, {int32_array({1, 2, 3})});
       }(),
       "Expected at least 4 elements in child 0"},
      {"view beyond its buffer", views(view(13, 0, 4, "efgh")),
       "Expected a view inside the 16 bytes of buffer 0 but found offset 4 and length 13 at slot 0"},
      {"view buffer index", views(view(13, 1, 0, "abcd")), "Expected a view buffer index from 0 to 0 but found 1"},
      {"view prefix", views(view(13, 0, 0, "abcx")), "Expected a view prefix equal to the first bytes"},
      {"valid view", views(view(13, 0, 3, "defg")), nullptr},
      {"union type code",
       make_array(union_type(TypeId::SparseUnion), 2, 0, {Buffer{}, buffer_of<int8_t>({3, 4})},
                  {int32_array({1, 2}), int32_array({1, 2})}),
       "Expected a type code of the union but found 4 at slot 1"},
      {"dense union offset",
       make_array(union_type(TypeId::DenseUnion), 2, 0, {Buffer{}, buffer_of<int8_t>({3, 5}), buffer_of<int32_t>({0, 1})},
                  {int32_array({1}), int32_array({1})}),
       "Expected a dense union offset below the 1 elements of child 1 but found 1 at slot 1"},
      {"sparse union child too short",
       make_array(union_type(TypeId::SparseUnion), 2, 0, {Buffer{}, buffer_of<int8_t>({3, 5})},
                  {int32_array({1, 2}), int32_array({1})}),
       "Expected at least 2 elements in child 1"},
      {"dictionary index", make_array(dictionary_type(), 2, 0, {Buffer{}, buffer_of<int8_t>({1, 2})}, {}, utf8_array({"a", "b"})),
       "Expected a dictionary index below 2 but found 2 at slot 1"},
      {"null dictionary index ignored",
       make_array(dictionary_type(), 2, 1, {buffer_of<uint8_t>({0b01}), buffer_of<int8_t>({1, 99})}, {}, utf8_array({"a", "b"})),
       nullptr},
      {"run ends not increasing", ree({2, 2, 3}, 3), "Expected strictly increasing positive run ends but found 2 after 2"},
      {"run ends short of the length", ree({1, 2}, 3), "Expected run ends covering 3 slots but found 2"},
      {"valid run ends", ree({1, 3}, 3), nullptr},
      {"struct child too short",
       [] {
         DataType t{.id = TypeId::Struct};
         t.children.push_back(Field{.name = "x", .type = DataType{.id = TypeId::Int32}});
         return make_array(t, 4, 0, {Buffer{}}, {int32_array({1, 2, 3})});
       }(),
       "Expected at least 4 elements in child 0"},
      {"child of another type", make_array(list_of(TypeId::List, TypeId::Int64), 0, 0, {Buffer{}, Buffer{}}, {int32_array({})}),
       "Expected child 0 of type int64 but found another type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = validate_array(*c.array);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
    }
  }
}

TEST(ValidateTest, SlicesAreCheckedAtTheirOffset) {
  const ArrayPtr text = utf8_array({"ab", "c", "def"});
  EXPECT_TRUE(validate_array(*slice(text, 1, 2)).ok());
  const ArrayPtr runs = ree({1, 3, 5}, 5);
  EXPECT_TRUE(validate_array(*slice(runs, 2, 3)).ok());
  // A slice beyond what the run ends cover.
  ArrayData beyond = *ree({1, 3}, 3);
  beyond.offset = 1;
  auto result = validate_array(beyond);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "Expected run ends covering 4 slots but found 3");
}

}  // namespace
}  // namespace morvex::arrow
