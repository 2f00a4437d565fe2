/*
 * Turns a media file into the samples that diarization reads. decode_for_diarization runs ffmpeg,
 * takes the raw floats from its standard output and passes them through normalise_for_diarization
 * before returning them.
 */
#include "app/diarization_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recording/ffmpeg.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::app {

void normalise_for_diarization(std::vector<float>& samples) {
  float peak = 0.0f;
  // Infinities and NaN are left out of the peak: one infinite sample would otherwise scale all the
  // finite ones to 0.
  for (float s : samples)
    if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
  // Only too loud audio is scaled, quiet audio is not raised: with a peak of 2.0 a sample of -1.0
  // becomes -0.5, with a peak of 0.3 nothing changes.
  if (peak > 1.0f) {
    log::info("app_lib::audio::decoder", "Audio samples exceed valid range (max: {}), normalizing...", peak);
    for (float& s : samples) s /= peak;
  }
  for (float& s : samples) s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
}

Result<std::vector<float>> decode_for_diarization(const std::filesystem::path& file, std::function<bool()> cancelled) {
  const auto ffmpeg = audio::get_ffmpeg_path();
  if (!ffmpeg) return fail(audio::ffmpeg_missing_hint());
  process::Command command{.program = ffmpeg->string(),
                           .args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0:a:0",
                                    "-ac", "1", "-ar", "16000", "-f", "f32le", "-acodec", "pcm_f32le", "pipe:1"},
                           .cancelled = std::move(cancelled)};
  auto out = process::run(command);
  if (!out) return out.error();
  // Asked before success(), so that a cancelled run is reported as cancelled and not as an ffmpeg
  // failure.
  if (out->cancelled) return fail("Decoding was cancelled");
  if (!out->success()) {
    const std::string why(text::trim(out->err));
    return fail(why.empty() ? fmt::format("ffmpeg {}", out->describe()) : why);
  }
  if (out->out.size() < sizeof(float)) return fail("No audio samples decoded from file");
  // Whole samples only: 10 bytes give 2 floats and the last 2 bytes are dropped. The bytes are
  // copied as they are, which relies on a little-endian host.
  std::vector<float> samples(out->out.size() / sizeof(float));
  std::memcpy(samples.data(), out->out.data(), samples.size() * sizeof(float));
  // Lets go of the raw bytes before the next pass; an hour of audio is 57.6 million samples, about
  // 230 MB, held twice until here.
  out->out.clear();
  out->out.shrink_to_fit();
  normalise_for_diarization(samples);
  return samples;
}

}  // namespace vl::app
