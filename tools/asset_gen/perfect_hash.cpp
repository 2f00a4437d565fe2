/*
 * Searches for a hash key and per-bucket displacements that give n keys n distinct rows.
 * build_perfect_hash rejects duplicates, then hands try_key one candidate key after another.
 * try_key hashes every string once, groups them into buckets and places whole buckets greedily,
 * without revisiting earlier ones; a bucket that fits nowhere discards the attempt.
 */
#include "perfect_hash.hpp"

#include <algorithm>
#include <random>
#include <set>

namespace vl::asset_gen {
namespace {

constexpr std::size_t kKeysPerBucket = 5;

std::optional<PerfectHash> try_key(const std::vector<std::string>& keys, std::uint64_t key) {
  const std::size_t rows = keys.size();
  // Rounds up, so 11 keys get (11 + 4) / 5 = 3 buckets.
  const std::size_t pairs = (rows + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<shell::phf::Hashes> hashes;
  hashes.reserve(rows);
  for (const std::string& k : keys) hashes.push_back(shell::phf::hash(k, key));

  struct Bucket {
    // Sorting moves the buckets, so each keeps its original number to store its displacement in
    // the right slot.
    std::size_t index;
    std::vector<std::size_t> keys;
  };
  std::vector<Bucket> buckets(pairs);
  for (std::size_t i = 0; i < pairs; ++i) buckets[i].index = i;
  for (std::size_t i = 0; i < rows; ++i) buckets[hashes[i].g % pairs].keys.push_back(i);
  // Crowded buckets first, while most rows are free.
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.keys.size() > b.keys.size(); });

  PerfectHash out;
  out.key = key;
  out.displacements.resize(pairs);
  std::vector<std::optional<std::size_t>> taken(rows);
  std::vector<std::uint64_t> tried(rows, 0);  // generation in which a row was claimed by the bucket under trial
  std::uint64_t generation = 0;
  std::vector<std::pair<std::size_t, std::size_t>> placing;

  for (const Bucket& bucket : buckets) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < rows && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < rows && !placed; ++d2) {
        placing.clear();
        // A new number makes all marks in `tried` stale at once, so no clearing is needed between
        // trials.
        ++generation;
        bool fits = true;
        for (std::size_t k : bucket.keys) {
          const std::size_t row = shell::phf::displace(hashes[k].f1, hashes[k].f2, d1, d2) % rows;
          // The row belongs to an earlier bucket, or to another key of this one in the same trial.
          if (taken[row] || tried[row] == generation) {
            fits = false;
            break;
          }
          tried[row] = generation;
          placing.emplace_back(row, k);
        }
        if (!fits) continue;
        out.displacements[bucket.index] = {d1, d2};
        // Rows are claimed only once the whole bucket fits, so a failed trial needs no undoing. An
        // empty bucket takes {0, 0} at once.
        for (auto [row, k] : placing) taken[row] = k;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  out.order.reserve(rows);
  // Every key has its own row and there are as many rows as keys, so no entry is empty here.
  for (const auto& k : taken) out.order.push_back(*k);
  return out;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
  // Equal strings hash alike under every key, so they could never be separated and all attempts
  // would be wasted.
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  if (keys.empty()) return PerfectHash{};
  std::mt19937_64 keys_to_try(0x76616e7469726fULL);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (auto table = try_key(keys, keys_to_try())) return table;
  }
  return std::nullopt;
}

}  // namespace vl::asset_gen
