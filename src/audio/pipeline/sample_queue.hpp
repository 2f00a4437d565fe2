#pragma once
// A first-in first-out run of samples for the pipeline's rings and the detector's history.
#include <cstddef>
#include <span>
#include <vector>

namespace vl::audio {

// Samples in arrival order in one contiguous buffer: taken from the front by moving a start
// mark, and moved down only when the part taken outweighs the part held.
class SampleQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  // The oldest held sample; valid until the next append.
  const float* data() const { return data_.data() + head_; }
  void append(std::span<const float> samples);
  // Drops the oldest `n` samples (at most all of them).
  void drop_front(std::size_t n);
  // The oldest `n` samples into `out` (its storage reused), zeros after the held ones; takes them.
  void take_front(std::size_t n, std::vector<float>& out);

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;
};

}  // namespace vl::audio
