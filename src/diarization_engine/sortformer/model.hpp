#pragma once
// The end-to-end streaming Sortformer model: 128-band log-mel features in, for every 10 ms the
// probability that each of 8 speakers talks. A recording is run chunk by chunk, carrying a FIFO of
// recent frame embeddings and a compressed speaker cache of older ones, so that speaker
// identities hold over a meeting of any length while each model call sees a bounded input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarization_engine/sortformer/matrix.hpp"
#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::diarization {

// How the activity matrix becomes turns (see turns.hpp); the engine always uses these values.
struct SortformerPostprocessConfig {
  std::uint64_t median_window = 11;  // rows of 10 ms; below 2 no filter
  float onset_threshold = 0.3f;
  float offset_threshold = 0.2f;
  float pad_onset = 0.0f;         // seconds
  float pad_offset = 0.0f;        // seconds
  float min_duration_on = 0.1f;   // seconds
  float min_duration_off = 1.0f;  // seconds
};

// The streaming parameters, in 80 ms model frames, and the silence embedding, as the model file's
// custom metadata gives them (defaults for keys that are missing or do not parse).
struct SortformerStreaming {
  std::uint32_t chunk_len = 340;
  std::uint32_t fifo_len = 40;
  std::uint32_t spkcache_len = 264;
  std::uint32_t right_context = 40;
  std::uint32_t spkcache_update_period = 300;
  std::vector<float> silence_embedding = std::vector<float>(512, 0.0f);
};

// Reads the metadata map (none: every default). Never fails; a model with a chunk_len of 0 is
// refused by SortformerModel::create.
SortformerStreaming read_streaming_metadata(const std::optional<std::map<std::string, std::string>>& metadata);

// One chunk of a run: feature frames [start, end), padded to a multiple of 8, its valid model
// frames, and the cache and FIFO frames before and after it.
struct SortformerChunkTrace {
  std::size_t index = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t padded = 0;
  std::size_t valid = 0;
  std::size_t cache_in = 0;
  std::size_t fifo_in = 0;
  std::size_t cache_out = 0;
  std::size_t fifo_out = 0;
  std::size_t moved = 0;      // frames moved from the FIFO to the cache
  bool compressed = false;
  std::chrono::nanoseconds session_time{0};  // inside the model call itself
};

struct SortformerRunOptions {
  std::function<bool()> cancelled;                            // polled before each chunk
  std::function<void(const SortformerChunkTrace&)> on_chunk;  // after each chunk
};

// 8 columns (speakers in the model's output order), one row per 10 ms feature frame.
struct SpeakerActivity {
  Matrix probabilities;
  std::uint64_t samples = 0;  // mono samples analysed
};

// One turn in 16 kHz sample positions, [start, end).
struct SortformerSampleTurn {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t speaker = 0;
  bool operator==(const SortformerSampleTurn&) const = default;
};

inline constexpr const char* kSortformerCancelled = "Diarization was cancelled";

// Not safe for concurrent runs: a run changes the streaming state; the engine holds the model
// exclusively.
class SortformerModel {
 public:
  // Opens the model with every graph optimisation and `threads` intra-op threads. Fails with
  // "Failed to load Sortformer model <path>: <cause>", for a model without the preds_diar or
  // preds_hires output (an older export), without chunk_pre_encode_embs, or whose chunk_len is 0.
  static Result<SortformerModel> create(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
                                        int threads, SortformerPostprocessConfig postprocess);

  SortformerModel(SortformerModel&&) noexcept;
  SortformerModel& operator=(SortformerModel&&) noexcept;
  ~SortformerModel();

  // The activity of every 10 ms of `samples` (interleaved when channels > 1). Fails with
  // "Expected 16000 Hz, got <rate> Hz" before touching anything, with the runtime's error, with
  // an error naming an output that is shorter or narrower than a chunk needs, or when cancelled.
  Result<SpeakerActivity> speaker_activity(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                                           const SortformerRunOptions& options = {});
  // speaker_activity, then the post-processing of turns.hpp with this model's settings.
  Result<std::vector<SortformerSampleTurn>> diarize(std::vector<float> samples, std::uint32_t sample_rate,
                                                    std::uint16_t channels, const SortformerRunOptions& options = {});
  // Empties the FIFO and the speaker cache.
  void reset_state();

  const SortformerStreaming& streaming() const;
  const SortformerPostprocessConfig& postprocess() const;
  const Matrix& mel_filterbank() const;
  std::size_t cache_frames() const;
  std::size_t fifo_frames() const;
  bool has_cache_predictions() const;

 private:
  struct Impl;
  explicit SortformerModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::diarization
