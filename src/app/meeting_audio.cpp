#include "app/meeting_audio.hpp"

#include "import/audio_decoder.hpp"

namespace vl::app {

Result<audio::Mono16kFile> decode_meeting_audio(import::MediaDecoder& media, const std::filesystem::path& file,
                                                const std::function<bool()>& cancelled) {
  // A recording has no length limit of its own: the import's cap does not apply to it.
  auto audio = import::decode_to_16k_mono(media, file, {}, cancelled, std::nullopt);
  // The decoder's own cancel text is the import's.
  if (!audio && audio.error_text() == import::kDecodeCancelled) return fail(audio::kDecodingCancelled);
  return audio;
}

audio::DecodeOpenedMono16k opened_meeting_audio_reader(std::shared_ptr<import::MediaDecoder> media) {
  return [media = std::move(media)](fs::Fd file, const std::filesystem::path& name, const std::function<bool()>& cancelled)
             -> Result<audio::Mono16kFile> {
    auto audio = import::decode_to_16k_mono(*media, std::move(file), name, {}, cancelled, std::nullopt);
    if (!audio && audio.error_text() == import::kDecodeCancelled) return fail(audio::kDecodingCancelled);
    return audio;
  };
}

}  // namespace vl::app
