/*
 * Keeps a clock in milliseconds that moves on by sample counts, and a list of labelled spans along
 * it. record extends the last span or adds one, then forgets old ones; the two queries first merge
 * short spans through consolidated and then compare the given interval with the result.
 */
#include "audio/pipeline/source_timeline.hpp"

#include <algorithm>

namespace vl::audio {
namespace {
constexpr double kKeepMs = 120000.0;
constexpr double kShortSpanMs = 800.0;
}  // namespace

void SourceTimeline::advance(std::uint64_t samples) {
  position_ms_ += static_cast<double>(samples) / sample_rate_ * 1000.0;
}

void SourceTimeline::record(std::uint64_t samples, const std::string& label) {
  const double start = position_ms_;
  advance(samples);
  // A repeat of the last label extends its span, also over time that advance alone passed in
  // between.
  if (!spans_.empty() && spans_.back().label == label)
    spans_.back().end_ms = position_ms_;
  else
    spans_.push_back({label, start, position_ms_});
  while (!spans_.empty() && position_ms_ - kKeepMs > spans_.front().end_ms) spans_.pop_front();
}

std::vector<SourceSpan> SourceTimeline::consolidated() const {
  std::vector<SourceSpan> out;
  std::optional<double> remembered;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const SourceSpan& s = spans_[i];
    const bool newest = i + 1 == spans_.size();
    // A short span ahead of any kept one has no left neighbour, so the first kept span takes over
    // its start: 0 to 300 ms followed by 300 to 2000 ms becomes 0 to 2000 ms.
    if (!newest && s.end_ms - s.start_ms < kShortSpanMs) {
      if (!out.empty())
        out.back().end_ms = s.end_ms;
      else if (!remembered)
        remembered = s.start_ms;
      continue;
    }
    if (!out.empty() && out.back().label == s.label)
      out.back().end_ms = s.end_ms;
    else
      out.push_back({s.label, remembered.value_or(s.start_ms), s.end_ms});
    remembered.reset();
  }
  return out;
}

std::optional<std::string> SourceTimeline::dominant_source(double a, double b) const {
  // Written this way round, the test refuses a NaN bound too.
  if (!(b > a)) return std::nullopt;
  std::vector<std::pair<std::string, double>> sums;
  for (const SourceSpan& s : consolidated()) {
    const double overlap = std::min(s.end_ms, b) - std::max(s.start_ms, a);
    if (overlap <= 0.0) continue;
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == s.label; });
    if (it == sums.end())
      sums.emplace_back(s.label, overlap);
    else
      it->second += overlap;
  }
  if (sums.empty()) return std::nullopt;
  auto best = sums.begin();
  for (auto it = sums.begin(); it != sums.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

std::optional<std::string> SourceTimeline::nearest_source(double a, double b) const {
  std::optional<std::string> best;
  double best_distance = 0.0;
  for (const SourceSpan& s : consolidated()) {
    double distance;
    // A span that only touches the interval counts as outside it, at distance 0.
    if (s.end_ms <= a)
      distance = a - s.end_ms;
    else if (s.start_ms >= b)
      distance = s.start_ms - b;
    else
      continue;
    if (!best || distance < best_distance) {
      best = s.label;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace vl::audio
