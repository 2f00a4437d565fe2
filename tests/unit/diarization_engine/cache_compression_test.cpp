/*
 * Tests how a long speaker cache is cut down to a fixed number of slots, and the two scoring steps
 * behind it. The caches are synthetic: a frame's first embedding value tells where it came from,
 * so the output shows which frames were kept and in what order. Slots without a frame hold a
 * silence embedding with zero predictions, which is_silence recognises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "diarization_engine/sortformer/cache_compression.hpp"

namespace vl::diarization {
namespace {

// n frames whose embedding's first value is the frame index and whose predictions come from `p`.
SpeakerCache cache_of(std::size_t n, const std::function<std::vector<float>(std::size_t)>& p) {
  SpeakerCache c{Matrix(n, 512), Matrix(n, 8)};
  for (std::size_t t = 0; t < n; ++t) {
    // Stores the index plus one, so frame 0 carries 1.0 and differs from an untouched row.
    c.embeddings.at(t, 0) = static_cast<float>(t) + 1.0f;
    const auto row = p(t);
    for (std::size_t s = 0; s < 8; ++s) c.predictions.at(t, s) = row[s];
  }
  return c;
}

// Frames carry values from 1 upwards, so -1 cannot be mistaken for one of them.
const std::vector<float> kSilence(512, -1.0f);

bool is_silence(const SpeakerCache& c, std::size_t slot) {
  for (std::size_t s = 0; s < 8; ++s)
    if (c.predictions.at(slot, s) != 0.0f) return false;
  return c.embeddings.at(slot, 0) == -1.0f;
}

TEST(SpeakerCacheCompression, BelowSixteenKeepsTheOldestFrames) {
  const auto cache = cache_of(40, [](std::size_t) { return std::vector<float>(8, 0.9f); });
  // One slot less than two for each of the eight speakers. All frames are equally good here, and
  // the first fifteen come back unchanged.
  const auto out = compress_speaker_cache(cache, 15, kSilence);
  ASSERT_EQ(out.embeddings.rows, 15u);
  for (std::size_t t = 0; t < 15; ++t) EXPECT_EQ(out.embeddings.at(t, 0), static_cast<float>(t) + 1.0f);
}

TEST(SpeakerCacheCompression, OneBlockPerSpeakerEachEndingInSilenceThenPlaceholders) {
  // Speakers 0 and 1 alternate in blocks of 10 frames; the others never speak.
  const auto cache = cache_of(300, [](std::size_t t) {
    std::vector<float> p(8, 0.05f);
    p[(t / 10) % 2] = 0.95f;
    return p;
  });
  const auto out = compress_speaker_cache(cache, 264, kSilence);
  ASSERT_EQ(out.embeddings.rows, 264u);
  ASSERT_EQ(out.predictions.cols, 8u);
  std::size_t silences = 0;
  for (std::size_t slot = 0; slot < 264; ++slot) silences += is_silence(out, slot) ? 1 : 0;
  // Speaker 0's frames, its silence slot, speaker 1's frames, its silence, six lone silence slots
  // for the mute speakers, and placeholders (also silence) for the rest.
  std::size_t slot = 0;
  // Walks one speaker's block from the shared slot position up to its silence, then steps past it.
  // The calls depend on that position, so they must follow the order of the blocks.
  auto frames_of = [&](std::size_t speaker) {
    std::size_t count = 0;
    float last = 0.0f;
    while (slot < 264 && !is_silence(out, slot)) {
      EXPECT_GT(out.predictions.at(slot, speaker), 0.5f) << slot;
      EXPECT_GT(out.embeddings.at(slot, 0), last) << "frames of a block are in time order";
      last = out.embeddings.at(slot, 0);
      ++slot;
      ++count;
    }
    ++slot;  // the block's silence slot
    return count;
  };
  // Each speaker has 150 of the 300 frames. One silence slot for each of the eight speakers leaves
  // 264 - 8 = 256 places: 150 go to speaker 0 and the other 106 to speaker 1.
  EXPECT_EQ(frames_of(0), 150u);
  EXPECT_EQ(frames_of(1), 106u);
  for (; slot < 264; ++slot) EXPECT_TRUE(is_silence(out, slot)) << slot;
  EXPECT_EQ(silences, 264u - 150u - 106u);
}

TEST(SpeakerCacheCompression, HalfProbabilityIsNeverSpeech) {
  const auto cache = cache_of(40, [](std::size_t t) {
    std::vector<float> p(8, 0.0f);
    // Frames 0 to 19 sit exactly at 0.5 and carry the values 1 to 20; the later ones have 0.9 and
    // carry 21 to 40. A kept frame with a value of 20 or less would mean that 0.5 was counted as
    // speech.
    p[0] = t < 20 ? 0.5f : 0.9f;
    return p;
  });
  const auto out = compress_speaker_cache(cache, 24, kSilence);
  for (std::size_t slot = 0; slot < 24; ++slot) {
    if (!is_silence(out, slot)) {
      EXPECT_GT(out.embeddings.at(slot, 0), 20.0f) << slot;
    }
  }
}

TEST(SpeakerCacheCompression, SpeakersWithoutSpeechGetOnlyTheirSilenceSlot) {
  // At 0.1 nobody speaks, so not one of the 20 frames may fill a slot, even though there is room.
  const auto cache = cache_of(20, [](std::size_t) { return std::vector<float>(8, 0.1f); });
  const auto out = compress_speaker_cache(cache, 16, kSilence);
  for (std::size_t slot = 0; slot < 16; ++slot) EXPECT_TRUE(is_silence(out, slot)) << slot;
}

TEST(SpeakerCacheCompression, ScoresFollowTheFormula) {
  Matrix p(1, 8, 0.1f);
  p.at(0, 2) = 0.9f;
  const Matrix scores = speaker_cache_scores(p);
  float sum = 0.0f;
  for (std::size_t s = 0; s < 8; ++s) sum += std::log(std::max(1.0f - p.at(0, s), 0.25f));
  // Log of p minus log of 1 - p, plus the sum of log(1 - p) over the speakers, plus ln 2, with
  // inputs below 0.25 raised to 0.25. So 1 - 0.9 counts as 0.25, and the result is about 1.281 -
  // 2.124 + 0.693 = -0.150.
  EXPECT_FLOAT_EQ(scores.at(0, 2), (std::log(0.9f) - std::log(0.25f)) + sum + 0.6931472f);
  EXPECT_FLOAT_EQ(scores.at(0, 0), (std::log(0.25f) - std::log(0.9f)) + sum + 0.6931472f);
}

TEST(SpeakerCacheCompression, BoostTouchesTheTopScoresOnly) {
  Matrix scores(4, 8, 0.0f);
  for (std::size_t t = 0; t < 4; ++t) scores.at(t, 0) = static_cast<float>(t);
  scores.at(3, 1) = -std::numeric_limits<float>::infinity();
  // Raises the two best scores of each speaker column by 2 × ln 2, about 1.386. Column 0 holds 0,
  // 1, 2, 3, so rows 3 and 2 gain.
  boost_top_scores(scores, 2, 2.0f);
  EXPECT_FLOAT_EQ(scores.at(3, 0), 3.0f + 1.3862944f);
  EXPECT_FLOAT_EQ(scores.at(2, 0), 2.0f + 1.3862944f);
  EXPECT_FLOAT_EQ(scores.at(1, 0), 1.0f);
  // Minus infinity marks a frame that is ruled out, and it must remain so after the boost.
  EXPECT_TRUE(std::isinf(scores.at(3, 1)));
  // Equal scores: the earlier frames come first.
  EXPECT_FLOAT_EQ(scores.at(0, 2), 1.3862944f);
  EXPECT_FLOAT_EQ(scores.at(1, 2), 1.3862944f);
  EXPECT_FLOAT_EQ(scores.at(2, 2), 0.0f);
}

}  // namespace
}  // namespace vl::diarization
