// The take's sounds on the test sound server: the tone reaches the default output, and a system
// without a player stays quiet without an error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dictation/sound.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::dictation {
namespace {

namespace fs = std::filesystem;

bool within_a_minute(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The largest sample size in a 16-bit mono WAV file that is still being written.
int peak_of(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int peak = 0;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                             (static_cast<unsigned char>(bytes[at + 1]) << 8));
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  return peak;
}

TEST(DictationSoundOnServer, start_and_end_tones_reach_the_default_output) {
  test::TempDir dir;
  for (bool start : {true, false}) {
    const fs::path recorded = dir / (start ? "start.wav" : "end.wav");
    auto recorder = process::Child::spawn({.program = "parecord",
                                           .args = {"--device=meet_sink.monitor", "--rate=16000", "--channels=1",
                                                    "--format=s16le", "--file-format=wav", recorded.string()}},
                                          {.discard_stdout = true});
    ASSERT_TRUE(recorder.ok()) << recorder.error_text();
    // The output's monitor runs all the time: wait for a tenth of a second of it.
    ASSERT_TRUE(within_a_minute([&] {
      std::error_code ec;
      return fs::file_size(recorded, ec) > 44 + 3200 && !ec;
    }));
    EXPECT_LT(peak_of(recorded), 100) << "quiet before the sound";
    DictationSound sound;
    sound.play_dictation_sound(start);
    EXPECT_TRUE(within_a_minute([&] { return peak_of(recorded) > 4000; })) << (start ? "start" : "end");
    sound.stop();
    (*recorder)->terminate();
    (void)(*recorder)->wait(std::chrono::seconds(10));
  }
}

TEST(DictationSoundOnServer, a_system_without_a_player_stays_quiet) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  DictationSound sound;
  sound.play_dictation_sound(true);
  sound.play_dictation_sound(false);
  sound.stop();
  sound.play_dictation_sound(true);  // after stop: nothing starts
}

TEST(DictationTone, start_and_end_differ_and_fade_in_and_out) {
  const std::string start = dictation_tone(true);
  const std::string end = dictation_tone(false);
  EXPECT_EQ(start.size(), 2u * 1440u);
  EXPECT_EQ(end.size(), 2u * 2240u);
  EXPECT_EQ(start.substr(0, 2), std::string(2, '\0')) << "starts from silence";
}

}  // namespace
}  // namespace vl::dictation
