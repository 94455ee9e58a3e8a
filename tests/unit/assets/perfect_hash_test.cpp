/*
 * Tests the build-time perfect hash builder together with the lookup functions that use its
 * output. For sets of 1 to 600 page-like paths, each key must get its own slot below the key
 * count. find_by_path, over items stored in slot order, must find every key and reject near
 * misses. Smaller tests check that building is repeatable, refuses duplicate keys and works on an
 * empty set, and that hash_key depends on the seed and on every byte.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embed/perfect_hash.hpp"
#include "embed/table.hpp"
#include "perfect_hash_builder.hpp"

namespace {

using embed::tool::build_perfect_hash;

// The least an item needs for find_by_path here: a path to compare with the key.
struct Keyed {
  std::string_view path;
};

// Paths like a built page's: shared prefixes, hashed names, nested folders.
std::vector<std::string> page_like_paths(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) {
    // Cycles through four shapes, each carrying i so keys never repeat: i = 4 gives
    // "/assets/index-31676.js", i = 5 "/icons/app5_nobg.svg", i = 6 "/page6.html", i = 7
    // "/deep/7/index.html".
    switch (i % 4) {
      case 0: keys.push_back("/assets/index-" + std::to_string(i * 7919) + ".js"); break;
      case 1: keys.push_back("/icons/app" + std::to_string(i) + "_nobg.svg"); break;
      case 2: keys.push_back("/page" + std::to_string(i) + ".html"); break;
      default: keys.push_back("/deep/" + std::to_string(i) + "/index.html"); break;
    }
  }
  return keys;
}

embed::PerfectHashIndex index_of(const embed::tool::BuiltIndex& built, std::size_t keys) {
  // The runtime index is the builder's seed and displacements plus the key count.
  return embed::PerfectHashIndex{built.seed, built.displacements, static_cast<std::uint32_t>(keys)};
}

class EmbedPerfectHash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EmbedPerfectHash, EveryKeyLandsInItsOwnSlot) {
  const auto keys = page_like_paths(GetParam());
  const auto built = build_perfect_hash(keys);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->key_at_slot.size(), keys.size());
  EXPECT_EQ(built->displacements.size(), embed::tool::bucket_count_for(keys.size()));

  const auto index = index_of(*built, keys.size());
  std::set<std::uint32_t> used;
  for (std::size_t key = 0; key < keys.size(); ++key) {
    const auto slot = embed::candidate_slot(index, keys[key]);
    ASSERT_TRUE(slot.has_value()) << keys[key];
    ASSERT_LT(*slot, keys.size());
    // key_at_slot maps each slot back to the index of the key stored there.
    EXPECT_EQ(built->key_at_slot[*slot], key) << keys[key];
    used.insert(*slot);
  }
  EXPECT_EQ(used.size(), keys.size());
}

TEST_P(EmbedPerfectHash, FindsEveryKeyAndNothingElseThroughTheTable) {
  const auto keys = page_like_paths(GetParam());
  const auto built = build_perfect_hash(keys);
  ASSERT_TRUE(built.has_value());
  std::vector<Keyed> items;
  // Items are laid out in slot order, as key_at_slot gives them.
  for (const std::size_t key : built->key_at_slot) items.push_back(Keyed{keys[key]});
  const auto index = index_of(*built, keys.size());
  const std::span<const Keyed> table(items);

  for (const auto& key : keys) {
    const Keyed* found = embed::find_by_path(table, index, key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->path, key);
    // Each near miss must give null even when it lands on an occupied slot.
    EXPECT_EQ(embed::find_by_path(table, index, key.substr(1)), nullptr) << key;
    EXPECT_EQ(embed::find_by_path(table, index, key + "x"), nullptr) << key;
    EXPECT_EQ(embed::find_by_path(table, index, key.substr(0, key.size() - 1)), nullptr) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyCounts, EmbedPerfectHash, ::testing::Values(1, 2, 3, 4, 5, 14, 15, 64, 257, 600));

TEST(EmbedPerfectHashBuilder, IsReproducible) {
  const auto keys = page_like_paths(40);
  const auto first = build_perfect_hash(keys);
  const auto second = build_perfect_hash(keys);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seed, second->seed);
  EXPECT_EQ(first->key_at_slot, second->key_at_slot);
  ASSERT_EQ(first->displacements.size(), second->displacements.size());
  for (std::size_t i = 0; i < first->displacements.size(); ++i) {
    // Displacements are compared field by field.
    EXPECT_EQ(first->displacements[i].d0, second->displacements[i].d0);
    EXPECT_EQ(first->displacements[i].d1, second->displacements[i].d1);
  }
}

TEST(EmbedPerfectHashBuilder, RefusesDuplicateKeys) {
  const std::vector<std::string> keys{"/a", "/b", "/a"};
  EXPECT_FALSE(build_perfect_hash(keys).has_value());
}

// With no keys, candidate_slot must give no slot for any path, empty text included.
TEST(EmbedPerfectHashBuilder, EmptyKeySetGivesAnIndexThatFindsNothing) {
  const auto built = build_perfect_hash({});
  ASSERT_TRUE(built.has_value());
  const auto index = index_of(*built, 0);
  EXPECT_FALSE(embed::candidate_slot(index, "/index.html").has_value());
  EXPECT_FALSE(embed::candidate_slot(index, "").has_value());
}

TEST(EmbedPerfectHashFunction, DependsOnSeedAndOnEveryByte) {
  const auto a = embed::hash_key(1, "/index.html");
  const auto b = embed::hash_key(2, "/index.html");
  const auto c = embed::hash_key(1, "/index.htmL");
  EXPECT_FALSE(a.bucket == b.bucket && a.f1 == b.f1 && a.f2 == b.f2);
  EXPECT_FALSE(a.bucket == c.bucket && a.f1 == c.f1 && a.f2 == c.f2);
  // The same inputs always give the same values (the generator and the lookup rely on it).
  static_assert(embed::hash_key(7, "/x").f1 == embed::hash_key(7, "/x").f1);
}

}  // namespace
