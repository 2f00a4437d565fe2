// A recording with silent stretches through the real program, then "Transcribe again" with the
// loopback speech service: the pieces of silence the service would refuse are not sent, and the
// run ends with the recording's lines instead of failing on the first silent piece.
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

class Retranscribe : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    launch();
  }
};

TEST_F(Retranscribe, a_recording_with_silent_stretches_is_transcribed_again_to_its_end) {
  EventStream events(*app_);
  start(events, "Pauses");
  // Phrases with pauses, then a long silence, then phrases again; the system output stays silent.
  const auto phrases = phrases_file(work_, 2);
  for (int round = 0; round < 2; ++round) {
    auto mic = play("mic_feed", phrases);
    ASSERT_TRUE(mic);
    mic->wait(120s);
    if (round == 0) std::this_thread::sleep_for(8s);
  }
  events.settle("transcript-update", 4s, 30s);
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();
  std::optional<nlohmann::json> stopped;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, payload] : events.until("recording-stopped", "", 120s)) {
    if (name == "recording-stopped") stopped = payload;
    if (name == "transcript-update") rows.push_back(transcript_row(payload));
  }
  ASSERT_TRUE(stopped.has_value()) << app_->log();
  const std::filesystem::path folder = (*stopped)["folder_path"].get<std::string>();
  auto stored = body(call(*app_, "api_save_transcript",
                          {{"meetingTitle", "Pauses"}, {"transcripts", rows}, {"folderPath", folder.string()}}));
  ASSERT_EQ(stored["status"], "success") << stored.dump();
  const std::string meeting = stored["meeting_id"];

  const auto sent_before = cloud_.count("POST", TranscriptionFake::kOpenAiPath);
  ASSERT_EQ(body(call(*app_, "start_retranscription_command", {{"meetingId", meeting}, {"provider", "customEndpoint"}}))["meeting_id"],
            meeting);
  std::optional<std::pair<std::string, nlohmann::json>> ended;
  for (auto deadline = std::chrono::steady_clock::now() + 300s; !ended && std::chrono::steady_clock::now() < deadline;)
    for (auto& [name, payload] : events.until("retranscription-complete", "retranscription-", 2s))
      if (name == "retranscription-complete" || name == "retranscription-error") ended.emplace(name, payload);
  ASSERT_TRUE(ended.has_value()) << app_->log();
  ASSERT_EQ(ended->first, "retranscription-complete") << ended->second.dump() << "\n" << app_->log();
  const auto& done = ended->second;
  EXPECT_EQ(done["meeting_id"], meeting);
  EXPECT_EQ(done["failed_segments"], 0) << done.dump();
  EXPECT_TRUE(done["failure"].is_null()) << done.dump();
  // Every phrase comes back as a line of the new transcript.
  EXPECT_GE(done["segments_count"].get<int>(), 4) << done.dump();
  EXPECT_GE(cloud_.count("POST", TranscriptionFake::kOpenAiPath) - sent_before, 4u);
  EXPECT_EQ(app_->log().find("Retranscription failed"), std::string::npos) << app_->log();
}

}  // namespace
}  // namespace vl::test::meeting
