#pragma once
// How the program reads a meeting's recording for whole-file work: the source check, the
// retranscription and the diarization run all take this one reader.
#include <filesystem>
#include <functional>
#include <memory>

#include "audio/pipeline/mono_16k_file.hpp"
#include "support/result.hpp"

namespace vl::import {
class MediaDecoder;
}

namespace vl::app {

// The import's streaming decoder over `media`: 16 kHz mono without holding the file at its own
// rate, scaled down when it peaks above full scale, non-finite values as 0. Errors are the
// decoder's texts, or audio::kDecodingCancelled once `cancelled` answers true (a running ffmpeg
// conversion is stopped too). Blocking.
Result<audio::Mono16kFile> decode_meeting_audio(import::MediaDecoder& media, const std::filesystem::path& file,
                                                const std::function<bool()>& cancelled);

// The same decode of a recording opened already (beneath its meeting folder), which it takes over.
audio::DecodeOpenedMono16k opened_meeting_audio_reader(std::shared_ptr<import::MediaDecoder> media);

}  // namespace vl::app
