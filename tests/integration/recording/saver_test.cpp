// The saver with real ffmpeg: checkpoints of real speech, the join into audio.mp4, the meeting
// folder's JSON files, and what a killed recording leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "recording/checkpoint_recovery.hpp"
#include "recording/wav_track.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/missing_stretches.hpp"
#include "recording/ordered_stop.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_state.hpp"
#include "recording/recording_saver.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 28800;  // 600 ms, what the pipeline sends per mixed window

// `seconds` of real speech at 48 kHz mono: the sample decoded by ffmpeg and repeated as needed.
std::vector<float> speech(double seconds) {
  process::Command decode;
  decode.program = "ffmpeg";
  decode.args = {"-v", "error", "-i", test::sample("en-Wikipedia-Ignore_All_Rules.wav").string(), "-ac", "1", "-ar",
                 std::to_string(kRate), "-f", "f32le", "pipe:1"};
  auto out = process::run(decode);
  EXPECT_TRUE(out && out->success());
  std::vector<float> source(out->out.size() / sizeof(float));
  std::memcpy(source.data(), out->out.data(), source.size() * sizeof(float));
  std::vector<float> result(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = source[i % source.size()];
  return result;
}

void send_blocks(const ChunkSender& sender, const std::vector<float>& samples) {
  for (std::size_t at = 0; at < samples.size(); at += kBlock) {
    PipelineAudioChunk chunk;
    chunk.data.assign(samples.begin() + at, samples.begin() + std::min(samples.size(), at + kBlock));
    chunk.sample_rate = kRate;
    ASSERT_TRUE(sender->send(std::move(chunk)));
  }
}

double media_seconds(const fsys::path& file) {
  process::Command probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()};
  auto out = process::run(probe);
  EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error_text());
  return out ? std::atof(out->out.c_str()) : -1.0;
}

nlohmann::json read_json(const fsys::path& file) {
  auto text = fs::read_file(file);
  EXPECT_TRUE(text) << file;
  return nlohmann::json::parse(text ? *text : "null");
}

TranscriptFileSegment segment(std::uint64_t seq, double start, double end, std::optional<std::string> speaker) {
  return {"seg_" + std::to_string(seq), "words " + std::to_string(seq), start, end, end - start, "10:00:0" + std::to_string(seq),
          0.9f, seq, std::move(speaker), {}};
}

TEST(RecordingSaverWithFfmpeg, joins_seventy_seconds_of_checkpoints_into_audio_mp4) {
  test::TempDir dir;
  test::LogLines logs;
  shell::App app;
  nlohmann::json saved;
  app.listen("recording-saved", [&](const nlohmann::json& payload) { saved = payload; });

  RecordingSaver saver;
  saver.set_recordings_folder(dir.path());
  saver.set_meeting_name("Team's sync");
  auto sender = saver.start(true);
  ASSERT_TRUE(sender) << sender.error_text();
  const fsys::path folder = *saver.meeting_folder();
  saver.update_device_info("Built-in Mic", std::nullopt);
  saver.add_transcript_segment(segment(1, 0.5, 2.0, "You"));
  saver.add_transcript_segment(segment(2, 2.0, 4.0, std::nullopt));

  send_blocks(*sender, speech(70.0));
  auto result = saver.stop_and_save(app, 69.5);
  ASSERT_TRUE(result) << result.error_text();
  ASSERT_TRUE(result->has_value());

  const fsys::path audio = folder / "audio.mp4";
  EXPECT_EQ(fsys::path(**result), audio);
  EXPECT_EQ(logs.matching("Saved checkpoint"),
            (std::vector<std::string>{"Saved checkpoint 1: 30.00s of audio (1440000 samples)",
                                      "Saved checkpoint 2: 30.00s of audio (1440000 samples)",
                                      "Saved checkpoint 3: 10.00s of audio (480000 samples)"}));
  EXPECT_NEAR(media_seconds(audio), 70.0, 0.1);
  EXPECT_FALSE(fsys::exists(folder / ".checkpoints"));
  EXPECT_FALSE(fsys::exists(folder / ".metadata.json.tmp"));
  EXPECT_FALSE(fsys::exists(folder / ".transcripts.json.tmp"));

  const auto meta = read_json(folder / "metadata.json");
  EXPECT_EQ(meta["status"], "completed");
  EXPECT_EQ(meta["meeting_name"], "Team's sync");
  EXPECT_EQ(meta["duration_seconds"], 69.5);
  EXPECT_EQ(meta["audio_file"], "audio.mp4");
  EXPECT_EQ(meta["devices"], (nlohmann::json{{"microphone", "Built-in Mic"}, {"system_audio", nullptr}}));
  EXPECT_TRUE(meta["completed_at"].get<std::string>().ends_with("+00:00"));

  const auto transcripts = read_json(folder / "transcripts.json");
  EXPECT_EQ(transcripts["total_segments"], 2);
  EXPECT_EQ(transcripts["segments"][0]["speaker"], "You");
  EXPECT_FALSE(transcripts["segments"][1].contains("speaker"));
  EXPECT_TRUE(saver.get_transcript_segments().empty());

  EXPECT_EQ(saved["audio_file"], audio.string());
  EXPECT_EQ(saved["meeting_folder"], folder.string());
  EXPECT_EQ(saved["transcript_file"], (folder / "transcripts.json").string());
}

TEST(RecordingSaverWithFfmpeg, refuses_final_save_without_audio_and_keeps_recording_status) {
  test::TempDir dir;
  shell::App app;
  RecordingSaver saver;
  saver.set_recordings_folder(dir.path());
  ASSERT_TRUE(saver.start(true));
  auto result = saver.stop_and_save(app, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(), "Failed to finalize audio: No audio checkpoints to merge - recording may have failed");
  EXPECT_EQ(read_json(*saver.meeting_folder() / "metadata.json")["status"], "recording");
}

// A stand-in ffmpeg: with the marker file present it leaves a partial output and fails, as a
// crashing encoder would; otherwise it runs the real ffmpeg.
fsys::path flaky_ffmpeg(const test::TempDir& dir, const fsys::path& marker) {
  const fsys::path script = dir / "flaky-ffmpeg";
  const std::string body = "#!/bin/sh\nfor last; do :; done\nif [ -e '" + marker.string() +
                           "' ]; then echo partial > \"$last\"; cat >/dev/null; exit 1; fi\nexec ffmpeg \"$@\"\n";
  EXPECT_TRUE(fs::write_file_atomic(script, body));
  fsys::permissions(script, fsys::perms::owner_all);
  return script;
}

// The stop answers a failed final save, except for a recording that never received audio: that
// one has nothing to lose, and the interface says so itself.
TEST(RecordingSaverWithFfmpeg, the_stop_fails_on_a_lost_save_but_not_on_a_recording_without_audio) {
  test::TempDir dir;
  shell::App app;
  auto state = RecordingState::create(rt::default_clock());
  {
    RecordingSaver saver;
    saver.set_recordings_folder(dir.path());
    ASSERT_TRUE(saver.start(true));
    EXPECT_TRUE(save_recording(app, state->active_duration(), saver));
  }
  const fsys::path marker = dir / "fail";
  ASSERT_TRUE(fs::write_file_atomic(marker, "x"));
  RecordingSaver saver({.checkpoints = {.ffmpeg = flaky_ffmpeg(dir, marker)}});
  saver.set_recordings_folder(dir.path());
  auto sender = saver.start(true);
  ASSERT_TRUE(sender);
  send_blocks(*sender, speech(3.0));
  auto saved = save_recording(app, state->active_duration(), saver);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error_text(), "Failed to finalize audio: FFmpeg process failed with status: exit code: 1");
}

// After a stop that could not save (a full disk), the library's own thread writes the held
// recording once there is room, without any listing, and tells its listener once; the folder's
// metadata.json then names what became silence and what the live transcript lost.
TEST(IncrementalSaverWithFfmpeg, a_held_recording_is_written_by_the_library_once_there_is_room) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  fsys::create_directories(meeting / ".checkpoints");
  RecordingMetadata metadata;
  metadata.meeting_name = "Held";
  ASSERT_TRUE(RecordingSaver::write_metadata(meeting, metadata));
  const fsys::path marker = dir / "fail";
  ASSERT_TRUE(fs::write_file_atomic(marker, "x"));
  auto saver = IncrementalAudioSaver::create(meeting, 1000, {.ffmpeg = flaky_ffmpeg(dir, marker), .max_held_seconds = 30.0});
  ASSERT_TRUE(saver);
  for (int block = 0; block < 2; ++block) {
    PipelineAudioChunk chunk;
    chunk.data.assign(30000, 0.1f);
    EXPECT_FALSE(saver->add_chunk(std::move(chunk)).ok());
  }
  ASSERT_DOUBLE_EQ(saver->silenced_seconds(), 30.0);
  const MissingStretch lost{kMissingTranscript, 50.0, 5.0, std::nullopt};
  StoppedRecording stopped{meeting, meeting.string(), "Held", {segment(1, 40.0, 42.0, "You")},
                           std::make_shared<IncrementalAudioSaver>(std::move(*saver)), {lost}};

  RecordingLibrary library({}, 50ms);
  std::mutex mutex;
  std::condition_variable told_cv;
  std::vector<nlohmann::json> told;
  library.hold(std::move(stopped), [&](const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    told.push_back(payload);
    told_cv.notify_all();
  });
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(told.empty()) << "nothing is written while the disk refuses it";
  }
  EXPECT_FALSE(fsys::exists(meeting / "audio.mp4"));

  fsys::remove(marker);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told_cv.wait_for(lock, 60s, [&] { return !told.empty(); }));
  }
  EXPECT_NEAR(media_seconds(meeting / "audio.mp4"), 60.0, 0.2) << "the silence keeps its place";
  EXPECT_EQ(read_json(meeting / "transcripts.json")["segments"].size(), 1u);
  EXPECT_EQ(read_missing_stretches(meeting),
            (std::vector<MissingStretch>{{kMissingAudio, 0.0, 30.0, std::string(kDiskFullReason)}, lost}));
  EXPECT_EQ(read_json(meeting / "metadata.json")["meeting_name"], "Held");
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 1u) << "told once";
  EXPECT_EQ(told[0]["meeting_folder"], meeting.string());
  EXPECT_EQ(told[0]["meeting_name"], "Held");
  EXPECT_EQ(told[0]["audio_file"], (meeting / "audio.mp4").string());
}

TEST(IncrementalSaverWithFfmpeg, retries_checkpoint_after_a_failed_encoding_left_a_partial_file) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  fsys::create_directories(meeting / ".checkpoints");
  const fsys::path marker = dir / "fail";
  ASSERT_TRUE(fs::write_file_atomic(marker, "x"));
  auto saver = IncrementalAudioSaver::create(meeting, kRate, {.ffmpeg = flaky_ffmpeg(dir, marker), .retry_after_seconds = 0.0});
  ASSERT_TRUE(saver);

  const auto audio = speech(30.6);
  PipelineAudioChunk first;
  first.data.assign(audio.begin(), audio.begin() + 30 * kRate);
  EXPECT_FALSE(saver->add_chunk(std::move(first)));
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  EXPECT_FALSE(fsys::exists(meeting / ".checkpoints" / "audio_chunk_000.mp4"));

  fsys::remove(marker);
  PipelineAudioChunk second;
  second.data.assign(audio.begin() + 30 * kRate, audio.end());
  ASSERT_TRUE(saver->add_chunk(std::move(second)));
  EXPECT_EQ(saver->checkpoint_count(), 1u);
  EXPECT_EQ(saver->buffered_samples(), 0u);
  EXPECT_NEAR(media_seconds(meeting / ".checkpoints" / "audio_chunk_000.mp4"), 30.6, 0.1);
}

// A checkpoint that cannot be written (a full disk) must not shorten the recording: its audio is
// held (bounded), older audio beyond the bound becomes silence of its length, and the first
// checkpoint written afterwards holds the whole stretch.
TEST(IncrementalSaverWithFfmpeg, failed_checkpoints_keep_the_timeline_with_bounded_memory) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  fsys::create_directories(meeting / ".checkpoints");
  const fsys::path marker = dir / "fail";
  ASSERT_TRUE(fs::write_file_atomic(marker, "x"));
  auto saver = IncrementalAudioSaver::create(
      meeting, 1000, {.ffmpeg = flaky_ffmpeg(dir, marker), .max_held_seconds = 60.0, .retry_after_seconds = 5.0});
  ASSERT_TRUE(saver);
  for (int block = 1; block <= 5; ++block) {
    PipelineAudioChunk chunk;
    chunk.data.assign(30000, 0.1f);
    EXPECT_EQ(saver->add_chunk(std::move(chunk)).ok(), false) << block;
    EXPECT_EQ(saver->buffered_samples(), 30000u * block) << block;
    EXPECT_LE(saver->held_samples(), 60000u) << block;
  }
  EXPECT_EQ(saver->checkpoint_count(), 0u);
  EXPECT_DOUBLE_EQ(saver->silenced_seconds(), 90.0);
  // The oldest 90 s became silence: one stretch from the start, the disk full as reason.
  EXPECT_EQ(saver->silenced_stretches(),
            (std::vector<MissingStretch>{{kMissingAudio, 0.0, 90.0, std::string(kDiskFullReason)}}));

  // Room again: 120 s of silence and 60 s held, written as a silent checkpoint of the held
  // length and one with the rest; nothing raw is left.
  fsys::remove(marker);
  PipelineAudioChunk last;
  last.data.assign(30000, 0.1f);
  ASSERT_TRUE(saver->add_chunk(std::move(last)));
  EXPECT_EQ(saver->checkpoint_count(), 2u);
  EXPECT_EQ(saver->buffered_samples(), 0u);
  EXPECT_EQ(saver->saved_samples(), 180000u);
  EXPECT_EQ(saver->silenced_stretches().size(), 1u) << "audio saved again adds no stretch";
  EXPECT_NEAR(media_seconds(meeting / ".checkpoints" / "audio_chunk_000.mp4"), 60.0, 0.2);
  EXPECT_NEAR(media_seconds(meeting / ".checkpoints" / "audio_chunk_001.mp4"), 120.0, 0.2);
  for (const auto& entry : fsys::directory_iterator(meeting / ".checkpoints"))
    EXPECT_NE(entry.path().extension(), ".wav") << entry.path();
}

// A checkpoint being encoded is not yet a checkpoint: a kill at that moment must leave nothing that
// recovery would join as if it were complete.
TEST(IncrementalSaverWithFfmpeg, a_checkpoint_takes_its_name_only_once_fully_encoded) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  const fsys::path checkpoints = meeting / ".checkpoints";
  fsys::create_directories(checkpoints);
  const fsys::path release = dir / "release";
  // Writes a first piece of output, waits to be released, then encodes for real in its place.
  const fsys::path script = dir / "slow-ffmpeg";
  ASSERT_TRUE(fs::write_file_atomic(script, "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\n"
                                            "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n"
                                            "exec ffmpeg \"$@\"\n"));
  fsys::permissions(script, fsys::perms::owner_all);
  auto saver = IncrementalAudioSaver::create(meeting, kRate, {.ffmpeg = script});
  ASSERT_TRUE(saver);

  PipelineAudioChunk chunk;
  chunk.data = speech(30.0);
  auto adding = std::async(std::launch::async, [&] { return saver->add_chunk(std::move(chunk)); });
  bool writing = false;
  const fsys::path part = checkpoints / "audio_chunk_000.mp4.part";
  for (int i = 0; i < 500 && !writing; ++i) {
    std::error_code ec;
    const auto size = fsys::file_size(part, ec);
    writing = !ec && size > 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(writing) << "the encoder never started";
  EXPECT_FALSE(fsys::exists(checkpoints / "audio_chunk_000.mp4")) << "named while still being written";
  // What a kill now would leave to recover is the raw audio beside it, not the partial encode.
  EXPECT_TRUE(has_audio_checkpoints(meeting).value_or(false));
  EXPECT_TRUE(fsys::exists(checkpoints / "audio_pending_000.wav"));

  ASSERT_TRUE(fs::write_file_atomic(release, "go"));
  ASSERT_TRUE(adding.get());
  EXPECT_NEAR(media_seconds(checkpoints / "audio_chunk_000.mp4"), 30.0, 0.1);
  EXPECT_FALSE(fsys::exists(checkpoints / "audio_chunk_000.mp4.part"));
  EXPECT_FALSE(fsys::exists(checkpoints / "audio_pending_000.wav"));
  EXPECT_TRUE(has_audio_checkpoints(meeting).value_or(false));
}

// With background encoding, add_chunk returns while a checkpoint encodes, and the audio that
// comes in meanwhile is on disk at once, in the raw file of the next checkpoint.
TEST(IncrementalSaverWithFfmpeg, audio_reaches_the_disk_while_a_checkpoint_encodes) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  const fsys::path checkpoints = meeting / ".checkpoints";
  fsys::create_directories(checkpoints);
  const fsys::path release = dir / "release";
  const fsys::path script = dir / "slow-ffmpeg";
  ASSERT_TRUE(fs::write_file_atomic(script, "#!/bin/sh\nwhile [ ! -e '" + release.string() +
                                                "' ]; do sleep 0.02; done\nexec ffmpeg \"$@\"\n"));
  fsys::permissions(script, fsys::perms::owner_all);
  auto saver = IncrementalAudioSaver::create(meeting, kRate, {.ffmpeg = script, .background_encoding = true});
  ASSERT_TRUE(saver);
  const auto audio = speech(40.0);
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    PipelineAudioChunk chunk;
    chunk.data.assign(audio.begin() + at, audio.begin() + std::min(audio.size(), at + kBlock));
    ASSERT_TRUE(saver->add_chunk(std::move(chunk)));
  }
  EXPECT_EQ(saver->checkpoint_count(), 0u) << "the first checkpoint is still encoding";
  auto raw = read_wav_samples(checkpoints / "audio_pending_001.wav");
  ASSERT_TRUE(raw) << raw.error_text();
  EXPECT_NEAR(static_cast<double>(raw->samples.size()) / kRate, 10.0, 0.1);
  EXPECT_EQ(saver->buffered_samples(), audio.size());

  ASSERT_TRUE(fs::write_file_atomic(release, "go"));
  auto path = saver->finalize();
  ASSERT_TRUE(path) << path.error_text();
  EXPECT_NEAR(media_seconds(*path), 40.0, 0.1);
}

// A join that fails (or whose process dies) after writing part of its output must not leave that
// part as audio.mp4: the library takes an existing audio.mp4 for the recording and would never
// join the checkpoints again.
TEST(IncrementalSaverWithFfmpeg, a_failed_join_leaves_no_short_audio_mp4_and_keeps_the_checkpoints) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  fsys::create_directories(meeting / ".checkpoints");
  // Encodes for real; a join writes a piece of its output and fails.
  const fsys::path script = dir / "failing-join-ffmpeg";
  ASSERT_TRUE(fs::write_file_atomic(script, "#!/bin/sh\n[ \"$2\" = concat ] || exec ffmpeg \"$@\"\n"
                                            "for last; do :; done\necho partial > \"$last\"\nexit 1\n"));
  fsys::permissions(script, fsys::perms::owner_all);
  auto saver = IncrementalAudioSaver::create(meeting, kRate, {.ffmpeg = script});
  ASSERT_TRUE(saver);
  PipelineAudioChunk chunk;
  chunk.data = speech(30.0);
  ASSERT_TRUE(saver->add_chunk(std::move(chunk)));

  EXPECT_FALSE(saver->finalize());
  EXPECT_FALSE(fsys::exists(meeting / "audio.mp4"));
  EXPECT_TRUE(fsys::exists(meeting / ".checkpoints" / "audio_chunk_000.mp4"));
  auto recovered = recover_audio_from_checkpoints(meeting, [&] { return std::optional<fsys::path>(script); });
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->status, "failed");
  EXPECT_FALSE(fsys::exists(meeting / "audio.mp4"));
  std::vector<std::string> left;
  for (const auto& entry : fsys::directory_iterator(meeting)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".checkpoints"});

  // With a working ffmpeg the same folder joins, and the stop's clean-up leaves nothing behind.
  auto joined = recover_audio_from_checkpoints(meeting, [] { return std::optional<fsys::path>("ffmpeg"); });
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, "success") << joined->message;
  EXPECT_NEAR(media_seconds(meeting / "audio.mp4"), 30.0, 0.1);
}

// Run only as the child of kills_between_checkpoints_leave_them_recoverable: records 40 s (one
// checkpoint and 10 s buffered), says "ready" and waits to be killed.
TEST(RecordingSaverChild, DISABLED_records_until_killed) {
  const char* folder = std::getenv("VL_RECORDING_CHILD_FOLDER");
  ASSERT_NE(folder, nullptr);
  auto saver = IncrementalAudioSaver::create(folder, kRate);
  ASSERT_TRUE(saver);
  const auto audio = speech(40.0);
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    PipelineAudioChunk chunk;
    chunk.data.assign(audio.begin() + at, audio.begin() + std::min(audio.size(), at + kBlock));
    ASSERT_TRUE(saver->add_chunk(std::move(chunk)));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

TEST(IncrementalSaverWithFfmpeg, kills_between_checkpoints_leave_them_recoverable) {
  test::TempDir dir;
  const fsys::path meeting = dir / "meeting";
  fsys::create_directories(meeting / ".checkpoints");
  process::Command command;
  command.program = fsys::read_symlink("/proc/self/exe").string();
  command.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=RecordingSaverChild.DISABLED_records_until_killed"};
  command.env_set = {{"VL_RECORDING_CHILD_FOLDER", meeting.string()}};
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child) << child.error_text();
  std::string line;
  while (line != "ready") {
    auto next = (*child)->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(next) << next.error_text();
    line = *next;
  }
  (*child)->kill();
  (*child)->wait();

  const fsys::path checkpoints = meeting / ".checkpoints";
  EXPECT_TRUE(fsys::exists(checkpoints / "audio_chunk_000.mp4"));
  EXPECT_FALSE(fsys::exists(checkpoints / "audio_chunk_001.mp4"));
  auto list = fs::read_file(checkpoints / "concat_list.txt");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, concat_list_line(fsys::canonical(checkpoints / "audio_chunk_000.mp4").string()));

  process::Command join;
  join.program = "ffmpeg";
  join.args = {"-v", "error", "-f", "concat", "-safe", "0", "-i", (checkpoints / "concat_list.txt").string(), "-c", "copy",
               (meeting / "audio.mp4").string()};
  auto joined = process::run(join);
  ASSERT_TRUE(joined && joined->success()) << (joined ? joined->err : joined.error_text());
  EXPECT_NEAR(media_seconds(meeting / "audio.mp4"), 30.0, 0.1);

  // The recovery keeps the 10 s gathered after the checkpoint as well.
  fsys::remove(meeting / "audio.mp4");
  auto recovered = recover_audio_from_checkpoints(meeting);
  ASSERT_TRUE(recovered) << recovered.error_text();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_NEAR(media_seconds(meeting / "audio.mp4"), 40.0, 0.1);
  EXPECT_FALSE(fsys::exists(checkpoints / "audio_pending_001.wav"));
}

}  // namespace
}  // namespace vl::audio
