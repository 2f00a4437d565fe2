// Where a stop may make folders: the recordings folder only, whatever the page names as the save
// path; and the folder the recording made is the program's, which the file commands then reach.
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

class SavePath : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    launch();
  }
};

TEST_F(SavePath, a_stop_makes_no_folder_outside_the_recordings_folder_and_its_own_folder_opens) {
  const auto recordings = work_ / "recordings";
  std::filesystem::create_directories(recordings);
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings.string()}})).is_object());
  const auto outside = app_->dir() / "home" / "outside" / "made" / "by" / "the stop";
  EventStream events(*app_);
  start(events, "Short call");
  auto mic = play("mic_feed", phrases_file(work_, 1));
  ASSERT_TRUE(mic);
  mic->wait(60s);
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (outside / "recording.wav").string()}}}})), "200 null")
      << app_->log();
  auto seen = events.until("recording-stopped", "", 120s);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(std::filesystem::exists(app_->dir() / "home" / "outside")) << "no folder made outside";

  const std::filesystem::path folder = seen.back().second["folder_path"].get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(folder / "audio.mp4")) << app_->log();
  // The recorder's own folder is a root of the file commands from its start: no metadata.json
  // makes it one, the library does.
  auto bytes = call(*app_, "read_audio_file", {{"filePath", (folder / "audio.mp4").string()}});
  ASSERT_EQ(bytes->status, 200) << answer(bytes);
  EXPECT_GT(nlohmann::json::parse(bytes->body).size(), 1000u);
  EXPECT_EQ(body(call(*app_, "get_meeting_audio_path", {{"folderPath", folder.string()}})), (folder / "audio.mp4").string());
}

}  // namespace
}  // namespace vl::test::meeting
