// The meeting folder's JSON files, without audio (no ffmpeg involved).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "recording/recording_saver.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// A missing file gives empty text, which the JSON parser refuses with an exception, so a file that
// wasn't written fails the test.
std::string file_text(const fsys::path& path) { return fs::read_file(path).value_or(""); }

// The times are the same for every update, so segments can be told apart only by sequence number,
// text and speaker.
transcription::TranscriptUpdate update(std::uint64_t seq, const char* text, bool with_speaker) {
  transcription::TranscriptUpdate u;
  u.text = text;
  u.timestamp = "10:15:02";
  u.source = "Audio";
  u.sequence_id = seq;
  u.chunk_start_time = 1.5;
  u.confidence = 0.9f;
  u.audio_start_time = 1.5;
  u.audio_end_time = 3.0;
  u.duration = 1.5;
  if (with_speaker) u.speaker = "Remote";
  return u;
}

// Without audio the saver still makes the meeting folder and both JSON files, but it has no audio
// file to hand back, so the stop announces nothing. Sequence numbers identify segments: a later
// update with a known number replaces the text and keeps the place.
TEST(RecordingSaverFiles, transcript_only_recording_writes_metadata_and_replaces_segments_in_place) {
  test::TempDir dir;
  shell::App app;
  bool saved_event = false;
  app.listen("recording-saved", [&](const nlohmann::json&) { saved_event = true; });
  RecordingSaver saver;
  saver.set_recordings_folder(dir.path());
  ASSERT_TRUE(saver.start(false));
  const fsys::path folder = *saver.meeting_folder();
  EXPECT_TRUE(folder.filename().string().starts_with("Meeting_"));
  EXPECT_FALSE(fsys::exists(folder / ".checkpoints"));

  // Parsed as ordered JSON, because the plain type sorts its keys and would hide the order in the
  // file that is checked below.
  auto meta = nlohmann::ordered_json::parse(file_text(folder / "metadata.json"));
  EXPECT_EQ(meta["meeting_name"], "Meeting");
  EXPECT_EQ(meta["audio_file"], "");
  EXPECT_EQ(meta["status"], "recording");
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  // The list is complete, so it also shows that a recording with nothing missing has no "missing"
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "meeting_id", "meeting_name", "created_at", "completed_at",
                                            "duration_seconds", "devices", "audio_file", "transcript_file", "sample_rate",
                                            "status"}));
  // The time is kept in UTC, whatever the zone of the machine.
  EXPECT_TRUE(meta["created_at"].get<std::string>().ends_with("+00:00"));

  // Number 4 comes twice with 5 in between, so the correction has to land in the first place and
  // leave two segments, not three.
  for (auto u : {update(4, "first", false), update(5, "second", true), update(4, "first, corrected", false)})
    saver.add_transcript_segment(segment_from_update(std::move(u)));

  // The file is written behind the caller's back and at intervals, so it is brought up to date
  // before it is read.
  saver.flush_transcripts();
  const auto file = nlohmann::json::parse(file_text(folder / "transcripts.json"));
  EXPECT_EQ(file["total_segments"], 2);
  EXPECT_EQ(file["segments"][0]["text"], "first, corrected");
  EXPECT_EQ(file["segments"][0]["id"], "seg_4");
  EXPECT_EQ(file["segments"][0]["display_time"], "10:15:02");
  EXPECT_FALSE(file["segments"][0].contains("speaker"));
  EXPECT_EQ(file["segments"][1]["speaker"], "Remote");
  // The confidence is a float. In the file it appears widened to a double, so 0.9f shows its
  // rounding, while the segment's own JSON below gives the short 0.9. Both forms are pinned.
  EXPECT_NE(file_text(folder / "transcripts.json").find("\"confidence\": 0.8999999761581421"), std::string::npos);
  EXPECT_EQ(json::dump_compact(saver.get_transcript_segments()[0].to_json()),
            R"({"id":"seg_4","text":"first, corrected","audio_start_time":1.5,"audio_end_time":3.0,"duration":1.5,)"
            R"("display_time":"10:15:02","confidence":0.9,"sequence_id":4})");

  auto result = saver.stop_and_save(app, 12.0);
  ASSERT_TRUE(result);
  // The call succeeded but holds no path, which is how a recording without audio differs from a
  // failed save.
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(saved_event);
  // Stopping a recording without audio leaves the status as it was at the start.
  EXPECT_EQ(nlohmann::json::parse(file_text(folder / "metadata.json"))["status"], "recording");
}

// Segments arrive many times a minute: the file is rewritten at most once per interval, never
// by the caller, and everything is in it once the recording stops.
TEST(RecordingSaverFiles, transcripts_file_follows_the_segments_at_most_once_per_interval) {
  test::TempDir dir;
  shell::App app;
  // Declared before the saver, which keeps using it from its writer until it is gone.
  rt::VirtualClock clock;
  RecordingSaverOptions options;
  options.clock = &clock;
  RecordingSaver saver(options);
  saver.set_recordings_folder(dir.path());
  ASSERT_TRUE(saver.start(false));
  const fsys::path file = *saver.meeting_folder() / "transcripts.json";
  // Reads the file afresh on each call; one that doesn't exist yet counts as no segments.
  auto segments_in_file = [&] {
    auto text = fs::read_file(file);
    return text ? nlohmann::json::parse(*text)["segments"].size() : 0u;
  };
  auto add = [&](std::uint64_t seq) { saver.add_transcript_segment(segment_from_update(update(seq, "words", false))); };
  // The writer runs on its own thread, so its result is awaited in real time, up to 1000 tries of
  // 5 ms or about 5 s. The count last seen is returned, so a failure shows how far the file got.
  auto wait_for_segments = [&](std::size_t count) {
    for (int i = 0; i < 1000 && segments_in_file() != count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return segments_in_file();
  };

  add(1);
  EXPECT_EQ(wait_for_segments(1), 1u) << "the first segment after a quiet spell is written at once";
  add(2);
  add(3);
  // The writer now waits out the interval on the clock; nothing moves it but time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(segments_in_file(), 1u);
  // Two seconds on the virtual clock are enough to end the interval, and both segments held back
  // reach the file.
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(wait_for_segments(3), 3u);

  // The write just before has opened a new interval, so this segment has to wait as well.
  add(4);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(segments_in_file(), 3u);
  // The clock isn't moved again, so the fourth segment can reach the file only because stopping
  // doesn't wait for the interval.
  ASSERT_TRUE(saver.stop_and_save(app, 5.0));
  EXPECT_EQ(segments_in_file(), 4u) << "the stop writes what the interval held back";
}

// The live transcription hands its transcripts over on the saver's channel, not on the event bus
// (nothing listens there): they are in transcripts.json once the stop has saved, and the closed
// channel refuses a late one so that its sender can report it.
TEST(RecordingSaverFiles, transcripts_sent_on_the_channel_reach_the_file_without_the_event_bus) {
  test::TempDir dir;
  shell::App app;
  RecordingSaver saver;
  // The channel belongs to a running recording; before the start there is none to hand out.
  EXPECT_EQ(saver.transcript_channel(), nullptr);
  saver.set_recordings_folder(dir.path());
  ASSERT_TRUE(saver.start(false));
  // The test keeps its own pointer, so it can still ask the channel after the stop.
  auto transcripts = saver.transcript_channel();
  ASSERT_NE(transcripts, nullptr);
  ASSERT_TRUE(transcripts->send(update(1, "first", false)));
  ASSERT_TRUE(transcripts->send(update(2, "second", true)));

  // Nothing is flushed by hand here: the stop has to take in what is still queued on the channel
  // before it writes the file.
  ASSERT_TRUE(saver.stop_and_save(app, 3.0));
  const auto file = nlohmann::json::parse(file_text(*saver.meeting_folder() / "transcripts.json"));
  ASSERT_EQ(file["total_segments"], 2);
  EXPECT_EQ(file["segments"][0]["id"], "seg_1");
  EXPECT_EQ(file["segments"][1]["text"], "second");
  EXPECT_EQ(file["segments"][1]["speaker"], "Remote");
  EXPECT_TRUE(transcripts->is_closed());
  EXPECT_FALSE(transcripts->send(update(3, "too late", false)));
}

TEST(RecordingSaverFiles, the_accumulation_task_logs_under_the_saver) {
  test::TempDir dir;
  shell::App app;
  RecordingSaver saver;
  saver.set_recordings_folder(dir.path());
  // Capturing begins before the start, since the task logs its first line as soon as it runs.
  test::LogCapture logs;
  ASSERT_TRUE(saver.start(false));
  ASSERT_TRUE(saver.stop_and_save(app, 1.0));  // joins the task
  // The captured text puts the log target before the message, so the check fails if the task logs
  // under another name, even with the right words.
  for (const char* line : {"Recording saver accumulation task started (save_audio: false)",
                           "Recording saver accumulation task ended"})
    EXPECT_TRUE(logs.has(std::string("app_lib::audio::recording_saver|") + line)) << line << "\n" << logs.text();
}

// A stretch the live transcription could not transcribe comes on the same channel without text:
// metadata.json keeps it (joined with its neighbours) as it happens, and it never becomes a line.
TEST(RecordingSaverFiles, stretches_the_live_transcript_lost_are_kept_in_the_metadata_not_as_lines) {
  test::TempDir dir;
  shell::App app;
  RecordingSaver saver;
  saver.set_recordings_folder(dir.path());
  ASSERT_TRUE(saver.start(false));
  const fsys::path folder = *saver.meeting_folder();
  // The source marks the update as a loss, and the text stays empty; the stretch itself is carried
  // by the audio times.
  auto lost = [](double start, double duration) {
    transcription::TranscriptUpdate u;
    u.source = transcription::kLostTranscriptSource;
    u.audio_start_time = start;
    u.audio_end_time = start + duration;
    u.duration = duration;
    return u;
  };
  auto transcripts = saver.transcript_channel();
  ASSERT_TRUE(transcripts->send(update(1, "first", false)));
  // This loss ends at 617, where the next begins, so the two become one stretch from 605 with a
  // length of 12 + 18 = 30. The one at 900 stays apart.
  ASSERT_TRUE(transcripts->send(lost(605, 12)));
  ASSERT_TRUE(transcripts->send(lost(617, 18)));
  ASSERT_TRUE(transcripts->send(lost(900, 4.5)));
  ASSERT_TRUE(saver.stop_and_save(app, 1000.0));

  const auto meta = nlohmann::ordered_json::parse(file_text(folder / "metadata.json"));
  // These stretches have no reason, and the key is then left out, not written as null.
  EXPECT_EQ(json::dump_compact(meta["missing"]),
            R"([{"what":"transcript","start_seconds":605.0,"length_seconds":30.0},)"
            R"({"what":"transcript","start_seconds":900.0,"length_seconds":4.5}])");
  // Four updates were sent, but the three losses add nothing to the transcript.
  const auto file = nlohmann::json::parse(file_text(folder / "transcripts.json"));
  EXPECT_EQ(file["total_segments"], 1);
  EXPECT_EQ(file["segments"][0]["text"], "first");
}

// JSON has no form for NaN, so null keeps the file readable. The missing temporary file shows that
// the write was finished and tidied up.
TEST(RecordingSaverFiles, writes_non_finite_duration_as_null_and_leaves_no_temporary_file) {
  test::TempDir dir;
  RecordingMetadata meta;
  meta.duration_seconds = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(RecordingSaver::write_metadata(dir.path(), meta));
  EXPECT_NE(file_text(dir / "metadata.json").find("\"duration_seconds\": null"), std::string::npos);
  EXPECT_FALSE(fsys::exists(dir / ".metadata.json.tmp"));
}

// The folder is checked before anything is created, so a refused start leaves no meeting folder to
// ask for.
TEST(RecordingSaverFiles, refuses_to_start_in_an_unavailable_folder) {
  test::TempDir dir;
  RecordingSaver saver;
  saver.set_recordings_folder(dir / "unplugged");
  auto started = saver.start(true);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error_text().starts_with("Recordings folder is unavailable"));
  EXPECT_FALSE(saver.meeting_folder());
}

}  // namespace
}  // namespace vl::audio
