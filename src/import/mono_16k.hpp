#pragma once
// The conversion to 16 kHz mono that resample_parallel does on a whole buffer, fed block by block
// while a file decodes: short audio is converted in one pass at the end, long audio (over
// 14,400,000 mono samples) in 60 s chunks with 100 ms overlap, resampled on worker threads of
// this object as soon as each chunk is complete and cross-faded in order. Only the output and a
// bounded number of chunks are held.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "import/audio_decoder.hpp"

namespace vl::import {

inline constexpr std::size_t kLargeFileSamples = 14'400'000;

// The length of the cross-fade between chunks for an input rate.
std::size_t crossfade_length(std::uint32_t rate);
// Appends `chunk` to `out`, blending its first min(fade, |chunk|, |out|) samples linearly into
// the tail of `out`.
void append_crossfaded(std::vector<float>& out, std::span<const float> chunk, std::size_t fade);

class Mono16kBuilder {
 public:
  // `rate` is the input rate (at least 1). Not safe from several threads.
  explicit Mono16kBuilder(std::uint32_t rate, std::size_t workers = std::thread::hardware_concurrency());
  // Joins the workers; unfinished chunks are dropped.
  ~Mono16kBuilder();
  Mono16kBuilder(const Mono16kBuilder&) = delete;
  Mono16kBuilder& operator=(const Mono16kBuilder&) = delete;

  // Interleaved samples of `channels` channels at the input rate. Fails when a chunk could not be
  // resampled ("Resampling failed: {}").
  Status push(std::span<const float> interleaved, std::uint16_t channels);
  // The whole output, scaled to the input's peak when that exceeded 1 and limited to -1..1.
  Result<std::vector<float>> finish(const AudioProgressCallback& progress = {});

  std::uint64_t mono_samples() const { return total_; }

 private:
  struct Job {
    std::size_t index;
    std::vector<float> input;
  };
  void work(std::stop_token stop);
  void submit(std::vector<float> chunk);
  // Joins finished chunks in order; with `all`, waits for every submitted one.
  Status collect(bool all);

  std::uint32_t rate_;
  std::size_t step_;
  std::size_t overlap_;
  std::size_t fade_;
  std::size_t limit_;  // chunks submitted but not joined
  std::uint64_t total_ = 0;
  float peak_ = 0.0f;
  bool chunked_ = false;
  std::vector<float> pending_;  // mono input not yet in a chunk
  std::vector<float> output_;
  std::size_t submitted_ = 0;
  std::size_t joined_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;
  std::map<std::size_t, Result<std::vector<float>>> results_;
  std::vector<std::jthread> workers_;
};

}  // namespace vl::import
