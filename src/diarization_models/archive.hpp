#pragma once
// Unpacking the pipelines' segmentation archive (.tar.bz2) and choosing its ONNX file. Both calls
// are blocking and touch nothing but the two paths they are given: only regular files and folders
// are unpacked, always inside the target, never through or as a link, within size limits.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/result.hpp"

namespace vl::diarization {

// The segmentation archive unpacks to a few megabytes; the limits keep a hostile one from filling
// the disk while leaving room for a larger model.
struct ExtractLimits {
  std::uint64_t max_entry_bytes = 256ull << 20;  // one file
  std::uint64_t max_total_bytes = 512ull << 20;  // everything unpacked
};

// Hears of each entry an unpacker leaves out, by the name the archive gives it.
using SkippedEntry = std::function<void(const std::string& name)>;

// The unpacking itself. The program's one lives in a module loaded on first use (ArchiveLibrary);
// make_tar_bz2_unpacker() is the same code linked directly.
class ArchiveUnpacker {
 public:
  virtual ~ArchiveUnpacker() = default;
  // Unpacks the bzip2-compressed tar `archive` into the existing folder `target`. Entries whose
  // path holds "..", links of either kind and special files are skipped and named to `skipped`
  // (which may be empty); a leading root is dropped. Fails with "Failed to open archive <archive>:
  // <error>" or "Failed to unpack segmentation archive into <target>: <error>" (bad data, a write
  // error, an entry over a limit, a link already in the target where a folder or file is to go).
  // Entries unpacked before a failure stay.
  virtual Status unpack(const std::filesystem::path& archive, const std::filesystem::path& target,
                        const ExtractLimits& limits, const SkippedEntry& skipped) = 0;
};

// Unpacks `archive` into `target` with `unpacker`, logging each skipped entry, and returns the
// ONNX file find_onnx_model() picks there; fails with the unpacker's errors or those of
// find_onnx_model().
Result<std::filesystem::path> extract_segmentation_archive(ArchiveUnpacker& unpacker,
                                                           const std::filesystem::path& archive,
                                                           const std::filesystem::path& target,
                                                           const ExtractLimits& limits = {});

// The ONNX file to use below `root`, found without following links: the first "model.onnx" in walk
// order, else the largest file without ".int8.", ".q8." or ".quant" in its name, else the largest
// of all (on equal sizes the one found later). Fails with "Failed to read dir <dir>: <error>",
// "Failed to read dir entry: <error>" or "No .onnx file found inside extracted archive at <root>".
Result<std::filesystem::path> find_onnx_model(const std::filesystem::path& root);

}  // namespace vl::diarization
