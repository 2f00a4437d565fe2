// The one symbol the archive module exports (see diarization_models/archive_library.hpp).
#include "archive_unpacker/tar_bz2_unpacker.hpp"

extern "C" __attribute__((visibility("default"))) vl::diarization::ArchiveUnpacker* vl_create_archive_unpacker() {
  return vl::diarization::make_tar_bz2_unpacker().release();
}
