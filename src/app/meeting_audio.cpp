#include "app/meeting_audio.hpp"

#include "import/audio_decoder.hpp"

namespace vl::app {

Result<audio::Mono16kFile> decode_meeting_audio(const std::filesystem::path& file, const std::function<bool()>& cancelled) {
  // A recording has no length limit of its own: the import's cap does not apply to it.
  auto audio = import::decode_to_16k_mono(file, {}, cancelled, std::nullopt);
  // The decoder's own cancel text is the import's.
  if (!audio && audio.error_text() == import::kDecodeCancelled) return fail(audio::kDecodingCancelled);
  return audio;
}

}  // namespace vl::app
