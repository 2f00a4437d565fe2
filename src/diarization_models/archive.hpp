#pragma once
// Unpacking the pipelines' segmentation archive (.tar.bz2) and choosing its ONNX file. Both calls
// are blocking and touch nothing but the two paths they are given: only regular files and folders
// are unpacked, always inside the target, never through or as a link, within size limits.
#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace vl::diarization {

// The segmentation archive unpacks to a few megabytes; the limits keep a hostile one from filling
// the disk while leaving room for a larger model.
struct ExtractLimits {
  std::uint64_t max_entry_bytes = 256ull << 20;  // one file
  std::uint64_t max_total_bytes = 512ull << 20;  // everything unpacked
};

// Unpacks `archive` into the existing folder `target` and returns the ONNX file find_onnx_model()
// picks there. Entries whose path holds "..", links of either kind and special files are skipped;
// a leading root is dropped. Fails with "Failed to open archive <archive>: <error>",
// "Failed to unpack segmentation archive into <target>: <error>" (bad data, a write error, an
// entry over a limit, a link already in the target where a folder or file is to go), or the
// errors of find_onnx_model(). Entries unpacked before a failure stay.
Result<std::filesystem::path> extract_segmentation_archive(const std::filesystem::path& archive,
                                                           const std::filesystem::path& target,
                                                           const ExtractLimits& limits = {});

// The ONNX file to use below `root`, found without following links: the first "model.onnx" in walk
// order, else the largest file without ".int8.", ".q8." or ".quant" in its name, else the largest
// of all (on equal sizes the one found later). Fails with "Failed to read dir <dir>: <error>",
// "Failed to read dir entry: <error>" or "No .onnx file found inside extracted archive at <root>".
Result<std::filesystem::path> find_onnx_model(const std::filesystem::path& root);

}  // namespace vl::diarization
