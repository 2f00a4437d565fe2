// Partial text from the live microphone: speech played into the test server's microphone while
// the partial transcriber runs over the capture buffer, with an engine that answers from the
// audio's length.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "../audio_devices/pulse_rig.hpp"
#include "audio/devices/host.hpp"
#include "dictation/capture.hpp"
#include "dictation/incremental.hpp"
#include "shell/app.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

struct PillEvents {
  std::mutex mutex;
  std::vector<std::string> texts;
  bool player_running_at_first = false;
};

TEST(DictationPartialText, partial_text_reaches_the_overlay_while_speech_plays) {
  shell::App app;
  PillEvents events;
  std::unique_ptr<process::Child> player;
  app.set_event_sink([&](std::string_view window, std::string_view event, const nlohmann::json& payload, std::string_view) {
    if (window != kDictationPillLabel || event != kDictationPartialEvent) return;
    std::lock_guard lock(events.mutex);
    if (events.texts.empty()) events.player_running_at_first = player && player->is_running();
    events.texts.push_back(payload.get<std::string>());
  });

  std::atomic<std::uint64_t> generation{3};
  std::atomic<int> calls{0};
  PartialTranscriptionHooks hooks;
  hooks.transcribe = [&](std::vector<float> samples, const std::vector<std::string>&, const std::string&,
                         bool) -> Result<std::string> {
    calls.fetch_add(1);
    return fmt::format("[{} ms]", samples.size() / 16);
  };
  hooks.parakeet_model_loaded = [] { return true; };
  IncrementalTranscriber transcriber(hooks, generation);

  DictationCaptureService service(audio::make_pulse_host());
  auto opened = service.open_dictation_capture(service.start_dictation_capture(std::nullopt, true));
  ASSERT_TRUE(opened) << opened.error_text();
  {
    std::lock_guard lock(events.mutex);
    player = test::play("mic_feed", test::sample("jfk.wav"));
  }
  ASSERT_TRUE(player);
  auto handle = transcriber.start_incremental_transcription(app, {}, "en", opened->shared(), false, 3);
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(events.mutex);
        return !events.texts.empty();
      },
      15s));
  ASSERT_TRUE(player->wait(30s));

  handle.stop.cancel();
  ASSERT_EQ(handle.task.wait_for(30s), std::future_status::ready);
  auto result = handle.task.get();
  auto take = service.stop_dictation_capture(std::move(opened).value());
  ASSERT_TRUE(take) << take.error_text();

  std::lock_guard lock(events.mutex);
  EXPECT_TRUE(events.player_running_at_first) << "the first partial text came only after the speech";
  EXPECT_FALSE(result.failed);
  EXPECT_LE(result.committed_samples, take->samples.size());
  // Kept stretches lead every later partial text.
  const std::string kept = join_stretch_texts(result.texts);
  EXPECT_EQ(events.texts.back().rfind(kept, 0), 0u) << events.texts.back();
  // Passes are spaced by at least a second of new audio: far fewer calls than turns.
  EXPECT_LE(calls.load(), 1 + static_cast<int>(take->samples.size() / 16000) + static_cast<int>(result.texts.size()));
}

}  // namespace
}  // namespace vl::dictation
