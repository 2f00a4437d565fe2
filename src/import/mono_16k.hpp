#pragma once
// The conversion to 16 kHz mono that resample_parallel does on a whole buffer, fed block by block
// while a file decodes: short audio is converted in one pass at the end, long audio (over
// 14,400,000 mono samples) in 60 s chunks with 100 ms overlap, cross-faded in order. Each chunk is
// resampled by all the worker threads of this object at once, each making a slice of its output
// straight into the result, while the next chunk decodes. Besides the result only the input of
// two chunks is held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "import/audio_decoder.hpp"
#include "support/allowed_cpus.hpp"

namespace vl::import {

inline constexpr std::size_t kLargeFileSamples = 14'400'000;

// The length of the cross-fade between chunks for an input rate.
std::size_t crossfade_length(std::uint32_t rate);
// Appends `chunk` to `out`, blending its first min(fade, |chunk|, |out|) samples linearly into
// the tail of `out`.
void append_crossfaded(std::vector<float>& out, std::span<const float> chunk, std::size_t fade);

// Where long input is cut; the defaults are the conversion's own (tests make them small).
struct Chunking {
  std::size_t above = kLargeFileSamples;  // mono input samples beyond which the input is chunked
  std::uint32_t seconds = 60;             // chunk step; the overlap is a tenth of a second
};

class Mono16kBuilder {
 public:
  // `rate` is the input rate (at least 1). Not safe from several threads.
  explicit Mono16kBuilder(std::uint32_t rate, std::size_t workers = allowed_cpus(),
                          Chunking chunking = {});
  // Joins the workers; an unfinished conversion is dropped.
  ~Mono16kBuilder();
  Mono16kBuilder(const Mono16kBuilder&) = delete;
  Mono16kBuilder& operator=(const Mono16kBuilder&) = delete;

  // Interleaved samples of `channels` channels at the input rate. Fails when a chunk could not be
  // resampled ("Resampling failed: {}").
  Status push(std::span<const float> interleaved, std::uint16_t channels);
  // The whole output, scaled to the input's peak when that exceeded 1 and limited to -1..1.
  Result<std::vector<float>> finish(const AudioProgressCallback& progress = {});

  // Room for `samples` of output, when the length is known beforehand (spares the copies of a
  // growing buffer; room never written costs no memory).
  void reserve(std::size_t samples) { output_.reserve(samples); }

  std::uint64_t mono_samples() const { return total_; }

 private:
  // One chunk in flight, made by the workers in `pieces` slices of its outputs.
  struct Job {
    std::span<const float> input;
    float* head = nullptr;  // outputs [0, fade): blended into the previous chunk's tail when it is done
    float* body = nullptr;  // output j >= fade goes to body[j]
    std::size_t outputs = 0;
    std::size_t fade = 0;
    std::size_t pieces = 1;
  };
  void work(std::stop_token stop);
  void start_workers();
  // Waits for the chunk in flight, if any, and blends its head in.
  Status finish_chunk();
  // Starts the chunk at the front of the unconverted input (after finishing the one in flight).
  Status start_chunk();

  std::uint32_t rate_;
  std::size_t above_;
  std::size_t step_;
  std::size_t overlap_;
  std::size_t fade_;
  std::size_t chunk_;     // step + overlap: one chunk's input
  std::size_t room_;      // input held: the chunk in flight, the next one and a block's headroom
  std::size_t workers_wanted_;
  std::uint64_t total_ = 0;
  float peak_ = 0.0f;
  bool chunked_ = false;
  std::vector<float> input_;  // mono input not yet converted; a chunk in flight reads its front
  std::size_t next_ = 0;      // where the next chunk starts in input_
  std::vector<float> output_;
  std::vector<float> head_;
  std::size_t chunks_ = 0;
  bool running_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_;
  std::uint64_t generation_ = 0;  // one more for each job given to the workers
  std::atomic<std::size_t> next_piece_{0};
  std::size_t busy_ = 0;          // workers still on the current job
  std::string error_;             // a worker's resampler could not be made
  std::vector<std::jthread> workers_;
};

}  // namespace vl::import
