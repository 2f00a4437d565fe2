/*
 * Turns a whole recording into speaker turns. Windows at a fixed shift go through segmentation,
 * the speech of each local speaker in a window becomes one embedding, and clustering these gives
 * speakers that hold across windows. The windows then vote on a shared frame grid, and runs of
 * active frames become turns. The stages are joined by the pair of window and local speaker, which
 * indexes the activity and maps to a cluster.
 */
#include "diarization_engine/pipeline/speaker_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "diarization_engine/pipeline/clustering.hpp"

namespace vl::diarization {
namespace {

constexpr double kRate = 16000.0;
constexpr std::size_t kBatch = 8;                // windows per segmentation call
constexpr std::size_t kPreferredSpeech = 8000;   // 0.5 s of speech alone makes a good embedding
constexpr std::size_t kLeastSpeech = 400;        // below one filterbank frame nothing is embedded

// A local speaker number means something only within its window, so the two are kept together.
// Entry i belongs to embedding i and label i.
struct LocalSpeaker {
  std::size_t window = 0;
  std::size_t speaker = 0;
};

// Merges pauses shorter than `gap` and drops pieces shorter than `least` (both in frames).
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<std::uint8_t>& active, std::size_t gap,
                                                         std::size_t least) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t g = 0; g < active.size();) {
    if (!active[g]) {
      ++g;
      continue;
    }
    std::size_t end = g;
    while (end < active.size() && active[end]) ++end;
    if (!runs.empty() && g - runs.back().second < gap) {
      runs.back().second = end;
    } else {
      runs.emplace_back(g, end);
    }
    g = end;
  }
  // Dropping comes after merging, so that short pieces can first add up. With a gap of 3 and a
  // least of 4, [0,2) and [4,6) become [0,6) and stay; dropped first, both would be lost.
  std::erase_if(runs, [&](const auto& r) { return r.second - r.first < least; });
  return runs;
}

}  // namespace

SpeakerPipeline::SpeakerPipeline(SpeakerPipelineConfig config, SegmentationModel segmentation, EmbeddingModel embedding)
    : config_(std::move(config)), segmentation_(std::move(segmentation)), embedding_(std::move(embedding)) {}

Result<SpeakerPipeline> SpeakerPipeline::create(std::shared_ptr<const OnnxRuntime> runtime, const SpeakerPipelineConfig& config) {
  auto segmentation = SegmentationModel::open(runtime, config.segmentation_model, config.threads);
  if (!segmentation) return segmentation.error();
  auto embedding = EmbeddingModel::open(runtime, config.embedding_model, config.threads);
  if (!embedding) return embedding.error();
  return SpeakerPipeline(config, std::move(segmentation).value(), std::move(embedding).value());
}

// Covers the two networks' sessions only, not feature extraction, clustering or voting.
std::chrono::nanoseconds SpeakerPipeline::time_in_models() const {
  return segmentation_.session().time_in_runtime() + embedding_.session().time_in_runtime();
}

Result<std::vector<SpeakerTurn>> SpeakerPipeline::process(std::span<const float> samples,
                                                          const std::function<bool()>& cancelled) const {
  std::vector<SpeakerTurn> turns;
  const std::size_t n = samples.size();
  if (n == 0) return turns;
  const SegmentationGeometry& g = segmentation_.geometry();
  const std::size_t window = g.window;
  // A shift of 0 would keep the loop below from ending, hence the minimum of 1. With a window of
  // 160000, a ratio of 0.5 and 400000 samples, the starts are 0, 80000, 160000 and 240000, the
  // last window ending exactly at the end.
  const std::size_t shift = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(window) * config_.window_shift_ratio));
  std::vector<std::size_t> starts{0};
  while (starts.back() + window < n) starts.push_back(starts.back() + shift);
  // An empty callback means the run cannot be cancelled. It is asked before each segmentation
  // batch and each embedding, but not during clustering or voting.
  auto stopped = [&] { return cancelled && cancelled(); };

  // Segmentation of every window, zero-padded past the end.
  std::vector<WindowActivity> activity;
  activity.reserve(starts.size());
  std::vector<float> batch;
  for (std::size_t first = 0; first < starts.size(); first += kBatch) {
    if (stopped()) return fail(kPipelineCancelled);
    const std::size_t count = std::min(kBatch, starts.size() - first);
    // Refilling with zeros also wipes the previous batch, whose audio would otherwise remain
    // behind a short last window.
    batch.assign(count * window, 0.0f);
    for (std::size_t w = 0; w < count; ++w) {
      const std::size_t s = starts[first + w];
      const std::size_t len = std::min(window, n - s);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(s), len, batch.begin() + static_cast<std::ptrdiff_t>(w * window));
    }
    auto found = segmentation_.run(batch, count);
    if (!found) return found.error();
    for (auto& a : *found) activity.push_back(std::move(a));
  }

  // One embedding per local speaker of each window, from its speech (alone where there is enough).
  const std::size_t speakers = g.local_speakers;
  // Centres a slice of one frame shift within the audio the frame sees: (991 - 270) / 2 = 360
  // samples with the default geometry. The comparison keeps the unsigned subtraction from
  // wrapping.
  const std::size_t offset = g.frame_size > g.frame_shift ? (g.frame_size - g.frame_shift) / 2 : 0;
  std::vector<LocalSpeaker> locals;
  std::vector<std::vector<float>> embeddings;
  auto fbank = Fbank::create();
  if (!fbank) return fbank.error();
  std::vector<float> speech;
  // Refills `speech` with the samples of speaker j in window w; `alone` leaves out frames where
  // another local speaker talks too. Frames in the padding add nothing, as `from` is then not
  // below `to`.
  auto gather = [&](std::size_t w, std::size_t j, bool alone) {
    speech.clear();
    const WindowActivity& a = activity[w];
    for (std::size_t f = 0; f < a.frames; ++f) {
      if (!a.at(f, j, speakers)) continue;
      if (alone) {
        bool other = false;
        for (std::size_t k = 0; k < speakers; ++k) other = other || (k != j && a.at(f, k, speakers));
        if (other) continue;
      }
      const std::size_t from = starts[w] + f * g.frame_shift + offset;
      const std::size_t to = std::min(n, from + g.frame_shift);
      for (std::size_t i = from; i < to; ++i) speech.push_back(samples[i]);
    }
  };
  for (std::size_t w = 0; w < activity.size(); ++w) {
    for (std::size_t j = 0; j < speakers; ++j) {
      gather(w, j, true);
      if (speech.size() < kPreferredSpeech) gather(w, j, false);
      // A speaker skipped here gets no cluster and casts no vote, but still counts among the
      // talkers below.
      if (speech.size() < kLeastSpeech) continue;
      if (stopped()) return fail(kPipelineCancelled);
      auto e = embedding_.embed(speech, *fbank);
      if (!e) return e.error();
      locals.push_back({w, j});
      embeddings.push_back(std::move(e).value());
    }
  }
  if (locals.empty()) return turns;
  const std::vector<std::uint32_t> labels = cluster_embeddings(embeddings, config_.num_clusters, config_.threshold);
  // Labels run from 0 without gaps, so the highest plus one is the cluster count.
  const std::size_t clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  std::map<std::pair<std::size_t, std::size_t>, std::uint32_t> cluster_of;
  for (std::size_t i = 0; i < locals.size(); ++i) cluster_of[{locals[i].window, locals[i].speaker}] = labels[i];

  // Votes on one frame grid over the whole recording: each frame keeps the clusters with most
  // votes, as many as its windows say speak at once on average.
  const std::size_t grid = (n + g.frame_shift - 1) / g.frame_shift + 1;
  std::vector<float> votes(grid * clusters, 0.0f);
  std::vector<float> talkers(grid, 0.0f);
  std::vector<float> cover(grid, 0.0f);
  for (std::size_t w = 0; w < activity.size(); ++w) {
    const WindowActivity& a = activity[w];
    // Window starts need not be multiples of the frame shift, so they snap to the nearest cell:
    // 80000 / 270 = 296.3 becomes 296.
    const auto base = static_cast<std::size_t>(std::llround(static_cast<double>(starts[w]) / static_cast<double>(g.frame_shift)));
    for (std::size_t f = 0; f < a.frames && base + f < grid; ++f) {
      // Frames in the padding must not count as cover, or they would pull down the average number
      // of talkers.
      if (starts[w] + f * g.frame_shift >= n) break;
      const std::size_t at = base + f;
      cover[at] += 1.0f;
      for (std::size_t j = 0; j < speakers; ++j) {
        if (!a.at(f, j, speakers)) continue;
        talkers[at] += 1.0f;
        const auto found = cluster_of.find({w, j});
        if (found != cluster_of.end()) votes[at * clusters + found->second] += 1.0f;
      }
    }
  }
  std::vector<std::vector<std::uint8_t>> active(clusters, std::vector<std::uint8_t>(grid, 0));
  std::vector<std::size_t> order(clusters);
  for (std::size_t at = 0; at < grid; ++at) {
    if (cover[at] <= 0.0f) continue;
    // If three windows report 2, 1 and 2 talkers, 5 / 3 rounds to 2 clusters.
    const auto want = static_cast<std::size_t>(std::lround(talkers[at] / cover[at]));
    for (std::size_t c = 0; c < clusters; ++c) order[c] = c;
    // The stable sort gives ties to the lower cluster number.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return votes[at * clusters + x] > votes[at * clusters + y]; });
    // `want` can exceed the clusters that have votes, since talkers without a cluster count too;
    // the vote check keeps silent clusters out.
    for (std::size_t i = 0; i < want && i < clusters; ++i)
      if (votes[at * clusters + order[i]] > 0.0f) active[order[i]][at] = 1;
  }

  const double frame_seconds = static_cast<double>(g.frame_shift) / kRate;
  // Rounded up to whole frames: 0.5 s at 0.016875 s per frame is 29.6, so 30, and pauses of up to
  // 29 frames are merged.
  const auto gap = static_cast<std::size_t>(std::ceil(config_.min_duration_off / frame_seconds));
  const auto least = static_cast<std::size_t>(std::ceil(config_.min_duration_on / frame_seconds));
  const double duration = static_cast<double>(n) / kRate;
  for (std::size_t c = 0; c < clusters; ++c) {
    for (const auto& [a, b] : runs_of(active[c], gap, least)) {
      // Uses the same offset as the gathering of speech, so the times match the audio that was
      // embedded.
      const double start = (static_cast<double>(a * g.frame_shift + offset)) / kRate;
      const double end = std::min(duration, static_cast<double>(b * g.frame_shift + offset) / kRate);
      if (end > start) turns.push_back({static_cast<float>(start), static_cast<float>(end), static_cast<std::uint32_t>(c)});
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& x, const SpeakerTurn& y) {
    return x.start != y.start ? x.start < y.start : x.speaker < y.speaker;
  });
  // Needs the sorted turns: clusters are numbered by embedding order, which can differ from the
  // order of turns. If cluster 2 has the earliest turn, it becomes speaker 0.
  std::map<std::uint32_t, std::uint32_t> renumbered;
  for (SpeakerTurn& t : turns) {
    auto [it, added] = renumbered.try_emplace(t.speaker, static_cast<std::uint32_t>(renumbered.size()));
    t.speaker = it->second;
  }
  return turns;
}

}  // namespace vl::diarization
