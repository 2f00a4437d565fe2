// A recording into a folder on a small disk that fills up after its first checkpoint: the next
// checkpoint's failure reaches the interface as a clear recording error, the program goes on
// answering, the stop says why it could not finish, and the checkpoint saved before the disk
// filled is recovered once there is room.
#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::faults {
namespace {

using meeting::answer;
using meeting::body;
using meeting::call;
using meeting::media_seconds;

class FullDiskRecording : public ::testing::Test, public meeting::MeetingRig {};

TEST_F(FullDiskRecording, a_recording_on_a_full_disk_says_so_and_keeps_its_saved_checkpoints) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
  SmallDisk disk(work_ / "disk");
  if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
  launch();
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", disk.path().string()}})).is_object());
  EventStream events(*app_);
  start(events, "Full disk");
  const std::filesystem::path folder = body(app_->call("get_meeting_folder_path")).get<std::string>();
  ASSERT_EQ(folder.parent_path(), disk.path());
  ASSERT_TRUE(app_->wait_for_log("Saved checkpoint 1: ", 300s)) << app_->log();

  disk.fill();
  // The next checkpoint cannot be written: the interface hears why while the recording goes on.
  auto seen = events.until("recording-error", "recording-error", 120s);
  ASSERT_FALSE(seen.empty() || seen.back().first != "recording-error") << app_->log();
  const std::string error = seen.back().second.get<std::string>();
  EXPECT_NE(error.find("disk is full"), std::string::npos) << error << app_->log();
  std::printf("[full disk] recording: recording-error \"%s\"\n", error.c_str());
  EXPECT_EQ(answer(app_->call("is_recording")), "200 true");

  auto stopped = call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}});
  ASSERT_TRUE(stopped);
  std::printf("[full disk] recording stop: %d %s\n", stopped->status, stopped->body.c_str());
  EXPECT_EQ(stopped->status, 422) << "a stop that could not save the audio is no success";
  EXPECT_NE(stopped->body.find("disk is full"), std::string::npos) << stopped->body;
  EXPECT_EQ(answer(app_->call("is_recording")), "200 false");

  // The checkpoint written before the disk filled is there to recover once there is room.
  disk.empty();
  EXPECT_EQ(answer(call(*app_, "has_audio_checkpoints", {{"meetingFolder", folder.string()}})), "200 true");
  auto recovered = body(call(*app_, "recover_audio_from_checkpoints", {{"meetingFolder", folder.string()}, {"sampleRate", 48000}}));
  ASSERT_EQ(recovered["status"], "success") << recovered.dump();
  EXPECT_GE(media_seconds(folder / "audio.mp4"), 29.5);
}

}  // namespace
}  // namespace vl::test::faults
