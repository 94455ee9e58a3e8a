// The perfect-hash function shared by the asset embedder, which builds the lookup data at
// build time, and the program, which looks paths up in it at run time. Both sides must
// compute exactly the same values, so everything here is constexpr and depends only on
// its arguments.
//
// Scheme (hash and displace): one seeded pass over the key gives three 32-bit values. The
// first picks a bucket; every bucket carries a displacement pair (d0, d1) chosen by the
// generator so that the keys of all buckets land in distinct slots of a table exactly as
// large as the key set:
//
//     slot = (f1 + d0 * f2 + d1) mod slots
//
// A lookup therefore costs one hash of the key and yields one candidate slot; the caller
// compares the key stored there with the one it looks for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace embed {

struct KeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

struct Displacement {
  std::uint32_t d0;
  std::uint32_t d1;
};

struct PerfectHashIndex {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;  // one per bucket
  std::uint32_t slots = 0;                      // the number of keys
};

// The 64-bit finaliser of MurmurHash3: spreads every input bit over the whole word.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// FNV-1a over the key's bytes, starting from a basis that depends on the seed, then
// finalised and split into the three values.
constexpr KeyHash hash_key(std::uint64_t seed, std::string_view key) noexcept {
  std::uint64_t state = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (const char c : key) {
    state ^= static_cast<unsigned char>(c);
    state *= 0x00000100000001b3ULL;
  }
  const std::uint64_t a = mix64(state);
  const std::uint64_t b = mix64(a + 0x9e3779b97f4a7c15ULL);
  return KeyHash{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                 static_cast<std::uint32_t>(b)};
}

constexpr std::uint32_t bucket_of(const KeyHash& hash, std::size_t buckets) noexcept {
  return static_cast<std::uint32_t>(hash.bucket % buckets);
}

constexpr std::uint32_t slot_of(const KeyHash& hash, Displacement displacement,
                                std::uint32_t slots) noexcept {
  // Unsigned arithmetic wraps identically on both sides, so an overflow is harmless.
  const std::uint64_t mixed =
      std::uint64_t{hash.f1} + std::uint64_t{displacement.d0} * hash.f2 + displacement.d1;
  return static_cast<std::uint32_t>(mixed % slots);
}

// The only slot that can hold `key`; nothing for an index over no keys.
constexpr std::optional<std::uint32_t> candidate_slot(const PerfectHashIndex& index,
                                                      std::string_view key) noexcept {
  if (index.slots == 0 || index.displacements.empty()) return std::nullopt;
  const KeyHash hash = hash_key(index.seed, key);
  const Displacement displacement = index.displacements[bucket_of(hash, index.displacements.size())];
  return slot_of(hash, displacement, index.slots);
}

}  // namespace embed
