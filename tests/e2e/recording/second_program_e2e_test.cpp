// A second program started on the library of one that records, with a runtime folder of its
// own: it hands over to the first and ends before it reads or cleans anything, so the folder of
// an import that has just begun and the live recording's checkpoints stay, and the first's Stop
// keeps all its audio.
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::meeting {
namespace {

class SecondProgram : public ::testing::Test, public MeetingRig {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    launch();
  }
};

TEST_F(SecondProgram, on_the_same_library_with_another_runtime_folder_touches_nothing_of_the_first) {
  const auto recordings = work_ / "recordings";
  std::filesystem::create_directories(recordings);
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", recordings.string()}})).is_object());
  // The folder an import makes as it begins, before it writes a file: a start-up clean-up removes
  // such a folder when no program is under way with it.
  const auto import_folder = recordings / "Planning_2026-12-27_10-00";
  std::filesystem::create_directories(import_folder);

  EventStream events(*app_);
  start(events, "Held library");
  const std::filesystem::path folder = body(app_->call("get_meeting_folder_path")).get<std::string>();
  auto mic = play("mic_feed", phrases_file(work_, 5));
  ASSERT_TRUE(mic);
  ASSERT_TRUE(app_->wait_for_log("Saved checkpoint 1: ", 300s)) << app_->log();
  ASSERT_TRUE(std::filesystem::exists(folder / ".checkpoints" / "audio_chunk_000.mp4")) << app_->log();

  TempDir other_runtime;
  auto second = app_->command({});
  for (auto& [name, value] : second.env_set)
    if (name == "XDG_RUNTIME_DIR") value = other_runtime.path().string();
  second.timeout = 60s * kStallFactor;
  auto ran = process::run(second);
  ASSERT_TRUE(ran.ok()) << ran.error_text();
  EXPECT_EQ(ran->status.code, 0) << ran->describe();
  EXPECT_TRUE(app_->wait_for_log("Second app instance requested")) << "handed over to the first";
  EXPECT_FALSE(std::filesystem::exists(other_runtime / "vantiro-log" / "bridge.json")) << "it never started";
  EXPECT_TRUE(std::filesystem::exists(import_folder));
  EXPECT_TRUE(std::filesystem::exists(folder / ".checkpoints" / "audio_chunk_000.mp4"));
  EXPECT_EQ(answer(app_->call("is_recording")), "200 true");

  mic->wait(120s);
  const double active = body(app_->call("get_recording_state"))["active_duration"].get<double>();
  ASSERT_EQ(answer(call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}})), "200 null")
      << app_->log();
  auto seen = events.until("recording-stopped", "", 120s);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().first, "recording-stopped") << app_->log();
  const double audio = media_seconds(folder / "audio.mp4");
  EXPECT_GT(audio, active - 1.5) << "the whole recording, its first checkpoint included";
  EXPECT_GT(active, 30.0);
  EXPECT_TRUE(std::filesystem::exists(import_folder));
}

}  // namespace
}  // namespace vl::test::meeting
