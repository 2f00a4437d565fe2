// A whole meeting through the real program: headless, on the test sound server, transcribed by
// the loopback cloud speech service; then a recording cut short by SIGKILL and recovered.
#include <signal.h>

#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

class Meeting : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    launch();
  }
};

TEST_F(Meeting, records_transcribes_pauses_stops_saves_and_is_found) {
  // Into a recordings folder of the user's choosing, which the file commands must then reach.
  const auto recordings = work_ / "My recordings";
  std::filesystem::create_directories(recordings);
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings.string()}})).is_object());
  EventStream events(*app_);
  start(events, "Budget review");
  const auto started_at = std::chrono::steady_clock::now();

  // 70 s of phrases into the microphone; the system output plays the other sample meanwhile.
  auto mic = play("mic_feed", phrases_file(work_, 5));
  auto system = play("meet_sink", sample("en-Wikipedia-Ignore_All_Rules.wav"));
  ASSERT_TRUE(mic && system);

  std::this_thread::sleep_until(started_at + 31s);
  ASSERT_EQ(answer(app_->call("pause_recording")), "200 null");
  EXPECT_EQ(answer(app_->call("is_recording_paused")), "200 true");
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(answer(app_->call("resume_recording")), "200 null");
  EXPECT_EQ(answer(app_->call("is_recording_paused")), "200 false");

  mic->wait(120s);
  system->wait(60s);
  // Let the last phrase come back from the speech service before stopping.
  events.settle("transcript-update", 4s, 30s);
  const auto state = body(app_->call("get_recording_state"));
  EXPECT_EQ(state["is_recording"], true);
  const double active = state["active_duration"].get<double>();
  const auto history = body(app_->call("get_transcript_history"));

  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  auto seen = events.until("recording-stopped", "", 120s);

  std::vector<nlohmann::json> updates;
  std::vector<std::string> stages;
  std::optional<nlohmann::json> stopped;
  bool paused = false, resumed = false;
  for (const auto& [name, payload] : seen) {
    if (name == "transcript-update") updates.push_back(payload);
    if (name == "recording-shutdown-progress") stages.push_back(payload.value("stage", ""));
    if (name == "recording-stopped") stopped = payload;
    paused = paused || name == "recording-paused";
    resumed = resumed || name == "recording-resumed";
  }
  EXPECT_TRUE(paused && resumed);
  ASSERT_GE(updates.size(), 4u) << "each spoken phrase gives an update";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i]["text"], kSpokenText);
    EXPECT_EQ(updates[i]["source"], "Audio");
    if (i > 0) {
      EXPECT_GT(updates[i]["sequence_id"].get<std::uint64_t>(), updates[i - 1]["sequence_id"].get<std::uint64_t>());
      EXPECT_GE(updates[i]["audio_start_time"].get<double>(), updates[i - 1]["audio_start_time"].get<double>());
    }
  }
  EXPECT_GE(cloud_.count("POST", TranscriptionFake::kOpenAiPath), updates.size());
  EXPECT_EQ(cloud_.last().header("Authorization"), "Bearer sk-meeting-test");
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "complete");

  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["meeting_name"], "Budget review");
  const std::filesystem::path folder = (*stopped)["folder_path"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), recordings);
  EXPECT_EQ(answer(app_->call("is_recording")), "200 false");

  // The meeting folder: the joined audio as long as the active recording (which went on until the
  // stop took effect, a while after it was read above under load), the system track, the completed
  // metadata and the transcript file holding what the listener saw.
  std::ifstream metadata_file(folder / "metadata.json");
  auto metadata = nlohmann::json::parse(metadata_file);
  const double audio = media_seconds(folder / "audio.mp4");
  ASSERT_TRUE(metadata["duration_seconds"].is_number()) << metadata.dump();
  EXPECT_NEAR(audio, metadata["duration_seconds"].get<double>(), 1.5);
  EXPECT_GT(audio, active - 1.5);
  EXPECT_LT(audio, wall - 1.5) << "pause excluded";
  EXPECT_GT(audio, 60.0);
  EXPECT_GT(std::filesystem::file_size(folder / "audio_system.wav"), 44u);
  EXPECT_FALSE(std::filesystem::exists(folder / ".checkpoints"));
  // The interface plays the meeting back through the file commands.
  auto played = call(*app_, "read_audio_file", {{"filePath", (folder / "audio.mp4").string()}});
  ASSERT_TRUE(played && played->status == 200) << answer(played);
  EXPECT_EQ(nlohmann::json::parse(played->body).size(), std::filesystem::file_size(folder / "audio.mp4"));
  EXPECT_EQ(answer(call(*app_, "read_audio_file", {{"filePath", (work_ / "phrases.wav").string()}})),
            "422 \"Failed to read audio file: Access to " + (work_ / "phrases.wav").string() + " is not allowed\"");
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["meeting_name"], "Budget review");
  std::ifstream transcripts_file(folder / "transcripts.json");
  auto saved = nlohmann::json::parse(transcripts_file);
  const auto& segments = saved.is_array() ? saved : saved["segments"];
  ASSERT_EQ(segments.size(), history.size());
  ASSERT_LE(segments.size(), updates.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i]["text"], updates[i]["text"]);
    EXPECT_EQ(segments[i]["sequence_id"], updates[i]["sequence_id"]);
    EXPECT_EQ(segments[i]["id"], "seg_" + std::to_string(updates[i]["sequence_id"].get<std::uint64_t>()));
    EXPECT_EQ(segments[i]["audio_start_time"], updates[i]["audio_start_time"]);
    EXPECT_EQ(segments[i]["speaker"], updates[i]["speaker"]);
  }

  // What the interface does next: store the meeting, then find it by a spoken word.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& u : updates) rows.push_back(transcript_row(u));
  auto stored = body(call(*app_, "api_save_transcript",
                          {{"meetingTitle", "Budget review"}, {"transcripts", rows}, {"folderPath", folder.string()}}));
  ASSERT_EQ(stored["status"], "success");
  auto hits = body(call(*app_, "api_search_transcripts", {{"query", "budget"}}));
  ASSERT_FALSE(hits.empty());
  for (const auto& hit : hits) {
    EXPECT_EQ(hit["id"], stored["meeting_id"]);
    EXPECT_EQ(hit["title"], "Budget review");
  }
}

// The first checkpoint and the raw audio gathered after it, up to the kill, are recovered.
TEST_F(Meeting, audio_up_to_the_kill_survives_it) {
  std::filesystem::path folder;
  {
    EventStream events(*app_);
    start(events, "Interrupted");
    folder = body(app_->call("get_meeting_folder_path")).get<std::string>();
    auto mic = play("mic_feed", phrases_file(work_, 3));
    ASSERT_TRUE(mic);
    // The first checkpoint is encoded once 30 s of audio are in, which on a busy machine ends well
    // after 30 s. The line comes once the file has its name.
    ASSERT_TRUE(app_->wait_for_log("Saved checkpoint 1: ", 300s)) << app_->log();
    ASSERT_TRUE(std::filesystem::exists(folder / ".checkpoints" / "audio_chunk_000.mp4")) << app_->log();
    ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
    mic->kill();
  }
  app_->stop();
  // The killed program could not remove its bridge file; the next one writes its own.
  std::filesystem::remove(app_->bridge_file());

  RunningApp::Options options;
  options.reuse_dir = app_->dir();
  RunningApp again(options);
  ASSERT_TRUE(again.ready()) << again.log();
  EXPECT_EQ(answer(call(again, "has_audio_checkpoints", {{"meetingFolder", folder.string()}})), "200 true");
  auto recovered = body(call(again, "recover_audio_from_checkpoints", {{"meetingFolder", folder.string()}, {"sampleRate", 48000}}));
  EXPECT_EQ(recovered["status"], "success") << recovered.dump();
  // The audio after the checkpoint is a second part unless the kill came as it was written.
  EXPECT_GE(recovered["chunk_count"].get<int>(), 1) << recovered.dump();
  EXPECT_LE(recovered["chunk_count"].get<int>(), 2) << recovered.dump();
  ASSERT_TRUE(recovered["audio_file_path"].is_string());
  const double kept = media_seconds(recovered["audio_file_path"].get<std::string>());
  EXPECT_GE(kept, 29.5) << "the whole first checkpoint";
  EXPECT_LT(kept, 60.0) << "no more than was recorded before the kill";
  EXPECT_EQ(answer(call(again, "cleanup_checkpoints", {{"meetingFolder", folder.string()}})), "200 null");
  EXPECT_EQ(answer(call(again, "has_audio_checkpoints", {{"meetingFolder", folder.string()}})), "200 false");
}

}  // namespace
}  // namespace vl::test::meeting
