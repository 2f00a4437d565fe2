// The one symbol the media module exports (see import/media_library.hpp).
#include "import/media_library.hpp"
#include "media_decoder/libav_decoder.hpp"

extern "C" __attribute__((visibility("default"))) vl::import::MediaDecoder* vl_create_media_decoder(
    const vl::import::MediaLog* log) {
  return vl::media_decoder::make_libav_decoder(log ? *log : vl::import::MediaLog()).release();
}
