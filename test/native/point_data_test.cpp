#include "point/point_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace morvex::point {
namespace {

using Map = SortedMap<int>;

std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// The same operations on a SortedMap and a std::map, in a shuffled order, at sizes on both sides
// of the array/tree threshold: both must agree throughout.
TEST(SortedMapTest, AgreesWithStdMapAcrossTheThreshold) {
  for (size_t n : {size_t{3}, Map::kFlatLimit, Map::kFlatLimit + 1, size_t{500}}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
    keys.push_back("\xc3\xa9");  // above every ASCII key in byte order
    keys.push_back("");
    std::mt19937 random(static_cast<unsigned>(n));
    std::shuffle(keys.begin(), keys.end(), random);

    Map map;
    std::map<std::string, int, std::less<>> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
      map.insert_or_assign(keys[i], static_cast<int>(i));
      expected.insert_or_assign(keys[i], static_cast<int>(i));
    }
    map.insert_or_assign(keys[0], -1);  // replaces
    expected[keys[0]] = -1;
    ASSERT_EQ(map.size(), expected.size());
    std::vector<std::pair<std::string, int>> got;
    for (const auto& [key, value] : map) got.emplace_back(key, value);
    const std::vector<std::pair<std::string, int>> want(expected.begin(), expected.end());
    EXPECT_EQ(got, want) << n;
    EXPECT_EQ(map.find("absent"), map.end());
    EXPECT_EQ(map.find(keys[0])->second, -1);

    // Remove every other key, then the rest: order holds, and the map ends empty.
    for (size_t i = 0; i < keys.size(); i += 2) {
      map.erase(map.find(keys[i]));
      expected.erase(keys[i]);
    }
    std::vector<std::string> left;
    for (const auto& [key, value] : expected) left.push_back(key);
    EXPECT_EQ(keys_of(map), left) << n;
    for (const std::string& key : left) map.erase(map.find(key));
    EXPECT_TRUE(map.empty());
    map["again"] = 7;
    EXPECT_EQ(keys_of(map), std::vector<std::string>{"again"});
  }
}

// Many distinct keys in an unfavourable order: each one goes before all others (in an array, a
// shift of every entry; this map holds them in a tree by then).
TEST(SortedMapTest, ManyKeysInDescendingOrder) {
  constexpr int kCount = 100000;
  Map map;
  for (int i = kCount; i > 0; --i) {
    char key[16];
    std::snprintf(key, sizeof key, "f%07d", i);
    map.insert_or_assign(key, i);
  }
  for (int i = 1; i <= kCount; i += 2) {
    char key[16];
    std::snprintf(key, sizeof key, "f%07d", i);
    map.erase(map.find(key));
  }
  EXPECT_EQ(map.size(), size_t{kCount / 2});
  EXPECT_EQ((*map.begin()).first, "f0000002");
}

}  // namespace
}  // namespace morvex::point
