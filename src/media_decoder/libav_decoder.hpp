#pragma once
// The media decoder over libavformat/libavcodec/libswresample. The program reaches it only
// through the module (media_library.hpp); tests of the decoding itself link it directly.
#include <memory>

#include "import/media_reader.hpp"

namespace vl::media_decoder {

// `log` receives the decoder's records; it may be empty.
std::unique_ptr<import::MediaDecoder> make_libav_decoder(import::MediaLog log);

}  // namespace vl::media_decoder
