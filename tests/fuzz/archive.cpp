// The segmentation archive unpacker on any bytes. The first byte chooses the form: even, the rest
// is the archive file as it stands (.tar.bz2); odd, the rest is tar data that is compressed with
// bzip2 here first, so that the tar headers and entry paths are reached. After each unpacking
// nothing may stand outside the target folder, and nothing inside it may be a link.
#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_unpacker/tar_bz2_unpacker.hpp"
#include "diarization_models/archive.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string bzip2(const std::uint8_t* data, std::size_t size) {
  unsigned int out_size = static_cast<unsigned int>(size + size / 100 + 600);
  std::string out(out_size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &out_size, reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                               static_cast<unsigned int>(size), 1, 0, 0) != BZ_OK)
    std::abort();
  out.resize(out_size);
  return out;
}

void check_contained(const fs::path& root, const fs::path& archive, const fs::path& target) {
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path() != archive && entry.path() != target) std::abort();  // written outside the target
  for (const auto& entry : fs::recursive_directory_iterator(target))
    if (entry.is_symlink() || (!entry.is_regular_file() && !entry.is_directory())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vl::fuzz::ScratchDir scratch("archive");
  if (size == 0) return 0;
  const fs::path root = scratch.path();
  const fs::path archive = root / "segmentation.tar.bz2";
  const fs::path target = root / "out";
  fs::remove_all(target);
  fs::create_directory(target);
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    if (data[0] % 2 == 0) {
      file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    } else {
      const std::string packed = bzip2(data + 1, size - 1);
      file.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    }
  }
  // Small limits keep each run quick; the limit checks are what is tested, not their size.
  vl::diarization::ExtractLimits limits;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  (void)vl::diarization::extract_segmentation_archive(*vl::diarization::make_tar_bz2_unpacker(), archive, target, limits);
  check_contained(root, archive, target);
  fs::remove_all(target);
  return 0;
}
