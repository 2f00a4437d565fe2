/*
 * Picks a speaker for each timed transcript span by comparing it with the diarized turns, and
 * returns label changes without touching the input. align_speaker_turns() first decides whether
 * the lone participant's name may stand for the lone speaker, then passes that choice as a name
 * table to assign_turn_labels().
 */
#include "diarization_engine/aligner/aligner.hpp"

#include <algorithm>

namespace vl::diarization {
namespace {

constexpr double kMinCoverage = 0.3;
constexpr double kShortestSpan = 0.001;  // seconds a segment counts as at least

}  // namespace

std::string speaker_letter_label(std::uint32_t index) {
  const char letter = index < 25 ? static_cast<char>('A' + index) : 'Z';
  return std::string("Speaker ") + letter;
}

std::vector<SpeakerLabelUpdate> assign_turn_labels(std::span<const TranscriptSpan> spans, std::span<const SpeakerTurn> turns,
                                                   std::span<const std::optional<std::string>> names) {
  std::vector<SpeakerLabelUpdate> out;
  if (turns.empty()) return out;
  for (const TranscriptSpan& span : spans) {
    if (span.speaker && *span.speaker == "You") continue;
    if (!span.audio_start_time || !span.audio_end_time) continue;
    const double s = *span.audio_start_time;
    const double e = *span.audio_end_time;
    // Written this way round, the test also drops spans whose times are NaN.
    if (!(s < e)) continue;
    const SpeakerTurn* best = nullptr;
    double best_overlap = 0.0;
    for (const SpeakerTurn& turn : turns) {
      double overlap = std::min(e, static_cast<double>(turn.end)) - std::max(s, static_cast<double>(turn.start));
      if (!(overlap > 0.0)) overlap = 0.0;
      // The strict comparison keeps the earlier turn on a tie and leaves best null when nothing
      // overlaps.
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = &turn;
      }
    }
    // A span from 10 s to 14 s with a best overlap of 1 s has 0.25 coverage and is skipped; 1.5 s
    // gives 0.375 and is labelled. Overlaps of several turns by one speaker are not added up.
    if (best == nullptr || best_overlap / std::max(e - s, kShortestSpan) < kMinCoverage) continue;
    const std::uint32_t k = best->speaker;
    if (k < names.size() && names[k]) {
      out.push_back({span.id, *names[k]});
    } else {
      out.push_back({span.id, speaker_letter_label(k)});
    }
  }
  return out;
}

std::vector<SpeakerLabelUpdate> align_speaker_turns(std::span<const TranscriptSpan> spans, std::span<const SpeakerTurn> turns,
                                                    std::span<const std::string> participants,
                                                    std::span<const std::string> confirmed_speakers) {
  std::vector<std::uint32_t> distinct;
  for (const SpeakerTurn& t : turns) distinct.push_back(t.speaker);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

  // A participant already among the confirmed speakers is not assumed to be the voice found here,
  // so letters are used.
  const bool single = participants.size() == 1 && distinct.size() == 1 &&
                      std::find(confirmed_speakers.begin(), confirmed_speakers.end(), participants[0]) == confirmed_speakers.end();
  std::vector<std::optional<std::string>> names;
  if (single) {
    // The table is indexed by speaker number: a lone speaker 3 needs four entries, the first three
    // empty.
    names.resize(static_cast<std::size_t>(distinct[0]) + 1);
    names[distinct[0]] = participants[0];
  }
  std::vector<SpeakerLabelUpdate> out = assign_turn_labels(spans, turns, names);
  if (single) {
    // With one possible name, "Remote" spans that lack times or enough coverage get it too.
    for (const TranscriptSpan& span : spans) {
      if (!span.speaker || *span.speaker != "Remote") continue;
      const bool labelled = std::any_of(out.begin(), out.end(), [&](const SpeakerLabelUpdate& u) { return u.id == span.id; });
      if (!labelled) out.push_back({span.id, participants[0]});
    }
  }
  return out;
}

}  // namespace vl::diarization
