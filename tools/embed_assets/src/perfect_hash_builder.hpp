// Builds the lookup data of embed/perfect_hash.hpp for a set of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embed/perfect_hash.hpp"

namespace embed::tool {

struct BuiltIndex {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;  // one per bucket
  std::vector<std::size_t> key_at_slot;     // index into the keys, for every slot
};

// The number of buckets used for `key_count` keys: about four keys per bucket.
std::size_t bucket_count_for(std::size_t key_count);

// A minimal perfect hash over `keys` (as many slots as keys). The result depends only on
// the keys and their order, so repeated builds write identical sources. Nothing when the
// keys are not distinct or no seed out of the tried ones works (not seen in practice).
std::optional<BuiltIndex> build_perfect_hash(std::span<const std::string> keys);

}  // namespace embed::tool
