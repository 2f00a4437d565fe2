// The program's way to the sound server: a module that cannot be loaded is every call's answer,
// with the loader's reason, and nothing is kept, so a later call tries again.
#include <gtest/gtest.h>

#include <string>

#include "audio/devices/pulse_library.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

TEST(PulseLibrary, a_module_that_cannot_be_loaded_is_every_calls_answer) {
  test::TempDir dir;
  const auto absent = dir / "absent" / kSoundServerModule;
  PulseLibrary library(absent);
  const std::string refusal = "Cannot load the sound server module (" + absent.string() + "): ";
  auto starts_with_refusal = [&](const std::string& text) { return text.rfind(refusal, 0) == 0; };
  const HostDevice device{"mic", "Microphone", true, false, "mic", {}};

  auto server = library.server();
  ASSERT_FALSE(server);
  EXPECT_TRUE(starts_with_refusal(server.error_text())) << server.error_text();
  EXPECT_NE(server.error_text().find("No such file"), std::string::npos) << server.error_text();
  EXPECT_TRUE(starts_with_refusal(library.all_devices().error_text()));
  EXPECT_TRUE(starts_with_refusal(library.input_devices().error_text()));
  EXPECT_TRUE(starts_with_refusal(library.output_devices().error_text()));
  EXPECT_TRUE(starts_with_refusal(library.device_name(device).error_text()));
  EXPECT_TRUE(starts_with_refusal(library.default_input_config(device).error_text()));
  EXPECT_TRUE(starts_with_refusal(library.supported_input_configs(device).error_text()));
  EXPECT_TRUE(starts_with_refusal(library.build_input_stream(device, {}, {}, {}).error_text()));
  EXPECT_FALSE(library.default_input_device());
  EXPECT_FALSE(library.default_output_device());
  EXPECT_FALSE(library.scan_audio_sessions());
  EXPECT_FALSE(library.loaded());
}

TEST(PulseLibrary, the_module_beside_the_program_loads_once_without_a_server) {
  PulseLibrary library;
  auto first = library.server();
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_TRUE(library.loaded());
  auto again = library.server();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_NE((*first)->host(), nullptr);
}

}  // namespace
}  // namespace vl::audio
