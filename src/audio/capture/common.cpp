/*
 * Supports whole-file transcription with three separate helpers: writing a meeting's transcripts
 * file, cutting long speech into pieces, and releasing the speech model afterwards. Both cutting
 * functions share one algorithm over sample ranges; the segment version wraps it and copies the
 * samples out. The constants assume 16 kHz audio, where 1600 samples are 100 ms.
 */
#include "audio/capture/common.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/fs_util.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::common";

// JSON has no NaN or infinity, so these become null just like a missing value.
nlohmann::json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

std::string utc_now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  // Rounding down to whole seconds leaves a fraction from 0 up to one second, padded to nine
  // digits: 5 ms past the second prints as ".005000000".
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}+00:00", secs, nanos);
}

}  // namespace

Status write_transcripts_file(const std::filesystem::path& folder, const std::vector<database::TranscriptSegment>& segments) {
  auto target = folder / "transcripts.json";
  nlohmann::json doc;  // sorted keys: byte order at every level
  doc["last_updated"] = utc_now_rfc3339();
  doc["segments"] = nlohmann::json::array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The sequence id is the position in the list, so the caller's order decides the numbering.
    const auto& s = segments[i];
    doc["segments"].push_back({{"audio_end_time", number_or_null(s.audio_end_time)},
                               {"audio_start_time", number_or_null(s.audio_start_time)},
                               {"duration", number_or_null(s.duration)},
                               {"id", s.id},
                               {"sequence_id", i},
                               {"text", s.text},
                               {"timestamp", s.timestamp}});
  }
  doc["total_segments"] = segments.size();
  doc["version"] = "1.0";
  // Invalid UTF-8 in a text is replaced instead of making dump throw, so one bad segment does not
  // lose the file.
  VL_TRY(fs::write_file_atomic(target, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                               {.temporary_name = ".transcripts.json.tmp"}));
  log::info(kTarget, "Wrote transcripts.json with {} segments to {}", segments.size(), target.string());
  return ok();
}

std::vector<SpeechRange> split_range_at_quiet_places(std::span<const float> audio, const SpeechRange& range,
                                                     std::uint64_t max_samples) {
  const std::uint64_t n = range.count;
  const std::uint64_t t = max_samples;
  // Returning here also guarantees at least one sample for the division below.
  if (n <= t) return {range};
  const double ms_per_sample = (range.end_ms - range.start_ms) / static_cast<double>(n);
  const std::uint64_t search_limit = n < 1600 ? 0 : n - 1600;
  const float* x = audio.data() + range.first;
  std::vector<SpeechRange> out;
  auto piece = [&](std::uint64_t from, std::uint64_t to, double end_ms) {
    out.push_back(SpeechRange{range.first + from, to - from, range.start_ms + ms_per_sample * static_cast<double>(from),
                              end_ms, range.confidence});
  };
  std::uint64_t pos = 0;
  while (pos < n) {
    if (n - pos <= t) {
      piece(pos, n, range.end_ms);
      break;
    }
    const std::uint64_t target = pos + t;
    // With a limit of 400000 in 1000000 samples, the first search covers 352000 to 448000. The
    // lower bound stays 16000 past the piece's start, so each cut moves forward; the upper one
    // keeps clear of the range's last 1600 samples.
    const std::uint64_t lo = std::max(target < 48000 ? 0 : target - 48000, pos + 16000);
    const std::uint64_t hi = std::min(search_limit, target + 48000);
    float best = std::numeric_limits<float>::max();
    std::uint64_t cut = target;
    if (lo + 1600 <= hi) {
      for (std::uint64_t i = lo; i + 1600 <= hi; i += 160) {
        float sum = 0.0f;
        for (std::uint64_t k = i; k < i + 1600; ++k) sum += x[k] * x[k];
        float rms = std::sqrt(sum / 1600.0f);
        // Strictly less, so the earliest of equally quiet windows wins. The cut falls in its
        // middle: a window starting at 360000 cuts at 360800.
        if (rms < best) {
          best = rms;
          cut = i + 800;
        }
      }
    }
    std::uint64_t end;
    if (best <= 0.02f) {
      log::debug(kTarget, "Splitting at silence boundary: sample {} (RMS={:.4f})", cut, best);
      end = cut;
    } else {
      log::debug(kTarget, "No silence found near target (best RMS={:.4f}), splitting with overlap at sample {}", best, cut);
      // If even the quietest window is above 0.02, or none fitted, the piece runs up to 16000
      // samples past the cut. A piece can thus exceed the limit by at most 47200 samples in the
      // quiet case and 63200 here.
      end = std::min(n, cut + 16000);
    }
    piece(pos, end, range.start_ms + ms_per_sample * static_cast<double>(end));
    // The next piece starts exactly where this one ended, so no sample is lost or repeated.
    pos = end;
  }
  return out;
}

std::vector<SpeechSegment> find_silence_split_point(const SpeechSegment& segment, std::uint64_t max_samples) {
  if (segment.samples.size() <= max_samples) return {segment};
  // The range starts at 0, so the pieces index the segment's own samples; its offset in the full
  // recording is added back through first_sample.
  const SpeechRange whole{0, segment.samples.size(), segment.start_ms, segment.end_ms, segment.confidence};
  std::vector<SpeechSegment> out;
  for (const auto& r : split_range_at_quiet_places(segment.samples, whole, max_samples)) {
    const auto from = segment.samples.begin() + static_cast<std::ptrdiff_t>(r.first);
    out.push_back(SpeechSegment{std::vector<float>(from, from + static_cast<std::ptrdiff_t>(r.count)), r.start_ms,
                                r.end_ms, r.confidence, segment.first_sample + r.first, r.count});
  }
  return out;
}

void BatchModels::unload_model_after_batch(bool parakeet) const {
  if (hooks_.is_recording && hooks_.is_recording()) {
    log::info(kTarget, "Skipping model unload after batch: recording in progress");
    return;
  }
  // Chooses the hook of the engine the batch used; the other engine's model is left alone.
  const auto& unload = parakeet ? hooks_.unload_parakeet : hooks_.unload_whisper;
  if (unload) unload();
}

}  // namespace vl::audio
