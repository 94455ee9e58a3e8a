/*
 * Builds a hash-and-displace minimal perfect hash. For a given seed, keys are hashed and grouped
 * into buckets of about four, then each bucket, largest first, gets a displacement pair that sends
 * its keys to distinct free slots. If any bucket finds no pair, the next seed of a fixed sequence
 * is tried, up to 256 seeds. The slot owners recorded during placement become key_at_slot, which
 * maps each slot back to its key index.
 */
#include "perfect_hash_builder.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>

namespace embed::tool {
namespace {

constexpr int max_seed_attempts = 256;

// The string_views point into the span's strings, which outlive the set.
bool keys_are_distinct(std::span<const std::string> keys) {
  std::set<std::string_view> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second) return false;
  }
  return true;
}

std::vector<std::vector<std::size_t>> group_into_buckets(const std::vector<KeyHash>& hashes,
                                                         std::size_t buckets) {
  std::vector<std::vector<std::size_t>> grouped(buckets);
  for (std::size_t key = 0; key < hashes.size(); ++key) {
    grouped[bucket_of(hashes[key], buckets)].push_back(key);
  }
  return grouped;
}

// Largest buckets first: they are the hardest to place while the table is still empty.
std::vector<std::size_t> placement_order(const std::vector<std::vector<std::size_t>>& grouped) {
  std::vector<std::size_t> order(grouped.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return grouped[a].size() > grouped[b].size();
  });
  return order;
}

// Finds a displacement that puts every key of the bucket into a free slot, distinct from
// each other, and claims those slots.
std::optional<Displacement> place_bucket(const std::vector<std::size_t>& bucket,
                                         const std::vector<KeyHash>& hashes,
                                         std::vector<std::optional<std::size_t>>& slot_owner) {
  const auto slots = static_cast<std::uint32_t>(slot_owner.size());
  std::vector<std::uint32_t> chosen(bucket.size());
  // Tries every (d0, d1) pair in order, up to slots² pairs: with 10 keys that is 100 candidates.
  // The first pair that fits wins, so the result is fixed for a given seed.
  for (std::uint32_t d0 = 0; d0 < slots; ++d0) {
    for (std::uint32_t d1 = 0; d1 < slots; ++d1) {
      const Displacement displacement{d0, d1};
      bool fits = true;
      for (std::size_t i = 0; i < bucket.size() && fits; ++i) {
        chosen[i] = slot_of(hashes[bucket[i]], displacement, slots);
        // A slot fits only if no earlier bucket owns it and no earlier key of this bucket chose
        // it. The find looks only at chosen[0..i), which this attempt has just filled.
        fits = !slot_owner[chosen[i]].has_value() &&
               std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i),
                         chosen[i]) == chosen.begin() + static_cast<std::ptrdiff_t>(i);
      }
      if (!fits) continue;
      // Slots are claimed only after the whole bucket fits, so a failed pair leaves slot_owner
      // untouched.
      for (std::size_t i = 0; i < bucket.size(); ++i) slot_owner[chosen[i]] = bucket[i];
      return displacement;
    }
  }
  return std::nullopt;
}

std::optional<BuiltIndex> try_seed(std::span<const std::string> keys, std::uint64_t seed) {
  const std::size_t buckets = bucket_count_for(keys.size());
  std::vector<KeyHash> hashes;
  hashes.reserve(keys.size());
  for (const auto& key : keys) hashes.push_back(hash_key(seed, key));

  const auto grouped = group_into_buckets(hashes, buckets);
  BuiltIndex built;
  built.seed = seed;
  built.displacements.assign(buckets, Displacement{0, 0});
  // There are as many slots as keys, and each key gets a distinct free slot. So once every
  // non-empty bucket is placed, every slot has an owner and the dereference below never meets an
  // empty one.
  std::vector<std::optional<std::size_t>> slot_owner(keys.size());
  for (const std::size_t bucket : placement_order(grouped)) {
    // Empty buckets keep displacement {0, 0}.
    if (grouped[bucket].empty()) continue;
    const auto displacement = place_bucket(grouped[bucket], hashes, slot_owner);
    if (!displacement) return std::nullopt;
    built.displacements[bucket] = *displacement;
  }
  built.key_at_slot.reserve(keys.size());
  for (const auto& owner : slot_owner) built.key_at_slot.push_back(*owner);
  return built;
}

}  // namespace

// Rounds up: 1 to 4 keys give one bucket, 5 give two, and 0 give none.
std::size_t bucket_count_for(std::size_t key_count) { return (key_count + 3) / 4; }

std::optional<BuiltIndex> build_perfect_hash(std::span<const std::string> keys) {
  if (!keys_are_distinct(keys)) return std::nullopt;
  // Duplicates are checked first, so they yield nothing even when no seed would be needed. No keys
  // yield seed 0 with no displacements and no slots.
  if (keys.empty()) return BuiltIndex{};
  for (int attempt = 0; attempt < max_seed_attempts; ++attempt) {
    // A fixed sequence of seeds keeps the output reproducible.
    const std::uint64_t seed = mix64(0x5eed0000ULL + static_cast<std::uint64_t>(attempt));
    if (auto built = try_seed(keys, seed)) return built;
  }
  return std::nullopt;
}

}  // namespace embed::tool
