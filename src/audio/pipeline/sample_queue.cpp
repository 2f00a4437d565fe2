/*
 * Appends, drops and copies out samples behind a start index, so that removing from the front
 * moves no data until an append reclaims the room.
 */
#include "audio/pipeline/sample_queue.hpp"

#include <algorithm>

namespace vl::audio {

void SampleQueue::append(std::span<const float> samples) {
  // The erase shifts no more samples than it removes, which keeps the cost per sample constant on
  // average.
  if (head_ > 0 && head_ >= size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), samples.begin(), samples.end());
}

void SampleQueue::drop_front(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
}

void SampleQueue::take_front(std::size_t n, std::vector<float>& out) {
  const std::size_t take = std::min(n, size());
  const auto first = data_.begin() + static_cast<std::ptrdiff_t>(head_);
  out.assign(first, first + static_cast<std::ptrdiff_t>(take));
  out.resize(n, 0.0f);
  drop_front(take);
}

}  // namespace vl::audio
