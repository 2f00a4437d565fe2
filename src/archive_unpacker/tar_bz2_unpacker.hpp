#pragma once
// The segmentation archive's unpacker over libarchive. The program reaches it only through the
// module (diarization_models/archive_library.hpp); tests of the unpacking link it directly.
#include <memory>

#include "diarization_models/archive.hpp"

namespace vl::diarization {

std::unique_ptr<ArchiveUnpacker> make_tar_bz2_unpacker();

}  // namespace vl::diarization
