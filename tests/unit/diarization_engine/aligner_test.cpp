/*
 * Checks how speaker turns, given as start, end and speaker number, become new labels for
 * transcript segments. Each test passes spans and turns to align_speaker_turns through a short
 * helper and compares the complete list of updates. A segment missing from that list keeps its
 * label, so the expected lists also prove what is left alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "diarization_engine/aligner/aligner.hpp"

namespace vl::diarization {
namespace {

using Updates = std::vector<SpeakerLabelUpdate>;

// Takes the id first for easy reading and reorders the values into the struct's own order, where
// the times come first.
TranscriptSpan span(std::string id, std::optional<double> s, std::optional<double> e, std::optional<std::string> speaker = {}) {
  return {s, e, std::move(id), std::move(speaker)};
}

Updates align(const std::vector<TranscriptSpan>& spans, const std::vector<SpeakerTurn>& turns,
              const std::vector<std::string>& participants = {}, const std::vector<std::string>& confirmed = {}) {
  return align_speaker_turns(spans, turns, participants, confirmed);
}

TEST(SpeakerAligner, YouIsNeverRelabelledButOtherSpellingsAre) {
  const std::vector<SpeakerTurn> turns{{0.0f, 10.0f, 0}};
  // Only the exact text "You" is protected; a small letter or a trailing space makes it an
  // ordinary label.
  EXPECT_EQ(align({span("a", 1.0, 2.0, "You"), span("b", 1.0, 2.0, "you"), span("c", 1.0, 2.0, "You ")}, turns),
            (Updates{{"b", "Speaker A"}, {"c", "Speaker A"}}));
}

TEST(SpeakerAligner, ThirtyPercentOfTheSegmentMustBeCovered) {
  // The segment lasts 2 s, so 0.6 s must be covered. The turn covers 0.5 s (25 %), which is too
  // little; starting at 11.0 it covers 1 s (50 %).
  EXPECT_EQ(align({span("s", 10.0, 12.0)}, {{11.5f, 20.0f, 1}}), Updates{});
  EXPECT_EQ(align({span("s", 10.0, 12.0)}, {{11.0f, 20.0f, 1}}), (Updates{{"s", "Speaker B"}}));
  // A very short segment is measured against 1 ms.
  EXPECT_EQ(align({span("s", 0.0, 0.0005)}, {{0.0f, 1.0f, 0}}), (Updates{{"s", "Speaker A"}}));
}

TEST(SpeakerAligner, SkipsSegmentsWithoutTimesOrLength) {
  EXPECT_EQ(align({span("a", 5.0, std::nullopt), span("b", std::nullopt, 6.0), span("c", 6.0, 6.0), span("d", 7.0, 6.0)},
                  {{0.0f, 10.0f, 0}}),
            Updates{});
  // Without turns there is no speaker to name, even with a single participant.
  EXPECT_EQ(align({span("a", 1.0, 2.0)}, {}, {"Anna"}), Updates{});
}

TEST(SpeakerAligner, TiesGoToTheEarlierTurnAndLettersStopAtZ) {
  // Both turns cover 1 s. The earlier one wins although its speaker number is higher.
  EXPECT_EQ(align({span("s", 0.0, 2.0)}, {{0.0f, 1.0f, 2}, {1.0f, 2.0f, 0}}), (Updates{{"s", "Speaker C"}}));
  EXPECT_EQ(align({span("a", 0.0, 1.0), span("b", 1.0, 2.0), span("c", 2.0, 3.0)}, {{0.0f, 1.0f, 0}, {1.0f, 2.0f, 1}, {2.0f, 3.0f, 30}}),
            (Updates{{"a", "Speaker A"}, {"b", "Speaker B"}, {"c", "Speaker Z"}}));
  EXPECT_EQ(speaker_letter_label(24), "Speaker Y");
  EXPECT_EQ(speaker_letter_label(25), "Speaker Z");
}

TEST(SpeakerAligner, TheOnlyParticipantNamesTheOnlySpeaker) {
  const std::vector<TranscriptSpan> spans{span("m", 0.0, 2.0, "Remote"), span("r", 20.0, 21.0, "Remote"),
                                          span("y", 20.0, 21.0, "You"), span("c", 20.0, 21.0, "Speaker C")};
  const std::vector<SpeakerTurn> turns{{0.0f, 5.0f, 3}};
  // Segment r overlaps no turn but is renamed from "Remote", as there is just one person it could
  // be. "You" and "Speaker C" are kept.
  EXPECT_EQ(align(spans, turns, {"Anna"}), (Updates{{"m", "Anna"}, {"r", "Anna"}}));
  // Anna already named someone: letters only, and no unmatched segment is touched.
  EXPECT_EQ(align(spans, turns, {"Anna"}, {"Anna"}), (Updates{{"m", "Speaker D"}}));
  // Two participants, or two speakers: letters.
  EXPECT_EQ(align(spans, turns, {"Anna", "Ben"}), (Updates{{"m", "Speaker D"}}));
  // The second turn touches no segment, yet it counts as another speaker and rules out the name.
  EXPECT_EQ(align(spans, {{0.0f, 5.0f, 3}, {30.0f, 31.0f, 0}}, {"Anna"}), (Updates{{"m", "Speaker D"}}));
}

}  // namespace
}  // namespace vl::diarization
