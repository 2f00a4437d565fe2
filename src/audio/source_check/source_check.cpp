/*
 * Corrects You and Remote labels by comparing audio_system.wav with audio.mp4. Both are decoded
 * and reduced to one RMS level per tenth of a second; align_tracks then correlates the log levels
 * window by window and fits a line through the lags it finds. With that line relabel_segments
 * looks up the mix frame for each system frame and lets the level differences vote. Lags and
 * offsets count envelope frames from system to mix: mix frame = system frame + offset + drift *
 * system frame.
 */
#include "audio/source_check/source_check.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "support/beneath.hpp"
#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr const char* kLog = "app_lib::audio::source_check";
// Counted in envelope frames of 0.1 s: at least 20 s of audio, windows of up to 180 s, lags of up
// to 30 s either way and outliers beyond 1 s.
constexpr std::size_t kMinFrames = 200;
constexpr std::size_t kMaxWindow = 1800;
constexpr int kMaxLag = 300;
constexpr float kMinCorrelation = 0.3f;
constexpr double kOutlierFrames = 10;

struct Fit {
  double intercept = 0;
  double slope = 0;
};

// Least-squares line of lag over window centre. Needs at least one point and a positive weight
// sum, as both are divided by. Equal weights with lag 10 at centre 900 and lag 28 at 2700 give
// slope 16200 / 1620000 = 0.01 and intercept 19 - 18 = 1. A single point gives slope 0 and its own
// lag.
Fit weighted_fit(const std::vector<AlignmentPoint>& points) {
  double sw = 0, sx = 0, sy = 0;
  for (const auto& p : points) {
    sw += p.weight;
    sx += p.weight * p.centre;
    sy += p.weight * p.lag;
  }
  const double mx = sx / sw, my = sy / sw;
  double sxx = 0, sxy = 0;
  for (const auto& p : points) {
    sxx += p.weight * (p.centre - mx) * (p.centre - mx);
    sxy += p.weight * (p.centre - mx) * (p.lag - my);
  }
  const double slope = points.size() > 1 && sxx != 0 ? sxy / sxx : 0;
  return Fit{my - slope * mx, slope};
}

}  // namespace

EnergyEnvelope energy_envelope(const std::vector<float>& samples) {
  EnergyEnvelope out;
  out.reserve(samples.size() / kEnvelopeFrame);
  // A tail shorter than a frame is dropped.
  for (std::size_t start = 0; start + kEnvelopeFrame <= samples.size(); start += kEnvelopeFrame) {
    float sum = 0;
    for (std::size_t i = start; i < start + kEnvelopeFrame; ++i) sum += samples[i] * samples[i];
    out.push_back(std::sqrt(sum / static_cast<float>(kEnvelopeFrame)));
  }
  return out;
}

Result<EnergyEnvelope> load_energy_envelope(fs::Fd file, const std::filesystem::path& path,
                                            const DecodeOpenedMono16k& decode) {
  auto audio = decode(std::move(file), path, {});
  if (!audio) return fail(fmt::format("Could not decode {}: {}", path.string(), audio.error_text()));
  return energy_envelope(audio->samples);
}

std::optional<TrackAlignment> align_tracks(const EnergyEnvelope& s, const EnergyEnvelope& m) {
  std::vector<float> ls(s.size()), lm(m.size());
  // The small addend keeps the log of silence finite. In logs a gain difference between the tracks
  // is a constant, which subtracting the mean removes.
  for (std::size_t i = 0; i < s.size(); ++i) ls[i] = std::log(s[i] + 0.000001f);
  for (std::size_t j = 0; j < m.size(); ++j) lm[j] = std::log(m[j] + 0.000001f);
  const std::size_t g = std::min(s.size(), m.size());
  if (g < kMinFrames) return std::nullopt;
  const std::size_t w = std::min(g, kMaxWindow);
  const std::size_t half = w / 2;
  const auto wf = static_cast<float>(w);

  std::vector<AlignmentPoint> points;
  // Windows do not overlap and a remainder is left out: 4000 common frames give windows at 0 and
  // 1800, while 500 give one window of 500.
  for (std::size_t o = 0; o + w <= g; o += w) {
    float best = kMinCorrelation;
    std::optional<int> best_lag;
    float mean_s = 0;
    for (std::size_t i = o; i < o + w; ++i) mean_s += ls[i];
    mean_s /= wf;
    for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
      const auto begin = static_cast<std::int64_t>(o) + lag;
      // A lag counts only if the whole shifted window lies inside the mix, so the window at 0
      // skips the negative lags.
      if (begin < 0 || begin + static_cast<std::int64_t>(w) > static_cast<std::int64_t>(m.size())) continue;
      const auto b = static_cast<std::size_t>(begin);
      float mean_m = 0;
      for (std::size_t j = b; j < b + w; ++j) mean_m += lm[j];
      mean_m /= wf;
      float a = 0, bb = 0, c = 0;
      for (std::size_t k = 0; k < w; ++k) {
        const float ds = ls[o + k] - mean_s, dm = lm[b + k] - mean_m;
        a += ds * ds;
        bb += dm * dm;
        c += ds * dm;
      }
      // A flat window has no shape to match; 0 avoids dividing by nearly nothing.
      const float r = (a < 0.000001f || bb < 0.000001f) ? 0.0f : c / std::sqrt(a * bb);
      // Strictly greater: a match must beat 0.3, and of equal matches the lowest lag stays.
      if (r > best) {
        best = r;
        best_lag = lag;
      }
    }
    if (best_lag) points.push_back({static_cast<double>(o + half), static_cast<double>(*best_lag), best});
  }
  if (points.empty()) return std::nullopt;

  Fit fit = weighted_fit(points);
  std::vector<AlignmentPoint> kept;
  for (const auto& p : points)
    if (std::abs(p.lag - (fit.intercept + fit.slope * p.centre)) <= kOutlierFrames) kept.push_back(p);
  // Refits only when an outlier was dropped and two points remain to carry a slope; otherwise the
  // first fit stands.
  if (kept.size() >= 2 && kept.size() < points.size()) fit = weighted_fit(kept);
  return TrackAlignment{fit.intercept, fit.slope};
}

std::vector<SpeakerLabelUpdate> relabel_segments(const std::vector<SourceCheckSegment>& segments,
                                                 const EnergyEnvelope& s, const EnergyEnvelope& m,
                                                 const TrackAlignment& alignment) {
  std::vector<SpeakerLabelUpdate> updates;
  if (s.empty()) return updates;
  for (const auto& segment : segments) {
    if (segment.speaker != "You" && segment.speaker != "Remote") continue;
    // Both ends are inclusive: 1.25 s to 1.62 s covers frames 12 to 16. A segment beyond the
    // system track gets an empty range and so no votes.
    const auto first = static_cast<std::int64_t>(std::floor(std::max(segment.start, 0.0) * 10));
    const auto last = std::min(static_cast<std::int64_t>(std::floor(std::max(segment.end, 0.0) * 10)),
                               static_cast<std::int64_t>(s.size()) - 1);
    int local = 0, remote = 0;
    for (std::int64_t h = first; h <= last; ++h) {
      const auto hd = static_cast<double>(h);
      // With offset 12 and drift 0.001, system frame 1000 maps to mix frame 1013.
      const auto mi = static_cast<std::int64_t>(std::round(hd + alignment.offset + alignment.drift * hd));
      if (mi < 0 || mi >= static_cast<std::int64_t>(m.size())) continue;
      const float v = m[static_cast<std::size_t>(mi)];
      if (v < 0.003f) continue;
      float peak = 0;
      // The loudest system level of this frame and up to eight before it, so system sound that
      // ended within 0.8 s still holds back a local vote.
      for (std::int64_t k = h - std::min<std::int64_t>(h, 8); k <= h; ++k) peak = std::max(peak, s[static_cast<std::size_t>(k)]);
      // Local needs the mix at least 20 dB above that peak (ten times the level); remote needs it
      // less than 2 dB above the current system frame. For a mix level of 0.05, a peak of 0.004
      // votes local, a current level of 0.045 votes remote, and a steady 0.02 gives no vote.
      if (20 * std::log10(v / std::max(peak, 0.000001f)) >= 20) ++local;
      else if (20 * std::log10(v / std::max(s[static_cast<std::size_t>(h)], 0.000001f)) < 2) ++remote;
    }
    const int total = local + remote;
    // Fewer than five votes leave the label alone; beyond that, 7 of 10 against it are enough to
    // change it.
    if (total < 5) continue;
    const auto share = [total](int n) { return static_cast<float>(n) / static_cast<float>(total); };
    if (segment.speaker == "You" && share(remote) >= 0.7f) updates.push_back({segment.id, "Remote"});
    else if (segment.speaker == "Remote" && share(local) >= 0.7f) updates.push_back({segment.id, "You"});
  }
  return updates;
}

Result<std::vector<SpeakerLabelUpdate>> source_check_folder(const std::filesystem::path& folder,
                                                            const std::vector<SourceCheckSegment>& segments,
                                                            const DecodeOpenedMono16k& decode) {
  const auto system_path = folder / "audio_system.wav";
  const auto mix_path = folder / "audio.mp4";
  auto system_file = fs::open_in_folder(system_path);
  auto mix_file = fs::open_in_folder(mix_path);
  // Checked for both files before other errors are reported, so a missing track means no updates
  // even if the other fails to open.
  for (const auto* opened : {&system_file, &mix_file})
    if (!*opened && opened->error().code == ENOENT) return std::vector<SpeakerLabelUpdate>{};
  // The open's text names the file: "Could not decode <path>: <reason>".
  if (!system_file) return fail("Could not decode " + system_file.error_text());
  if (!mix_file) return fail("Could not decode " + mix_file.error_text());
  auto system = load_energy_envelope(std::move(system_file).value(), system_path, decode);
  if (!system) return system.error();
  auto mix = load_energy_envelope(std::move(mix_file).value(), mix_path, decode);
  if (!mix) return mix.error();
  const auto alignment = align_tracks(*system, *mix);
  if (!alignment) {
    log::info(kLog, "Source check: tracks could not be aligned; labels left as they are");
    return std::vector<SpeakerLabelUpdate>{};
  }
  // Offset is in tenths of a second; drift is frames per frame, equal to seconds per second, hence
  // 3600 for an hour.
  log::info(kLog, "Source check: mix offset {:.1f}s, drift {:.1f}s/h", alignment->offset / 10, alignment->drift * 3600);
  return relabel_segments(segments, *system, *mix, *alignment);
}

}  // namespace vl::audio
