#pragma once
// Reduces an overfull speaker cache to its target length: per speaker the frames that most
// confidently hold that speaker alone, newest favoured, one silence slot each, placeholders for
// what remains. Deterministic: every tie is broken by speaker, then frame order.
#include <cstddef>
#include <span>

#include "diarization_engine/sortformer/matrix.hpp"

namespace vl::diarization {

inline constexpr std::size_t kSortformerSpeakers = 8;
inline constexpr std::size_t kSortformerEmbeddingWidth = 512;

struct SpeakerCache {
  Matrix embeddings;   // frames x 512, oldest first
  Matrix predictions;  // frames x 8 (at least 8 columns on input)
};

// The n x 8 scores of step one: how surely each frame holds each speaker alone.
Matrix speaker_cache_scores(const Matrix& predictions);

// Adds scale x ln 2 to the `k` highest finite scores of each speaker column (stable by frame).
void boost_top_scores(Matrix& scores, std::size_t k, float scale);

// `cache` has n > `target` frames; the result has exactly `target` frames (512 and 8 wide).
// `silence` is the model's 512-value silence embedding.
SpeakerCache compress_speaker_cache(const SpeakerCache& cache, std::size_t target, std::span<const float> silence);

}  // namespace vl::diarization
