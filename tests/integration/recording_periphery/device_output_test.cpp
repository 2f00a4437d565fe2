/*
 * Checks the report on the active audio output along two paths. One goes through the command, with
 * the host managed by an app, and needs a running sound server; the other hands
 * active_audio_output a stub host directly and needs none.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/handlers/recording_device_commands.hpp"
#include "audio/devices/host.hpp"
#include "recording/device_status.hpp"
#include "shell/app.hpp"

namespace vl::audio {
namespace {

TEST(ActiveAudioOutput, describes_the_servers_default_sink) {
  shell::App app;
  // The context carries the app and no host, so the host is handed over before the command runs.
  app.manage(make_pulse_host());
  CommandContext context(app, "get_active_audio_output", nlohmann::json::object(), "main");
  auto answer = get_active_audio_output(context);
  ASSERT_TRUE(answer) << answer.error_text();
  // Passes only where the default sink is called MeetSink and runs at 48000 Hz. The keys are not
  // alphabetical, as a plain nlohmann::json would dump them, so the answer has to keep insertion
  // order.
  EXPECT_EQ(answer->dump(), R"({"device_name":"MeetSink","is_bluetooth":false,"sample_rate":48000,"device_type":"Unknown"})");
}

// A host without a default output.
class NoOutputHost final : public AudioHost {
 public:
  Result<std::vector<HostDevice>> all_devices() override { return std::vector<HostDevice>{}; }
  Result<std::vector<HostDevice>> output_devices() override { return std::vector<HostDevice>{}; }
  Result<std::vector<HostDevice>> input_devices() override { return std::vector<HostDevice>{}; }
  std::optional<HostDevice> default_input_device() override { return std::nullopt; }
  // This empty optional is the case under test. The config and name lookups fail with "none", so
  // an error from one of those would not match the expected text.
  std::optional<HostDevice> default_output_device() override { return std::nullopt; }
  Result<std::string> device_name(const HostDevice&) override { return fail("none"); }
  Result<StreamConfig> default_input_config(const HostDevice&) override { return fail("none"); }
  Result<StreamConfig> default_output_config(const HostDevice&) override { return fail("none"); }
  Result<std::vector<ConfigRange>> supported_input_configs(const HostDevice&) override { return fail("none"); }
  Result<std::vector<ConfigRange>> supported_output_configs(const HostDevice&) override { return fail("none"); }
  Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice&, const StreamConfig&, DataCallback,
                                                        StreamErrorCallback) override {
    return fail("none");
  }
};

TEST(ActiveAudioOutput, without_a_default_output_is_an_error) {
  NoOutputHost host;
  auto info = active_audio_output(host);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error_text(), "No default output device found");
}

}  // namespace
}  // namespace vl::audio
