/*
 * Turns a downloaded segmentation archive into the path of one ONNX file.
 * extract_segmentation_archive() has the unpacker fill the target folder, then gives that folder
 * to find_onnx_model(), which collects candidates and ranks them by name and size. An unpacking
 * error ends the call before the search starts, so a partly filled target yields no model. No
 * state is kept between calls.
 */
#include "diarization_models/archive.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include "support/log.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::diarization_engine::model_manager";

// The dots are part of the markers: "model.int8.onnx" matches, "model_int8.onnx" does not. The
// search is case-sensitive, unlike the extension test below.
bool has_quantised_marker(const std::string& name) {
  return name.find(".int8.") != std::string::npos || name.find(".q8.") != std::string::npos ||
         name.find(".quant") != std::string::npos;
}

bool is_onnx_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  // Besides rejecting other extensions early, this keeps ext[i] in range in the loop.
  if (ext.size() != 5) return false;
  const char* want = ".onnx";
  // ".ONNX" passes too. The cast is needed because std::tolower() is undefined for negative char
  // values.
  for (std::size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(ext[i])) != want[i]) return false;
  return true;
}

}  // namespace

Result<fs::path> extract_segmentation_archive(ArchiveUnpacker& unpacker, const fs::path& archive,
                                              const fs::path& target, const ExtractLimits& limits) {
  VL_TRY(unpacker.unpack(archive, target, limits, [](const std::string& name) {
    log::warn(kTarget, "Skipping archive entry {}: only regular files and folders inside the target are unpacked", name);
  }));
  return find_onnx_model(target);
}

Result<fs::path> find_onnx_model(const fs::path& root) {
  std::vector<fs::path> stack{root};
  std::vector<fs::path> candidates;
  // An explicit stack replaces recursion: the folder pushed last is read first, which sets the
  // walk order among several "model.onnx" files.
  while (!stack.empty()) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("Failed to read dir {}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("Failed to read dir entry: " + ec.message());
      std::error_code type_ec;
      // symlink_status: a link is neither walked into nor chosen.
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) return fail("Failed to read dir entry: " + type_ec.message());
      if (fs::is_directory(status)) stack.push_back(it->path());
      else if (fs::is_regular_file(status) && is_onnx_extension(it->path())) candidates.push_back(it->path());
    }
    // A failed increment() turns the iterator into the end iterator and so leaves the loop;
    // without this check a half-read folder would pass as complete.
    if (ec) return fail("Failed to read dir entry: " + ec.message());
  }
  if (candidates.empty()) return fail(fmt::format("No .onnx file found inside extracted archive at {}", root.string()));
  for (const auto& c : candidates)
    if (c.filename() == "model.onnx") return c;
  auto largest = [](const std::vector<fs::path>& among) {
    fs::path best;
    std::uint64_t best_size = 0;
    bool first = true;
    for (const auto& c : among) {
      std::error_code ec;
      std::uint64_t size = fs::file_size(c, ec);
      // A file whose size cannot be read stays a candidate but ranks as empty.
      if (ec) size = 0;
      if (first || size >= best_size) {
        best = c;
        best_size = size;
        first = false;
      }
    }
    return best;
  };
  std::vector<fs::path> plain;
  for (const auto& c : candidates)
    if (!has_quantised_marker(c.filename().string())) plain.push_back(c);
  return largest(plain.empty() ? candidates : plain);
}

}  // namespace vl::diarization
