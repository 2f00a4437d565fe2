/*
 * Starts real recording managers on a fake audio host and checks which streams come up, in which
 * order, and what is left when none does. The fixture registers one microphone and one output with
 * the host; a device of any other name can be asked for but not opened, which is how the failures
 * are made. The order of the start steps is read from the log, and the outcome from the manager's
 * state and the metadata file in a temporary folder. A manager is built anew for each start.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "recording/recording_manager.hpp"
#include "support/onnx.hpp"
#include "support/test_env.hpp"
#include "unit/audio_devices/fake_host.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

// Only makes the reference a start call takes; nothing is registered with the host. That is why
// the "Gone" devices below can be requested and still fail to open.
AudioDeviceRef device(std::string name, DeviceDirection direction) {
  return std::make_shared<const AudioDevice>(AudioDevice{std::move(name), direction});
}

// Answers the first line that contains `part`. A miss is recorded without ending the test, since a
// fatal assertion needs a void function, and the result lies one past the last line. In the order
// check a missing step therefore also fails against the step after it.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view part) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) return i;
  ADD_FAILURE() << "no log line holds: " << part;
  return lines.size();
}

class ManagerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    host->add_input("Desk Mic");
    host->add_output("Speakers");
  }

  std::unique_ptr<RecordingManager> manager() {
    RecordingManagerEnv env;
    env.vad_model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
    env.onnx = runtime;
    // The lister names the same two devices as the host, so the manager's device list and the
    // devices that open agree.
    env.device_lister = []() -> Result<std::vector<AudioDevice>> {
      return std::vector<AudioDevice>{{"Desk Mic", DeviceDirection::Input}, {"Speakers", DeviceDirection::Output}};
    };
    auto m = std::make_unique<RecordingManager>(host, std::move(env));
    // Folder and name must be set before start_recording, which creates the meeting folder from
    // them.
    m->saver().set_recordings_folder(dir.path());
    m->saver().set_meeting_name("Planning");
    return m;
  }

  std::shared_ptr<OnnxRuntime> runtime = test::onnx_runtime();
  test::TempDir dir;
  // Shared because each manager takes its own reference to the host, and one test builds several
  // managers in turn.
  std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
};

TEST_F(ManagerStart, starts_saver_state_pipeline_streams_and_monitor_in_that_order) {
  test::LogLines log;
  auto m = manager();
  auto segments = m->start_recording(device("Desk Mic", DeviceDirection::Input),
                                     device("Speakers", DeviceDirection::Output), {true, true, true});
  ASSERT_TRUE(segments.ok()) << segments.error_text();
  EXPECT_TRUE(m->state()->is_recording());
  EXPECT_EQ(m->active_stream_count(), 2u);
  EXPECT_EQ(m->state()->get_microphone_device()->name, "Desk Mic");
  EXPECT_EQ(m->state()->get_system_device()->name, "Speakers");

  const auto lines = log.matching("");
  const std::size_t steps[] = {
      index_of(lines, "Starting recording manager (auto_save: true)"),
      index_of(lines, "Incremental audio saver initialized for meeting: Planning"),
      index_of(lines, "Starting pipeline with device info"),
      index_of(lines, "Starting audio streams with backend"),
      index_of(lines, "Microphone stream created successfully"),
      index_of(lines, "System audio stream created with"),
      index_of(lines, "Device monitoring started"),
      index_of(lines, "Recording manager started successfully with 2 active streams"),
  };
  // Comparing neighbours is enough to fix the whole order, and strict less-than also rejects two
  // steps that match the same log line.
  for (std::size_t i = 1; i < std::size(steps); ++i) EXPECT_LT(steps[i - 1], steps[i]) << "step " << i;

  const auto folder = m->meeting_folder();
  ASSERT_TRUE(folder);
  // The file is read while the recording still runs, so the metadata must be on disk from the
  // start and not first written by a stop.
  std::ifstream in(*folder / "metadata.json");
  auto metadata = nlohmann::json::parse(in);
  EXPECT_EQ(metadata["devices"], (nlohmann::json{{"microphone", "Desk Mic"}, {"system_audio", "Speakers"}}));
  EXPECT_EQ(metadata["status"], "recording");
}

// The stream holder alone ends at a failed microphone; a recording still takes the system audio.
TEST_F(ManagerStart, a_microphone_that_cannot_open_leaves_the_system_stream_recording) {
  test::LogLines log;
  auto m = manager();
  auto segments = m->start_recording(device("Gone Mic", DeviceDirection::Input),
                                     device("Speakers", DeviceDirection::Output), {true, true, true});
  ASSERT_TRUE(segments.ok()) << segments.error_text();
  EXPECT_EQ(m->active_stream_count(), 1u);
  // Exactly one line means the failure was reported and the microphone was not tried and logged a
  // second time.
  EXPECT_EQ(log.matching("Failed to create microphone stream").size(), 1u);
  EXPECT_EQ(log.matching("Recording manager started successfully with 1 active streams").size(), 1u);
}

TEST_F(ManagerStart, without_any_stream_it_fails_and_the_manager_can_be_discarded) {
  struct Case {
    AudioDeviceRef microphone, system;
  };
  // No device requested, one requested but absent, and both absent all have to end in the same
  // error, so a caller need not tell "none chosen" from "none opened".
  const Case cases[] = {{nullptr, nullptr},
                        {nullptr, device("Gone Speakers", DeviceDirection::Output)},
                        {device("Gone Mic", DeviceDirection::Input), device("Gone Speakers", DeviceDirection::Output)}};
  for (const auto& c : cases) {
    // A failed manager is not started again; each case gets a new one.
    auto m = manager();
    auto segments = m->start_recording(c.microphone, c.system, {false, true, true});
    EXPECT_EQ(segments.error_text(), "No audio streams could be created");
    EXPECT_EQ(m->active_stream_count(), 0u);
    m.reset();  // releases the pipeline it had started
  }
}

}  // namespace
}  // namespace vl::audio
