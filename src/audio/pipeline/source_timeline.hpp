#pragma once
// Who spoke when, in pipeline milliseconds, over the last two minutes; used to label and split
// speech segments at speaker changes.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vl::audio {

struct SourceSpan {
  std::string label;  // "You" or "Remote"
  double start_ms = 0.0;
  double end_ms = 0.0;
};

class SourceTimeline {
 public:
  explicit SourceTimeline(std::uint32_t sample_rate) : sample_rate_(sample_rate == 0 ? 1 : sample_rate) {}

  // Advances the clock by `samples` and gives that time to `label`.
  void record(std::uint64_t samples, const std::string& label);
  // Advances the clock only.
  void advance(std::uint64_t samples);

  // Spans shorter than 800 ms (except the newest) folded into their neighbours.
  std::vector<SourceSpan> consolidated() const;
  // The label with the most overlap with [a, b]; ties go to the label seen first.
  std::optional<std::string> dominant_source(double a, double b) const;
  // The label of the closest span that does not overlap [a, b].
  std::optional<std::string> nearest_source(double a, double b) const;

  double position_ms() const { return position_ms_; }
  const std::deque<SourceSpan>& spans() const { return spans_; }

 private:
  std::deque<SourceSpan> spans_;
  double position_ms_ = 0.0;
  std::uint32_t sample_rate_;
};

}  // namespace vl::audio
