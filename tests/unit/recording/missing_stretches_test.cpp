// What a recording lacks, as its metadata.json keeps it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recording/missing_stretches.hpp"
#include "recording/recording_saver.hpp"
#include "support/fs_util.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

// The reason is part of what the tests compare, so this helper matches a metadata entry only if
// that entry carries the same reason text, "disk_full" in the reading test below.
MissingStretch audio(double start, double length) { return {kMissingAudio, start, length, std::string(kDiskFullReason)}; }
// Transcript stretches carry no reason here, which lets the widening test set them against one
// that does.
MissingStretch words(double start, double length) { return {kMissingTranscript, start, length, std::nullopt}; }

// The stretches go into the list one at a time in the order of `added`, and the whole list is
// compared. That checks joining, ordering and dropping together, whatever the order of arrival.
TEST(MissingStretches, joins_what_overlaps_or_touches_and_keeps_kinds_apart) {
  struct Case {
    const char* name;
    std::vector<MissingStretch> added;
    std::vector<MissingStretch> kept;
  };
  // Two stretches join when the end of one reaches the start of the other: 0 to 5 and 5 to 10 make
  // 0 to 10. In the bridging case 0 to 2 and 8 to 10 stay apart until 1 to 9 overlaps both, so one
  // addition has to merge with its neighbours on both sides.
  const std::vector<Case> cases = {
      {"apart stay apart, ordered", {words(20, 5), words(0, 5)}, {words(0, 5), words(20, 5)}},
      {"touching become one", {words(0, 5), words(5, 5)}, {words(0, 10)}},
      {"overlapping become one", {words(0, 6), words(4, 6)}, {words(0, 10)}},
      {"one bridges two", {words(0, 2), words(8, 2), words(1, 8)}, {words(0, 10)}},
      {"inside changes nothing", {words(0, 10), words(2, 3)}, {words(0, 10)}},
      {"kinds never join", {audio(0, 5), words(0, 5)}, {audio(0, 5), words(0, 5)}},
      {"no length is nothing", {words(3, 0), words(4, -1)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<MissingStretch> list;
    for (const auto& s : c.added) add_missing_stretch(list, s);
    EXPECT_EQ(list, c.kept) << c.name;
  }
}

// Widening lets a lost stretch grow back to the end of the line before it, or to 0, and forward to
// the start of the next line, or to the recording's end.
TEST(MissingStretches, a_lost_stretch_names_all_the_time_without_lines) {
  const MissingStretch unanswered{kMissingTranscript, 14, 3, std::string("no_answer")};
  struct Case {
    const char* name;
    std::vector<MissingStretch> lost;
    std::vector<TextSpan> lines;
    std::optional<double> end;
    std::vector<MissingStretch> kept;
  };
  // Between lines ending at 8 and starting at 14, the loss from 10 to 12 becomes 8 to 14, written
  // as start 8 and length 6. With no known end it can't grow forward, so it stops at its own end,
  // 12, giving length 4. Where reasons differ, the first stretch grows only up to 14, where the
  // other begins, and that one takes the rest up to 20.
  const std::vector<Case> cases = {
      {"every stretch failed: the whole recording", {words(4, 9), words(15, 5)}, {}, 23.0, {words(0, 23)}},
      {"between lines: from one line to the next", {words(10, 2)}, {{2, 8}, {14, 16}}, 30.0, {words(8, 6)}},
      {"after the last line: to the end", {words(10, 2)}, {{2, 8}}, 30.0, {words(8, 22)}},
      {"no known end: the stretch's own end", {words(10, 2)}, {{2, 8}}, std::nullopt, {words(8, 4)}},
      {"another reason meets it and stays apart", {words(4, 5), unanswered}, {}, 20.0,
       {words(0, 14), {kMissingTranscript, 14, 6, std::string("no_answer")}}},
      {"the audio's stretches are left alone", {audio(3, 2), words(10, 2)}, {{0, 8}}, 12.0, {audio(3, 2), words(8, 4)}},
  };
  // The list is built with `add_missing_stretch` first, so widening starts from stretches that are
  // already joined and ordered.
  for (const auto& c : cases) {
    std::vector<MissingStretch> list;
    for (const auto& s : c.lost) add_missing_stretch(list, s);
    widen_lost_transcript(list, c.lines, c.end);
    EXPECT_EQ(list, c.kept) << c.name;
  }
}

// A bad entry is skipped without spoiling the sound ones beside it. Dropped here are an unknown
// kind, a negative start, a zero length, a number given as text, an absent length and entries that
// aren't objects.
TEST(MissingStretches, reads_only_sound_entries_from_metadata_in_order) {
  const auto metadata = nlohmann::json::parse(R"({"missing": [
    {"what": "transcript", "start_seconds": 605, "length_seconds": 30},
    {"what": "audio", "start_seconds": 192, "length_seconds": 50, "reason": "disk_full"},
    {"what": "video", "start_seconds": 1, "length_seconds": 1},
    {"what": "audio", "start_seconds": -1, "length_seconds": 1},
    {"what": "audio", "start_seconds": 1, "length_seconds": 0},
    {"what": "audio", "start_seconds": "1", "length_seconds": 1},
    {"what": "audio", "start_seconds": 1},
    "audio", 7, null]})");
  // The transcript stretch stands first in the file but starts at 605, so it comes after the audio
  // at 192.
  EXPECT_EQ(missing_stretches_of(metadata), (std::vector<MissingStretch>{audio(192, 50), words(605, 30)}));
  // Metadata without a usable "missing" array reads as nothing missing, even when the document
  // itself isn't an object.
  for (const char* none : {R"({})", R"({"missing": {}})", R"([])", R"("x")"})
    EXPECT_TRUE(missing_stretches_of(nlohmann::json::parse(none)).empty()) << none;
}

TEST(MissingStretches, writing_one_kind_keeps_the_other_and_every_other_key) {
  test::TempDir dir;
  RecordingMetadata metadata;
  metadata.meeting_name = "Weekly";
  metadata.missing = {words(10, 4)};
  ASSERT_TRUE(RecordingSaver::write_metadata(dir.path(), metadata));

  // `words(99, 1)` isn't of the kind named in the call, so it must not reach the file; the
  // transcript stretch at 10, written earlier, has to survive.
  ASSERT_TRUE(write_missing_stretches(dir.path(), kMissingAudio, {audio(60, 30), words(99, 1)}));
  EXPECT_EQ(read_missing_stretches(dir.path()), (std::vector<MissingStretch>{words(10, 4), audio(60, 30)}));
  // An unreadable file becomes JSON null here, so the key checks fail instead of the parser
  // throwing on empty text.
  auto written = nlohmann::json::parse(fs::read_file(dir / "metadata.json").value_or("null"));
  EXPECT_EQ(written["meeting_name"], "Weekly");
  EXPECT_EQ(written["status"], "recording");

  // The key may go only when both kinds are empty, hence the two calls before the file is read
  // again.
  ASSERT_TRUE(write_missing_stretches(dir.path(), kMissingTranscript, {}));
  ASSERT_TRUE(write_missing_stretches(dir.path(), kMissingAudio, {}));
  written = nlohmann::json::parse(fs::read_file(dir / "metadata.json").value_or("null"));
  EXPECT_FALSE(written.contains("missing")) << "nothing missing, no key";
  EXPECT_FALSE(std::filesystem::exists(dir / ".metadata.json.tmp"));
  // A meeting folder that doesn't exist is reported as a failed write.
  EXPECT_FALSE(write_missing_stretches(dir / "absent", kMissingAudio, {audio(1, 1)}));
}

}  // namespace
}  // namespace vl::audio
