#pragma once
// The tables tools/asset_gen writes at build time (asset_tables.cpp in the build folder).
// Rows sit at the index their path hashes to; see assets_siphash.hpp for the lookup.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/assets_siphash.hpp"

namespace vl::shell::tables {

// Written by the build into inline style elements; the shell swaps each for a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VL_STYLE_NONCE__";
// No page carries one today; the shell fills any it meets the same way.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VL_SCRIPT_NONCE__";

struct PageHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;  // the page's inline scripts, in document order
};

extern const std::span<const Asset> kAssetRows;
extern const std::uint64_t kAssetKey;
extern const std::span<const phf::Displacement> kAssetDisplacements;

extern const std::span<const ScriptHash> kGlobalScriptHashes;  // one per ".js" asset, in path order

extern const std::span<const PageHashes> kPageRows;
extern const std::uint64_t kPageKey;
extern const std::span<const phf::Displacement> kPageDisplacements;

}  // namespace vl::shell::tables
