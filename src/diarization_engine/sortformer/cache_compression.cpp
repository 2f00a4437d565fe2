/*
 * Picks which cached frames survive by turning predictions into scores, masking and boosting those
 * scores, and then ranking all speaker and frame pairs in one list. The winners are sorted back by
 * speaker and time before their embeddings and predictions are copied into the result. The order
 * of steps matters: positives are counted before masking, and both boosts come after it, so that
 * they favour eligible frames. Silence rows and placeholders travel through the same index list
 * and become silence slots at the end.
 */
#include "diarization_engine/sortformer/cache_compression.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

namespace vl::diarization {
namespace {

constexpr float kLn2 = 0.6931472f;
// Lower clamp for probabilities before the logarithm: it avoids log(0) and limits one term to ln
// 0.25, about -1.386.
constexpr float kFloor = 0.25f;
constexpr float kSpeech = 0.5f;
constexpr float kRecencyBonus = 0.05f;
// Placeholders sort after every real index, whatever the cache length.
constexpr std::size_t kPlaceholder = std::numeric_limits<std::size_t>::max();
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Descending, with a NaN equal to everything (as a stable sort on a partial order would see it:
// a NaN never moves past its neighbours).
bool greater(float a, float b) { return a > b; }

}  // namespace

// Subtracting logs[s] removes the speaker's own term from the sum, leaving the others' absence.
// Speaker at 1 and the rest at 0 gives ln 2, about 0.693; at 0.5 alone it gives 0; two speakers
// both at 1 give about -0.693 each. A positive score thus means mostly one voice.
Matrix speaker_cache_scores(const Matrix& predictions) {
  const std::size_t n = predictions.rows;
  Matrix scores(n, kSortformerSpeakers);
  for (std::size_t t = 0; t < n; ++t) {
    float logs[kSortformerSpeakers];
    float sum = 0.0f;
    for (std::size_t s = 0; s < kSortformerSpeakers; ++s) {
      logs[s] = std::log(std::max(1.0f - predictions.at(t, s), kFloor));
      sum += logs[s];
    }
    for (std::size_t s = 0; s < kSortformerSpeakers; ++s)
      scores.at(t, s) = (std::log(std::max(predictions.at(t, s), kFloor)) - logs[s]) + sum + kLn2;
  }
  return scores;
}

// The order is rebuilt from the current scores for each speaker, so a second call sees the first
// call's bonus. Masked entries can fall within the first `k` when few are finite, and they stay at
// -inf.
void boost_top_scores(Matrix& scores, std::size_t k, float scale) {
  const std::size_t n = scores.rows;
  const std::size_t take = std::min(n, k);
  if (take == 0) return;
  const float bonus = scale * kLn2;
  std::vector<std::size_t> order(n);
  for (std::size_t s = 0; s < kSortformerSpeakers; ++s) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return greater(scores.at(a, s), scores.at(b, s)); });
    for (std::size_t i = 0; i < take; ++i) {
      float& v = scores.at(order[i], s);
      if (v != kNegInf) v += bonus;
    }
  }
}

SpeakerCache compress_speaker_cache(const SpeakerCache& cache, std::size_t target, std::span<const float> silence) {
  const std::size_t n = cache.embeddings.rows;
  const std::size_t width = cache.embeddings.cols;
  SpeakerCache out{Matrix(target, width), Matrix(target, kSortformerSpeakers)};
  auto copy_frame = [&](std::size_t slot, std::size_t t) {
    std::copy_n(cache.embeddings.row(t).begin(), width, out.embeddings.row(slot).begin());
    std::copy_n(cache.predictions.row(t).begin(), kSortformerSpeakers, out.predictions.row(slot).begin());
  };
  auto silence_slot = [&](std::size_t slot) {
    auto row = out.embeddings.row(slot);
    for (std::size_t i = 0; i < width; ++i) row[i] = i < silence.size() ? silence[i] : 0.0f;
  };

  // Below 16 the share computed next would be 0, and below 8 the unsigned subtraction would wrap.
  // Such small targets simply keep the oldest frames.
  if (target < 16) {
    for (std::size_t t = 0; t < target && t < n; ++t) copy_frame(t, t);
    return out;
  }

  // One slot of each share is set aside for silence. Example: target 188 gives 188 / 8 - 1 = 22,
  // so min_pos is 11, strong 16 and weak 33.
  const auto per_spk = static_cast<float>(target / kSortformerSpeakers - 1);
  const auto min_pos = static_cast<std::size_t>(per_spk * 0.5f);
  const auto strong = static_cast<std::size_t>(per_spk * 0.75f);
  const auto weak = static_cast<std::size_t>(per_spk * 1.5f);

  Matrix scores = speaker_cache_scores(cache.predictions);
  std::size_t positive[kSortformerSpeakers] = {};
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t s = 0; s < kSortformerSpeakers; ++s)
      if (scores.at(t, s) > 0.0f) ++positive[s];
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t s = 0; s < kSortformerSpeakers; ++s) {
      float& v = scores.at(t, s);
      // Frames at or below 0.5 are out for this speaker. Non-positive scores are dropped too once
      // the speaker has min_pos positive ones; with target 188, a speaker with 10 positives keeps
      // its overlapped frames and one with 11 loses them.
      const float p = cache.predictions.at(t, s);
      // `!(x > y)` so that a NaN counts as not above.
      if ((!(v > 0.0f) && positive[s] >= min_pos) || !(p > kSpeech)) v = kNegInf;
    }
  }
  // Rows from `target` on are the newest, as the cache is ordered oldest first.
  for (std::size_t t = target; t < n; ++t)
    for (std::size_t s = 0; s < kSortformerSpeakers; ++s) scores.at(t, s) += kRecencyBonus;  // -inf stays -inf
  // The strong frames rank first afterwards and fall within the weak group as well, so they gain 3
  // x ln 2 in total, the rest of the weak group ln 2.
  boost_top_scores(scores, strong, 2.0f);
  boost_top_scores(scores, weak, 1.0f);

  // Speaker-major entries, the silence row (all +inf) at frame n of each speaker.
  struct Entry {
    std::size_t index;
    float score;
  };
  std::vector<Entry> entries;
  entries.reserve(kSortformerSpeakers * (n + 1));
  for (std::size_t s = 0; s < kSortformerSpeakers; ++s) {
    // Speaker and frame packed into one number: with n = 200, speaker 2 and frame 5 give 2 x 201 +
    // 5 = 407, and 407 % 201 returns 5.
    for (std::size_t t = 0; t < n; ++t) entries.push_back({s * (n + 1) + t, scores.at(t, s)});
    // +inf ranks the eight silence rows ahead of finite scores, and a target of at least 16 has
    // room for them.
    entries.push_back({s * (n + 1) + n, kPosInf});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return greater(a.score, b.score); });

  std::vector<std::size_t> chosen;
  chosen.reserve(target);
  for (std::size_t i = 0; i < target && i < entries.size(); ++i)
    chosen.push_back(entries[i].score == kNegInf ? kPlaceholder : entries[i].index);
  while (chosen.size() < target) chosen.push_back(kPlaceholder);
  // Back from score order to speaker, then time. A frame chosen for two speakers has two indices
  // and fills two slots.
  std::sort(chosen.begin(), chosen.end());

  for (std::size_t slot = 0; slot < target; ++slot) {
    const std::size_t x = chosen[slot];
    const std::size_t t = x % (n + 1);
    // The placeholder has to be tested by itself, since its remainder could equal a real frame
    // number.
    if (x != kPlaceholder && t < n) {
      copy_frame(slot, t);
    } else {
      silence_slot(slot);  // predictions stay 0
    }
  }
  return out;
}

}  // namespace vl::diarization
