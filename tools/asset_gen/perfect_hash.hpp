#pragma once
// Builds a perfect hash with displacements over a set of distinct keys: buckets of about five
// keys share a displacement pair, and every key lands on its own row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets_siphash.hpp"

namespace vl::asset_gen {

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<shell::phf::Displacement> displacements;
  std::vector<std::size_t> order;  // order[row] = index of the key stored at that row
};

// Tries hash keys from a fixed pseudo-random sequence (so builds repeat) until one works.
// Empty input gives an empty table. Null for duplicate keys, or when no key works.
std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace vl::asset_gen
